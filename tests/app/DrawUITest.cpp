/*
 * Runs whole interface frames through DrawUIGuarded() without a window and checks what they leave
 * in global state such as gUIState, gTitleBar, gLauncher and gMainFrame. A test sets a field or
 * queues input, draws one or more frames and then reads the outcome, because the interface acts on
 * requests only while it draws. The globals outlive a test, so the fixture puts back the fields
 * most tests touch and the other tests restore theirs by hand. The later tests turn a finished
 * frame into a key and check when an unchanged key lets the frame be skipped.
 */
#include "app/DrawUI.h"

#include "app/FrameLoop.h"
#include "app/LauncherCard.h"
#include "app/TitleBar.h"
#include "model/BusyTask.h"
#include "session/WorkerShutdown.h"
#include "model/UIState.h"
#include "support/ImGuiHeadless.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "platform/DropTarget.h"
#include "ui/MainFrame.h"
#include "ui/Fonts.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

// The imgui member is new for each test, while gUIState carries over from one to the next.
// TearDown() runs before imgui is destroyed.
struct DrawUITest : ::testing::Test {
    HeadlessImGui imgui;
    void SetUp() override {
        ResetFrameDriver();
        gUIState.shell.customTitleBar = true;
    }
    void TearDown() override {
        // A failed ASSERT returns from the test body at once, possibly with a busy task still
        // running, so the workers are dealt with here and not at the end of a test.
        ShutdownWorkers(gUIState);
        gUIState.shell.customTitleBar = false;
        // A test's hook may capture its locals by reference, so it must not outlive the test.
        gUIState.shell.closeWindow = nullptr;
        gUIState.panels.sideTab = SideTab::Events;
        gUIState.project.statusDuration = 0.0f;
        gUIState.project.statusText.clear();
        gUIState.project.projectPath.clear();
    }
    // Expects a frame without an exception; a test that wants the guard to report one has to call
    // imgui.Frame() itself.
    void Frame() { imgui.Frame([] { EXPECT_TRUE(DrawUIGuarded()); }); }
    static bool DrawnThisFrame(const char* window) {
        const ImGuiWindow* w = ImGui::FindWindowByName(window);
        // ImGui keeps a window it has once created, so finding it by name does not prove it was
        // drawn; its last active frame must also be the current one.
        return w && w->LastFrameActive == ImGui::GetFrameCount();
    }
};

TEST_F(DrawUITest, FramePublishesTheCaptionDragArea) {
    // Without the window's own title bar controls the drag area starts
    // right after the brand.
    gUIState.shell.customTitleBar = false;
    Frame();
    const float afterBrand = gUIState.shell.titleDragStart;
    EXPECT_GT(afterBrand, gUIState.shell.titleLeftInset);

    gUIState.shell.customTitleBar = true;
    Frame();
    // Built-in 13 px font: max(1.8 x 13, 32) + 8.
    EXPECT_FLOAT_EQ(gUIState.shell.titleDragHeight, 40.0f);
    // The menu button, round(40 x 0.9) wide and 4 clear of what follows,
    // sits between the brand and the drag area.
    EXPECT_FLOAT_EQ(gUIState.shell.titleDragStart, afterBrand + 40);
    EXPECT_GT(gUIState.shell.titleDragEnd, gUIState.shell.titleDragStart);
    EXPECT_LT(gUIState.shell.titleDragEnd, 1280 - 142);
}

TEST_F(DrawUITest, AnExceptionInsideTheFrameCostsOneFrame) {
    gUIState.shell.closeWindow = [] { throw std::runtime_error("shell fault"); };
    gUIState.shell.closeRequested = true;
    imgui.Frame([] { EXPECT_FALSE(DrawUIGuarded()); });
    // With the hook still in place, a request left pending could throw again and fail the check
    // inside Frame().
    gUIState.shell.closeWindow = nullptr;
    Frame();
    Frame();
    EXPECT_FLOAT_EQ(gUIState.shell.titleDragHeight, 40.0f);
}

