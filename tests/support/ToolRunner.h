// Running the outside tools the tests check files with (ffprobe, mediainfo,
// xmllint, python3 and the scripts in tests/tools/): found on PATH, run with
// their standard output (and error) captured, their "key value" or
// "key=value" lines parsed.
#pragma once

#include <map>
#include <string>
#include <vector>

// True when `program` is an executable on PATH.
bool HaveProgram(const std::string& program);

// The path of tests/tools/<name> (from QF_SOURCE_DIR, else ".").
std::string TestToolPath(const std::string& name);

// Debian's python3 when present (it carries the Debian python packages),
// else the first python3 on PATH.
std::string PythonProgram();

// The text quoted for /bin/sh.
std::string ShellQuote(const std::string& text);

// Runs program (found on PATH) with the arguments, standard error joined to
// the output when mergeErrors (else dropped), as a process that ends with
// the test (OwnedProcess.h); the exit status (127 when it could not be
// started, -1 when it did not exit or ran past five minutes, scaled).
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
               bool mergeErrors = true);

// Lines "key<separator>value": the first value of each key (the rest of the
// line after the first separator).
std::map<std::string, std::string> ParseKeyValues(const std::string& text, char separator);

// Every value of `key` in "key<separator>value" lines, in order.
std::vector<std::string> ValuesOf(const std::string& text, const std::string& key, char separator);
