// Every command through its menu item (the mouse over the real popup) and
// through its shortcut (the key table), in the headless Dear ImGui harness:
// both routes must leave the same project behind. Also the disabled states
// (busy task, empty selection, running export), the shortcut texts, the
// menu's labels for recent projects, keys typed into a text field and the
// close card in front of every path that replaces the project.
#include "app/CommandMenu.h"
#include "app/Commands.h"
#include "app/LauncherCard.h"
#include "app/ShellOpen.h"

#include "builder/ClipBedLayers.h"
#include "documents/ProjectReader.h"
#include "engine/AudioEngine.h"
#include "ledger/DeliveredProvenance.h"
#include "model/EventCreation.h"
#include "model/BusyTask.h"
#include "model/FixedText.h"
#include "model/Document.h"
#include "model/ShapeType.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/SuggestedNames.h"
#include "session/BounceCommands.h"
#include "session/EditCommands.h"
#include "session/InspectorEdits.h"
#include "support/DeliveryFixtures.h"
#include "support/ImGuiHeadless.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"
#include "support/PanelDriver.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/panels/EventList.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/TraceTab.h"
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"
#include "session/RenderQueue.h"
#include "session/WrittenState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

struct Shortcut {
    int key = 0;  // 0: the command has no key
    bool ctrl = false, shift = false;
};

struct Case {
    int32_t id;
    const char* menu;     // "" when the command has no menu item
    const char* submenu;  // a list submenu on the way, or ""
    Shortcut keys;
    const char* setup;    // a named starting state, see Prepare
    const char* expected; // Observe() afterwards
};

class CommandsTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ResetShell();
    }
    void TearDown() override {
        ResetShell();
        ProjectCommandTest::TearDown();
    }
    void ResetShell() {
        UIState& ui = gUIState;
        ui.panels.sideTab = SideTab::Events;
        ui.timeline.viewStart = 0.0f;
        ui.timeline.viewSpan = 8.0f;
        ui.transport.playheadTime = 0.0f;
        ui.shell.closeCardState = CloseCardState::Hidden;
        ui.shell.closeRequested = false;
        ui.shell.aboutOpen = false;
        gLauncher = {};
        ui.workers.exportRunning = false;
        ui.timeline.eventLaneExpanded = false;
        ui.timeline.audioFocus = false;
        ui.timeline.focusEvents.clear();
        ui.timeline.selectedScene = -1;
        ui.shell.pendingCommand = 0;
        ui.shell.openExternal = nullptr;
        ui.shell.exeDir = dir.str();
        ui.shell.uiClock = 50.0;
        ClearRenderQueue();
        gMainFrame.deferredOpenPath.clear();
        gMainFrame.quitAfterClose = false;
        gMainFrame.openFileDialog = nullptr;
        gMainFrame.saveFileDialog = nullptr;
        gEditClipboard = EditClipboard();
        gEditCommands = EditCommandState();
        opened.clear();
    }

    // Named starting states: a project of three events 1 s apart, 10 s long,
    // 25 fps, with what the command needs.
    void Prepare(const std::string& setup) {
        MakeProject(3);
        gDocument.totalDuration = 10.0f;
        gDocument.fps = 25.0f;
        gDocument.hasBuild = false;
        UIState& ui = gUIState;
        if (setup == "grouped")
            std::snprintf(gDocument.events[1].folder, sizeof gDocument.events[1].folder, "Hits");
        if (setup == "selected" || setup == "copied" || setup == "grouped") {
            ui.editing.selectedEvents = {1};
            ui.editing.primaryEvent = 1;
        }
        if (setup == "copied") {
            CopySelection();
            ui.transport.playheadTime = 5.0f;
        }
        if (setup == "undoable" || setup == "redoable") {
            PushUndo();
            gDocument.events.pop_back();
            gDocument.results.pop_back();
            if (setup == "redoable")
                PerformUndo();
        }
        if (setup == "saved") {
            ui.project.projectPath = (dir / "Saved/Saved.qfproj");
            ui.project.projectDirty = true;
        }
        if (setup == "range") {
            ui.timeline.workAreaIn = 1.0f;
            ui.timeline.workAreaOut = 3.0f;
            ui.transport.playheadTime = 2.0f;
        }
        if (setup == "recent") {
            ui.project.recentProjects = {other, dir / "gone/Gone.qfproj"};
        }
        if (setup == "guide") {
            WriteFile(dir / "Quillfen User Guide.pdf");
            ui.shell.openExternal = [this](const std::string& path) { opened = path; };
        }
        if (setup == "dialogs") {
            gMainFrame.openFileDialog = [this](const std::string& title, const std::string&) {
                return title == "Open Quillfen Project" ? other : sound;
            };
        }
        // The prepared project stands for the one last saved or opened: only
        // what a command changes (or the "saved" setup's mark) is unsaved.
        NoteStateWritten();
    }

    // What the commands change, in one line.
    std::string Observe() const {
        const UIState& ui = gUIState;
        const Document& doc = gDocument;
        std::ostringstream out;
        out << "events " << doc.events.size();
        for (const TimelineEvent& e : doc.events) {
            char one[96];
            std::snprintf(one, sizeof one, " %.2f%s%s%s%s%s", static_cast<double>(e.time),
                          e.shape == ShapeType::Spot ? "" : e.shape == ShapeType::Bloom ? "B" : e.shape == ShapeType::Contour ? "C" : e.shape == ShapeType::Fill ? "F" : "o",
                          e.muted ? "m" : "", e.locked ? "l" : "", e.folder[0] ? "g" : "", "");
            out << one;
        }
        out << " | sel";
        for (int32_t i : ui.editing.selectedEvents)
            out << ' ' << i;
        char view[160];
        std::snprintf(view, sizeof view, " | tab %d view %.2f+%.2f play %.2f%s | in %.2f out %.2f scenes %zu",
                      static_cast<int>(ui.panels.sideTab), static_cast<double>(ui.timeline.viewStart), static_cast<double>(ui.timeline.viewSpan),
                      static_cast<double>(ui.transport.playheadTime), ui.transport.playing ? " playing" : "",
                      static_cast<double>(ui.timeline.workAreaIn), static_cast<double>(ui.timeline.workAreaOut), doc.scenes.size());
        out << view;
        if (!gEditClipboard.events.empty())
            out << " | clip " << gEditClipboard.events.size();
        if (RenderQueued())
            out << " | build " << (QueuedRender().kind == RenderRequestKind::FullBuild ? "all" : "events");
        if (ui.shell.closeCardState == CloseCardState::Shown)
            out << " | card";
        if (ui.shell.closeRequested)
            out << " | close";
        if (ui.shell.aboutOpen)
            out << " | about";
        if (gLauncher.open)
            out << " | launcher";
        if (ui.timeline.eventLaneExpanded)
            out << " | expanded";
        if (ui.timeline.audioFocus)
            out << " | focus";
        if (!opened.empty())
            out << " | opened " << std::filesystem::path(opened).filename().string();
        if (ui.project.projectPath == other)
            out << " | other";
        if (!ui.project.projectPath.empty() && std::filesystem::exists(ui.project.projectPath))
            out << " | on disk";
        return out.str();
    }

    static void WriteFile(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        std::fclose(f);
    }

    // One frame of the window: the menu inside a window, then the frame's
    // command step.
    static void Frame(HeadlessImGui& imgui) {
        imgui.Frame([] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1280, 720));
            ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
            DrawCommandMenu();
            ImGui::End();
            ServeCommands(gUIState);
            // The dialog's answer, which the frame driver serves a frame later.
            FinishFileDialog();
        });
    }

    static void MoveTo(HeadlessImGui& imgui, ImVec2 at) {
        ImGui::GetIO().MousePos = at;
        Frame(imgui);
        Frame(imgui);
    }

    // Opens the menu with the pointer resting on `menu`'s header, so that
    // menu is drawn open.
    static void OpenMenuAt(HeadlessImGui& imgui, const char* menu) {
        ImGui::GetIO().MousePos = ImVec2(2, 700);
        OpenCommandMenu(10, 30);
        Frame(imgui);
        Frame(imgui);
        MoveTo(imgui, gCommandMenuHits.menus[menu]);
    }

    // Opens the menu, walks to the item through its menu (and submenu) and
    // clicks it. False when the item was not drawn; enabled says whether it
    // was drawn active.
    static bool ClickMenuItem(const Case& c, bool* enabled = nullptr) {
        HeadlessImGui imgui;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(2, 700);
        OpenCommandMenu(10, 30);
        Frame(imgui);
        Frame(imgui);
        if (!gCommandMenuHits.menus.count(c.menu))
            return false;
        MoveTo(imgui, gCommandMenuHits.menus[c.menu]);
        if (*c.submenu) {
            if (!gCommandMenuHits.menus.count(c.submenu))
                return false;
            const ImVec2 sub = gCommandMenuHits.menus[c.submenu];
            MoveTo(imgui, ImVec2(sub.x + 40, sub.y));
        }
        if (!gCommandMenuHits.items.count(c.id))
            return false;
        if (enabled)
            *enabled = gCommandMenuHits.enabled[c.id];
        // Across the item from its left end, so the path stays inside the
        // submenu and never crosses another menu.
        const ImVec2 item = gCommandMenuHits.items[c.id];
        MoveTo(imgui, item);
        io.MouseDown[0] = true;
        Frame(imgui);
        io.MouseDown[0] = false;
        Frame(imgui);
        Frame(imgui);
        return true;
    }

    static void PressShortcut(const Shortcut& k) {
        HeadlessImGui imgui;
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = k.ctrl;
        io.KeyShift = k.shift;
        imgui.PressKey(k.key);
        Frame(imgui);
        io.KeyCtrl = io.KeyShift = false;
        Frame(imgui);  // the accelerator's menu command is carried out here
    }

    std::string other;  // a second saved project
    std::string sound;  // a sound file for Place Clip
    std::string opened;
};

