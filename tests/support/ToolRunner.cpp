// Outside tools for the tests (see ToolRunner.h).
#include "support/ToolRunner.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <sys/wait.h>

bool HaveProgram(const std::string& program) {
    return std::system(("command -v " + ShellQuote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string TestToolPath(const std::string& name) {
    const char* source = std::getenv("QF_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/tools/" + name;
}

std::string PythonProgram() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
               bool mergeErrors) {
    std::string command = ShellQuote(program);
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    command += mergeErrors ? " 2>&1" : " 2>/dev/null";
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ParseKeyValues(const std::string& text, char separator) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(separator);
        if (at == std::string::npos) continue;
        values.emplace(line.substr(0, at), line.substr(at + 1));
    }
    return values;
}

std::vector<std::string> ValuesOf(const std::string& text, const std::string& key, char separator) {
    std::vector<std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(separator);
        if (at != std::string::npos && line.compare(0, at, key) == 0 && at == key.size())
            values.push_back(line.substr(at + 1));
    }
    return values;
}
