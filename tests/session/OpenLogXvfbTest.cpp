// What a normal open of a built project writes to the log, in the real
// program under a private Xvfb on the null audio device: a state is logged
// once, when it changes, and only when it is true. Opening a built project
// and playing it, also after its folder moved, reports no broken render
// cache and no stale busses.
#include "documents/ProjectReader.h"
#include "documents/ProjectSettings.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/VideoFixtures.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Whether every Clip and Bed sound of the project at path has its weight.
bool WeightsSaved(const std::string& path) {
    Document doc;
    if (!LoadProject(path, doc).ok)
        return false;
    for (const TimelineEvent& e : doc.events) {
        if (e.shape == ShapeType::Clip && e.clipWeight < 0.0f)
            return false;
        if (e.shape == ShapeType::Bed && std::any_of(e.bedLayerWeight.begin(), e.bedLayerWeight.end(),
                                                      [](float w) { return w < 0.0f; }))
            return false;
    }
    return true;
}


// Ctrl+S until the project file is written with every weight in it (a
// weight measured after a save makes the project unsaved again), for at
// most two minutes. False when the weights never came.
bool SaveUntilWeighed(const std::string& display, const std::string& projectPath) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until)
        if (SaveUntilWritten(display, projectPath) && WeightsSaved(projectPath))
            return true;
    return false;
}

// Saves until the file holds every weight, then presses the close button and
// waits for the program to end: nothing the user did not do may change the
// project after its save, so no unsaved card may come up. When one does,
// that is noted in log, and the project is saved and closed once more so
// that the program ends; false either way.
bool SaveAndClose(WindowDriver& window, const std::string& display, const std::string& projectPath,
                  const std::atomic<bool>& exited, std::string& log) {
    for (int round = 0; round < 2; ++round) {
        if (!SaveUntilWeighed(display, projectPath) || !window.PressCloseButton())
            return false;
        const bool answered = window.WaitFor(
            [&](const WindowReport& r) { return exited.load() || ReportNumber(r, "closeCard", 0) == 1; }, 120.0);
        if (exited.load())
            return round == 0;
        if (!answered)
            return false;
        log += "\n[test] the project changed after its save: the close card came up";
        window.Key("Escape");
        window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "closeCard", 1) == 0; }, 30.0);
    }
    return false;
}

// The first session of a project a user built: the library folder dropped
// in, Build, the built project saved with its weights, the window closed. Its log is kept in
// log. False (with the reason in log) when the built project was not saved.
bool BuildAndSave(const XvfbServer& server, const ScopedTempDir& home, const std::string& projectPath,
                  const std::string& library, std::string& log) {
    int rc = -2;
    std::atomic<bool> exited{false};
    const std::string report = home / "window.txt";
    std::string programLog;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library, "--build-when-ready",
                          "--report-timeline", report},
                         ProgramEnvironment(home.str(), server), programLog, 300);
        exited = true;
    });
    JoinAtExit joinProgram(program, server.display());
    WindowDriver window(server.display(), report);
    // The Build pressed and done, its layers in the document and the worker
    // idle, as the window reports them; then a save writes them. (A Bed's
    // layers show before any Build: layers alone do not tell it was done.)
    const bool layersShown = window.WaitFor(
        [](const WindowReport& r) {
            return ReportText(r, "undoItem") == "Undo Build" && ReportText(r, "layers") != "" &&
                   ReportNumber(r, "busy", 1) == 0;
        },
        240.0);
    std::string notes;
    const bool closed = layersShown && SaveAndClose(window, server.display(), projectPath, exited, notes);
    bool built = false;
    if (layersShown) {
        std::ifstream in(projectPath);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        built = std::regex_search(text, std::regex(R"("results"\s*:\s*\[\s*\{)"));
    }
    program.join();
    log = programLog + notes;
    if (!built) log += "\nthe built project was not saved";
    if (!closed) log += "\nthe program did not close after its save";
    if (rc != 0) log += "\nexit status " + std::to_string(rc);
    return built && closed && rc == 0;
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
    std::string first;
    ASSERT_TRUE(BuildAndSave(server, home, projectPath, library, first)) << first;

    // Second session: open it and play.
    const std::string png = home / "playing.png";
    std::string output;
    int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--play-when-ready", "--capture-frame", png,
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

