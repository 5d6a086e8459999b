// Outside tools for the tests (see ToolRunner.h).
#include "support/ToolRunner.h"

#include "support/OwnedProcess.h"
#include "support/Waiting.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <sys/wait.h>

bool HaveProgram(const std::string& program) { return !FindExecutable(program).empty(); }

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
        // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
               bool mergeErrors) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    output.clear();
    // A tool that hangs is ended long before ctest's own limit.
    const OwnedRun run = RunOwnedProcess(argv, CurrentEnvironment(), output, ScaledSeconds(300.0), mergeErrors);
    // The status is in the form wait gives, so the exit code has to be unpacked, and only once a
    // negative status and a timeout are ruled out.
    if (run.status >= 0 && !run.timedOut && WIFEXITED(run.status))
        return WEXITSTATUS(run.status);
    // A tool ended by a signal or by the time limit gives -1, which no real exit code can equal.
    return run.status < 0 && !run.timedOut ? 127 : -1;
}

std::map<std::string, std::string> ParseKeyValues(const std::string& text, char separator) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(separator);
        if (at == std::string::npos) continue;
        // emplace leaves an existing key alone, which keeps the first value. With '=', "a=1=2"
        // gives key "a" and value "1=2".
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
        // The separator must directly follow the whole key: for "rate" and '=', "rate=48000" gives
        // "48000", but "rates=2" is passed over because its separator is at 5, not 4.
        if (at != std::string::npos && line.compare(0, at, key) == 0 && at == key.size())
            values.push_back(line.substr(at + 1));
    }
    return values;
}
