// The real program under a private Xvfb, started after an export was killed
// in a folder it will never export into again: its start clears the hidden
// files that export left there (a staged file and the made-blocks file's
// moment of a name, and a staged file in a folder the export made, which
// then goes too), leaves the user's own files, and says so. A clean-up that
// hangs (as in a volume whose server stopped answering; QF_TEST_HOLD_CLEANUP)
// costs the program's end nothing.
#include "engine/Eviction.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The process of a killed export: it ran, and runs no more.
pid_t DeadPid() {
    const pid_t killed = ::fork();
    if (killed == 0) ::_exit(0);
    int status = 0;
    ::waitpid(killed, &status, 0);
    return killed;
}

// The record a delivery under way of process pid leaves, with its lines.
void PlantRecord(const ScopedTempDir& home, pid_t pid, const std::string& lines) {
    const std::string records = home / "appdata/Quillfen/deliveries-under-way";
    fs::create_directories(records);
    std::ofstream(records + "/" + std::to_string(pid) + "-0") << lines;
}

} // namespace

TEST(ExportLeftoversXvfbTest, TheNextStartRemovesWhatAKilledExportLeft) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-leftovers"};
    const std::string folder = fs::canonical(home.path()).string() + "/Deliveries";
    fs::create_directories(folder);
    const pid_t killed = DeadPid();
    const std::string staged = folder + "/.qf-export-" + std::to_string(killed) + "-0.part";
    const std::string scratch = folder + "/" + kDeliveryScratchPrefix + "k1LLed";
    std::ofstream(staged) << std::string(4096, 'x');
    std::ofstream(scratch).flush();
    std::ofstream(folder + "/Mix.wav") << "the user's own";
    // An AAF's session folder the export made, before its "Audio Files".
    const std::string made = folder + "/Reel";
    fs::create_directories(made);
    const std::string stagedInMade = made + "/.qf-export-" + std::to_string(killed) + "-1.part";
    std::ofstream(stagedInMade) << std::string(4096, 'y');
    PlantRecord(home, killed, "folder " + folder + "\nmade " + made + "\n");
    const std::string records = home / "appdata/Quillfen/deliveries-under-way";

    std::string output;
    const int rc = RunCaptured({ProgramPath(), "--null-audio", "--capture-frame", home / "frame.png", "--capture-after",
                                "30"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(home / "frame.png", "export-leftovers.png");
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged))) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch))) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(stagedInMade))) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << "the folder the export made stays";
    EXPECT_TRUE(fs::exists(folder + "/Mix.wav"));
    EXPECT_TRUE(fs::is_empty(records)) << "the record goes with the clean-up";
    EXPECT_NE(output.find("[Export] start-up: removed 3 files left by an interrupted export"), std::string::npos)
        << output;
}

// The clean-up's worker blocked in a folder it was given: SIGTERM ends the
// program all the same, within two seconds (scaled to the build), leaving
// the worker behind.
TEST(ExportLeftoversXvfbTest, AHungCleanUpDoesNotHoldTheEnd) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-leftovers-hung"};
    const std::string folder = fs::canonical(home.path()).string() + "/Share";
    fs::create_directories(folder);
    PlantRecord(home, DeadPid(), "folder " + folder + "\n");
    JobHoldFile hold(home / "hold-cleanup");
    std::vector<std::string> environment = ProgramEnvironment(home.str(), server);
    environment.push_back(hold.Variable("QF_TEST_HOLD_CLEANUP"));
    const std::string report = home / "report.txt";
    int rc = -1;
    std::string output;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), "--null-audio", "--report-timeline", report}, environment, output, 300);
        ended = true;
    });
    JoinAtExit join(program, server.display(), &hold);
    WindowDriver drive(server.display(), report);
    ASSERT_TRUE(drive.WaitReady());
    for (pid_t pid : ProcessesWithArgument(report)) kill(pid, SIGTERM);
    const bool endedInTime = WaitFor(ScaledSeconds(2.0), [&] { return ended.load(); });
    hold.Release();  // today's program waits for the worker
    program.join();
    EXPECT_TRUE(endedInTime) << "the end waited for the clean-up\n" << output;
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    EXPECT_NE(output.find("[Test] the job waits for"), std::string::npos) << "the clean-up never held\n" << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
}
