// Python test tools: see PythonTools.h.
#include "support/PythonTools.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
