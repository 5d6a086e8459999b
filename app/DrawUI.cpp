// The frame driver (see DrawUI.h).
//
// Order of one frame:
//   1. style, interface clock, status countdown
//   2. first frame: libraries and preferences, the new-project defaults of
//      the empty start-up project, the launcher at start-up
//   3. from the third frame: pending library folders
//   4. the busy task: Escape, completion, start; the overlay ends the frame
//   5. joining an idle busy worker; a finished export's status; a finished
//      bounce becomes its clip, a finished variation run its status, a
//      requested one starts; library polling, measured weights (the cache
//      renders the events they changed), missing sources; the update check (applied, then started when due)
//   5b. video requests, a trace file to read (on the busy worker) or taken
//      over once read; events follow their linked scenes; Bed layers follow
//      their events (skipped during a drag); the playhead, a layer played
//      alone stopping after its end (TickEngineFrame)
//   6. keys and menu commands (Commands.h), projects forwarded by a second
//      instance, the project to open; a re-conform's events to build, a
//      deferred cache rebuild, a Bed to load ("Loading bed…"), the render
//      queue; the close request
//   7. "##main": layout, title bar, video area, side tab, transport and
//      Build button, timeline, footer; after it the launcher card, the about
//      card and the build overlay
#include "app/DrawUI.h"

#include "app/AboutCard.h"
#include "app/Commands.h"
#include "app/LauncherCard.h"
#include "app/ShellOpen.h"
#include "app/SingleInstance.h"
#include "app/TitleBar.h"
#include "ui/timeline/ScenesLane.h"
#include "session/ClipSoundReads.h"
#include "session/DeliveryFitTick.h"
#include "session/DroppedSounds.h"
#include "session/ExportLeftovers.h"
#include "session/EventMoves.h"
#include "session/EventUpkeep.h"
#include "session/LedgerNotices.h"
#include "session/TraceImport.h"
#include "session/VideoRequests.h"
#include "library/LibraryLoading.h"
#include "library/LibraryManager.h"
#include "library/LibraryPolling.h"
#include "library/MissingSources.h"
#include "model/BusyTask.h"
#include "model/ThreadJoin.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "presets/UpdateCheck.h"
#include "ui/BusyOverlay.h"
#include "ui/FileDialogRequests.h"
#include "documents/ProjectBackups.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "platform/DropTarget.h"
#include "export/VariationExport.h"
#include "session/BounceCommands.h"
#include "session/CacheSnapshot.h"
#include "session/ExportCommands.h"
#include "session/ProjectCommands.h"
#include "session/Reconform.h"
#include "session/Transport.h"
#include "session/VideoRequests.h"
#include "session/RenderQueue.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/VideoArea.h"
#include "video/VideoPlayer.h"
#include "ui/Style.h"
#include "ui/UILayout.h"
#include "ui/panels/BusMixerTab.h"
#include "ui/panels/ExportTab.h"
#include "ui/panels/KeywordField.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/ProjectTab.h"
#include "ui/panels/SettingsTab.h"
#include "ui/panels/TraceTab.h"
#include "ui/panels/EventsTab.h"
#include "ui/timeline/TimelineView.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

FrameDriverState gFrameDriver;

namespace {

void RunFirstFrame(UIState& ui) {
    InitLibraries(gLibraryManager);
    LoadAndApplyPrefs(ui);
    // The preferences' font size and theme; the font atlas is rebuilt
    // before the next frame.
    ApplyFontPreset(ui, ui.prefs.fontSizeAuto ? ui.prefs.autoFontSizePreset : ui.prefs.fontSizePreset);
    ApplyTheme(ui.prefs.theme);
    SetupStyle();
    // The empty project the program starts with is a new project: the
    // user's default delivery template shapes its busses, as after New.
    if (ui.project.projectPath.empty() && gDocument.events.empty())
        ApplyNewProjectDefaults();
    AfterPrefsLoaded(ui);
    OpenLauncherAtStartup(ui);
    // Hidden files of exports killed in an earlier run go, off this thread.
    StartKilledExportCleanup();
}

// The automatic update check: a finished one is applied first, so a result
// that has moved "lastUpdateCheck" is seen before the day's gate is asked.
// A program left open checks again a day after the last answer.
void ServeUpdates(UIState& ui) {
    ServeUpdateCheck(ui);
    if (!UpdateCheckRunning() && UpdateCheckDue(ui, static_cast<int64_t>(std::time(nullptr))))
        CheckForUpdatesAsync();
}

// A project handed over on the command line or by a second instance opens
// once, through the close card when unsaved work would be lost.
void ServePendingProject(UIState& ui) {
    if (ui.shell.pendingProjectPath.empty() || JobOwnsProject(ui))
        return;
    const std::string path = std::move(ui.shell.pendingProjectPath);
    ui.shell.pendingProjectPath.clear();
    RequestOpenProject(ui, path);
}

bool PrimaryIsBed(const UIState& ui) {
    const int32_t primary = ui.editing.primaryEvent;
    return primary >= 0 && primary < static_cast<int32_t>(gDocument.events.size()) &&
           gDocument.events[static_cast<size_t>(primary)].shape == ShapeType::Bed;
}

// Where sound files dropped at (x, y) go, by the last frame's bands and
// scenes lane: the same aim the drag's hints showed there.
DropAim AimDrop(const UIState& ui, float x, float y) {
    DropAim aim;
    aim.side = AimSidePanelDrop(gFrameDriver.lastLayout, static_cast<int32_t>(ui.panels.sideTab), PrimaryIsBed(ui), x, y);
    aim.scene = SceneDropTargetAt(gDocument, x, y);
    return aim;
}

void DispatchSideTab(ImDrawList* list, const UILayout& layout, SideTab tab) {
    switch (tab) {
    case SideTab::Trace: DrawTraceTab(list, layout); break;
    case SideTab::Library: DrawLibraryTab(list, layout); break;
    case SideTab::Mixer: DrawBusMixerTab(list, layout); break;
    case SideTab::Export: DrawExportTab(list, layout); break;
    case SideTab::Settings: DrawSettingsTab(list, layout); break;
    case SideTab::Project: DrawProjectTab(list, layout); break;
    case SideTab::Events:
        DrawEventsTab(list, layout);
        break;
    }
}

void DrawMainWindow(UIState& ui) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    ImDrawList* list = ImGui::GetWindowDrawList();

