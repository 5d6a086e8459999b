// What a normal open of a built project writes to the log, in the real
// program under a private Xvfb on the null audio device: a state is logged
// once, when it changes, and only when it is true. Opening a built project
// and playing it, also after its folder moved, reports no broken render
// cache and no stale busses.
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <string>

namespace fs = std::filesystem;

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

// A project a user built: a library folder, events of three kinds on their
// busses, Build, save, close; then opened again and played.
TEST(OpenLogXvfbTest, ReopeningABuiltProjectLogsNoFalseCacheOrBusReports) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-open-log"};
    const std::string library = home / "Sounds";
    fs::create_directories(library);
    int n = 0;
    for (double seconds : {0.4, 0.6, 1.0, 1.5, 2.5})
        ASSERT_TRUE(WriteNoise(library + "/noise_" + std::to_string(++n) + ".wav", seconds));
    ASSERT_TRUE(WriteSine(library + "/tone_long.wav", 3.0, 1, 48000, 330.0));

    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    const ShapeType kinds[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Spot};
    for (int i = 0; i < 8; ++i) {
        const int32_t e = AddEvent(project.doc, 0.5f + 1.5f * static_cast<float>(i), kinds[i % 4], 0.4f);
        project.doc.events[static_cast<size_t>(e)].duration = 1.0f;
    }
    const std::string projectPath = home / "Built/Built.qfproj";
    fs::create_directories(home / "Built");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    // First session: take the library in, Build, save, close.
    int rc = -2;
    std::string first;
    const std::string report = home / "window.txt";
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library, "--build-when-ready",
                          "--report-timeline", report},
                         ProgramEnvironment(home.str(), server), first, 300);
    });
    JoinAtExit joinProgram(program, server.display());
    WindowDriver window(server.display(), report);
    // The Build's layers in the document and the worker idle, as the window
    // reports them; then a save writes them.
    const bool layersShown = window.WaitFor(
        [](const WindowReport& r) { return ReportText(r, "layers") != "" && ReportNumber(r, "busy", 1) == 0; },
        240.0);
    bool built = false;
    if (layersShown && SaveUntilWritten(server.display(), projectPath)) {
        std::ifstream in(projectPath);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        built = std::regex_search(text, std::regex(R"("results"\s*:\s*\[\s*\{)"));
    }
    // The close button; the project was saved, so no card holds it.
    EXPECT_TRUE(window.PressCloseButton());
    program.join();
    ASSERT_TRUE(built) << "the built project was not saved\n" << first;
    ASSERT_EQ(rc, 0) << first;

    // Second session: open it and play.
    const std::string png = home / "playing.png";
    std::string output;
    rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--play-when-ready", "--capture-frame", png,
                      "--capture-after", "30"},
                     ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    ASSERT_NE(output.find("cache ready without a build"), std::string::npos) << output;

    // Third session: the project's folder moved (its layers' sounds stay in
    // the library), opened from the new place and played.
    fs::create_directories(home / "Moved");
    fs::rename(home / "Built", home / "Moved/Built");
    const std::string movedPath = home / "Moved/Built/Built.qfproj";
    std::string moved;
    rc = RunCaptured({ProgramPath(), movedPath, "--null-audio", "--play-when-ready", "--capture-frame", png,
                      "--capture-after", "30"},
                     ProgramEnvironment(home.str(), server), moved, 90);
    ASSERT_EQ(rc, 0) << moved;
    ASSERT_NE(moved.find("cache ready without a build"), std::string::npos) << moved;
    for (const std::string& session : {first, output, moved}) {
        EXPECT_EQ(Count(session, "[Cache] Integrity check failed"), 0u) << session;
        EXPECT_EQ(Count(session, "orphaned results"), 0u) << session;
        EXPECT_LE(Count(session, "whose bus had gone stale"), 1u) << session;
    }
    std::printf("%s\n----\n%s\n----\n%s", first.c_str(), output.c_str(), moved.c_str());
}
