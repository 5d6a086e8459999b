// Python test tools: see PythonTools.h.
#include "support/PythonTools.h"

#include "support/SharedData.h"
#include "support/ToolRunner.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>

std::string TestPython() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HaveOlefile() { return std::system((TestPython() + " -c 'import olefile' 2>/dev/null").c_str()) == 0; }

int RunTestTool(const std::string& tool, const std::vector<std::string>& args, std::string& output) {
    const char* source = std::getenv("QF_SOURCE_DIR");
    std::string command = TestPython() + " '" + (source ? source : ".") + "/tests/tools/" + tool + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    output.clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AafCheckScript() {
    const std::filesystem::path script = SharedDataPath("tools/aaf-check/check.py");
    std::error_code error;
    return std::filesystem::exists(script, error) ? script.string() : "";
}

int RunAafCheck(const std::string& aafPath, std::string& output, std::vector<AafCheckClip>& clips) {
    clips.clear();
    output.clear();
    const std::string script = AafCheckScript();
    if (script.empty()) return -1;
    const std::string command = TestPython() + " " + ShellQuote(script) + " " + ShellQuote(aafPath) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    std::istringstream lines(output);
    bool errorLine = false;
    for (std::string line; std::getline(lines, line);) {
        errorLine = errorLine || line.rfind("ERROR", 0) == 0 || line.rfind("error", 0) == 0;
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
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
    if (!WIFEXITED(status)) return -1;
    return errorLine && WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status);
}
