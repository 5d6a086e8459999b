// The application state: editing selection, project bookkeeping, video and
// trace flags, library read-outs, worker flags and the preference values the
// model and library read. Plain data; the shell, the panels and the
// preferences reader fill it, the core folders read it.
#pragma once

#include "model/ExportSettings.h"
#include "model/ReverbParams.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"
#include "model/TraceRecords.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What a status message reports. The footer colours it by this, so a failure
// is never shown in the colour of a success whatever its words.
enum class StatusKind : uint8_t { Info, Success, Warning, Error };

// One row of the missing-sources list the library tab shows.
struct MissingSource {
    std::string fileId;
    std::string lastPath;    // last path the project recorded, possibly empty
    std::string displayName; // last element of lastPath, or "(unknown file)"
    int32_t eventCount = 0;   // distinct events using the file
    int32_t libraryCount = 0; // libraries listing a sound with that id
};

// Picture-marker working state of the timeline that a new or opened project
// resets.
struct TimelineMarkerState {
    std::vector<int32_t> intLists[4];
    std::vector<float> floatLists[2];
    bool changed = false;
    int32_t editIndex[2] = {-1, -1};
    bool flags[4] = {false, false, false, false};
};

// Transient state of the trace tab that a new or opened project resets.
struct TraceTabState {
    int32_t itemIndex[2] = {-1, -1};
    std::vector<float> importedMarkers[2];
    std::string text;
    bool flag = false;
};

// The newest release the update check found (the preferences keep it).
struct UpdateAvailable {
    std::string version;
    std::string pageUrl;
    std::string date;
    std::vector<std::string> notes;
};

// An RGBA colour as four bytes.
struct ColorBytes {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const ColorBytes&) const = default;
};

// The project's unsaved flag. Setting it says saved state changed, perhaps
// outside what the last named undo step covers (PushUndoFor), so it also ends
// that step's scope (ForgetUndoScope): a change that marks the project is
// never left out of the undo history.
class ProjectDirtyFlag {
public:
    ProjectDirtyFlag& operator=(bool dirty);
    operator bool() const { return dirty_; }
    // For a change inside a named undo step, whose push marked the project
    // already (MarkEventsChanged decides): marks it again only when a save
    // has cleared it since.
    void KeepMarked();

private:
    bool dirty_ = false;
};

struct UIState {
    UIState() = default;
    // Asks a busy job still running to stop and joins it, so no joinable
    // thread reaches std::thread's destructor. The shutdown has normally
    // joined it long before.
    ~UIState();
    UIState(const UIState&) = delete;
    UIState& operator=(const UIState&) = delete;

    // [editing]
    float playheadTime = 0.0f; // seconds
    int32_t primaryEvent = -1;
    std::set<int32_t> selectedEvents;
    int32_t expandedEvent = -1;
    bool scrollToPrimary = false;
    std::set<std::string> linkedGroups; // saved as "linkedGroups"
    int32_t sideTab = 0; // 0 events, 1 trace, 2 library, 3 mixer, 4 export, 5 settings, 6 project
    bool busVisible[16] = {true, true, true, true, true, true, true, true,
                           true, true, true, true, true, true, true, true};
    int32_t pendingEventRender = -1; // built and rendered in a "Loading bed…" busy task
    float workAreaIn = -1.0f;        // -1 unset
    float workAreaOut = -1.0f;
    float secondRangeStart = -1.0f;  // the timeline's second time range; -1 unset
    float secondRangeEnd = -1.0f;
    int32_t selectedScene = -1;
    bool deliveryPreview = false;    // the delivery preview is on (the footer's summary toggles it)
    double deliveryPreviewDue = 0.0; // uiClock when the preview takes effect
    // The delivery fit's summary, left by the delivery fitting's per-frame
    // refresh; deliveryFitAvailable is set only while a valid fit stands.
    bool deliveryFitAvailable = false;
    int32_t fitSessionTracks = 0;
    int32_t fitDeliveryTracks = 0;
    int32_t fitFolds = 0;
    int32_t fitUnplaced = 0;         // layers that found no delivery track
    // The keyword text new events from the shape toolbar start with (empty
    // when the first character is 0).
    char newEventKeywords[256] = {};
    float timeCursor = 0.0f;
    bool editorPlaying = false;
    float viewStart = 0.0f; // time at the timeline's left edge, seconds
    float viewSpan = 30.0f; // seconds shown across the lanes; always > 0 (ClampTimelineSpan)
    TimelineMarkerState timelineMarkers;

