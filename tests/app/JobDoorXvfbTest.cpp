// The real program under a private Xvfb on the null audio device, driven by
// xdotool, while a job owns the project: the job is held at its start
// through the program's test switch (QF_TEST_HOLD_TASK with
// QF_TEST_HOLD_TASK_LABEL) until the test lets it go, so nothing here
// depends on how fast the machine builds.
//
// - The Build button's job ("Rebuilding…" over every unlocked event): a
//   scene edge drag and a move drag are refused by the door, leave no undo
//   step and change nothing; Save and the window's close button wait for the
//   job, said in the footer beside the job's own line; once the job ends the
//   close card asks, and its Save writes the finished Build.
// - "Loading clip…" behind the busy overlay: Ctrl+N, Ctrl+O and Ctrl+S each
//   say they wait (none is dropped), and the last one runs after the task.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class JobDoorXvfbTest : public XdoWindowTest {
protected:
    JobDoorXvfbTest() : XdoWindowTest("qf-job-door") {}

    // The program's environment with the busy task labelled `label` held
    // while `hold` exists.
    std::vector<std::string> HeldEnvironment(const JobHoldFile& hold, const char* label) {
        std::vector<std::string> environment = ProgramEnvironment(home.str(), *server, "");
        environment.push_back(hold.Variable("QF_TEST_HOLD_TASK"));
        environment.push_back(std::string("QF_TEST_HOLD_TASK_LABEL=") + label);
        return environment;
    }
};

