// The program's surroundings going away under the real program, each with
// a private Xvfb (and a private PulseAudio server where sound plays): a
// display that ends under unsaved work ends the program as SIGTERM does
// (the recovery copy, the lock released, the "[Exit]" lines, no abort); a
// sound server that stops answering during playback neither holds the
// window nor the end. Skipped, with the reason, where a server cannot start.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/PulseServer.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `seconds` for done(); its last answer.
template <typename Done>
bool WaitFor(double seconds, Done done) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

// A saved project of two Spot events, its folder made under home.
std::string SaveTwoEventProject(const ScopedTempDir& home, const std::string& name) {
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    for (float t : {1.0f, 4.0f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
    const fs::path folder = home / name;
    fs::create_directories(folder);
    const std::string path = folder / (name + ".qfproj");
    return SaveProject(path, project.Context()) ? path : std::string();
}

} // namespace

// The display ends (a logout, a crashed X server) while the project holds
// an unsaved drop: the program ends in order as a SIGTERM ends it instead of
// aborting. The unsaved work is in a fresh recovery copy, marked for the
// next open; the lock is gone; no thread was left to abort the process.
TEST(OrderlyEndXvfbTest, ALostDisplayKeepsTheRecoveryCopyAndReleasesTheLock) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-display-lost"};
    const std::string sound = home / "drops/knock.wav";
    fs::create_directories(home / "drops");
    ASSERT_TRUE(WriteSine(sound, 0.5, 1, 48000, 660.0));
    const std::string projectPath = SaveTwoEventProject(home, "Gone");
    ASSERT_FALSE(projectPath.empty());
    const std::string lock = projectPath + ".lock";
    const std::string backup1 = home / "Gone/Backups/Gone.backup1.qfproj";
    const std::string backup2 = home / "Gone/Backups/Gone.backup2.qfproj";

    std::string output;
    int rc = 0;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", sound, "--autosave-when-dirty"},
                         ProgramEnvironment(home.str(), server), output, 90);
        ended = true;
    });
    // The drop is in and backed up once, and the project is still unsaved.
    const bool ready = WaitFor(60, [&] { return fs::exists(backup1) && fs::exists(lock); });
    if (ready) {
        server.Stop();
    } else {
        for (pid_t pid : ProcessesWithArgument(projectPath))
            kill(pid, SIGKILL);
    }
    program.join();
    ASSERT_TRUE(ready) << output;

    EXPECT_EQ(rc, 1) << "a lost display ends the program with 1, not an abort\n" << output;
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    EXPECT_NE(output.find("[Exit] Display lost: ending in order"), std::string::npos) << output;
    EXPECT_NE(output.find("[Exit] Unsaved work kept in the recovery copy"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(lock)) << "the lock is released\n" << output;
    EXPECT_TRUE(fs::exists(backup2)) << "the earlier autosave moved down a slot";
    Document kept;
    ASSERT_TRUE(LoadProject(backup1, kept, nullptr).ok);
    EXPECT_EQ(kept.events.size(), 3u) << "the dropped sound's event is in the recovery copy";
    EXPECT_TRUE(fs::exists(home / "Gone/Backups/Gone.recovery")) << "the recovery copy is marked for the next open";
}
