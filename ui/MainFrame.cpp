// The main frame at work (see MainFrame.h).
#include "ui/MainFrame.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "documents/ProjectBackups.h"
#include "engine/Playback.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/EventsStamp.h"
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "model/Timecode.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "platform/DropTarget.h"
#include "presets/Preferences.h"
#include "session/DroppedSounds.h"
#include "session/Placing.h"
#include "session/ProjectCommands.h"
#include "session/TraceImport.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "ui/ColorHelpers.h"
#include "ui/FileDialogRequests.h"
#include "ui/Fonts.h"
#include "ui/UILayout.h"
#include "ui/Widgets.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

// Does the arithmetic and decisions behind the main window's controls, and carries out what they
// ask for. Level, trim and Build button functions compute values for drawing, while the transport
// functions change the playhead in UIState and bring video and engine into step with it. The close
// card's answers meet in Proceed, which reads quitAfterClose and deferredOpenPath to choose
// between quitting, opening and starting anew. An answer given while a job owns the project is
// parked in cardAnswerAfterJob, so TickMainFrame has to run every frame for it to be carried out.
MainFrameState gMainFrame;

// ---- level and trim arithmetic ----------------------------------------

float MeterLevelToUnit(float level) {
    // Written as a negated >= so that NaN also reads as 0. The threshold is about -48 dB, where
    // the scale below starts, so the meter does not jump there.
    if (!(level >= 0.004f))
        return 0.0f;
    // For example, level 0.1 is -20 dB and gives 28 / 48 = 0.58; level 1 and above fill the meter.
    return std::clamp((20.0f * std::log10(level) + 48.0f) / 48.0f, 0.0f, 1.0f);
}

float MonitorGainToDb(float gain) {
    // The test keeps zero and negative gains away from log10.
    const float db = gain > 0.0001f ? 20.0f * std::log10(gain) : -30.0f;
    return std::clamp(db, -30.0f, 20.0f);
}

float MonitorTrimDrag(float gain, float dx, float sliderWidth) {
    const float width = std::max(sliderWidth, 1.0f);
    // The full slider width spans the 50 dB from -30 to +20. On a 200 pixel slider, 20 pixels from
    // gain 1 add 5 dB and give a gain of about 1.78.
    const float db = std::clamp(MonitorGainToDb(gain) + dx * 50.0f / width, -30.0f, 20.0f);
    if (std::fabs(db) < 0.7f)
        return 1.0f;
    // Returns true silence rather than the 0.03 that -30 dB would give. MonitorGainToDb reads 0 as
    // -30 dB again, so a later drag starts from the bottom.
    if (db <= -29.95f)
        return 0.0f;
    return std::pow(10.0f, db / 20.0f);
}

float MeterBallistics(float level, float input, float dt) {
    // The exponential form makes the movement independent of frame rate: with a steady input, two
    // frames of 5 ms end where one of 10 ms does. One time constant covers about 63% of the
    // distance.
    const float coefficient = input > level ? 1.0f - std::exp(-dt / 0.015f) : 1.0f - std::exp(-dt / 0.18f);
    return level + (input - level) * coefficient;
}

// ---- Build button -------------------------------------------------------

int32_t LockedEventCount(const Document& document) {
    // The button is drawn every frame: the lock flags are kept rather than
    // read from every record each time.
    static KeptEventFacts<uint8_t> kept;
    static int32_t count = 0;
    // Recounts only when KeepEventFacts returns true; otherwise the count from an earlier call
    // stands.
    if (KeepEventFacts(kept, document, [](const TimelineEvent& e) { return static_cast<uint8_t>(e.locked); }))
        count = static_cast<int32_t>(std::count(kept.facts.begin(), kept.facts.end(), uint8_t{1}));
    return count;
}

BuildButtonFacts ComputeBuildButton(const Document& document, bool hasLibrary, bool exporting, bool traceBusy) {
    BuildButtonFacts f;
    f.lockedCount = LockedEventCount(document);
    const int32_t count = static_cast<int32_t>(document.events.size());
    // An empty document does not count as all locked, so it gets its own tooltip further down.
    f.allLocked = count > 0 && f.lockedCount == count;
    f.hasSounds = hasLibrary;
    f.enabled = count > 0 && !f.allLocked && hasLibrary && !exporting && !traceBusy;
    f.label = hasLibrary ? "Build" : "Add Sounds";
    f.lockTooltipFormat = f.lockedCount > 0 ? "Unlock all (%d locked)" : "All events unlocked";
    // A disabled button always says why, naming the next step by the words
    // on its button.
    f.tooltipWhenDisabled = !f.enabled;
    // The first matching case wins, so missing sounds are named before a running export, and an
    // export before a trace.
    if (!hasLibrary) {
        f.tooltip = "No sounds yet - use Add Folder in the Library tab";
    } else if (exporting) {
        f.tooltip = "Build is available once the export finishes";
    } else if (traceBusy) {
        f.tooltip = "Reading the picture\xE2\x80\xA6 - Build is available once the picture is read";
    } else if (f.allLocked) {
        f.tooltip = "All events are locked - unlock to build";
    } else if (f.lockedCount > 0) {
        f.tooltip = "Build all unlocked events";
    } else {
        f.tooltip = "Build all events";
    }
    // With no events the chain above ends at "Build all events", which this replaces. The repeated
    // conditions let the more pressing reasons stand.
    if (count == 0 && hasLibrary && !exporting && !traceBusy)
        f.tooltip = "No events yet - place one with Spot, Bloom, Contour or Fill";
    return f;
}

