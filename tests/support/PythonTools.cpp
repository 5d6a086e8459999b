// Python test tools: see PythonTools.h.
#include "support/PythonTools.h"

#include "support/SharedData.h"
#include "support/ToolRunner.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>

// Existence of the file decides, so the bare name is left to a PATH search when the fixed one is
// missing.
std::string TestPython() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HaveOlefile() {
    std::string output;
    return RunProgram(TestPython(), {"-c", "import olefile"}, output, false) == 0;
}

int RunTestTool(const std::string& tool, const std::vector<std::string>& args, std::string& output) {
    // The interpreter is the program being run, so the tool's path goes first and the caller's
    // arguments follow in their order.
    std::vector<std::string> argv = {TestToolPath(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(TestPython(), argv, output);
}

std::string AafCheckScript() {
    const std::filesystem::path script = SharedDataPath("tools/aaf-check/check.py");
    std::error_code error;
    // The error_code overload turns a failing lookup into "absent" where the other would throw.
    return std::filesystem::exists(script, error) ? script.string() : "";
}

int RunAafCheck(const std::string& aafPath, std::string& output, std::vector<AafCheckClip>& clips) {
    // Both outputs are emptied before the early return, so a caller never sees rows left from an
    // earlier run.
    clips.clear();
    output.clear();
    const std::string script = AafCheckScript();
    if (script.empty()) return -1;
    const int status = RunProgram(TestPython(), {script, aafPath}, output);
    std::istringstream lines(output);
    bool errorLine = false;
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a prefix test, and the flag stays set once such a line is met.
        errorLine = errorLine || line.rfind("ERROR", 0) == 0 || line.rfind("error", 0) == 0;
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
        // Rows have eight tab-separated fields, so log and error lines with another count are
        // passed over.
        if (fields.size() != 8) continue;
        AafCheckClip clip;
        clip.slotId = static_cast<uint32_t>(std::strtoul(fields[0].c_str(), nullptr, 10));
        clip.slotName = fields[1];
        clip.editRate = fields[2];
        clip.position = std::strtoll(fields[3].c_str(), nullptr, 10);
        clip.length = std::strtoll(fields[4].c_str(), nullptr, 10);
        clip.mobName = fields[5];
        clip.start = std::strtoll(fields[6].c_str(), nullptr, 10);
        clip.locator = fields[7];
        clips.push_back(std::move(clip));
    }
    if (status < 0) return -1;
    // Status 0 with an error line becomes 1, while a status of 2 stays 2.
    return errorLine && status == 0 ? 1 : status;
}