constexpr int Key(char c) { return QfLetter(c); }

// Three events at 0, 1 and 2 s; "events 3 0.00 1.00 2.00" is the untouched project.
const Case kCases[] = {
    {Cmd_Undo, "Edit", "", {Key('Z'), true, false}, "undoable", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Redo, "Edit", "", {Key('Z'), true, true}, "redoable", "events 2 0.00 1.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Cut, "Edit", "", {Key('X'), true, false}, "selected", "events 2 0.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | clip 1"},
    {Cmd_Copy, "Edit", "", {Key('C'), true, false}, "selected", "events 3 0.00 1.00 2.00 | sel 1 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | clip 1"},
    {Cmd_Paste, "Edit", "", {Key('V'), true, false}, "copied", "events 4 0.00 1.00 2.00 5.00l | sel 3 | tab 0 view 0.00+8.00 play 5.00 | in -1.00 out -1.00 scenes 0 | clip 1"},
    {Cmd_Delete, "Edit", "", {QfKey_Delete, false, false}, "selected", "events 2 0.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_SelectAll, "Edit", "", {Key('A'), true, false}, "", "events 3 0.00 1.00 2.00 | sel 0 1 2 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Group, "Edit", "", {Key('G'), true, false}, "selected", "events 3 0.00 1.00g 2.00 | sel 1 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Lock, "Edit", "", {Key('L'), true, false}, "selected", "events 3 0.00 1.00l 2.00 | sel 1 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Save, "File", "", {Key('S'), true, false}, "saved", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | on disk"},
    {Cmd_New, "File", "", {Key('N'), true, false}, "", "events 0 | sel | tab 0 view 0.00+30.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Close, "File", "", {Key('W'), true, false}, "", "events 0 | sel | tab 0 view 0.00+30.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Open, "File", "", {Key('O'), true, false}, "dialogs", "events 1 4.00 | sel | tab 0 view 0.00+12.00 play 0.00 | in -1.00 out -1.00 scenes 0 | other | on disk"},
    {Cmd_OpenRecent, "File", "Open Recent", {}, "recent", "events 1 4.00 | sel | tab 0 view 0.00+12.00 play 0.00 | in -1.00 out -1.00 scenes 0 | other | on disk"},
    {Cmd_Export, "File", "", {Key('E'), true, true}, "", "events 3 0.00 1.00 2.00 | sel | tab 4 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Settings, "File", "", {QfKey_Comma, true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 5 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Exit, "File", "", {}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | close"},
    {Cmd_Render, "Composition", "", {Key('B'), false, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | build all"},
    {Cmd_CreateSpot, "Composition", "", {Key('1'), false, false}, "", "events 4 0.00 1.00 2.00 0.00 | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_CreateBloom, "Composition", "", {Key('2'), false, false}, "", "events 4 0.00 1.00 2.00 0.00B | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_CreateContour, "Composition", "", {Key('3'), false, false}, "", "events 4 0.00 1.00 2.00 0.00C | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_CreateFill, "Composition", "", {Key('4'), false, false}, "", "events 4 0.00 1.00 2.00 0.00F | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_PlaceClip, "Composition", "", {}, "dialogs", "events 4 0.00 1.00 2.00 0.00ol | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_PlaceBed, "Composition", "", {}, "", "events 4 0.00 1.00 2.00 0.00ol | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_InPoint, "Composition", "", {Key('I'), false, false}, "range", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 2.00 | in 2.00 out 3.00 scenes 0"},
    {Cmd_OutPoint, "Composition", "", {Key('O'), false, false}, "range", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 2.00 | in 1.00 out 2.00 scenes 0"},
    {Cmd_ClearWorkArea, "Composition", "", {Key('X'), false, false}, "range", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 2.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_SaveScene, "Composition", "", {Key('S'), false, false}, "range", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 2.00 | in 1.00 out 3.00 scenes 1"},
    {Cmd_Mute, "Composition", "", {Key('M'), false, false}, "selected", "events 3 0.00 1.00m 2.00 | sel 1 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ZoomIn, "View", "", {QfKey_Equal, true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+5.60 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ZoomOut, "View", "", {QfKey_Minus, true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+10.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ZoomToFit, "View", "", {QfKey_0, true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+10.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewEvents, "View", "", {Key('1'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewProject, "View", "", {Key('2'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 6 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewTrace, "View", "", {Key('3'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 1 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewMixer, "View", "", {Key('4'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 3 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewLibrary, "View", "", {Key('5'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 2 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewExport, "View", "", {Key('6'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 4 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ViewSettings, "View", "", {Key('7'), true, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 5 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_UserGuide, "Help", "", {QfKey_F1, false, false}, "guide", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | opened Quillfen User Guide.pdf"},
    {Cmd_About, "Help", "", {}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | about"},
    {Cmd_Launcher, "File", "", {Key('1'), true, true}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | launcher"},
    // keys without a menu item
    {Cmd_PlayStop, "", "", {QfKey_Space, false, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 playing | in -1.00 out -1.00 scenes 0"},
    {Cmd_Escape, "", "", {QfKey_Escape, false, false}, "selected", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_FrameBack, "", "", {QfKey_Comma, false, false}, "selected", "events 3 0.00 0.96 2.00 | sel 1 | tab 0 view 0.00+8.00 play 0.96 | in -1.00 out -1.00 scenes 0"},
    {Cmd_FrameForward, "", "", {QfKey_Period, false, false}, "selected", "events 3 0.00 1.04 2.00 | sel 1 | tab 0 view 0.00+8.00 play 1.04 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ZoomIn, "", "", {Key('T'), false, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+5.60 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_ZoomOut, "", "", {Key('R'), false, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+10.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_AudioFocus, "", "", {Key('A'), false, false}, "selected", "events 3 0.00 1.00 2.00 | sel 1 | tab 0 view 0.85+1.30 play 0.00 | in -1.00 out -1.00 scenes 0 | focus"},
    {Cmd_ExpandLanes, "", "", {Key('E'), false, false}, "", "events 3 0.00 1.00 2.00 | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | expanded"},
    {Cmd_PreviousEvent, "", "", {QfKey_Up, false, false}, "", "events 3 0.00 1.00 2.00 | sel 2 | tab 0 view 0.00+8.00 play 2.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_NextEvent, "", "", {QfKey_Down, false, false}, "", "events 3 0.00 1.00 2.00 | sel 0 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
    {Cmd_Ungroup, "Edit", "", {Key('G'), true, true}, "grouped", "events 3 0.00 1.00 2.00 | sel 1 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0"},
};

// A project "Other" with one event at 4 s, 12 s long, for Open and Open
// Recent; a short sound for Place Clip.
void MakeOtherProject(const std::string& folder, std::string& other, std::string& sound) {
    sound = folder + "/hit.wav";
    ASSERT_TRUE(WriteSine(sound, 0.5, 1, 48000, 440.0));
    gDocument = Document();
    gDocument.totalDuration = 12.0f;
    gDocument.events.resize(1);
    gDocument.events[0].time = 4.0f;
    gDocument.events[0].duration = 1.0f;
    ASSERT_TRUE(DoSaveProject(folder + "/Other/Other.qfproj"));
    other = gUIState.project.projectPath;
    gDocument = Document();
    ClearUndoHistory();
    gUIState.project.projectPath.clear();
    gUIState.project.projectDirty = false;
    gUIState.project.recentProjects.clear();
}

// Ctrl+S saves a project whose events were all deleted: the file on disk
// then holds none, and the project is no longer marked unsaved.
TEST_F(CommandsTest, SaveWorksOnceEveryEventIsDeleted) {
    Prepare("saved");
    ASSERT_TRUE(DoSaveProject(gUIState.project.projectPath));
    const std::string path = gUIState.project.projectPath;
    SelectAllEvents();
    DeleteSelection();
    ASSERT_TRUE(gDocument.events.empty());
    ASSERT_TRUE(gUIState.project.projectDirty);
    EXPECT_TRUE(CommandAvailable(Cmd_Save, gUIState));
    PressShortcut({Key('S'), true, false});
    EXPECT_FALSE(gUIState.project.projectDirty);
    Document reopened;
    ProjectLoadResult loaded = LoadProject(path, reopened);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_TRUE(reopened.events.empty());
    EXPECT_TRUE(reopened.results.empty());
}

// Ctrl+S never replaces, unasked, a project file another hand wrote since
// it was opened or saved here: another instance's save (a new file in its
// place), a write in place, or the file put back from a copy that kept its
// times (cp -p: the same bytes, size and modification time). The title
// bar's card asks; Overwrite saves, the cross leaves the other file.
TEST_F(CommandsTest, SaveOverAProjectFileChangedOnDiskAsks) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& copy)> change;
        bool asks;
    };
    const Case cases[] = {
        {"nothing changed", [](const std::string&, const std::string&) {}, false},
        {"another instance saved it",
         [](const std::string& path, const std::string&) {
             ASSERT_TRUE(WriteTextFile(path + ".theirs", "{\"theirs\": true}"));
             fs::rename(path + ".theirs", path);
         },
         true},
        {"written in place", [](const std::string& path, const std::string&) { std::ofstream(path) << "{}"; }, true},
        {"put back from a copy with its times",
         [](const std::string& path, const std::string& copy) {
             std::string output;
             ASSERT_EQ(RunProgram("cp", {"-p", copy, path}, output), 0) << output;
         },
         true},
    };
    for (const Case& c : cases) {
        for (const bool overwrite : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (overwrite ? ", overwritten" : ", left"));
            TearDown();
            SetUp();
            Prepare("saved");
            ASSERT_TRUE(DoSaveProject(gUIState.project.projectPath));
            const std::string path = gUIState.project.projectPath;
            const std::string copy = dir / "copy.qfproj";
            std::string output;
            ASSERT_EQ(RunProgram("cp", {"-p", path, copy}, output), 0) << output;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a change time of its own
            c.change(path, copy);
            const std::string before = ReadTextFile(path);
            gDocument.events.pop_back();
            gUIState.project.projectDirty = true;
            PressShortcut({Key('S'), true, false});
            if (!c.asks) {
                EXPECT_FALSE(gUIState.project.projectDirty) << "saved without a question";
                EXPECT_TRUE(gUIState.project.saveQuestionPath.empty());
                break;
            }
            EXPECT_EQ(ReadTextFile(path), before) << "saved over it unasked";
            EXPECT_TRUE(gUIState.project.projectDirty);
            EXPECT_EQ(gUIState.project.saveQuestionPath, path);
            EXPECT_NE(gUIState.project.statusText.find("changed on disk since it was opened or saved here - "
                                                       "Overwrite it, or Save As"),
                      std::string::npos)
                << gUIState.project.statusText;

            {
                PanelDriver card([](const UILayout&) {
                    float x = 20.0f;
                    DrawSaveQuestionCard(ImGui::GetWindowDrawList(), ImGui::GetWindowPos(), x, 30.0f);
                });
                card.Frame();
                const auto button = card.Find("##main", overwrite ? "Overwrite##svq" : "##svqx", 2.0f);
                ASSERT_TRUE(button.has_value());
                card.Click(*button);
            }
            EXPECT_TRUE(gUIState.project.saveQuestionPath.empty());
            if (overwrite) {
                EXPECT_FALSE(gUIState.project.projectDirty);
                Document reopened;
                ASSERT_TRUE(LoadProject(path, reopened).ok);
                EXPECT_EQ(reopened.events.size(), gDocument.events.size());
                // Saved here now: the next save asks nothing.
                gUIState.project.projectDirty = true;
                PressShortcut({Key('S'), true, false});
                EXPECT_FALSE(gUIState.project.projectDirty);
            } else {
                EXPECT_EQ(ReadTextFile(path), before);
                EXPECT_TRUE(gUIState.project.projectDirty);
            }
        }
    }
}

TEST_F(CommandsTest, MenuItemAndShortcutHaveTheSameEffect) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("command " + std::to_string(c.id) + " " + (*c.menu ? c.menu : "keys"));
        std::string viaMenu, viaKey;
        if (*c.menu) {
            TearDown();
            SetUp();
            MakeOtherProject(dir.str(), other, sound);
            Prepare(c.setup);
            bool enabled = false;
            ASSERT_TRUE(ClickMenuItem(c, &enabled)) << "the menu has no item for it";
            EXPECT_TRUE(enabled);
            viaMenu = Observe();
            EXPECT_EQ(viaMenu, c.expected) << "through the menu";
        }
        if (c.keys.key) {
            TearDown();
            SetUp();
            MakeOtherProject(dir.str(), other, sound);
            Prepare(c.setup);
            PressShortcut(c.keys);
            viaKey = Observe();
            EXPECT_EQ(viaKey, c.expected) << "through the shortcut";
        }
    }
}

// Revert to Source and Revert to Recipe through the Edit menu on a clip of a
// rendered project delivered with its manifest and placed again 10 s later:
// greyed out until the file is known to carry provenance (found on a
// worker, never on the frame), then one click restores the clip's own event
// and one Undo brings the clip back.
TEST_F(CommandsTest, RevertItemsRestoreADeliveredClip) {
    DeliveredClipProject project;
    ASSERT_TRUE(MakeDeliveredClipProject(dir.str(), project));
    const int32_t clip = AddEvent(gDocument, project.start + 10.0f, ShapeType::Clip, 0.3f);
    SetFixedText(gDocument.events[static_cast<size_t>(clip)].pinnedFile, project.delivered);
    UpdateClipLayer(gDocument, clip);
    gUIState.editing.selectedEvents = {clip};
    gUIState.editing.primaryEvent = clip;
    gDocument.totalDuration = 30.0f;

    const Case source{Cmd_RevertToSource, "Edit", "", {}, "", ""};
    const Case recipe{Cmd_RevertToRecipe, "Edit", "", {}, "", ""};
    const Case undo{Cmd_Undo, "Edit", "", {}, "", ""};
    EXPECT_FALSE(CommandAvailable(Cmd_RevertToSource, gUIState)) << "not known on the first ask";
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(20)));
    const std::string placed = Observe();
    EXPECT_EQ(placed, "events 4 1.00o 3.00o 6.00o 13.00o | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | other");

    bool enabled = false;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ClickMenuItem(source, &enabled));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(enabled);
    EXPECT_EQ(Observe(), "events 4 1.00o 3.00o 6.00o 13.00ol | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | other");
    EXPECT_EQ(gUIState.project.statusText, "Restored 1 event / 1 layer, locked");
    ASSERT_TRUE(ClickMenuItem(undo));
    EXPECT_EQ(Observe(), placed.substr(0, placed.find(" | sel")) + " | sel | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | other");
    EXPECT_EQ(std::string(FixedText(gDocument.events[3].pinnedFile)), project.delivered);

    gUIState.editing.selectedEvents = {3};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ClickMenuItem(recipe, &enabled));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(enabled);
    EXPECT_EQ(Observe(), "events 4 1.00o 3.00o 6.00o 13.00o | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | other");
    EXPECT_EQ(std::string(FixedText(gDocument.events[3].pinnedFile)), (dir / "Spot.wav"));

    // A recipe of a Spot event asks for its build.
    TimelineEvent spot;
    spot.time = 0.5f;
    gDocument.events[0].bounceSource = {spot};
    gUIState.editing.selectedEvents = {0};
    ASSERT_TRUE(ClickMenuItem(recipe, &enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(Observe(), "events 4 3.00o 6.00o 13.00o 1.50 | sel 3 | tab 0 view 0.00+8.00 play 0.00 | in -1.00 out -1.00 scenes 0 | build events | other");
    EXPECT_EQ(QueuedRender().events, std::vector<int32_t>{3});

    // A Spot event, or two events, leave both items greyed out.
    gUIState.editing.selectedEvents = {0, 3};
    EXPECT_FALSE(CommandAvailable(Cmd_RevertToSource, gUIState));
    EXPECT_FALSE(CommandAvailable(Cmd_RevertToRecipe, gUIState));
    StopClipManifestWorker();
    ForgetClipManifests();
}

// Items that need a selection are greyed out without one and their keys do
// nothing; while a busy task runs every editing item is greyed out and its
// key does nothing; a running export refuses edits with a message.
TEST_F(CommandsTest, DisabledStatesRefuseTheCommand) {
    const int32_t needSelection[] = {Cmd_Cut, Cmd_Copy, Cmd_Delete, Cmd_Group, Cmd_Ungroup, Cmd_Lock, Cmd_Mute};
    for (int32_t id : needSelection) {
        SCOPED_TRACE(id);
        for (const Case& c : kCases) {
            if (c.id != id || !*c.menu)
                continue;
            TearDown();
            SetUp();
            Prepare("");
            const std::string before = Observe();
            bool enabled = true;
            ASSERT_TRUE(ClickMenuItem(c, &enabled));
            EXPECT_FALSE(enabled);
            EXPECT_EQ(Observe(), before);
            PressShortcut(c.keys);
            EXPECT_EQ(Observe(), before);
        }
    }
    for (const Case& c : kCases) {
        gUIState.workers.busy = true;
        const bool refused = CommandRefusal(c.id, gUIState) != 0;
        gUIState.workers.busy = false;
        if (!*c.menu || !refused)
            continue;
        SCOPED_TRACE("busy " + std::to_string(c.id));
        TearDown();
        SetUp();
        MakeOtherProject(dir.str(), other, sound);
        Prepare(c.setup);
        gUIState.workers.busy = true;
        const std::string before = Observe();
        bool enabled = true;
        ASSERT_TRUE(ClickMenuItem(c, &enabled));
        EXPECT_FALSE(enabled);
        if (c.keys.key)
            PressShortcut(c.keys);
        gUIState.shell.pendingCommand = c.id;  // as a stale menu choice would arrive
        {
            HeadlessImGui imgui;
            Frame(imgui);
        }
        EXPECT_EQ(Observe(), before);
        gUIState.workers.busy = false;
    }
    // The export gate: Delete is refused with the message, Copy goes on.
    Prepare("selected");
    gUIState.workers.exportRunning = true;
    PressShortcut({QfKey_Delete, false, false});
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gUIState.project.statusText, "Editing resumes when the export finishes");
    PressShortcut({Key('C'), true, false});
    EXPECT_EQ(gEditClipboard.events.size(), 1u);
    gUIState.workers.exportRunning = false;
}

// What only shows passes a job's gate: the launcher while an export or a
// busy task runs, draw mode behind a busy task. Chosen from the menu during
// an export, the launcher opens and no refusal is said.
TEST_F(CommandsTest, TheLauncherAndDrawModePassTheJobGates) {
    const struct {
        const char* job;
        bool exporting;
        int32_t id;
        bool passes;
    } cases[] = {
        {"export", true, Cmd_Launcher, true},  {"busy task", false, Cmd_Launcher, true},
        {"busy task", false, Cmd_DrawMode, true}, {"export", true, Cmd_DrawMode, false},
        {"busy task", false, Cmd_Delete, false}, {"export", true, Cmd_Delete, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.job) + " " + std::to_string(c.id));
        gUIState.workers.exportRunning = c.exporting;
        gUIState.workers.busy = !c.exporting;
        EXPECT_EQ(CommandRefusal(c.id, gUIState) == 0, c.passes);
        gUIState.workers.exportRunning = false;
        gUIState.workers.busy = false;
    }
    Prepare("");
    gUIState.workers.exportRunning = true;
    gUIState.project.statusText.clear();
    gUIState.shell.pendingCommand = Cmd_Launcher;
    {
        HeadlessImGui imgui;
        Frame(imgui);
    }
    EXPECT_TRUE(gLauncher.open);
    EXPECT_EQ(gUIState.project.statusText, "");
    gUIState.workers.exportRunning = false;
}

// Two keys pressed in one frame: the first of the table's order wins, so P
// (the panner) goes before T (zoom in), which is dropped.
TEST_F(CommandsTest, OfTwoKeysInOneFrameTheTablesFirstWins) {
    Prepare("selected");
    gEventsTab.pannerOpen = false;
    {
        HeadlessImGui imgui;
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[Key('P')] = true;
        imgui.PressKey(Key('T'));
        Frame(imgui);
        io.KeysDown[Key('P')] = false;
        Frame(imgui);
    }
    EXPECT_TRUE(gEventsTab.pannerOpen);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 8.0f) << "T was dropped";
    gEventsTab.pannerOpen = false;
}

// A key command and a menu command in one frame: the key wins and the menu
// command is dropped; keys typed into a text field fire nothing.
// Save and New given while a busy task runs are neither dropped nor run
// under the task: the status line says they wait for it, and the first
// frame after it carries them out.
TEST_F(CommandsTest, SaveAndNewGivenDuringABusyTaskWaitForItsEnd) {
    const struct {
        Shortcut keys;
        const char* says;
        std::function<bool()> done;
    } cases[] = {
        {{Key('S'), true, false}, "Save waits for Loading clip\xE2\x80\xA6 to finish",
         [] { return std::filesystem::exists(gUIState.project.projectPath) && !gUIState.project.projectDirty; }},
        {{Key('N'), true, false}, "New project waits for Loading clip\xE2\x80\xA6 to finish",
         [] { return gDocument.events.empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        TearDown();
        SetUp();
        Prepare("saved");
        gUIState.project.projectDirty = c.keys.key == Key('S');
        std::snprintf(gUIState.workers.busyLabel, sizeof gUIState.workers.busyLabel, "Loading clip\xE2\x80\xA6");
        gUIState.workers.busy = true;
        gUIState.project.statusText.clear();
        PressShortcut(c.keys);
        EXPECT_EQ(gUIState.project.statusText, c.says);
        EXPECT_FALSE(c.done()) << "carried out under the task";
        {
            HeadlessImGui imgui;
            Frame(imgui);
        }
        EXPECT_FALSE(c.done()) << "the task still runs";
        gUIState.workers.busy = false;
        {
            HeadlessImGui imgui;
            Frame(imgui);
        }
        EXPECT_TRUE(c.done()) << "carried out once the task ended";
        EXPECT_EQ(gUIState.shell.commandAfterTask, 0);
    }
}

// While a job owns the project (a busy task such as a Build, or an export),
// New, Close, Open, Open Recent, a forwarded path and the window's close
// button neither replace the project nor ask under the job: each says it
// waits, and once the job has ended the close card asks. The card's own
// Save and Discard wait the same way, so a save never reads what the job
// writes; a command the task refuses says so instead of vanishing.
TEST_F(CommandsTest, ProjectReplacementsAndClosingWaitForTheJobThenAsk) {
    struct Route {
        const char* name;
        std::function<void()> run;
        const char* says;  // before " waits for <job> to finish"
    };
    const Route routes[] = {
        {"new", [] { gUIState.shell.pendingCommand = Cmd_New; ServeCommands(gUIState); }, "New project"},
        {"close", [] { gUIState.shell.pendingCommand = Cmd_Close; ServeCommands(gUIState); }, "Closing the project"},
        {"open", [] { gUIState.shell.pendingCommand = Cmd_Open; ServeCommands(gUIState); }, "Open"},
        {"recent", [] { RunCommand(Cmd_OpenRecent); }, "Opening Other"},
        {"forwarded", [this] { RequestOpenProject(gUIState, other); }, "Opening Other"},
        {"window", [] { gUIState.shell.closeRequested = true; ServeCommands(gUIState); ServeCloseRequest(gUIState); },
         "Closing the window"},
    };
    const struct {
        const char* name;
        bool exporting;
        const char* job;
    } jobs[] = {{"build", false, "Rebuilding\xE2\x80\xA6"}, {"export", true, "the export"}};
    // One frame of the driver's steps that serve what waited.
    const auto frame = [] {
        ServeCommands(gUIState);
        FinishFileDialog();
        ServeCloseRequest(gUIState);
        if (!gUIState.shell.pendingProjectPath.empty() && !JobOwnsProject(gUIState))
            RequestOpenProject(gUIState, std::exchange(gUIState.shell.pendingProjectPath, {}));
    };
    for (const auto& job : jobs) {
        for (const Route& r : routes) {
            SCOPED_TRACE(std::string(job.name) + " " + r.name);
            TearDown();
            SetUp();
            MakeOtherProject(dir.str(), other, sound);
            Prepare("dialogs");
            HeadlessImGui imgui;
            gUIState.project.recentProjects = {other};
            gUIState.project.projectDirty = true;
            std::snprintf(gUIState.workers.busyLabel, sizeof gUIState.workers.busyLabel, "%s",
                          job.exporting ? "" : job.job);
            gUIState.workers.busy = !job.exporting;
            gUIState.workers.exportRunning = job.exporting;
            imgui.Frame([&] {
                r.run();
                FinishFileDialog();
            });
            EXPECT_EQ(gUIState.project.statusText, std::string(r.says) + " waits for " + job.job + " to finish");
            imgui.Frame(frame);
            EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden) << "asked while the job ran";
            EXPECT_EQ(gDocument.events.size(), 3u);

            // The card's answers wait too, while a job runs.
            if (std::string(r.name) == "new") {
                gUIState.shell.closeCardState = CloseCardState::Shown;
                CloseCardSave(gUIState, gMainFrame);
                EXPECT_EQ(gUIState.project.statusText, std::string("Save waits for ") + job.job + " to finish");
                CloseCardDiscard(gUIState, gMainFrame);
                EXPECT_EQ(gDocument.events.size(), 3u) << "Discard replaced the project under the job";
                CloseCardCancel(gUIState, gMainFrame);
            }

            gUIState.workers.busy = false;
            gUIState.workers.exportRunning = false;
            imgui.Frame(frame);
            imgui.Frame(frame);
            EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown) << "the card never asked after the job";
            EXPECT_EQ(gDocument.events.size(), 3u);
            EXPECT_EQ(gUIState.shell.commandAfterTask, 0);
            CloseCardCancel(gUIState, gMainFrame);
        }
    }
    // A command the task refuses says so.
    TearDown();
    SetUp();
    Prepare("selected");
    gUIState.workers.busy = true;
    gUIState.project.statusText.clear();
    PressShortcut({QfKey_Delete, false, false});
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");
    gUIState.workers.busy = false;
}

// The close card's Save given while a busy task runs waits for it, and the
// save then writes the project as the task left it.
TEST_F(CommandsTest, TheCloseCardsSaveWaitsForTheTask) {
    Prepare("saved");
    std::vector<std::string> closed;
    gUIState.shell.closeWindow = [&] { closed.push_back("closed"); };
    RequestCloseWindow(gUIState, gDocument, gMainFrame);
    ASSERT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
    std::snprintf(gUIState.workers.busyLabel, sizeof gUIState.workers.busyLabel, "Rebuilding\xE2\x80\xA6");
    gUIState.workers.busy = true;
    CloseCardSave(gUIState, gMainFrame);
    EXPECT_FALSE(std::filesystem::exists(gUIState.project.projectPath)) << "saved under the task";
    EXPECT_TRUE(closed.empty());
    TickMainFrame(0.0);
    EXPECT_FALSE(std::filesystem::exists(gUIState.project.projectPath));
    gDocument.events[0].locked = true;  // what the task wrote
    gUIState.workers.busy = false;
    TickMainFrame(0.0);
    EXPECT_EQ(closed.size(), 1u);
    Document saved;
    ASSERT_TRUE(LoadProject(gUIState.project.projectPath, saved).ok);
    ASSERT_EQ(saved.events.size(), 3u);
    EXPECT_TRUE(saved.events[0].locked);
    gUIState.shell.closeWindow = nullptr;
}

TEST_F(CommandsTest, KeyWinsOverMenuAndTextFieldsKeepTheirKeys) {
    Prepare("");
    gUIState.shell.pendingCommand = Cmd_ViewMixer;
    PressShortcut({Key('E'), false, false});
    EXPECT_TRUE(gUIState.timeline.eventLaneExpanded);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_EQ(gUIState.shell.pendingCommand.load(), 0);

    HeadlessImGui imgui;
    char text[32] = {};
    auto field = [&] {
        ImGui::Begin("##field");
        ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##name", text, sizeof text);
        ImGui::End();
        ServeCommands(gUIState);
    };
    imgui.Frame(field);
    imgui.Frame(field);
    ImGuiIO& io = ImGui::GetIO();
    for (int key : {Key('1'), static_cast<int>(QfKey_Delete), Key('S')}) {
        io.KeyCtrl = key == Key('S');
        imgui.PressKey(key);
        imgui.Frame(field);
        io.KeyCtrl = false;
    }
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gUIState.shell.pendingCommand.load(), 0);
}

// New, Close, Open, Open Recent and a forwarded path replace the project
// only through the close card while unsaved events would be lost; the card's
// Discard then does what was asked, Cancel does nothing.
TEST_F(CommandsTest, EveryProjectReplacementAsksFirst) {
    struct Route {
        const char* name;
        std::function<void()> run;
        bool opensOther;
    };
    const Route routes[] = {
        {"new", [] { RunCommand(Cmd_New); }, false},
        {"close", [] { RunCommand(Cmd_Close); }, false},
        {"open", [] { RunCommand(Cmd_Open); FinishFileDialog(); }, true},
        {"recent", [] { RunCommand(Cmd_OpenRecent); }, true},
        {"forwarded", [this] { RequestOpenProject(gUIState, other); }, true},
    };
    for (const Route& r : routes) {
        for (bool discard : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (discard ? " discard" : " cancel"));
            TearDown();
            SetUp();
            MakeOtherProject(dir.str(), other, sound);
            Prepare("dialogs");
            gUIState.project.recentProjects = {other};
            gUIState.project.projectDirty = true;
            r.run();
            ASSERT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
            ASSERT_EQ(gDocument.events.size(), 3u);
            if (discard)
                CloseCardDiscard(gUIState, gMainFrame);
            else
                RunCommand(Cmd_Escape);  // Escape answers the card as Cancel does
            EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden);
            if (!discard) {
                EXPECT_EQ(gDocument.events.size(), 3u);
            } else if (r.opensOther) {
                EXPECT_EQ(gUIState.project.projectPath, other);
            } else {
                EXPECT_TRUE(gDocument.events.empty());
            }
        }
    }
    // A recent entry that is gone: a message, and the project stays.
    TearDown();
    SetUp();
    Prepare("recent");
    RunCommand(Cmd_OpenRecent + 1);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden);
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gUIState.project.statusText, "Project not found: Gone");
}