TEST_F(DrawUITest, CloseRequestCallsTheCloseHook) {
    int closed = 0;
    gUIState.shell.closeWindow = [&] { ++closed; };
    gUIState.shell.closeRequested = true;
    Frame();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(gUIState.shell.closeRequested);
    // A second frame shows that the request was used up: the count stays at 1.
    Frame();
    EXPECT_EQ(closed, 1);
}

TEST_F(DrawUITest, BusyOverlayLifeCycleWithEscape) {
    UIState& ui = gUIState;
    // The task cannot finish before busyCancel is set, so the test alone decides how long the
    // overlay stays up.
    ASSERT_TRUE(StartBusyTask("Rendering 8 variations\xE2\x80\xA6",
                              [&ui] {
                                  while (!ui.workers.busyCancel.load())
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  ui.workers.busyDone.store(true);
                              },
                              true, 0.0f));
    // The frame that queued it still draws the window (its picture becomes
    // the backdrop).
    Frame();
    EXPECT_TRUE(DrawnThisFrame("##main"));
    EXPECT_FALSE(DrawnThisFrame("##busy"));
    ui.workers.captureRequested = false; // the frame renderer's capture

    Frame();
    EXPECT_TRUE(ui.workers.busyStarted);
    EXPECT_TRUE(DrawnThisFrame("##busy"));
    EXPECT_FALSE(DrawnThisFrame("##main")) << "the overlay is the only thing drawn";

    imgui.PressKey(256); // Escape
    Frame();
    EXPECT_TRUE(ui.workers.busyCancel.load());
    // The wait is bounded at 2000 sleeps of 1 ms or more, so a worker that misses the cancel fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && !ui.workers.busyDone.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ui.workers.busyDone.load());
    Frame(); // completion seen: lingers with a full bar
    EXPECT_TRUE(ui.workers.busy.load());
    EXPECT_EQ(ui.workers.busyProgress.load(), 1.0f);
    // One frame lasting a full second outlasts the linger without any real waiting; the usual step
    // is put back straight after.
    ImGui::GetIO().DeltaTime = 1.0f;
    Frame();
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    EXPECT_FALSE(ui.workers.busy.load());
    Frame();
    EXPECT_TRUE(DrawnThisFrame("##main"));
    // The finished thread must have been joined, since assigning to or destroying a std::thread
    // that is still joinable ends the program.
    EXPECT_FALSE(ui.workers.busyThread.joinable());
}

TEST_F(DrawUITest, TabLabelsAnimateToIconsWhenTheyDoNotFit) {
    gUIState.project.projectPath = "/tmp/Ocean.final.qfproj";
    ImGui::GetIO().DisplaySize = ImVec2(500, 720);
    for (int i = 0; i < 3; ++i)
        Frame();
    EXPECT_TRUE(gUIState.shell.titleAnimating);
    for (int i = 0; i < 200 && gUIState.shell.titleAnimating; ++i)
        Frame();
    EXPECT_FALSE(gUIState.shell.titleAnimating);
    // 0 stands for icons and 1 for full labels. The exact comparison holds only if the animation
    // lands on its end value instead of merely approaching it.
    EXPECT_EQ(gTitleBar.labelAnim, 0.0f);
    ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
    gUIState.project.projectPath.clear();
    // Waits on labelAnim and not on titleAnimating, which is still false from the settled icons
    // and would end the loop before its first frame.
    for (int i = 0; i < 200 && gTitleBar.labelAnim != 1.0f; ++i)
        Frame();
    EXPECT_EQ(gTitleBar.labelAnim, 1.0f);
}

