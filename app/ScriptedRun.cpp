// The scripted run (see ScriptedRun.h). Stages, each taken only when asked
// for: waits three frames and drops the paths; waits for a dropped returned
// session to be re-conformed; autosaves once the project is
// dirty; waits for the drop to be taken in (folders scanned, sound files
// placed) and presses Build; waits for the Build to finish; waits for an
// opened project's audio; presses play; switches the delivery preview on
// once the delivery fit stands; ticks the export kinds asked for and
// presses Export, then waits for the export's end; reads markers into the
// trace tab; places the trace's events; asks to close the window and, when
// the close card is offered, presses its Save. Each stage says on standard
// output what it saw, so a test can read the run back.
#include "app/ScriptedRun.h"

#include "app/LauncherCard.h"
#include "app/CommandMenu.h"
#include "app/MainWindow.h"
#include "engine/AudioEngine.h"
#include "engine/PlaybackState.h"
#include "ledger/DeliveredProvenance.h"
#include "library/LibraryManager.h"
#include "library/LibraryPolling.h"
#include "model/AtomicWrite.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "platform/DropTarget.h"
#include "session/DroppedSounds.h"
#include "session/EditScope.h"
#include "session/ExportCommands.h"
#include "session/ProjectCommands.h"
#include "session/Reconform.h"
#include "session/TraceImport.h"
#include "session/Transport.h"
#include "session/RenderQueue.h"
#include "ui/FileDialogRequests.h"
#include "ui/MainFrame.h"
#include "ui/panels/ProjectTab.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/TraceTab.h"
#include "ui/timeline/TimelineGeometry.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/TrackLanes.h"
#include "ui/WidgetSpots.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

ScriptedRun gScriptedRun;

namespace {

enum Stage {
    kDrop = 0,
    kWaitReconform,
    kImportTraceFile,
    kWaitTraceFile,
    kAutosave,
    kBuild,
    kWaitBuild,
    kWaitReady,
    kPlay,
    kDeliveryPreview,
    kExport,
    kWaitExport,
    kWaitExportDrops,
    kImportMarkers,
    kImportTrace,
    kCloseAndSave,
    kWaitCloseSave,
    kDone
};

// A dropped AAF or session text starts a re-conform on the busy worker.
bool DropsReturnedSession(const ScriptedRun& s) {
    return std::any_of(s.dropPaths.begin(), s.dropPaths.end(), [](const std::string& path) {
        DroppedItems items;
        ClassifyDrop({path}, false, items);
        return !items.sessionPath.empty();
    });
}

// A dropped ".qftrace" is read on the busy worker.
bool DropsTraceFile(const ScriptedRun& s) {
    return std::any_of(s.dropPaths.begin(), s.dropPaths.end(), [](const std::string& path) {
        DroppedItems items;
        ClassifyDrop({path}, false, items);
        return !items.tracePath.empty();
    });
}

bool StageWanted(const ScriptedRun& s, int stage) {
    switch (stage) {
    case kWaitReconform: return DropsReturnedSession(s);
    case kImportTraceFile: return !s.traceFilePath.empty();
    case kWaitTraceFile: return !s.traceFilePath.empty() || DropsTraceFile(s);
    case kAutosave: return s.autosaveWhenDirty;
    case kBuild:
    case kWaitBuild: return s.buildWhenReady;
    case kWaitReady: return s.playWhenReady;
    case kPlay: return s.playWhenBuilt || s.playWhenReady;
    case kDeliveryPreview: return s.deliveryPreviewWhenFitted;
    case kExport:
    case kWaitExport: return !s.exportFolder.empty();
    case kWaitExportDrops: return !s.exportFolder.empty() && !s.exportDropPaths.empty();
    case kImportMarkers: return !s.markersPath.empty();
    case kImportTrace: return s.importTraceWhenReady;
    case kCloseAndSave:
    case kWaitCloseSave: return s.closeAndSave;
    default: return true;
    }
}

// The first stage after `from` that the run asked for.
int NextStage(const ScriptedRun& s, int from) {
    int stage = from + 1;
    while (stage < kDone && !StageWanted(s, stage))
        ++stage;
    return stage;
}

bool LibraryHasSounds() {
    const LibraryManager& manager = gLibraryManager;
    if (manager.scanning.load())
        return false;
    for (const SfxLibrary& library : manager.libraries)
        if (!library.files.empty())
            return true;
    return false;
}

void Say(const char* text) {
    std::printf("[Script] %s\n", text);
    std::fflush(stdout);
}

} // namespace