    // Style metrics follow the font size every frame.
    const float fontSize = ImGui::GetFontSize();
    const float s = fontSize / 18.0f;
    ImGuiStyle& style = ImGui::GetStyle();
    style.FramePadding = style.ItemSpacing = ImVec2(std::round(8 * s), std::round(4 * s));
    VideoPlayer& player = gLiveVideoPlayer;
    const bool hasVideo = player.loaded && player.width > 0 && player.height > 0;
    const float aspect = hasVideo ? static_cast<float>(player.width) / static_cast<float>(player.height) : 0.0f;
    const UILayout layout = ComputeUILayout(io.DisplaySize.x, io.DisplaySize.y, fontSize,
                                            ui.shell.customTitleBar, hasVideo, aspect);

    DrawTitleBar(list, layout);
    VideoAreaView view;
    view.width = layout.videoWidth;
    view.height = layout.upperHeight;
    view.top = layout.titleBarHeight;
    view.hasVideo = layout.hasVideo != 0;
    view.dragHasVideo = ui.timeline.videoDragOver;
    view.playhead = ui.transport.playheadTime;
    view.playing = ui.transport.playing;
    view.openState = ui.video.videoOpenState.load();
    view.openPath = ui.video.videoOpenPathInFlight.c_str();
    view.theme = gThemeColors;
    view.fontSmall = gFonts.fontSmall;
    view.fontBody = gFonts.fontBody;
    view.fontHeading = gFonts.fontHeading;
    const VideoAreaRequests requests = DrawVideoArea(view, player);
    if (requests.unload && ui.transport.playing) {
        ui.transport.playing = false;
        StopEngineAt(ui.transport.playheadTime);
    }
    ApplyVideoAreaRequests(requests, ui);
    gFrameDriver.lastLayout = layout;
    const SidePanelDropAim hint = ui.timeline.fileDragOver
                                      ? AimSidePanelDrop(layout, static_cast<int32_t>(ui.panels.sideTab),
                                                         PrimaryIsBed(ui), ui.timeline.dragX, ui.timeline.dragY)
                                      : SidePanelDropAim{};
    ui.timeline.makePalette = hint.makePalette;
    ui.timeline.addToSelectedBed = hint.addToSelectedBed;
    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    DispatchSideTab(list, layout, ui.panels.sideTab);
    // A keyword field with its completion list open keeps the arrows and Tab
    // for the list in the next frame.
    if (TakeKeyboardNavSuppression())
        gFrameDriver.suppressKeyboardNav = true;
    DrawTransportStrip(list, layout);
    ImGui::SetCursorPos(ImVec2(0, layout.titleBarHeight + layout.upperHeight + layout.transportHeight));
    DrawTimeline(list, layout, RefreshCacheSnapshot());
    DrawFooter(list, layout);
    ImGui::End();
    DrawLauncherCard(ui);
    DrawAboutCard(ui);
    DrawBuildOverlay(ui, ui.shell.uiClock);
}

// Over the whole window while a file dialog is up: it takes the clicks the
// window would get, dims it a little and says where the answer is awaited.
void DrawFileDialogVeil() {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 70));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##fileDialogVeil", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav);
    const char* text = "Waiting for the file dialog\xE2\x80\xA6";
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 at(std::round((io.DisplaySize.x - size.x) * 0.5f), std::round((io.DisplaySize.y - size.y) * 0.5f));
    const float pad = std::round(ImGui::GetFontSize() * 0.8f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(at.x - pad, at.y - pad), ImVec2(at.x + size.x + pad, at.y + size.y + pad),
                        IM_COL32(0, 0, 0, 235), pad * 0.5f);
    list->AddText(at, ThemeColor(17), text);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// A key or a mouse button went down this frame: the user acted.
