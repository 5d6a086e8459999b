// Per-user folders for tests of the preset files: a fresh temporary folder
// with APPDATA, USERPROFILE, HOME and XDG_DATA_HOME pointed inside it for
// the fixture's lifetime (the old values come back afterwards).
#pragma once

#include "support/TempDir.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

class ScopedUserFolders {
public:
    explicit ScopedUserFolders(TempDirReach reach = TempDirReach::Owner) : root_("qf-user", reach) {
        Set("APPDATA", root_ / "AppData");
        Set("USERPROFILE", root_ / "Profile");
        Set("HOME", root_ / "Home");
        Set("XDG_DATA_HOME", root_ / "Xdg");
    }
    ~ScopedUserFolders() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    ScopedUserFolders(const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

    // Sets (or with nullptr removes) one variable until the fixture ends.
    void Set(const char* name, const std::string& value) { Change(name, value.c_str()); }
    void Unset(const char* name) { Change(name, nullptr); }

    std::string root() const { return root_.str(); }
    std::string appData() const { return root_ / "AppData/Quillfen"; }
    std::string documents() const { return root_ / "Profile/Documents/Quillfen"; }
    std::string home() const { return root_ / "Home"; }

private:
    void Change(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }

    ScopedTempDir root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
