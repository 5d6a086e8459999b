// The window report read back (see WindowReport.h).
#include "support/WindowReport.h"

#include <cstdlib>
#include <fstream>

// Parses the report's lines into a map, from which the two lookups answer with a fallback for
// absent keys.
WindowReport ReadWindowReport(const std::string& path) {
    WindowReport r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The first "=" splits, so a value may contain more; a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

std::string ReportText(const WindowReport& report, const char* key) {
    const auto it = report.find(key);
    return it == report.end() ? std::string() : it->second;
}

float ReportNumber(const WindowReport& report, const char* key, float missing) {
    const auto it = report.find(key);
    // Text that is no number gives 0, not missing.
    return it == report.end() ? missing : std::strtof(it->second.c_str(), nullptr);
}
