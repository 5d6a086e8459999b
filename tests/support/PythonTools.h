// The Python tools under tests/tools (independent readers and rewriters of
// the files the program writes), run from tests.
#pragma once

#include <cstdint>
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

// ../shared/tools/aaf-check/check.py, the independent open-source AAF
// reader vendored beside the project (SharedDataPath); empty where it is
// absent (a clone of the project alone). Tests skip on
// SharedDataMissing("tools/aaf-check/check.py").
std::string AafCheckScript();

// One source clip as check.py lists it.
struct AafCheckClip {
    uint32_t slotId = 0;
    std::string slotName;
    std::string editRate;
    int64_t position = 0;  // edit units of the slot from the composition's start
    int64_t length = 0;
    std::string mobName;
    int64_t start = 0;     // in the source
    std::string locator;
};

// Runs check.py on an AAF file: its exit status (0 when the reader opens it
// and finds a top-level composition), its output, and its clip rows. A log
// holding an error line counts as a refusal (1) whatever the status.
int RunAafCheck(const std::string& aafPath, std::string& output, std::vector<AafCheckClip>& clips);
