// The Python tools under tests/tools (independent readers and rewriters of
// the files the program writes), run from tests.
#pragma once

#include <string>
#include <vector>

// Debian's interpreter carries python3-olefile; a user's own python3 first on
// PATH may not, so /usr/bin/python3 comes first.
std::string TestPython();
// True when that interpreter can import olefile.
bool HaveOlefile();
// Runs tests/tools/<tool> (under QF_SOURCE_DIR) with test-made paths as
// arguments; its exit status, and its standard output and error in output.
int RunTestTool(const std::string& tool, const std::vector<std::string>& args, std::string& output);