// A returned session dropped on the window while the launcher is up: the
// card gives way to the work the user chose.
TEST_F(DrawUITest, ADropClosesTheLauncher) {
    ScopedTempDir dir;
    const std::string returned = dir / "Returned.aaf";
    ASSERT_TRUE(WriteTextFile(returned, "not a compound file"));
    gLauncher = LauncherState{};
    gLauncher.open = true;
    Frame();
    ASSERT_TRUE(DrawnThisFrame("##card_modal"));
    ASSERT_TRUE(ClassifyDrop({returned}, false, gDroppedItems));
    Frame();
    EXPECT_FALSE(gLauncher.open);
    EXPECT_TRUE(gDroppedItems.Empty());
    // The card is checked one frame after the drop was taken, when gLauncher.open is false from
    // the frame's start.
    Frame();
    EXPECT_FALSE(DrawnThisFrame("##card_modal"));
    // TearDown() does not reset gLauncher, so the test does.
    gLauncher = LauncherState{};
}

// Only the last extension goes, both slash and backslash separate folders, and a leading dot does
// not start an extension, so ".hidden" stays whole.
TEST(ProjectDisplayName, FileNameWithoutExtension) {
    EXPECT_EQ(ProjectDisplayName("/p/Ocean.final.qfproj"), "Ocean.final");
    EXPECT_EQ(ProjectDisplayName("C:\\p\\Intro.qfproj"), "Intro");
    EXPECT_EQ(ProjectDisplayName("/p/.hidden"), ".hidden");
    EXPECT_EQ(ProjectDisplayName("plain"), "plain");
}

TEST(FrameLoop, PrefsDirtyIsTakenOnce) {
    gUIState.prefs.prefsDirty = true;
    ServePrefsDirty();
    EXPECT_FALSE(gUIState.prefs.prefsDirty.load());
    ServePrefsDirty();
    EXPECT_FALSE(gUIState.prefs.prefsDirty.load());
}

// Each cause is switched on alone and off again, so a true answer can only come from that cause.
// No fixture restores gUIState here.
TEST(FrameLoop, BusyTestFollowsWhatCanChangeWithoutInput) {
    HeadlessImGui imgui;
    imgui.Frame({});
    EXPECT_FALSE(IsLoopBusy());
    gUIState.project.statusDuration = 2.0f;
    EXPECT_TRUE(IsLoopBusy());
    gUIState.project.statusDuration = 0.0f;
    gUIState.transport.playing = true;
    EXPECT_TRUE(IsLoopBusy());
    gUIState.transport.playing = false;
    // The popup is opened and begun in the same frame and never closed, so it is still open when
    // the loop is asked.
    imgui.Frame([] {
        ImGui::OpenPopup("p");
        if (ImGui::BeginPopup("p"))
            ImGui::EndPopup();
    });
    EXPECT_TRUE(IsLoopBusy()) << "an open popup keeps the loop awake";
}

} // namespace

// A project named on the command line opens on the first frames, once; with
// unsaved events on screen the close card asks first and keeps the path.
TEST_F(DrawUITest, ProjectFromTheCommandLineOpensOnceOrWaitsForTheCloseCard) {
    ScopedUserFolders folders;
    ScopedTempDir dir{"qf-pending"};
    ProjectFixture project;
    AddEvent(project.doc, 1.0f, ShapeType::Spot, 0.3f);
    AddEvent(project.doc, 2.0f, ShapeType::Spot, 0.3f);
    const std::string path = dir / "scene.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));

    UIState& ui = gUIState;
    ui.shell.pendingProjectPath = path;
    Frame();
    EXPECT_TRUE(ui.shell.pendingProjectPath.empty());
    EXPECT_EQ(ui.project.projectPath, path);
    EXPECT_EQ(gDocument.events.size(), 2u);

    // Unsaved work: the card opens and the path waits for its answer.
    ui.project.projectDirty = true;
    ui.shell.pendingProjectPath = path;
    Frame();
    EXPECT_EQ(ui.shell.closeCardState, CloseCardState::Shown);
    EXPECT_EQ(gMainFrame.deferredOpenPath, path);
    EXPECT_FALSE(gMainFrame.quitAfterClose);
    // Takes the card down again, so that it does not stay up for later tests.
    CloseCardCancel(ui, gMainFrame);
    ui.project.projectDirty = false;
    gDocument = Document{};
}