// Window pixels of project time t on the timeline, by the report's view.
float TimeX(const WindowReport& r, float t) {
    return ReportNumber(r, "laneLeft") +
           (t - ReportNumber(r, "viewStart")) / ReportNumber(r, "viewSpan") * ReportNumber(r, "laneWidth");
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST_F(JobDoorXvfbTest, TheBuildButtonsJobOwnsTheProjectUntilItEnds) {
    const std::string library = home / "Sounds";
    fs::create_directories(library);
    const struct {
        const char* name;
        double seconds, hz;
    } sounds[] = {{"impact_low", 2.0, 90.0}, {"whoosh_wide", 2.5, 600.0}, {"tone_rise", 2.0, 440.0}};
    for (const auto& s : sounds) ASSERT_TRUE(WriteSine(library + "/" + s.name + ".wav", s.seconds, 1, 48000, s.hz));

    // Twelve unlocked events, 2 s long from 6 s on, and a scene 30-40 s.
    ProjectFixture project;
    project.doc.totalDuration = 60.0f;
    const int events = 12;
    for (int i = 0; i < events; ++i) {
        const int32_t e = AddEvent(project.doc, 6.0f + 2.0f * static_cast<float>(i), ShapeType::Bloom, 0.5f);
        project.doc.events[static_cast<size_t>(e)].duration = 1.5f;
    }
    Scene scene;
    std::snprintf(scene.name, sizeof scene.name, "Hall");
    scene.inTime = 40.0f;
    scene.outTime = 50.0f;
    project.doc.scenes.push_back(scene);
    const std::string projectPath = home / "reel/reel.qfproj";
    fs::create_directories(home / "reel");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    JobHoldFile hold(home / "hold-build");
    const std::string report = home / "report.txt";
    int rc = -1;
    std::string output;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library, "--build-when-ready",
                          "--report-timeline", report, "--script-timeout", "400"},
                         HeldEnvironment(hold, "Rebuilding"), output, 460);
    });
    JoinAtExit join(program, server->display(), &hold);
    WindowDriver drive(server->display(), report);
    ASSERT_TRUE(drive.WaitReady());
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return ReportNumber(r, "busy") == 1.0f && Has(ReportText(r, "footer"), "Rebuilding");
    }, 300.0)) << "the Build never started: " << ReportText(drive.last(), "footer");
    const WindowReport before = drive.Read();
    const std::string undoBefore = ReportText(before, "undoItem");
    const float stepsBefore = ReportNumber(before, "undoSteps");
    const std::string event0Before = ReportText(before, "event0");
    EXPECT_EQ(undoBefore, "Undo Build");

    // The scene selected (looking is free), then its In edge dragged.
    const float sceneY = ReportNumber(before, "sceneLaneTop") + ReportNumber(before, "sceneLaneHeight") * 0.5f;
    ASSERT_TRUE(drive.Click(TimeX(before, 45.0f), sceneY));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return ReportNumber(r, "selectedScene") == 0.0f; }))
        << ReportText(drive.last(), "selectedScene");
    ASSERT_TRUE(drive.Drag(TimeX(before, 40.0f), sceneY, TimeX(before, 44.0f), sceneY));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return Has(ReportText(r, "status"), "Busy"); }))
        << ReportText(drive.last(), "status");
    const WindowReport afterScene = drive.Read();
    EXPECT_EQ(ReportNumber(afterScene, "undoSteps"), stepsBefore) << "the refused scene drag left an undo step";
    EXPECT_EQ(ReportText(afterScene, "undoItem"), undoBefore);
    EXPECT_TRUE(Has(ReportText(afterScene, "footer"), "Rebuilding")) << ReportText(afterScene, "footer");
    EXPECT_TRUE(Has(ReportText(afterScene, "footer"), "Busy")) << "the door's word is not drawn: "
                                                                << ReportText(afterScene, "footer");

    // A move drag of the first event: the first press selects it (looking
    // is free); once the scene drag's word has gone, a press on the selected
    // event, which would move it, is refused with the door's word.
    const float laneY = ReportNumber(before, "eventLaneTop") + 10.0f;
    ASSERT_TRUE(drive.Drag(TimeX(before, 6.5f), laneY, TimeX(before, 9.5f), laneY));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return !Has(ReportText(r, "footer"), "Busy"); }, 30.0))
        << ReportText(drive.last(), "footer");
    ASSERT_TRUE(drive.Drag(TimeX(before, 6.5f), laneY, TimeX(before, 9.5f), laneY));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return Has(ReportText(r, "footer"), "Busy"); }))
        << "the refused move said nothing: " << ReportText(drive.last(), "footer");
    const WindowReport afterMove = drive.Read();
    EXPECT_EQ(ReportText(afterMove, "event0"), event0Before) << "the refused move drag moved the event";
    EXPECT_EQ(ReportNumber(afterMove, "undoSteps"), stepsBefore) << "the refused move drag left an undo step";
    EXPECT_EQ(ReportNumber(afterMove, "busy"), 1.0f);
    EXPECT_TRUE(Has(ReportText(afterMove, "footer"), "Rebuilding") && Has(ReportText(afterMove, "footer"), "Busy"))
        << "the door's word is not drawn beside the job's line: " << ReportText(afterMove, "footer");
    const std::string moveFrame = home / "move-refused.png";
    EXPECT_TRUE(Screenshot(moveFrame));
    KeepCapture(moveFrame, "job-door-move-refused.png");

    // Save, then the window's close button: both wait for the job, and the
    // card does not ask yet.
    ASSERT_TRUE(drive.MoveOverTimeline());
    ASSERT_TRUE(drive.Key("ctrl+s"));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return Has(ReportText(r, "status"), "Save waits for Rebuilding");
    })) << ReportText(drive.last(), "status");
    ASSERT_TRUE(drive.PressCloseButton());
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return Has(ReportText(r, "status"), "Closing the window waits for Rebuilding");
    })) << ReportText(drive.last(), "status");
    ASSERT_TRUE(drive.Settle());
    const WindowReport waiting = drive.Read();
    EXPECT_EQ(ReportNumber(waiting, "closeCard"), 0.0f) << "the close card asked while the job wrote the project";
    EXPECT_EQ(ReportNumber(waiting, "busy"), 1.0f);
    EXPECT_TRUE(Has(ReportText(waiting, "footer"), "Rebuilding") &&
                Has(ReportText(waiting, "footer"), "Closing the window waits"))
        << ReportText(waiting, "footer");
    const std::string frame = home / "footer-build.png";
    EXPECT_TRUE(Screenshot(frame));
    KeepCapture(frame, "job-door-build-footer.png");

    // The job let go: it ends, the card asks, and its Save writes the Build.
    hold.Release();
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return ReportNumber(r, "busy") == 0.0f && ReportNumber(r, "closeCard") == 1.0f;
    }, 300.0)) << ReportText(drive.last(), "status");
    float x = 0.0f, y = 0.0f;
    ASSERT_TRUE(drive.WaitWidget("closeCardSave", x, y));
    ASSERT_TRUE(drive.Move(x, y));
    Xdo({"click", "1"});  // the program saves and ends: no frame reports the click
    program.join();
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;

    Document saved;
    ASSERT_TRUE(LoadProject(projectPath, saved).ok) << output;
    ASSERT_EQ(saved.events.size(), static_cast<size_t>(events));
    int locked = 0;
    for (const TimelineEvent& e : saved.events) locked += e.locked ? 1 : 0;
    EXPECT_EQ(locked, events) << "the save did not hold the finished Build";
    EXPECT_FALSE(saved.results.empty());
    EXPECT_NEAR(saved.events[0].time, 6.0f, 1e-4f);
    EXPECT_NEAR(saved.scenes.empty() ? 40.0f : saved.scenes[0].inTime, 40.0f, 1e-4f);
}