// A built project with a video, Beds (one first on the timeline) and a
// trimmed, faded Clip of sounds in no library, saved before their weights
// were known: opened again, its cache is rebuilt, the weights are measured
// while it plays and the cache follows them; nothing in the log speaks of
// a broken cache. Opened once more, it plays with its picture.
TEST(OpenLogXvfbTest, ABuiltProjectWithBedsClipsAndAVideoOpensWithoutCacheReports) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "no ffmpeg to make the test video";
    ScopedTempDir home{"qf-open-log-av"};
    const std::string library = home / "Sounds", elsewhere = home / "Elsewhere";
    fs::create_directories(library);
    fs::create_directories(elsewhere);
    int n = 0;
    for (double seconds : {0.5, 1.0, 1.5})
        ASSERT_TRUE(WriteNoise(library + "/noise_" + std::to_string(++n) + ".wav", seconds));
    ASSERT_TRUE(WriteNoise(elsewhere + "/hiss.wav", 1.5));
    ASSERT_TRUE(WriteSine(elsewhere + "/hum.wav", 2.0, 1, 48000, 110.0));
    ASSERT_TRUE(WriteSine(elsewhere + "/door.wav", 2.0, 1, 48000, 880.0));
    ASSERT_TRUE(WriteNoise(elsewhere + "/rain.wav", 3.0, 2));
    const std::string video = home / "Picture/reel.mp4";
    fs::create_directories(home / "Picture");
    VideoFixtureSpec spec;
    spec.seconds = 12;
    spec.tone = true;
    ASSERT_TRUE(MakeColourStepVideo(video, spec));

    ProjectFixture project;
    project.videoPath = video;
    Document& d = project.doc;
    d.totalDuration = 12.0f;
    d.fps = 25.0f;
    auto pinBed = [&](float time, float duration, std::vector<std::string> files) {
        const int32_t e = AddEvent(d, time, ShapeType::Bed, 0.4f);
        TimelineEvent& bed = d.events[static_cast<size_t>(e)];
        bed.duration = duration;
        bed.pinnedFiles = std::move(files);
        bed.bedLayerWeight.assign(bed.pinnedFiles.size(), -1.0f);
        bed.usePinned = true;
    };
    pinBed(0.5f, 3.0f, {elsewhere + "/hiss.wav", elsewhere + "/hum.wav"});
    AddEvent(d, 2.0f, ShapeType::Spot, 0.4f);
    {
        const int32_t e = AddEvent(d, 4.0f, ShapeType::Clip, 0.4f);
        TimelineEvent& clip = d.events[static_cast<size_t>(e)];
        SetFixedText(clip.pinnedFile, elsewhere + "/door.wav");
        clip.usePinned = true;
        clip.clipWeight = -1.0f;
        clip.clipSourceOffset = 0.3f;
        clip.clipSourceDuration = 1.2f;
        clip.clipFadeIn = 0.05f;
        clip.clipFadeOut = 0.2f;
        clip.duration = 1.2f;
    }
    AddEvent(d, 6.0f, ShapeType::Bloom, 0.4f);
    pinBed(8.0f, 2.5f, {elsewhere + "/rain.wav"});
    for (TimelineEvent& e : d.events)
        if (e.shape != ShapeType::Bed && e.shape != ShapeType::Clip)
            e.duration = 1.0f;
    const std::string projectPath = home / "Reel/Reel.qfproj";
    fs::create_directories(home / "Reel");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    std::string first;
    ASSERT_TRUE(BuildAndSave(server, home, projectPath, library, first)) << first;
    // The weights measured in the first session are forgotten, as if it had
    // been saved before they came: the next open measures them again.
    {
        ProjectFixture saved;
        ProjectSettings settings;
        ProjectLoadResult loaded = LoadProject(projectPath, saved.doc, &settings);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        saved.Apply(loaded, settings);
        ASSERT_FALSE(saved.doc.results.empty());
        for (TimelineEvent& e : saved.doc.events) {
            e.clipWeight = -1.0f;
            std::fill(e.bedLayerWeight.begin(), e.bedLayerWeight.end(), -1.0f);
        }
        ASSERT_TRUE(SaveProject(projectPath, saved.Context()));
        ASSERT_FALSE(WeightsSaved(projectPath));
    }

    // Second session: open, play, and save until the measured weights are
    // in the file; then close.
    std::string second;
    {
        int rc = -2;
        std::atomic<bool> exited{false};
        const std::string report = home / "window2.txt";
        std::string programLog;
        std::thread program([&] {
            rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--play-when-ready", "--report-timeline",
                              report},
                             ProgramEnvironment(home.str(), server), programLog, 300);
            exited = true;
        });
        JoinAtExit joinProgram(program, server.display());
        WindowDriver window(server.display(), report);
        const bool back = window.WaitFor(
            [](const WindowReport& r) { return ReportText(r, "layers") != "" && ReportNumber(r, "busy", 1) == 0; },
            240.0);
        std::string notes;
        const bool closed = back && SaveAndClose(window, server.display(), projectPath, exited, notes);
        const bool weighed = back && WeightsSaved(projectPath);
        program.join();
        second = programLog + notes;
        EXPECT_TRUE(closed) << second;
        ASSERT_TRUE(back) << second;
        ASSERT_TRUE(weighed) << "the weights were never measured\n" << second;
        ASSERT_EQ(rc, 0) << second;
    }

    // Third session: opened and played once more, its frame captured.
    const std::string png = home / "playing-av.png";
    std::string third;
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--play-when-ready", "--capture-frame",
                                png, "--capture-after", "30"},
                               ProgramEnvironment(home.str(), server), third, 90);
    ASSERT_EQ(rc, 0) << third;
    ASSERT_NE(third.find("cache ready without a build"), std::string::npos) << third;
    KeepCapture(png, "open-log-av.png");
    for (const std::string& session : {first, second, third}) {
        EXPECT_EQ(Count(session, "[Cache]"), 0u) << session;
        EXPECT_LE(Count(session, "whose bus had gone stale"), 1u) << session;
    }
    std::printf("%s\n----\n%s\n----\n%s", first.c_str(), second.c_str(), third.c_str());
}