    // [timeline] view and gesture state kept between frames; not saved
    // except the work area above.
    int32_t laneMode = 0;            // 0 Tracks, 1 Curves, 2 Curves+ (read clamped)
    int32_t rulerDrag = 0;           // 0 none, 1 In handle, 2 Out handle
    bool eventLaneExpanded = false;  // the event lane packs events into rows
    int32_t resizeEvent = -1;        // event whose end is dragged, -1 none
    bool movingEvents = false;       // a move of the selection is armed
    bool moveStarted = false;        // the move left its dead zone
    float clickTime = 0.0f;          // time under the last left click in the event lane
    float grabOffset = 0.0f;         // clickTime - time of the primary event at a move's start
    bool marqueeActive = false;      // a rubber band is drawn
    float marqueeX0 = 0.0f, marqueeY0 = 0.0f, marqueeX1 = 0.0f, marqueeY1 = 0.0f; // screen
    bool marqueeInTracks = false;    // the rubber band started in the track area
    float trackScrollY = 0.0f;       // vertical offset of the track lanes, pixels
    bool audioFocus = false;
    std::set<int32_t> focusEvents;   // the selection when Audio Focus zoomed to it
    int32_t soloLayer = -1;          // layer playing alone, -1 none
    bool fileDragOver = false;       // sound files are dragged over the window
    bool dragAltHeld = false;        // ... with Alt held: they would become a Bed
    bool folderDragOver = false;     // a folder is among the dragged items
    bool videoDragOver = false;      // a video is among the dragged items
    bool dragOverWindow = false;     // a drag of anything is over the window
    float dragX = 0.0f, dragY = 0.0f; // its pointer, logical units
    // Curve painting in the Weight and Intensity lanes (one stroke at a time).
    bool weightPainting = false;     // a stroke in the Weight lane is under way
    bool intensityPainting = false;  // ... in the Intensity lane
    float paintLastU = -1.0f, paintLastV = -1.0f;  // the stroke's previous sample, -1 at its start
    int32_t paintMinIdx = 256, paintMaxIdx = -1;   // curve indices the stroke touched
    float* paintCurve = nullptr;     // the curve painted on the stroke's latest frame, null none
    int32_t paintEvent = -1;         // its event
    // Curve draw mode: the lanes paint without Alt, the view held on the event.
    bool drawMode = false;
    bool drawViewSaved = false;
    float drawSavedStart = 0.0f, drawSavedSpan = 30.0f;
    int32_t drawSavedLaneMode = 0;
    float drawRangeStart = 0.0f, drawRangeEnd = 0.0f;
    // Scenes lane.
    char sceneKeywords[256] = {};    // keywords of the selected scene, carried to new scenes
    float sceneZoomStart = -1.0f, sceneZoomSpan = -1.0f;  // the view before zooming into a scene
    int32_t renameScene = -1;        // scene whose inline name field is open, -1 none
    char renameBuf[64] = {};
    bool renameFocus = false, renameNew = false;
    int32_t backgroundScene = -1;    // scene whose background popup is requested, -1 none
    int32_t dropScene = -1;          // the scene under dragged files, -1 none
    int32_t pendingDeleteEvent = -1; // deleted by the frame driver on its next frame
    // Layer trims and fades in the track area.
    int32_t trimLayer = -1, trimEdge = 0;  // 1 start, 2 end
    int32_t fadeLayer = -1, fadeSide = 0;  // 1 fade-in, 2 fade-out
    int32_t lastSoloLayer = -1;
    int32_t revealLayer = -1;        // the events list scrolls to this layer once
    bool revealSelection = false;    // ... to the selection once
    // Trace view: the slice line and the marks of the suggestions and the
    // imported markers.
    bool sliceDragging = false;      // the slice line is dragged
    int32_t traceSourceFilter = -1;  // -1 both kinds, 0 suggestions only, 1 imported markers only
    int32_t hoveredSuggestion = -1, hoveredMarker = -1;    // under the mouse this frame
    int32_t currentMarkerKind = -1, currentMarkerIndex = -1;  // kind 0 suggestion, 1 marker
    std::vector<int32_t> selectedSuggestions, selectedMarkers;  // in the order added
    bool bandSelecting = false, bandAdditive = false;
    float bandStartX = 0.0f, bandEndX = 0.0f;
    std::vector<int32_t> bandBaseSuggestions, bandBaseMarkers;
    std::vector<int32_t> menuSuggestions, menuMarkers;     // what the mark menu acts on
    bool traceImportRequest = false; // the trace tab imports the menu's marks
    TraceTabState traceTab;

