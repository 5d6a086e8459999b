// The real program under a private Xvfb, started after an export was killed
// in a folder it will never export into again: its start clears the hidden
// files that export left there (a staged file and the made-blocks file's
// moment of a name), leaves the user's own files, and says so.
#include "engine/Eviction.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(ExportLeftoversXvfbTest, TheNextStartRemovesWhatAKilledExportLeft) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-leftovers"};
    const std::string folder = fs::canonical(home.path()).string() + "/Deliveries";
    fs::create_directories(folder);
    // The process of the killed export: it ran, and runs no more.
    const pid_t killed = ::fork();
    if (killed == 0) ::_exit(0);
    int status = 0;
    ::waitpid(killed, &status, 0);
    const std::string staged = folder + "/.qf-export-" + std::to_string(killed) + "-0.part";
    const std::string scratch = folder + "/" + kDeliveryScratchPrefix + "k1LLed";
    std::ofstream(staged) << std::string(4096, 'x');
    std::ofstream(scratch).flush();
    std::ofstream(folder + "/Mix.wav") << "the user's own";
    const std::string records = home / "appdata/Quillfen/deliveries-under-way";
    fs::create_directories(records);
    std::ofstream(records + "/" + std::to_string(killed) + "-0") << "folder " << folder << "\n";

    std::string output;
    const int rc = RunCaptured({ProgramPath(), "--null-audio", "--capture-frame", home / "frame.png", "--capture-after",
                                "30"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(home / "frame.png", "export-leftovers.png");
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged))) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch))) << output;
    EXPECT_TRUE(fs::exists(folder + "/Mix.wav"));
    EXPECT_TRUE(fs::is_empty(records)) << "the record goes with the clean-up";
    EXPECT_NE(output.find("[Export] start-up: removed 2 files left by an interrupted export"), std::string::npos)
        << output;
}
