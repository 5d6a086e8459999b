// The launcher card, drawn headless over real project files: when it opens,
// what its rows and buttons do (through the close card when work is unsaved),
// and what closes it.
#include "app/LauncherCard.h"

#include "app/Commands.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "support/ImGuiHeadless.h"
#include "support/ProjectCommandFixture.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(LauncherStartup, ShownUnlessTurnedOffOrAProjectWasNamed) {
    struct Case {
        bool show;
        const char* pending;
        bool open;
    };
    for (const Case c : {Case{true, "", true}, Case{false, "", false}, Case{true, "/p/A.qfproj", false}}) {
        // The launcher state is global and the first case leaves it open, so each case starts from
        // a fresh one.
        gLauncher = {};
        UIState ui;
        ui.prefs.showLauncherOnStartup = c.show;
        ui.shell.pendingProjectPath = c.pending;
        OpenLauncherAtStartup(ui);
        EXPECT_EQ(gLauncher.open, c.open) << c.show << " " << c.pending;
    }
    gLauncher = {};
}

class LauncherCardTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gLauncher = {};
        OpenLauncher();
    }
    // The double-click test ends with the close card shown; hiding it here keeps that global state
    // out of the next test.
    void TearDown() override {
        gLauncher = {};
        gUIState.shell.closeCardState = CloseCardState::Hidden;
        ProjectCommandTest::TearDown();
    }
    void Frame() {
        imgui.Frame([] { DrawLauncherCard(gUIState); });
    }
    // One frame runs with the pointer in place before the button goes down, so the press lands on
    // an item already hovered. Each press and each release then gets a frame of its own, since
    // ImGui finds clicks by comparing the button between frames; two presses at one spot make the
    // double-click.
    void Press(ImVec2 at, bool twice = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        Frame();
        for (int i = 0; i < (twice ? 2 : 1); ++i) {
            io.MouseDown[0] = true;
            Frame();
            io.MouseDown[0] = false;
            Frame();
        }
    }
    // The list's top-left corner on screen, after a frame has drawn it.
    static ImVec2 ListCorner() {
        // ImGui builds a child window's name from its parent's name, its own and an id, so the
        // list is found by a part of the name.
        for (ImGuiWindow* w : GImGui->Windows)
            if (std::string(w->Name).find("##launcher_list") != std::string::npos)
                return w->Pos;
        ADD_FAILURE() << "no list drawn";
        return ImVec2(0, 0);
    }
    // A saved project at dir/<name>/<name>.qfproj.
    std::string SavedProject(const std::string& name) {
        // This replaces the current document, so a test sets up the project it wants open after
        // its last call here.
        MakeProject(1);
        const std::string path = dir / (name + "/" + name + ".qfproj");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_TRUE(DoSaveProject(path));
        return path;
    }
    HeadlessImGui imgui;
};

TEST_F(LauncherCardTest, ADoubleClickedRowOpensItsProjectThroughTheCloseCard) {
    const std::string first = SavedProject("First");
    const std::string second = SavedProject("Second");
    // Starts from a new project, so that the path check after the double-click can't be met by the
    // save just made.
    DoNewProject();
    gUIState.project.recentProjects = {first, second};
    Frame();
    // The offset from the list's top is 2.73 plus one and a half rows of 32.37, about 51.3: the
    // middle of the second row, which runs from 35.1 to 67.5.
    const ImVec2 secondRow(ListCorner().x + 40, ListCorner().y + 0.15f * 1.4f * 13 + 1.5f * (2 * 13 + 0.35f * 1.4f * 13));
    Press(secondRow, true);
    EXPECT_FALSE(gLauncher.open);
    EXPECT_EQ(gUIState.project.projectPath, second);
    // The opened project's audio comes back on a busy task; opening another
    // waits for it.
    ASSERT_TRUE(RunBusyTaskToEnd(60));

    // With unsaved events the close card asks first; nothing is opened yet.
    MakeProject(2);
    gUIState.project.projectDirty = true;
    OpenLauncher();
    // Kept to show that the double-click leaves the current project in place while the close card
    // waits for an answer.
    const std::string before = gUIState.project.projectPath;
    Frame();
    Press(ImVec2(ListCorner().x + 40, ListCorner().y + 10), true);
    EXPECT_FALSE(gLauncher.open);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
    EXPECT_EQ(gUIState.project.projectPath, before);
}

TEST_F(LauncherCardTest, AMissingProjectLeavesTheListWithAStatusNamingIt) {
    const std::string kept = SavedProject("Kept");
    // Only the path is made up here; no file is written, so opening it must fail.
    const std::string gone = (dir / "Gone/Gone.qfproj");
    gUIState.project.recentProjects = {gone, kept};
    // Cleared after the save above, so a true value at the end comes from dropping the missing
    // row.
    gUIState.project.recentMenuDirty = false;
    Frame();
    Press(ImVec2(ListCorner().x + 40, ListCorner().y + 10), true);
    // The card stays up after the failure, with the remaining project still there to choose.
    EXPECT_TRUE(gLauncher.open);
    EXPECT_EQ(gUIState.project.recentProjects, std::vector<std::string>{kept});
    EXPECT_TRUE(gUIState.project.recentMenuDirty);
    EXPECT_NE(gUIState.project.statusText.find(gone), std::string::npos) << gUIState.project.statusText;
}

TEST_F(LauncherCardTest, ClosesOnEscapeAndOutsideClicksOnly) {
    // With no rows, the click inside the card can't open a project and close the launcher that
    // way.
    gUIState.project.recentProjects.clear();
    Frame();
    Press(ImVec2(640, 300)); // inside the card, on the empty list
    EXPECT_TRUE(gLauncher.open);
    Press(ImVec2(20, 20));
    EXPECT_FALSE(gLauncher.open);
    Frame();
    EXPECT_FALSE(gLauncher.open) << "closed for the run until the menu asks again";

    // The outside click closed the card, so it is opened again for Escape to have something to
    // close.
    OpenLauncher();
    Frame();
    imgui.PressKey(256); // Escape
    Frame();
    EXPECT_FALSE(gLauncher.open);
}

} // namespace