// Audio Focus frames the selection and gives the view back when pressed
// again; a new selection ends it, or with the latch preference moves it.
TEST_F(CommandsTest, AudioFocusFollowsTheSelection) {
    Prepare("selected");
    UIState& ui = gUIState;
    for (bool latched : {false, true}) {
        SCOPED_TRACE(latched);
        ui.prefs.audioFocusLatched = latched;
        ui.timeline.viewStart = 0.0f;
        ui.timeline.viewSpan = 8.0f;
        ui.editing.selectedEvents = {1};
        RunCommand(Cmd_AudioFocus);
        ASSERT_TRUE(ui.timeline.audioFocus);
        EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 1.3f);
        ui.editing.selectedEvents = {2};
        KeepAudioFocus(ui);
        if (latched) {
            EXPECT_TRUE(ui.timeline.audioFocus);
            EXPECT_FLOAT_EQ(ui.timeline.viewStart, 1.85f);
            RunCommand(Cmd_AudioFocus);
        }
        EXPECT_FALSE(ui.timeline.audioFocus);
        EXPECT_FLOAT_EQ(ui.timeline.viewStart, 0.0f);
        EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 8.0f);
    }
    ui.prefs.audioFocusLatched = false;
}

// Ctrl+G groups as the event menu's Group does: the new group shows open
// even when a group of that name was collapsed, and its name opens for
// editing in place.
TEST_F(CommandsTest, GroupKeyOpensTheGroupAndItsRename) {
    Prepare("selected");
    gEventList.renamingFolder.clear();
    gEventList.folderRenameFocus = false;
    gEventList.collapsedFolders = {SuggestGroupName(gUIState.editing.selectedEvents, {})};
    PressShortcut({Key('G'), true, false});
    const std::string name = gDocument.events[1].folder;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(gEventList.collapsedFolders.count(name), 0u) << name;
    EXPECT_EQ(gEventList.renamingFolder, name);
    EXPECT_STREQ(gEventList.folderRenameBuf, name.c_str());
    EXPECT_TRUE(gEventList.folderRenameFocus);
    EXPECT_EQ(gUIState.editing.linkedGroups.count(name), 1u);
    gEventList.collapsedFolders.clear();
    gEventList.renamingFolder.clear();
    gEventList.folderRenameFocus = false;
}