TEST_F(JobDoorXvfbTest, CommandsBehindTheBusyOverlayWaitForTheTask) {
    // A saved project, and a long stereo file whose Clip renders as a busy
    // task of its own ("Loading clip…").
    ProjectFixture project;
    project.doc.totalDuration = 60.0f;
    AddEvent(project.doc, 30.0f, ShapeType::Spot, 0.5f);
    const std::string projectPath = home / "reel/reel.qfproj";
    fs::create_directories(home / "reel");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));
    struct stat savedBefore {};
    ASSERT_EQ(::stat(projectPath.c_str(), &savedBefore), 0);
    const std::string longFile = home / "long_ambience.wav";
    ASSERT_TRUE(WriteSine(longFile, 20.0, 2, 48000, 220.0));

    JobHoldFile hold(home / "hold-clip");
    const std::string report = home / "report.txt";
    int rc = -1;
    std::string output;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", longFile, "--report-timeline",
                          report, "--script-timeout", "300"},
                         HeldEnvironment(hold, "Loading clip"), output, 360);
    });
    JoinAtExit join(program, server->display(), &hold);
    WindowDriver drive(server->display(), report);
    ASSERT_TRUE(drive.WaitReady());
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return ReportNumber(r, "busy") == 1.0f && ReportNumber(r, "events") == 2.0f;
    }, 120.0)) << "the clip never started loading: " << ReportText(drive.last(), "status");

    // Each command says it waits for the task; a newer one replaces the one
    // waiting, and names it.
    const struct {
        const char* chord;
        const char* says;
    } commands[] = {
        {"ctrl+n", "New project waits for Loading clip\xE2\x80\xA6 to finish"},
        {"ctrl+o", "Open waits for Loading clip\xE2\x80\xA6 to finish - in place of New project, which will not run"},
        {"ctrl+s", "Save waits for Loading clip\xE2\x80\xA6 to finish - in place of Open, which will not run"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.chord);
        ASSERT_TRUE(drive.Key(c.chord));
        EXPECT_TRUE(drive.WaitFor([&](const WindowReport& r) { return ReportText(r, "status") == c.says; }))
            << ReportText(drive.last(), "status");
        EXPECT_EQ(ReportNumber(drive.last(), "busy"), 1.0f) << "the task ended before the command was checked";
    }
    const std::string frame = home / "overlay.png";
    EXPECT_TRUE(Screenshot(frame));
    KeepCapture(frame, "job-door-overlay.png");

    // The task let go: the Save that waited runs after it.
    hold.Release();
    EXPECT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return ReportNumber(r, "busy") == 0.0f && ReportText(r, "status") == "Project saved";
    }, 120.0)) << ReportText(drive.last(), "status");
    EXPECT_EQ(ReportNumber(drive.last(), "events"), 2.0f) << "the New that was replaced ran";
    Document saved;
    ASSERT_TRUE(LoadProject(projectPath, saved).ok);
    EXPECT_EQ(saved.events.size(), 2u) << "the placed Clip is not in the saved project";
    ASSERT_TRUE(drive.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
}
