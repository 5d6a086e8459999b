// The window report the program writes with --report-timeline (key=value
// lines: the timeline's lanes and view, the window's modes and selections),
// read back by the window tests.
#pragma once

#include <map>
#include <string>

using WindowReport = std::map<std::string, std::string>;

// Empty when the file is missing or not yet written.
WindowReport ReadWindowReport(const std::string& path);

// A key's value as text, or empty when the report has no such key.
std::string ReportText(const WindowReport& report, const char* key);
// A key's value as a number, or missing when the report has no such key.
float ReportNumber(const WindowReport& report, const char* key, float missing = 0.0f);