    // [project]
    std::string projectPath;
    std::string projectDescription;
    ProjectDirtyFlag projectDirty;
    int32_t projectSampleRate = 48000;
    std::vector<std::string> recentProjects; // most recent first, at most 10
    bool recentMenuDirty = false;
    std::string statusText;
    StatusKind statusKind = StatusKind::Info;
    float statusDuration = 0.0f; // seconds left
    double autoSaveTimer = 0.0;  // seconds
    bool autoSaveEnabled = true;       // preference "autoSaveEnabled"
    float autoSaveInterval = 300.0f;   // preference "autoSaveInterval", 30..3600 s
    int32_t maxBackups = 5;            // preference "maxBackups", 1..50
    std::string lockPath;              // remembered crash lock; empty when none held
    ExportSettings exportSettings;
    float spatialAmount = 0.0f;  // "spatialAmount"
    float spatialDiffuse = 0.0f; // "spatialDiffuse"

    // [video and trace]
    bool unloadVideoRequest = false;
    std::string videoPath;
    std::string pendingVideoPath;
    std::string pendingReconformPath;  // a returned session to re-conform once no busy task runs
    float pendingVideoStart = 0.0f;
    std::atomic<bool> traceRunning{false};
    std::atomic<bool> traceCancel{false};
    std::atomic<float> traceProgress{0.0f}; // 0..1 of the running trace's frame extraction
    TraceResult trace;                      // the shown trace
    TraceAnalysis traceAnalysis{trace};     // fills `trace` during a run
    TraceParams traceSettings;              // the trace tab's detection settings
    // The picture trace's own worker: busy tasks never join a running trace,
    // and a trace never meets a busy task's thread. Joined by
    // StopAnalysisWorker and before a new run starts.
    std::thread traceWorker;
    // Background video open: 0 idle, 1 opening, 2 opened, 3 failed. The open
    // thread stores 2 or 3 (release) after filling the staged player; the UI
    // thread reads the player only after it has seen that state.
    std::atomic<int32_t> videoOpenState{0};
    std::string videoOpenPathInFlight; // path the open thread is opening
    std::string pendingVideoOpenPath;  // a video to open on the open thread (dialog, drop)
    float opticalDetail = 0.35f; // "opticalDetail"
    bool traceKeepAbove = true;  // "traceKeepAbove"
    double pendingVideoTiming[3] = {-1.0, -1.0, -1.0}; // -1 none

    // [library]
    std::vector<MissingSource> missingSources; // rebuilt only by UpdateMissingSources
    bool chainsImportAsGroup = true;   // preference "chainsImportAsGroup"
    // Preference "channelOrderFallback", 0..2. Atomic: scan workers read it
    // while the settings tab may change it.
    std::atomic<int32_t> channelOrderFallback{0};