// The desktop's other redo key: Ctrl+Y redoes as Ctrl+Shift+Z does, and
// Ctrl+Shift+Y does nothing.
TEST_F(CommandsTest, CtrlYRedoes) {
    Prepare("redoable");
    const std::string before = Observe();
    PressShortcut({Key('Y'), true, true});
    EXPECT_EQ(Observe(), before);
    PressShortcut({Key('Y'), true, false});
    const std::string after = Observe();
    EXPECT_EQ(after.substr(0, after.find(" | sel")), "events 2 0.00 1.00") << after;
}

// Edit > Undo and Redo name the step they take back or bring back: plain
// while the step has no name, greyed out with the reason while there is
// none; the name travels to Redo when the menu's Undo is chosen.
TEST_F(CommandsTest, UndoAndRedoNameTheirStep) {
    Prepare("");
    ClearUndoHistory();
    struct Shown {
        std::string undo, redo;
        bool undoEnabled = false, redoEnabled = false;
        std::string undoReason, redoReason;
    };
    const auto editMenu = [] {
        HeadlessImGui imgui;
        OpenMenuAt(imgui, "Edit");
        Shown shown;
        for (const std::string& label : gCommandMenuHits.labels) {
            const std::string text = label.substr(0, label.find('\t'));
            if (text.rfind("Undo", 0) == 0 && label.find("\tCtrl+Z") != std::string::npos)
                shown.undo = text;
            if (text.rfind("Redo", 0) == 0 && label.find("\tCtrl+Shift+Z") != std::string::npos)
                shown.redo = text;
        }
        shown.undoEnabled = gCommandMenuHits.enabled[Cmd_Undo];
        shown.redoEnabled = gCommandMenuHits.enabled[Cmd_Redo];
        shown.undoReason = gCommandMenuHits.reasons[Cmd_Undo];
        shown.redoReason = gCommandMenuHits.reasons[Cmd_Redo];
        return shown;
    };

    Shown shown = editMenu();
    EXPECT_EQ(shown.undo, "Undo");
    EXPECT_EQ(shown.redo, "Redo");
    EXPECT_FALSE(shown.undoEnabled);
    EXPECT_FALSE(shown.redoEnabled);
    EXPECT_EQ(shown.undoReason, "Nothing to undo");
    EXPECT_EQ(shown.redoReason, "Nothing to redo");

    gDocument.events[0].weightOffset = 0.5f;
    ResetWeightOffset(0);
    shown = editMenu();
    EXPECT_EQ(shown.undo, "Undo Reset weight offset");
    EXPECT_TRUE(shown.undoEnabled);
    EXPECT_EQ(shown.undoReason, "");
    EXPECT_EQ(shown.redo, "Redo");

    ASSERT_TRUE(ClickMenuItem({Cmd_Undo, "Edit", "", {}, "", ""}));
    EXPECT_FLOAT_EQ(gDocument.events[0].weightOffset, 0.5f) << "the menu's Undo took the step back";
    shown = editMenu();
    EXPECT_EQ(shown.undo, "Undo");
    EXPECT_FALSE(shown.undoEnabled);
    EXPECT_EQ(shown.redo, "Redo Reset weight offset");
    EXPECT_TRUE(shown.redoEnabled);

    PushUndo();  // a step without a name
    shown = editMenu();
    EXPECT_EQ(shown.undo, "Undo");
    EXPECT_TRUE(shown.undoEnabled);
    EXPECT_EQ(UndoMenuLabel("Redo", ""), "Redo");
    EXPECT_EQ(UndoMenuLabel("Redo", nullptr), "Redo");
}