// ---- transport ----------------------------------------------------------

void TransportPlayPause(UIState& ui, const Document& document) {
    (void)document;
    ui.transport.playing = !ui.transport.playing;
    VideoPlayer& video = gLiveVideoPlayer;
    if (video.loaded) {
        // Where the video does not cover the playhead it is paused, while the transport itself
        // still runs.
        if (ui.transport.playing && VideoCoversTime(video, ui.transport.playheadTime)) {
            // The video position is the playhead less the offset: at 2.0 s with an offset of 0.1 s
            // it seeks to 1.9 s.
            VideoSeek(video, static_cast<float>(ui.transport.playheadTime - AVOffsetSeconds()));
            VideoPlay(video);
        } else {
            VideoPause(video);
        }
    }
    // Without a cache the flag flipped above is enough, and the engine is left alone.
    if (!CacheReady())
        return;
    if (ui.transport.playing)
        PlayFrom(ui.transport.playheadTime);
    else
        StopEngineAt(ui.transport.playheadTime);
}

void TransportStop(UIState& ui) {
    ui.transport.playing = false;
    ui.transport.playheadTime = 0.0f;
    StopEngineAt(0.0);
    if (gLiveVideoPlayer.loaded) {
        VideoPause(gLiveVideoPlayer);
        VideoSeek(gLiveVideoPlayer, 0.0f);
    }
}

void TransportStep(UIState& ui, const Document& document, int direction) {
    const double fps = std::max(static_cast<double>(document.fps), 1.0);
    const double limit = std::max(0.0, static_cast<double>(document.totalDuration));
    // Rounding to a whole frame first puts a playhead between frames back on the grid. At 24 fps,
    // 1.01 s is frame 24, and a step forward goes to frame 25, about 1.042 s.
    const double frame = std::round(ui.transport.playheadTime * fps) + (direction < 0 ? -1 : 1);
    ui.transport.playheadTime = static_cast<float>(std::clamp(frame / fps, 0.0, limit));
}

std::string TransportTimecode(const UIState& ui, const Document& document) {
    return FormatTimelineTimecode(document.startTC, ui.transport.playheadTime, document.fps);
}

// ---- close card ---------------------------------------------------------

namespace {

// Quitting comes before a deferred open, and with neither set the card was guarding a new project.
void Proceed(UIState& ui, MainFrameState& frame) {
    if (frame.quitAfterClose) {
        ui.shell.closeCardState = CloseCardState::Hidden;
        frame.quitAfterClose = false;
        if (ui.shell.closeWindow) {
            // Preferences are saved and workers shut down before the window closes.
            SavePrefs();
            ShutdownWorkers(ui);
            ui.shell.closeWindow();
        }
        return;
    }
    if (!frame.deferredOpenPath.empty()) {
        const std::string path = std::move(frame.deferredOpenPath);
        // A moved-from string has no guaranteed content, so it is cleared explicitly; a leftover
        // path would be opened by the next card's answer.
        frame.deferredOpenPath.clear();
        ui.shell.closeCardState = CloseCardState::Hidden;
        DoOpenProject(path);
        return;
    }
    DoNewProject();
    ui.shell.closeCardState = CloseCardState::Hidden;
}

} // namespace

void RequestCloseWindow(UIState& ui, const Document& document, MainFrameState& frame) {
    if (UnsavedWorkAtRisk(ui, document)) {
        ui.shell.closeCardState = CloseCardState::Shown;
        frame.quitAfterClose = true;
        return;
    }
    if (ui.shell.closeWindow)
        ui.shell.closeWindow();
}