    // [preferences] Values of the preferences file that no other global
    // owns (see presets/Preferences.h). The engine's own values are kept
    // here too and exchanged with the engine through the preference hooks.
    float avSyncOffsetMs = 0.0f;             // "avSyncOffsetMs", -500..500
    bool exportAAFMultichannelTracks = true; // "exportAAFMultichannelTracks"
    int32_t exportWavLayout = 0;             // "exportWavLayout", 0..3
    int32_t exportWavLUFSIndex = 0;          // "exportWavLUFSIndex", 0 off, 1..4 = -14/-16/-18/-23 LUFS
    int32_t exportSpatialModeRead = 0;       // "exportSpatialMode" as read; only the spatial fix-up uses it
    std::string audioApi;                    // "audioApi": driver type name, "" none
    std::string audioDevice;                 // "audioDevice": output device name, "" none
    int32_t audioBufferFrames = 512;         // "audioBufferFrames", frames
    int32_t monitorLayout = 0;               // "monitorLayout": 0 device channels, 1 six, 2 twelve outputs
    bool monitorBinaural = false;            // "monitorBinaural"
    float monitorGain = 1.0f;                // "monitorGain", engine value, 0..10
    ReverbParams reverb;                     // "reverb*", engine values
    bool mixerDeconfliction = false;         // engine value; every run starts with it off
    std::map<std::string, std::vector<int32_t>> channelMaps; // "chmap.<device>|<channels>"
    int32_t varCount = 8;                    // variation export: "varCount", 1..999
    int32_t varChannels = 1;                 // "varChannels", 1 or 2
    int32_t varSampleRate = 48000;           // "varSampleRate"
    int32_t varBitDepth = 24;                // "varBitDepth", 16 or 24
    bool varReverb = false;                  // "varReverb"
    bool varShowAdvanced = false;            // "varShowAdvanced"
    int32_t varNameStyle = 0;                // "varNameStyle", 0 or 1
    bool varNormalize = true;                // "varNormalize"
    int32_t varNormalizeDb = -1;             // "varNormalizeDb", -24..0 dBFS
    // The variation export's request (the event menu leaves it, the frame
    // driver starts the run) and the last run's result (written by the run
    // before busyDone, taken by the frame driver once the task is over).
    char variationName[128] = {};            // not saved; filled when the submenu opens
    bool variationNameFilled = false;        // the submenu filled variationName since it opened
    bool variationRequest = false;
    std::set<int32_t> variationSelection;
    std::string variationFolder;
    std::string variationFirstFile;          // "" when the last run wrote nothing
    int32_t variationWrittenCount = 0;
    bool protectSilence = true;              // "protectSilence"
    bool destructiveEQ = false;              // "destructiveEQ"; every run starts with it off
    bool embedPrintToken = false;            // "embedPrintToken"
    bool extendShortSources = true;          // "extendShortSources" (the build keeps a copy)
    bool showSpectralHeatmap = false;        // "showSpectralHeatmap"; every run starts with it off
    bool spectralHeatmapDisplay = false;     // the timeline's companion display flag
    int32_t fontSizePreset = 1;              // "fontSizePreset", 0..2
    bool fontSizeAuto = true;                // "fontSizeAuto"
    int32_t autoFontSizePreset = 1;          // the preset start-up chose from the display
    bool boldFonts = true;                   // "boldFonts"
    int32_t theme = 0;                       // "theme", 0..6
    bool colorByWeight = true;               // "colorByWeight"
    bool showAdvancedInspector = false;      // "showAdvancedInspector"
    int32_t lastIntensityMode = 0;           // "lastIntensityMode", 0..2
    bool audioFocusLatched = false;          // "audioFocusLatched"
    ColorBytes weightColors[3] = {{0x44, 0x01, 0x54, 255}, {0x21, 0x91, 0x8C, 255}, {0xFD, 0xE7, 0x25, 255}};
    TraceModel traceModel;                   // "tm_*"
    bool showLauncherOnStartup = true;       // "showLauncherOnStartup"
    bool updateCheckEnabled = true;          // "updateCheckEnabled"
    std::string dismissedUpdateVersion;      // "dismissedUpdateVersion"
    int64_t lastUpdateCheck = 0;             // "lastUpdateCheck", seconds since 1970
    std::optional<UpdateAvailable> updateAvailable; // "updateAvailable*"
    bool recentsRepaired = false;            // "recentsRepaired": the demo recents seeding has run
    std::string programFolder;               // the executable's folder (set at start-up); holds "DemoContent"
    // Set by the update-check thread instead of saving; the frame loop
    // exchanges it with false and calls SavePrefs.
    std::atomic<bool> prefsDirty{false};