// Help > User Guide opens the bundled guide, else the README beside the
// program, with the desktop's opener; with neither it says so.
TEST_F(CommandsTest, UserGuideOpensTheGuideOrTheReadme) {
    Prepare("");
    gUIState.shell.openExternal = [this](const std::string& path) { opened = path; };
    RunCommand(Cmd_UserGuide);
    EXPECT_EQ(opened, "");
    EXPECT_EQ(gUIState.project.statusText, "No user guide was installed beside the program");
    WriteFile(dir / "README.md");
    RunCommand(Cmd_UserGuide);
    EXPECT_EQ(opened, dir / "README.md");
    WriteFile(dir / "Quillfen User Guide.pdf");
    RunCommand(Cmd_UserGuide);
    EXPECT_EQ(opened, dir / "Quillfen User Guide.pdf");
}

// With no opener on the machine (no xdg-open on PATH) Help > User Guide
// says on the status line of a later frame why nothing opened, the guide's
// whole path and what to install or do.
TEST_F(CommandsTest, UserGuideWithNoOpenerSaysWhy) {
    Prepare("");
    WriteFile(dir / "README.md");
    gUIState.shell.openExternal = OpenExternal;
    std::filesystem::create_directories(dir / "no-programs");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir / "no-programs").c_str(), 1);
    RunCommand(Cmd_UserGuide);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gUIState.project.statusText.rfind("Could not open", 0) != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ServeOpenFailures(gUIState);
    }
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(gUIState.project.statusText,
              "Could not open \"" + (dir / "README.md") +
                  "\" - no opener is installed: install xdg-utils (sudo apt install xdg-utils), or open the file in a "
                  "text editor (such as gedit or mousepad)");
    EXPECT_EQ(gUIState.project.statusKind, StatusKind::Error);
}