// ---- frames that repeat the last one are skipped ---------------------------
// The key of a frame follows everything its pixels follow from, and stays
// put while the interface is idle.

struct FrameKeyTest : DrawUITest {
    // The key of one whole interface frame on a frame buffer of that size.
    uint64_t KeyedFrame(int width = 1280, int height = 720, uint64_t textureEdits = 0) {
        Frame();
        // ImGui's draw data stays valid until the next frame begins, so it can be read after
        // Frame() returns. The size and the edit count go into the key only and do not alter what
        // was drawn.
        return FrameKey(*ImGui::GetDrawData(), width, height, textureEdits);
    }
    // Frames until the interface settles (windows size themselves over the
    // first frames), then the key of the settled frame.
    uint64_t SettledKey() {
        for (int i = 0; i < 4; ++i)
            Frame();
        return KeyedFrame();
    }
};

// A key that took in something that moves on by itself, such as the frame count, would fail here.
TEST_F(FrameKeyTest, IdleInterfaceRepeatsItsFrame) {
    const uint64_t settled = SettledKey();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(KeyedFrame(), settled) << "frame " << i << " after settling";
}

TEST_F(FrameKeyTest, AnythingThatChangesPixelsChangesTheKey) {
    struct Case {
        const char* what;
        std::function<uint64_t(FrameKeyTest&)> frame;
    };
    const Case cases[] = {
        {"a status message", [](FrameKeyTest& t) {
             SetStatus(gUIState, StatusKind::Error, "Save failed", 3.0f);
             return t.KeyedFrame();
         }},
        {"a resized frame buffer", [](FrameKeyTest& t) { return t.KeyedFrame(1281, 720); }},
        {"a texture's pixels replaced", [](FrameKeyTest& t) { return t.KeyedFrame(1280, 720, 1); }},
        {"a smaller display", [](FrameKeyTest& t) {
             // Only ImGui's display shrinks; the frame buffer size passed on stays 1280 x 720, so
             // the key has to change through the draw data.
             ImGui::GetIO().DisplaySize = ImVec2(1000, 600);
             const uint64_t key = t.KeyedFrame();
             ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
             return key;
         }},
    };
    for (const Case& c : cases) {
        const uint64_t settled = SettledKey();
        EXPECT_NE(c.frame(*this), settled) << c.what;
        // Clears what the case left behind, such as the status message, so that the next one
        // settles from an idle interface.
        TearDown();
        SetUp();
    }
}

// A frame is skipped only when skipping is on, the window has been presented, the key is unchanged
// and nothing reads the back buffer. The last three rows keep both keys at 7, so just the one
// condition they break can call for presenting.
TEST(FrameMustPresent, OnlyARepeatedFrameOfAPresentedWindowIsSkipped) {
    struct Case {
        const char* what;
        bool enabled, presented;
        uint64_t lastKey, key;
        bool backBufferRead, present;
    };
    const Case cases[] = {
        {"the same frame again", true, true, 7, 7, false, false},
        {"a changed frame", true, true, 7, 8, false, true},
        {"the first frame (or an exposed window)", true, false, 7, 7, false, true},
        {"a capture reads the back buffer", true, true, 7, 7, true, true},
        {"skipping turned off", false, true, 7, 7, false, true},
    };
    for (const Case& c : cases) {
        FrameSkip skip;
        skip.enabled = c.enabled;
        skip.presented = c.presented;
        skip.lastKey = c.lastKey;
        EXPECT_EQ(FrameMustPresent(skip, c.key, c.backBufferRead), c.present) << c.what;
    }
}
