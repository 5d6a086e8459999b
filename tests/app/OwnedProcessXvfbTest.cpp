// A test binary that dies while the program under test and its Xvfb run
// leaves neither behind, however it dies (an abort, std::terminate from a
// thread left joinable, SIGTERM, a crash, or SIGKILL as ctest's time limit
// gives): the processes end with it and nothing keeps its output open, so
// whoever reads that output (ctest) sees the end at once. The dying test is
// this binary itself, run again on its disabled helper case.
#include "support/OwnedProcess.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperDir = "QF_OWNED_HELPER_DIR";
constexpr const char* kHelperEnd = "QF_OWNED_HELPER_END";

// The process's state letter from /proc/<pid>/stat and its process group;
// 0 when it is gone.
char ProcessState(pid_t pid, pid_t* group = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (group != nullptr)
        *group = pgrp;
    return state;
}

// The live (not zombie) processes in any of these process groups.
std::vector<pid_t> LiveMembers(const std::vector<pid_t>& groups) {
    std::vector<pid_t> live;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        pid_t group = 0;
        const char state = ProcessState(pid, &group);
        if (state != 0 && state != 'Z' && state != 'X')
            for (pid_t g : groups)
                if (g == group)
                    live.push_back(pid);
    }
    return live;
}

std::string SelfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

// The helper: starts Xvfb and the program on it, notes their process ids
// once the window draws, and ends as QF_OWNED_HELPER_END says. Run only by
// the test below.
TEST(OwnedProcessXvfbTest, DISABLED_DiesWhileItsProcessesRun) {
    const char* dir = std::getenv(kHelperDir);
    const char* how = std::getenv(kHelperEnd);
    ASSERT_TRUE(dir != nullptr && how != nullptr) << "run by TestEndsEveryProcessItStarted only";
    XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << server.error();
    const std::string report = std::string(dir) + "/report.txt";
    int rc = -1;
    std::string output;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), "--null-audio", "--report-timeline", report},
                         ProgramEnvironment(std::string(dir) + "/home", server), output, 300);
    });
    WindowDriver drive(server.display(), report);
    const bool ready = drive.WaitReady();
    const std::vector<pid_t> programs = ProcessesWithArgument(report);
    {
        std::ofstream pids(std::string(dir) + "/pids");
        pids << server.pid();
        for (pid_t pid : programs)
            pids << " " << pid;
        pids << "\n";
    }
    std::printf("ready %d, %zu program(s); ending by %s\n", ready ? 1 : 0, programs.size(), how);
    std::fflush(stdout);
    const std::string end = how;
    if (end == "abort")
        std::abort();
    if (end == "SIGTERM" || end == "SIGKILL" || end == "SIGSEGV")
        raise(end == "SIGTERM" ? SIGTERM : end == "SIGKILL" ? SIGKILL : SIGSEGV);
    // "terminate": the program's thread is destroyed while joinable.
}

// Each way of dying: the helper's output ends with it (nothing it started
// holds it open), and no process of the groups it started is left.
TEST(OwnedProcessXvfbTest, TestEndsEveryProcessItStarted) {
    if (access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "xdotool is not installed";
    {
        XvfbServer probe;
        if (probe.display().empty())
            GTEST_SKIP() << "no X server for the window test: " << probe.error();
    }
    // The five helpers run side by side, each in a folder of its own.
    const std::vector<std::string> ends = {"abort", "terminate", "SIGTERM", "SIGSEGV", "SIGKILL"};
    std::vector<std::unique_ptr<ScopedTempDir>> dirs;
    std::vector<std::string> outputs(ends.size());
    std::vector<OwnedRun> runs(ends.size());
    std::vector<std::thread> helpers;
    for (size_t k = 0; k < ends.size(); ++k) {
        dirs.push_back(std::make_unique<ScopedTempDir>("qf-owned"));
        fs::create_directories(*dirs[k] / "home");
        std::vector<std::string> env = CurrentEnvironment();
        env.push_back(std::string(kHelperDir) + "=" + dirs[k]->str());
        env.push_back(std::string(kHelperEnd) + "=" + ends[k]);
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        helpers.emplace_back([&, k, env] {
            runs[k] = RunOwnedProcess({SelfPath(), "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=OwnedProcessXvfbTest.DISABLED_DiesWhileItsProcessesRun"},
                                      env, outputs[k], ScaledSeconds(240.0));
        });
    }
    for (std::thread& helper : helpers)
        helper.join();
    for (size_t k = 0; k < ends.size(); ++k) {
        SCOPED_TRACE(ends[k]);
        const std::string& output = outputs[k];
        EXPECT_FALSE(runs[k].timedOut) << "the helper's output stayed open after it died\n" << output;
        EXPECT_FALSE(runs[k].Exited() && runs[k].ExitCode() == 0) << output;
        EXPECT_NE(output.find("ready 1, 1 program(s)"), std::string::npos) << output;

        std::vector<pid_t> groups;
        std::ifstream pids(*dirs[k] / "pids");
        for (pid_t pid; pids >> pid;)
            groups.push_back(pid);
        EXPECT_EQ(groups.size(), 2u) << output;
        EXPECT_TRUE(WaitFor(ScaledSeconds(10.0), [&] { return LiveMembers(groups).empty(); }))
            << LiveMembers(groups).size() << " process(es) left behind\n"
            << output;
        for (pid_t pid : LiveMembers(groups))
            kill(pid, SIGKILL);
    }
}