    // [workers]
    // The busy task's life cycle and hand-over are described at the top of
    // model/BusyTask.cpp. The job writes busyProgress and busyDone and reads
    // busyCancel; every other busy field belongs to the UI thread.
    std::atomic<bool> busy{false};          // a busy task is queued or running
    char busyLabel[64] = {};                // at most 63 characters
    bool busyCancellable = false;           // "Cancel" shown, Escape cancels
    std::atomic<float> busyProgress{-1.0f}; // 0..1, below 0 no progress bar
    std::atomic<bool> busyCancel{false};    // set by Cancel or Escape; long jobs poll it
    std::atomic<bool> busyDone{false};      // set by the job when it has finished
    bool busyStarted = false;               // busyThread runs the queued job
    bool captureRequested = false;          // the overlay's backdrop is still to be captured
    std::string thumbnailRequestPath;       // a save asks for the project thumbnail: written after the next frame is drawn
    bool renderJob = false;                 // the task is a Build render: no overlay
    bool incrementalRender = false;         // the render job re-renders a list of events
    double busyStartTime = 0.0;             // uiClock when the task was queued
    double busyDoneTime = 0.0;              // uiClock when completion was first seen, 0 none
    std::function<void()> busyJob;          // the queued job
    std::thread busyThread;                 // joined by the next task, ShutdownWorkers or exit
    uintptr_t busyBackdrop = 0;             // captured frame behind the overlay (a texture id), 0 none
    std::atomic<bool> exportRunning{false}; // no library polling while set
    std::atomic<float> exportProgress{-1.0f}; // 0..1 of the running export; below 0 unknown
    // The running export's status line; the export's UI-thread side keeps it.
    std::string exportStatusText;
    std::atomic<bool> deferredRebuild{false};
    double uiClock = 0.0; // seconds since the interface started

    // [shell]
    std::atomic<int32_t> pendingCommand{0};  // a menu command for the frame driver, 0 none
    bool closeRequested = false;             // the window was asked to close
    int32_t closeCardState = 0;              // 1 while the unsaved-changes card is shown
    bool aboutOpen = false;
    bool playing = false;                    // transport running
    bool animating = false;                  // an animated value still moves: keep drawing (asked anew each frame, from the transport strip on)
    bool titleAnimating = false;             // the title bar's tab labels still move
    std::string pendingProjectPath;          // a project to open on the next frame
    std::string exeDir;                      // folder of the executable, no trailing separator
    // (the font choices, the curve-value ramp and prefsDirty are preference
    // values, in the preferences block above; the fonts themselves are in ui/Fonts.h)

    // Title bar metrics (logical units) and the caption drag area it
    // publishes every frame for the window's hit test.
    float titleLeftInset = 12.0f;
    float titleRightReserve = 142.0f;        // kept free for the caption buttons
    bool customTitleBar = false;             // the window draws its menu and caption buttons (the shell sets it)
    float titleDragStart = 0.0f;
    float titleDragEnd = 0.0f;
    float titleDragHeight = 0.0f;

    // The shell's services, installed by app/ at start-up (the panels below it
    // call up into the shell); tests put recorders here instead of starting a
    // file browser or closing a window. Each may be empty: test it first.
    std::function<void(const std::string&)> revealInExplorer; // select a file in the file browser
    std::function<void(const std::string&)> openExternal;     // open a file or https address
    std::function<void()> closeWindow;                         // destroy the main window: the program ends
    // The product logo and the ASIO-compatible logo beside the executable,
    // as texture ids with their sizes in pixels; 0 when the file is missing
    // or unreadable.
    uintptr_t logoPicture = 0;
    int32_t logoWidth = 0, logoHeight = 0;
    uintptr_t asioLogoTexture = 0;
    int32_t asioLogoWidth = 0, asioLogoHeight = 0;
};

// One library folder the preferences (or the demo content) asked for, waiting
// for ProcessPendingLibraryFolders.
struct PendingLibraryFolder {
    std::string folder;
    bool enabled = true;
    int32_t userTag = -1;
};

// The application state. Owned by the UI thread; worker threads touch only
// its atomics.
extern UIState gUIState;

// Shows text on the status line for seconds, coloured by kind.
void SetStatus(UIState& ui, StatusKind kind, std::string text, float seconds);

// Filled by the preferences reader, worked off and emptied on the UI thread.
extern std::vector<PendingLibraryFolder> gPendingLibraryFolders;