void CloseCardSave(UIState& ui, MainFrameState& frame) {
    // The save reads the project as the job leaves it, never while the job
    // still writes it: the answer waits for the job's end.
    if (JobOwnsProject(ui)) {
        frame.cardAnswerAfterJob = 1;
        ReportWaitForJob("Save", ui);
        return;
    }
    // A failed save keeps the card: the unsaved work is still only here, and
    // the save's own message stays on the status line.
    auto saveThenProceed = [&ui, &frame](const std::string& path) {
        // May run after CloseCardSave has returned, when the dialog answers, so ui and frame must
        // outlive the dialog. An empty path is a cancel.
        if (!path.empty() && SaveProjectOrAsk(path))
            Proceed(ui, frame);
    };
    if (!ui.project.projectPath.empty()) {
        saveThenProceed(ui.project.projectPath);
        return;
    }
    // Without a name the card stays until the dialog answers; a cancel
    // leaves it up.
    if (frame.saveFileDialog)
        AskForFile([hook = frame.saveFileDialog] { return hook("Save Quillfen Project", "qfproj"); },
                   saveThenProceed);
}

void CloseCardDiscard(UIState& ui, MainFrameState& frame) {
    // A new or opened project never replaces the one a job still writes.
    if (JobOwnsProject(ui)) {
        // Replaces a Save still waiting: the last answer given is the one carried out.
        frame.cardAnswerAfterJob = 2;
        ReportWaitForJob("Discard", ui);
        return;
    }
    Proceed(ui, frame);
}

// Clears every pending intention along with the card. A quitAfterClose left set would make a later
// answer about a new project quit the program.
void CloseCardCancel(UIState& ui, MainFrameState& frame) {
    ui.shell.closeCardState = CloseCardState::Hidden;
    frame.quitAfterClose = false;
    frame.deferredOpenPath.clear();
    frame.cardAnswerAfterJob = 0;
}

// ---- placing files ------------------------------------------------------

int32_t ReportPlaceholderLayers(UIState& ui, const Document& document, bool hasLibrary) {
    int32_t n = 0;
    for (const Result& layer : document.results)
        n += layer.isSketch ? 1 : 0;
    // With no placeholder layers the status line keeps its present message.
    if (n > 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      hasLibrary ? "Some files unreadable - %d placeholder clip%s" : "No palette - %d placeholder clip%s",
                      n, n == 1 ? "" : "s");
        SetStatus(ui, StatusKind::Warning, text, 8.0f);
    }
    return n;
}

void PlaceAudioFile() {
    // The answer may come while a Build or an export owns the project: the
    // file then waits with the dropped ones and is placed after the job.
    AskOpenFile("Place Audio File", "wav", [](const std::string& path) {
        if (!path.empty())
            PlaceOrKeepDrop(SoundDrop{{path}}, gUIState);
    });
}

void PlaceDroppedSounds(const std::vector<std::string>& files, bool withAlt, const DropAim& aim, UIState& ui) {
    SoundDrop drop;
    drop.files = files;
    drop.makePalette = aim.side.makePalette;
    drop.scene = aim.scene;
    drop.intoBed = aim.side.addToSelectedBed;
    // The selection is recorded now because the drop may wait for a job, and the user can select
    // something else meanwhile.
    drop.bed = ui.editing.primaryEvent;
    drop.asBed = withAlt;
    PlaceOrKeepDrop(std::move(drop), ui);
}

void ConsumeDrops(DroppedItems& items, UIState& ui, const DropAim& aim) {
    for (const std::string& folder : items.folders)
        gPendingLibraryFolders.push_back(PendingLibraryFolder{folder, true, -1});
    PlaceDroppedSounds(items.audioFiles, items.withAlt, aim, ui);
    // Opened on the open thread as Import Video does, so the project takes
    // over the video's frame rate and length.
    if (!items.videoPath.empty())
        ui.video.pendingVideoOpenPath = items.videoPath;
    if (!items.sessionPath.empty())
        ui.shell.pendingReconformPath = items.sessionPath;
    if (!items.tracePath.empty())
        RequestTraceImport(ui, items.tracePath);
    // Emptied last, after everything above has read it, so the same drop is not consumed again.
    items = DroppedItems{};
}

void TickMainFrame(double dt) {
    TickAutoSave(dt);
    MainFrameState& frame = gMainFrame;
    UIState& ui = gUIState;
    if (frame.cardAnswerAfterJob == 0 || JobOwnsProject(ui))
        return;
    // Cleared before it is carried out, so an answer runs once: a failed save leaves the card up
    // instead of retrying every frame.
    const uint8_t answer = std::exchange(frame.cardAnswerAfterJob, 0);
    // An answer whose card is no longer shown is dropped.
    if (ui.shell.closeCardState != CloseCardState::Shown)
        return;
    if (answer == 1)
        CloseCardSave(ui, frame);
    else
        CloseCardDiscard(ui, frame);
}