bool ScriptedRunWanted() {
    const ScriptedRun& s = gScriptedRun;
    return !s.dropPaths.empty() || !s.traceFilePath.empty() || s.buildWhenReady || s.playWhenBuilt || s.playWhenReady || s.autosaveWhenDirty ||
           s.closeAndSave || s.openTab >= 0 || s.importTraceWhenReady || !s.markersPath.empty() ||
           s.deliveryPreviewWhenFitted || !s.exportFolder.empty();
}

bool ScriptedRunDone() { return !ScriptedRunWanted() || gScriptedRun.stage == kDone; }

void ReportTimelineGeometry() {
    const std::string& path = gScriptedRun.timelineReportPath;
    if (path.empty())
        return;
    // The widgets the last frame drew, where it drew them (window pixels).
    const std::string widgets = "widgets=" + TakeWidgetSpots(gMainWindow.uiScale) + "\n";
    // The report reads the layers and the busses: only while no render job
    // holds them (the next frame writes it otherwise).
    const LayersFrameHold layersHold(gDocument);
    if (!layersHold.Held())
        return;
    const TimelineFrameStats& st = gTimelineFrameStats;
    const UIState& ui = gUIState;
    TimelineGeometry g;
    g.laneLeft = st.laneLeft;
    g.laneWidth = std::max(1.0f, st.laneWidth);
    g.laneRight = g.laneLeft + g.laneWidth;
    g.viewStart = ui.timeline.viewStart;
    g.viewSpan = SafeViewSpan(ui.timeline.viewSpan);
    LayerRect layer;
    const bool hasLayer = DrawnLayerRect(gTrackPlacement, g, gDocument, 0, layer);
    char text[3584];
    std::snprintf(text, sizeof text,
                  "laneLeft=%.1f\nlaneWidth=%.1f\nviewStart=%.4f\nviewSpan=%.4f\neventLaneTop=%.1f\n"
                  "weightLaneTop=%.1f\ncurveLaneHeight=%.1f\ntracksTop=%.1f\ndrawButtonX=%.1f\ndrawButtonY=%.1f\n"
                  "drawMode=%d\nlayer0=%d %.1f %.1f %.1f %.1f\n",
                  st.laneLeft, st.laneWidth, ui.timeline.viewStart, ui.timeline.viewSpan, st.eventLaneTop, st.weightLaneTop,
                  st.curveLaneHeight, st.tracksTop, st.drawButtonX, st.drawButtonY, ui.timeline.drawMode ? 1 : 0,
                  hasLayer ? 1 : 0, layer.x0, layer.x1, layer.top, layer.height);
    // What the window is in: modes, selections and the few model values the
    // window tests check after their keys and drags.
    const Document& doc = gDocument;
    int32_t accepted = 0;
    for (const TraceRecord& r : ui.video.trace.events)
        accepted += r.accepted ? 1 : 0;
    int32_t markersOn = 0;
    for (const ProToolsMarker& m : gTracePanel.markers)
        markersOn += m.enabled ? 1 : 0;
    const TrackLayout& busses = doc.trackLayout;
    const size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used,
                  "sceneLaneTop=%.1f\nsceneLaneHeight=%.1f\nsideTab=%d\nlauncher=%d\naboutOpen=%d\nplaying=%d\n"
                  "soloLayer=%d\nsoloBlock=%d\nevents=%d\nselectedEvents=%d\nselectedScene=%d\npanner=%d\n"
                  "lanesExpanded=%d\ntrace=%d %d %d\ntraceSelected=%d %d\ntraceAccepted=%d\nmarkers=%d %d\n"
                  "busses=%d %s\nevent0=%.3f %.3f\nlayer0Duration=%.3f\ncacheReady=%d\nbusy=%d\nplayhead=%.3f\n",
                  st.sceneLaneTop, st.sceneLaneHeight, static_cast<int>(ui.panels.sideTab), gLauncher.open ? 1 : 0, ui.shell.aboutOpen ? 1 : 0,
                  ui.transport.playing ? 1 : 0, ui.timeline.soloLayer, gAudioEngine.soloBlock.load(), static_cast<int>(doc.events.size()),
                  static_cast<int>(ui.editing.selectedEvents.size()), ui.timeline.selectedScene, gEventsTab.pannerOpen ? 1 : 0,
                  ui.timeline.eventLaneExpanded ? 1 : 0, ui.video.trace.valid ? 1 : 0, static_cast<int>(ui.video.trace.events.size()),
                  static_cast<int>(ui.video.trace.frames.size()), static_cast<int>(ui.panels.selectedSuggestions.size()),
                  static_cast<int>(ui.panels.selectedMarkers.size()), accepted, static_cast<int>(gTracePanel.markers.size()),
                  markersOn, busses.busCount, busses.busCount > 0 ? busses.groups[0].name : "",
                  doc.events.empty() ? -1.0f : doc.events[0].time, doc.events.empty() ? -1.0f : doc.events[0].duration,
                  doc.results.empty() ? -1.0f : doc.results[0].duration, gAudioEngine.cacheReady.load() ? 1 : 0,
                  ui.workers.busy.load() ? 1 : 0, ui.transport.playheadTime);
    // The sound the device took last (the larger output peak of the last
    // buffer): with the play head, what a window test reads to know the
    // sound goes on while something else holds the window's attention.
    float outputPeak = 0.0f;
    if (gAudioEngine.playback)
        outputPeak = std::max(gAudioEngine.playback->outputPeakLeft.load(), gAudioEngine.playback->outputPeakRight.load());
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "outputPeak=%.3f\n",
                  static_cast<double>(outputPeak));
    // Every layer's event, start and length, in layer order.
    std::string layers = "layers=";
    for (const Result& r : doc.results) {
        char one[64];
        std::snprintf(one, sizeof one, "%d:%.3f:%.3f ", r.eventIdx, r.startTime, r.duration);
        layers += one;
    }
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "%s\n", layers.substr(0, 400).c_str());
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "dragOver=%d %d %d %d %d %.0f %.0f\n",
                  ui.timeline.dragOverWindow ? 1 : 0, ui.timeline.fileDragOver ? 1 : 0, ui.timeline.folderDragOver ? 1 : 0,
                  ui.timeline.videoDragOver ? 1 : 0, ui.timeline.dragAltHeld ? 1 : 0, ui.timeline.dragX, ui.timeline.dragY);
    // Where dragged sound files would go (palette, selected Bed, scene), the
    // libraries, and the primary event's shape and sounds.
    const int32_t primary = ui.editing.primaryEvent;
    const bool hasPrimary = primary >= 0 && primary < static_cast<int32_t>(doc.events.size());
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text),
                  "dropAim=%d %d %d\nlibraries=%d\nprimaryShape=%d %d %d\n", ui.timeline.makePalette ? 1 : 0,
                  ui.timeline.addToSelectedBed ? 1 : 0, ui.timeline.dropScene,
                  static_cast<int>(gLibraryManager.libraries.size()),
                  hasPrimary ? static_cast<int>(doc.events[static_cast<size_t>(primary)].shape) : -1,
                  hasPrimary ? static_cast<int>(doc.events[static_cast<size_t>(primary)].pinnedFiles.size()) : -1,
                  hasPrimary ? doc.events[static_cast<size_t>(primary)].sceneLink : -2);
    // How many sounds the libraries list.
    size_t librarySounds = 0;
    for (const SfxLibrary& library : gLibraryManager.libraries)
        librarySounds += library.files.size();
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "librarySounds=%zu\n", librarySounds);
    // The input the last frame took in (key presses so far, the pointer in
    // window pixels, the buttons held and Ctrl, Shift, Alt as bits, the
    // wheel notches so far), the frame's move or resize under way (its hit
    // code), and where the title bar's buttons are: a window test waits on
    // these before its next step and points at the buttons.
    const ImGuiIO& io = ImGui::GetIO();
    const float s = gMainWindow.uiScale;
    const bool pointer = io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX;
    const PixelRect& menu = gMainWindow.menuButtonRect;
    const PixelRect& close = gMainWindow.captionButtonRects[2];
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text),
                  "input=%lld %.0f %.0f %d %d %.0f\nwindowDrag=%d\nmenuButton=%d %d %d %d\ncloseButton=%d %d %d %d\n",
                  FrameKeyPresses(),
                  pointer ? io.MousePos.x * s : -1.0f, pointer ? io.MousePos.y * s : -1.0f,
                  (io.MouseDown[0] ? 1 : 0) | (io.MouseDown[1] ? 2 : 0) | (io.MouseDown[2] ? 4 : 0),
                  (io.KeyCtrl ? 1 : 0) | (io.KeyShift ? 2 : 0) | (io.KeyAlt ? 4 : 0), gMainWindow.wheelNotches,
                  gMainWindow.dragHit,
                  menu.left, menu.top,
                  menu.right, menu.bottom, close.left, close.top, close.right, close.bottom);
    // The window menu, open or not, with its headers and items where it
    // last drew them (centres), and the unsaved-changes card.
    int32_t mutedLayers = 0;
    for (const Result& r : doc.results)
        mutedLayers += r.muted ? 1 : 0;
    const bool manifestsPending = !WaitForClipManifests(std::chrono::milliseconds(0));
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text),
                  "primaryEvent=%d\nexpandedEvent=%d\nmutedLayers=%d\nheatMap=%d\nmanifestsPending=%d\n",
                  ui.editing.primaryEvent, ui.editing.expandedEvent, mutedLayers,
                  ui.prefs.showSpectralHeatmap ? 1 : 0, manifestsPending ? 1 : 0);
    std::string menuHits = "closeCard=" + std::to_string(ui.shell.closeCardState == CloseCardState::Shown ? 1 : 0) +
                           "\nsaveQuestion=" + std::to_string(ui.project.saveQuestionPath.empty() ? 0 : 1) +
                           "\nmenuOpen=" + std::to_string(gCommandMenuHits.open ? 1 : 0) + "\nmenuHeaders=";
    for (const auto& [name, at] : gCommandMenuHits.menus)
        menuHits += name + "@" + std::to_string(std::lround(at.x * s)) + "," + std::to_string(std::lround(at.y * s)) + " ";
    // What Edit > Undo and Redo say now.
    menuHits += "\nundoItem=" + UndoMenuLabel("Undo", NextUndoName()) + "\nredoItem=" +
                UndoMenuLabel("Redo", NextRedoName());
    menuHits += "\nmenuItems=";
    for (const auto& [id, at] : gCommandMenuHits.items)
        menuHits += std::to_string(id) + "@" + std::to_string(std::lround(at.x * s)) + "," +
                    std::to_string(std::lround(at.y * s)) + " ";
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "%s\n", menuHits.substr(0, 900).c_str());
    // Whether an export owns the project, the status line and the dropped
    // or chosen files waiting for the job's end.
    const std::string job = "exporting=" + std::to_string(ui.workers.exportRunning.load() ? 1 : 0) +
                            "\nstatus=" + ui.project.statusText + "\nwaitingFiles=" +
                            std::to_string(WaitingDropFiles()) + "\nfooter=" + gMainFrame.footerShown +
                            "\nundoSteps=" + std::to_string(gUndoHistory.undoStack.size()) + "\n";
    const std::string all = text + job + widgets;
    static std::string last;
    if (last == all || st.laneWidth <= 0.0f)
        return;
    if (AtomicWriteFile(path, all))
        last = all;
}