// The menu's texts: shortcuts from the key table, recent projects by file
// name (extension cut, a dot inside the name kept), Clear Menu after them.
TEST_F(CommandsTest, MenuTextsComeFromTheTables) {
    EXPECT_EQ(ShortcutText(Cmd_Redo), "Ctrl+Shift+Z");
    EXPECT_EQ(ShortcutText(Cmd_Undo), "Ctrl+Z");
    EXPECT_EQ(ShortcutText(Cmd_Delete), "Del");
    EXPECT_EQ(ShortcutText(Cmd_Settings), "Ctrl+,");
    EXPECT_EQ(ShortcutText(Cmd_ZoomIn), "Ctrl+=");
    EXPECT_EQ(ShortcutText(Cmd_UserGuide), "F1");
    EXPECT_EQ(ShortcutText(Cmd_About), "");
    int32_t count = 0;
    const CommandKey* keys = CommandKeyTable(&count);
    for (int32_t i = 0; i < count; ++i) {
        bool inMenu = false;
        for (const CommandMenu& m : CommandMenus())
            for (const CommandMenuRow& row : m.rows)
                inMenu |= row.id == keys[i].id;
        if (keys[i].accelerator) {
            EXPECT_TRUE(inMenu) << "accelerator for " << keys[i].id << " has no menu item";
        }
    }

    gUIState.project.recentProjects = {"/p/Intro/Intro.qfproj", "C:\\p\\Chase\\Chase.qfproj", "/p/Take.final.qfproj"};
    Case recent{Cmd_OpenRecent + 2, "File", "Open Recent", {}, "", ""};
    HeadlessImGui imgui;
    OpenMenuAt(imgui, "File");
    const ImVec2 sub = gCommandMenuHits.menus["Open Recent"];
    MoveTo(imgui, ImVec2(sub.x + 40, sub.y));
    const std::vector<std::string>& labels = gCommandMenuHits.labels;
    const auto first = std::find(labels.begin(), labels.end(), "Intro");
    ASSERT_LE(first + 4, labels.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 4),
              (std::vector<std::string>{"Intro", "Chase", "Take.final", "Clear Menu"}));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Save As\xE2\x80\xA6\tCtrl+Shift+S"), labels.end()) << "the File menu's texts";
    EXPECT_TRUE(gCommandMenuHits.items.count(Cmd_OpenRecent + 2));
    EXPECT_TRUE(gCommandMenuHits.items.count(Cmd_ClearRecent));
    (void)recent;
}