bool UserActedThisFrame(const ImGuiIO& io) {
    for (bool clicked : io.MouseClicked)
        if (clicked)
            return true;
    for (float held : io.KeysDownDuration)
        if (held == 0.0f)
            return true;
    return false;
}

} // namespace

void DrawUI() {
    UIState& ui = gUIState;
    const ImGuiIO& io = ImGui::GetIO();
    gFrameDriver.suppressKeyboardNav = false;
    SetupStyle();
    ui.shell.uiClock = ImGui::GetTime();
    ReleaseStandingStatus(ui, UserActedThisFrame(io), JobOwnsProject(ui));
    if (ui.project.statusDuration > 0.0f && !ui.project.statusUntilActed)
        ui.project.statusDuration = std::max(0.0f, ui.project.statusDuration - io.DeltaTime);

    if (!gFrameDriver.firstFrameDone) {
        gFrameDriver.firstFrameDone = true;
        RunFirstFrame(ui);
    }
    if (gFrameDriver.frameCount < 2) {
        ++gFrameDriver.frameCount;
    } else if (!gPendingLibraryFolders.empty()) {
        ProcessPendingLibraryFolders();
    }

    if (ui.workers.busy.load()) {
        const BusyFrameStep step = UpdateBusyTask(ui.shell.uiClock, QfKeyPressed(QfKey_Escape, true), ui);
        if (step.closed) {
            QfClearHeldInput();
            ReportPlaceholderLayers(ui, gDocument, !gLibraryManager.libraries.empty());
        }
        if (step.drawOverlay) {
            // Keys and menu commands given while the overlay shows wait for
            // the task or are refused with a word, as on any other frame.
            if (!FileDialogOpen())
                ServeCommands(ui);
            ServeCloseRequest(ui);
            DrawBusyOverlay(ui, ui.shell.uiClock, gFrameDriver.backdropBottomUp);
            return;
        }
    }
    if (!ui.workers.busy.load() && !ui.video.traceRunning.load() && ui.workers.busyThread.joinable())
        JoinWorkerThread(ui.workers.busyThread);
    ServeExportJob(ui);
    if (!ui.workers.busy.load()) {
        FinishBounce(ui);
        FinishVariations(ui);
        StartRequestedVariations(ui);
    }

    if (!ui.workers.busy.load() && !ui.workers.exportRunning.load())
        PollLibrary(gLibraryManager, ui.shell.uiClock);
    FollowMeasuredWeights(gDocument, ui);
    ApplyClipSoundReads(gDocument, ui);
    UpdateMissingSources(false);

    ServeUpdates(ui);
    ServeKilledExportCleanup(ui);
    ServeSetAsideRecords(ui);
    ServeVideoRequests(ui, gDocument);
    if (ServeTraceImport(ui) == TraceImportStep::Imported)
        ShowImportedTrace();
    FollowSceneLinks(gDocument);
    KeepBedLayers(gDocument, ui, io.MouseDown[0]);
    ServePendingReleases(gDocument, ui);
    TickEngineFrame(ui, gDocument, io.DeltaTime);
    TickDeliveryFit(ui, gDocument, io.MouseDown[0]);
    ServeFileDialog();
    ServeOpenFailures(ui);
    // A file dialog is modal: keys, forwarded projects and drops wait for it.
    const bool dialogUp = FileDialogOpen();
    if (!dialogUp) {
        // Files dropped while a Build or an export owned the document go in
        // first, before any command or project that came after them.
        PlaceWaitingDrops(ui);
        ServeCommands(ui);
        ServeInstanceRequests(ui);
        ServePendingProject(ui);
        ServeStoppedExportNotice(ui);
        if (!gDroppedItems.Empty()) {
            // What was dropped is the work the user chose (a returned
            // session restores its events): the launcher makes way for it.
            CloseLauncher();
            ConsumeDrops(gDroppedItems, ui, AimDrop(ui, gDroppedItems.dropX, gDroppedItems.dropY));
        }
    }
    if (std::vector<int32_t> toBuild = ServeReconform(ui); !toBuild.empty())
        QueueEventsRender(std::move(toBuild));
    ServeDeferredRebuild(ui);
    ServeRenderQueue(ui);
    TickMainFrame(io.DeltaTime);

    // The close card asks about unsaved work before the window closes.
    ServeCloseRequest(ui);

    DrawMainWindow(ui);
    if (dialogUp)
        DrawFileDialogVeil();
}

bool DrawUIGuarded() {
    std::string what;
    try {
        DrawUI();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown exception";
    }
    // Said once per distinct fault, not once per frame.
    if (what != gFrameDriver.lastFault) {
        std::fprintf(stderr, "[UI] frame aborted: %s\n", what.c_str());
        gFrameDriver.lastFault = what;
    }
    // Close whatever the frame left open so the next NewFrame starts clean.
    ImGui::ErrorCheckEndFrameRecover(nullptr);
    return false;
}

void ResetFrameDriver() {
    gFrameDriver = FrameDriverState{};
    gTitleBar = TitleBarState{};
}