void StepScriptedRun(double now) {
    ReportTimelineGeometry();
    ScriptedRun& s = gScriptedRun;
    if (!ScriptedRunWanted() || s.failed)
        return;
    if (s.stage == kDone) {
        if (gUIState.transport.playing)
            s.meterPeak = std::max({s.meterPeak, gMainFrame.meterLeft, gMainFrame.meterRight});
        return;
    }
    if (s.startClock < 0.0)
        s.startClock = now;
    if (now - s.startClock > s.timeoutSeconds) {
        std::printf("[Script] timed out in stage %d\n", s.stage);
        std::fflush(stdout);
        s.failed = true;
        CloseMainWindow();
        return;
    }
    UIState& ui = gUIState;
    ++s.frames;
    switch (s.stage) {
    case kDrop:
        if (s.frames < 3)
            return;
        if (!s.dropPaths.empty()) {
            DeliverDrop(s.dropPaths, false, 640.0f, 500.0f);
            Say("dropped");
        }
        // The title bar's tab button does no more than this.
        if (s.openTab >= 0 && s.openTab <= 6)
            ui.panels.sideTab = static_cast<SideTab>(s.openTab);
        s.stage = NextStage(s, kDrop);
        return;
    case kWaitReconform:
        // The drop queues the re-conform, the worker reads and plans, a
        // later frame applies the plan and says so on the status line.
        if (!gDroppedItems.Empty() || !ui.shell.pendingReconformPath.empty() || ui.workers.busy.load() ||
            gReconformPlanReady.load())
            return;
        std::printf("[Script] re-conform applied: %s\n", ui.project.statusText.c_str());
        std::fflush(stdout);
        s.stage = NextStage(s, kWaitReconform);
        return;
    case kImportTraceFile:
        // What the trace tab's open button does once its file dialog
        // answers, after the project is open.
        if (!ui.shell.pendingProjectPath.empty() || ui.workers.busy.load())
            return;
        RequestTraceImport(ui, s.traceFilePath);
        Say("trace file chosen");
        s.stage = NextStage(s, kImportTraceFile);
        return;
    case kWaitTraceFile:
        if (!gDroppedItems.Empty() || TraceImportPending() || ui.workers.busy.load())
            return;
        std::printf("[Script] trace file read: %d events, %d frames, side tab %d: %s\n",
                    static_cast<int>(ui.video.trace.events.size()), static_cast<int>(ui.video.trace.frames.size()), static_cast<int>(ui.panels.sideTab),
                    ui.project.statusText.c_str());
        std::fflush(stdout);
        s.stage = NextStage(s, kWaitTraceFile);
        return;
    case kAutosave: {
        // The same call the frame's autosave timer makes once its interval
        // has passed.
        if (!ui.project.projectDirty || !gDroppedItems.Empty() || ui.workers.busy.load())
            return;
        const bool saved = TickAutoSave(std::max(1.0, static_cast<double>(ui.prefs.autoSaveInterval)));
        std::printf("[Script] autosaved: %s\n", saved ? "yes" : "no");
        std::fflush(stdout);
        s.stage = NextStage(s, kAutosave);
        return;
    }
    case kBuild:
        // The drop is taken in on the next frames: folders queue a scan,
        // sound files become Clip events.
        if (!gDroppedItems.Empty() || !gPendingLibraryFolders.empty() || !LibraryHasSounds() || ui.workers.busy.load())
            return;
        if (!PressBuild(gDocument, ui.workers.busy.load()))
            return;
        std::printf("[Script] build pressed: %d events, %d to build\n", static_cast<int>(gDocument.events.size()),
                    static_cast<int>(QueuedRender().events.size()));
        std::fflush(stdout);
        s.stage = kWaitBuild;
        return;
    case kWaitBuild: {
        if (RenderQueued() || ui.workers.busy.load() || LockWhenRenderDonePending())
            return;
        int locked = 0;
        for (const TimelineEvent& e : gDocument.events)
            locked += e.locked ? 1 : 0;
        std::printf("[Script] build finished: %d of %d events locked, %u blocks, cache %s\n", locked,
                    static_cast<int>(gDocument.events.size()), gAudioEngine.blockCount.load(),
                    gAudioEngine.cacheReady.load() ? "ready" : "not ready");
        std::fflush(stdout);
        s.stage = NextStage(s, kWaitBuild);
        return;
    }
    case kWaitReady:
        // The opened project's audio comes back without a Build: wait until
        // nothing is busy and the cache can play.
        if (!ui.shell.pendingProjectPath.empty() || ui.workers.busy.load() || ui.workers.deferredRebuild.load() ||
            !gAudioEngine.cacheReady.load())
            return;
        std::printf("[Script] cache ready without a build: %u blocks\n", gAudioEngine.blockCount.load());
        std::fflush(stdout);
        s.stage = NextStage(s, kWaitReady);
        return;
    case kPlay:
        if (!ui.transport.playing)
            TransportPlayPause(ui, gDocument);
        Say("playing");
        s.stage = NextStage(s, kPlay);
        return;
    case kDeliveryPreview: {
        // The fit is made on the frame tick once the layers are built;
        // then the first declaring bus's summary is pressed.
        if (!ui.shell.pendingProjectPath.empty() || ui.workers.busy.load() || !ui.editing.deliveryFitAvailable)
            return;
        const TrackLayout& layout = gDocument.trackLayout;
        int32_t bus = -1;
        for (int32_t k = 0; k < std::clamp(layout.busCount, 0, kMaxBusses) && bus < 0; ++k)
            if (layout.groups[k].slotCount > 0)
                bus = k;
        if (bus < 0)
            return;
        if (!ui.editing.deliveryPreview)
            PressDeliverySummary(ui);
        std::printf("[Script] delivery preview %s: %d session tracks, %d delivered, %d folds, %d unplaced; "
                    "\"%s\" reads \"%s\"\n",
                    ui.editing.deliveryPreview ? "on" : "off", ui.editing.fitSessionTracks, ui.editing.fitDeliveryTracks, ui.editing.fitFolds,
                    ui.editing.fitUnplaced, layout.groups[bus].name, DescribeBus(bus).text.c_str());
        std::fflush(stdout);
        s.stage = NextStage(s, kDeliveryPreview);
        return;
    }
    case kExport: {
        if (RenderQueued() || ui.workers.busy.load() || !gAudioEngine.cacheReady.load() ||
            !gDocument.hasBuild)
            return;
        // The ticks a user sets on the export tab, then its Export button
        // with the folder the save dialog would answer.
        const std::string kinds = "," + s.exportKinds + ",";
        auto has = [&](const char* kind) { return kinds.find(std::string(",") + kind + ",") != std::string::npos; };
        ExportSettings& ex = ui.project.exportSettings;
        ex.exportFormatAAF = has("aaf");
        ex.exportWavMixdown = has("mix");
        ex.exportWavStems = has("stems");
        ex.exportWavTracks = has("tracks");
        ex.exportWavClips = has("clips");
        ex.exportReverbStem = has("reverb");
        ex.exportFormatWAV = ex.exportWavMixdown || ex.exportWavStems || ex.exportWavTracks || ex.exportWavClips;
        const bool started = StartExport(s.exportFolder + "/Quillfen", ui);
        Say(started ? "export started" : "export refused");
        s.stage = started ? kWaitExport : NextStage(s, kWaitExport);
        return;
    }
    case kWaitExport:
        if (!s.exportDropPaths.empty()) {
            // The drop lands on the timeline while "Exporting…" shows; the
            // next frame tells what the status line said of it.
            if (s.exportDropStep == 1) {
                s.exportDropStep = 2;
                std::printf("[Script] status while exporting (%s): %s\n",
                            ui.workers.exportRunning.load() ? "running" : "ended",
                            ComputeFooterStatus(GatherFooterFacts(ui, gDocument)).text.c_str());
                std::fflush(stdout);
            }
            if (s.exportDropStep == 0 && ui.workers.exportRunning.load()) {
                s.exportDropStep = 1;
                DeliverDrop(s.exportDropPaths, false, 640.0f, 500.0f);
                s.captureNowPath = s.exportDropCapturePath;
                std::printf("[Script] dropped while exporting: %d events\n", static_cast<int>(gDocument.events.size()));
                std::fflush(stdout);
                return;
            }
        }
        if (ui.workers.exportRunning.load())
            return;
        std::printf("[Script] export finished: %s\n", LastExportOutcome().status.c_str());
        std::fflush(stdout);
        s.stage = NextStage(s, kWaitExport);
        return;
    case kWaitExportDrops:
        if (!gDroppedItems.Empty() || WaitingDropFiles() > 0 || ui.workers.busy.load())
            return;
        std::printf("[Script] placed after the export: %d events\n", static_cast<int>(gDocument.events.size()));
        std::fflush(stdout);
        s.stage = NextStage(s, kWaitExportDrops);
        return;
    case kImportMarkers:
        // What the marker row's action does once its file dialog answers,
        // after the project is open (opening one lets go of markers).
        if (!ui.shell.pendingProjectPath.empty() || ui.workers.busy.load())
            return;
        LoadTraceMarkers(s.markersPath);
        std::printf("[Script] markers read: %d markers, %d scenes\n", static_cast<int>(gTracePanel.markers.size()),
                    static_cast<int>(gTracePanel.scenes.size()));
        std::fflush(stdout);
        s.stage = NextStage(s, kImportMarkers);
        return;
    case kImportTrace: {
        // The trace tab reads the opened video by itself; its Import button
        // places what the reading found.
        if (!ui.video.trace.valid || ui.video.traceRunning.load() || ui.workers.busy.load())
            return;
        const int32_t candidates = static_cast<int32_t>(ui.video.trace.events.size());
        const int32_t placed = ImportTracedEvents();
        std::printf("[Script] trace imported: %d of %d candidates, %d events\n", placed, candidates,
                    static_cast<int>(gDocument.events.size()));
        std::fflush(stdout);
        s.stage = NextStage(s, kImportTrace);
        return;
    }
    case kCloseAndSave:
        // The window's close button, then the close card's Save.
        if (!ui.shell.pendingProjectPath.empty() || ui.workers.busy.load())
            return;
        s.stage = kDone;
        RequestCloseWindow(ui, gDocument, gMainFrame);
        if (ui.shell.closeCardState != CloseCardState::Shown) {
            Say("closed without asking");
            return;
        }
        std::printf("[Script] close card offered (status: %s)\n", ui.project.statusText.c_str());
        std::fflush(stdout);
        CloseCardSave(ui, gMainFrame);
        s.stage = kWaitCloseSave;
        [[fallthrough]];
    case kWaitCloseSave:
        // The save may wait for its dialog: its outcome is told once the
        // dialog has answered and the save ran.
        if (FileDialogOpen())
            return;
        s.stage = kDone;
        Say(ui.project.projectDirty ? "save failed" : "saved and closed");
        return;
    default: return;
    }
}