// Composition > Bounce Selection to Clip runs the event menu's Bounce to
// Clip: greyed out (and doing nothing) without a selection, before a build
// and while a busy task runs; chosen, the selected events of the rendered
// project become one locked Clip, and Undo brings them back. P keeps the
// panner.
TEST_F(CommandsTest, BounceSelectionRunsTheEventMenusBounce) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0},
                                               {"Creak.wav", 2.0f, 1.0, 550.0},
                                               {"Slam.wav", 3.5f, 1.0, 770.0}}));
    ClearUndoHistory();
    const Case bounce{Cmd_BounceSelection, "Composition", "", {}, "", ""};
    const std::string before = Observe();
    bool enabled = true;
    gUIState.editing.selectedEvents.clear();
    ASSERT_TRUE(ClickMenuItem(bounce, &enabled)) << "the Composition menu has the item";
    EXPECT_FALSE(enabled) << "no selection";
    EXPECT_EQ(Observe(), before);

    gUIState.editing.selectedEvents = {0, 1, 2};
    gDocument.hasBuild = false;
    ASSERT_TRUE(ClickMenuItem(bounce, &enabled));
    EXPECT_FALSE(enabled) << "nothing built";
    gDocument.hasBuild = true;
    gUIState.workers.busy = true;
    ASSERT_TRUE(ClickMenuItem(bounce, &enabled));
    EXPECT_FALSE(enabled) << "a busy task runs";
    gUIState.workers.busy = false;
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_FALSE(gUIState.workers.busy.load()) << "no bounce was started";

    testing::internal::CaptureStdout();
    ASSERT_TRUE(ClickMenuItem(bounce, &enabled));
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(gUIState.workers.busy.load()) << "the bounce runs as a busy task";
    EXPECT_TRUE(RunBusyTaskToEnd());
    FinishBounce();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Clip);
    EXPECT_TRUE(gDocument.events[0].locked);
    EXPECT_TRUE(std::filesystem::exists(FixedText(gDocument.events[0].pinnedFile)));
    ASSERT_TRUE(UndoEdit());
    EXPECT_EQ(gDocument.events.size(), 3u);

    gEventsTab = EventsTabState{};
    gUIState.editing.selectedEvents = {0};
    gUIState.editing.primaryEvent = 0;
    PressShortcut({Key('P'), false, false});
    EXPECT_TRUE(gEventsTab.pannerOpen);
    EXPECT_EQ(gDocument.events.size(), 3u);
}

