// The environment of a child process a test starts: the test's own, with
// the entries the test names in place of the inherited ones. A test that
// gives a child its own runtime folder or home must never have the caller's
// (a desktop session's XDG_RUNTIME_DIR, say) win over it.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

// changes: "NAME=value" sets NAME, "NAME" alone removes it.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& change : changes) replaced |= nameOf(change) == nameOf(entry);
        if (!replaced) out.push_back(entry);
    }
    for (const std::string& change : changes)
        if (change.find('=') != std::string::npos) out.push_back(change);
    return out;
}