// P opens the events tab's panner view for a selection with an event that
// is heard, and closes it again; with nothing selected, or only muted
// events, it stays as it was.
TEST_F(CommandsTest, PTogglesThePanner) {
    Prepare("");
    UIState& ui = gUIState;
    gDocument.events[1].muted = true;
    struct Row {
        std::set<int32_t> selection;
        bool openBefore, openAfter;
    } rows[] = {
        {{}, false, false}, {{}, true, true}, {{1}, false, false}, {{1, 2}, false, true}, {{1}, true, false},
    };
    for (const Row& row : rows) {
        gEventsTab = EventsTabState{};
        gEventsTab.pannerOpen = row.openBefore;
        ui.editing.selectedEvents = row.selection;
        ui.editing.primaryEvent = row.selection.empty() ? -1 : *row.selection.begin();
        PressShortcut({Key('P'), false, false});
        EXPECT_EQ(gEventsTab.pannerOpen, row.openAfter) << row.selection.size() << " selected, open " << row.openBefore;
    }
}

// Composition > Draw Mode and D do what the timeline's pencil does: greyed
// out (and doing nothing) unless one event that can hold curves is chosen;
// chosen, draw mode holds the view on that event until it is pressed again.
TEST_F(CommandsTest, DrawModeFollowsThePencilsRules) {
    Prepare("");
    gDocument.events[1].shape = ShapeType::Bloom;
    gDocument.events[2].shape = ShapeType::Spot;
    UIState& ui = gUIState;
    ui.timeline.drawMode = false;
    const Case draw{Cmd_DrawMode, "Composition", "", {}, "", ""};
    struct Row {
        std::set<int32_t> selection;
        bool muted;
        bool enabled;
    } rows[] = {{{}, false, false}, {{2}, false, false}, {{1, 2}, false, false}, {{1}, true, false}, {{1}, false, true}};
    for (const Row& row : rows) {
        gDocument.events[1].muted = row.muted;
        ui.editing.selectedEvents = row.selection;
        ui.editing.primaryEvent = row.selection.empty() ? -1 : *row.selection.begin();
        bool enabled = !row.enabled;
        ASSERT_TRUE(ClickMenuItem(draw, &enabled)) << "the Composition menu has the item";
        EXPECT_EQ(enabled, row.enabled) << row.selection.size() << " selected, muted " << row.muted;
        EXPECT_EQ(ui.timeline.drawMode, row.enabled);
    }
    const float start = ui.timeline.viewStart, span = ui.timeline.viewSpan;
    EXPECT_EQ(ui.timeline.laneMode, LaneMode::CurvesPlus) << "draw mode shows the curve lanes";
    PressShortcut({Key('D'), false, false});
    EXPECT_FALSE(ui.timeline.drawMode);
    PressShortcut({Key('D'), false, false});
    EXPECT_TRUE(ui.timeline.drawMode);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, start);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, span);
    PressShortcut({Key('D'), false, false});
    EXPECT_FALSE(ui.timeline.drawMode);
}

// File > Import Markers reads the chosen session text into the trace tab
// and shows that tab; a cancelled dialog changes nothing.
TEST_F(CommandsTest, ImportMarkersFillsTheTraceTab) {
    Prepare("");
    gTracePanel = TracePanelState{};
    const std::string path = dir / "Reel 1.txt";
    ASSERT_TRUE(WriteTextFile(
        path, "SESSION NAME:\treel\nSAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t01:00:00:00\n"
              "TIMECODE FORMAT:\t25 Frame\n\n\nM A R K E R S  L I S T I N G\n"
              "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME   \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n"
              "1\t01:00:02:00\t96000\tSamples\tdoor\tMarkers\tRuler\t\n"
              "2\t01:00:05:00\t240000\tSamples\tslam\tMarkers\tRuler\t\n"));
    const Case import{Cmd_ImportMarkers, "File", "", {}, "", ""};
    bool enabled = true;
    ASSERT_TRUE(ClickMenuItem(import, &enabled)) << "the File menu has the item";
    EXPECT_FALSE(enabled) << "no file dialog";

    std::string answer;
    gMainFrame.openFileDialog = [&answer](const std::string&, const std::string& extensions) {
        EXPECT_EQ(extensions, "txt");
        return answer;
    };
    ASSERT_TRUE(ClickMenuItem(import, &enabled));
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(gTracePanel.markers.empty()) << "the dialog was cancelled";
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);

    answer = path;
    ASSERT_TRUE(ClickMenuItem(import, &enabled));
    ASSERT_EQ(gTracePanel.markers.size(), 2u);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Trace);
    gTracePanel = TracePanelState{};
}

} // namespace

