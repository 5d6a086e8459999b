// The application state, one record per owner: the timeline's view and
// gestures, the editing selection, the transport, the side panels, the
// project bookkeeping, the video and trace, the preference values, the
// workers and the shell. Plain data; the shell, the panels and the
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

// The curve lanes' height: the lane mode button cycles through them.
enum class LaneMode : int32_t { Tracks, Curves, CurvesPlus };
// The side panel beside the timeline; --open-tab and --report-timeline
// number them 0..6 in this order.
enum class SideTab : int32_t { Events, Trace, Library, Mixer, Export, Settings, Project };
// The work-area handle the ruler drags.
enum class RulerHandle : int32_t { None, In, Out };
// The edge of a clip layer a trim drags (numbered as the clip edits take it).
enum class TrimEdge : int32_t { None, Start, End };
// The fade of a clip layer a drag shapes (numbered as the clip edits take it).
enum class FadeSide : int32_t { None, In, Out };
// Which marks the trace shows: both kinds, the suggestions only or the
// imported markers only.
enum class TraceSourceFilter : int32_t { Both = -1, Suggestions = 0, Markers = 1 };
// The kind of the current trace mark.
enum class MarkKind : int32_t { None = -1, Suggestion = 0, Marker = 1 };
// The background video open. The open thread stores Opened or Failed
// (release) after filling the staged player.
enum class VideoOpenState : int32_t { Idle, Opening, Opened, Failed };
// The speaker layout the monitor plays (the preferences keep it as 0, 1, 2).
enum class MonitorLayout : int32_t { Stereo, FivePointOne, SevenPointOneFour };
// How exported variations are named (the preferences keep it as 0, 1).
enum class VariationNameStyle : int32_t { Simple, UcsTagged };
// The interface's font size (the preferences keep it as 0, 1, 2).
enum class FontSizePreset : int32_t { Small, Medium, Large };
// The intensity mode a new Fill takes, numbered as the event's own
// intensityMode: it follows the sync point, fills the scene, or is drawn.
enum class IntensityMode : int32_t { SyncPoint, SceneFill, Drawn };

// The row of the font tables a preset picks, held to the three rows.
inline int32_t FontRow(FontSizePreset preset) {
    const int32_t row = static_cast<int32_t>(preset);
    return row < 0 ? 0 : row > 2 ? 2 : row;
}
// The unsaved-changes card in the title bar.
enum class CloseCardState : int32_t { Hidden, Shown };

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
// that step's scope (ForgetNamedUndoScope): a change that marks the project
// is never left out of the undo history. (What the document's lists marked
// as written stays in force: they saw the change themselves.)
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

// Timeline view and gestures, kept between frames: written by the timeline
// (ui/timeline) and the scenes and trace lanes; not saved except the work
// area and the second time range.
struct TimelineViewState {
    float viewStart = 0.0f; // time at the timeline's left edge, seconds
    float viewSpan = 30.0f; // seconds shown across the lanes; always > 0 (ClampTimelineSpan)
    float workAreaIn = -1.0f;        // -1 unset
    float workAreaOut = -1.0f;
    float secondRangeStart = -1.0f;  // the timeline's second time range; -1 unset
    float secondRangeEnd = -1.0f;
    TimelineMarkerState timelineMarkers;
    LaneMode laneMode = LaneMode::Tracks;
    RulerHandle rulerDrag = RulerHandle::None;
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
    bool makePalette = false;        // dragged sound files would become a palette (library tab)
    bool addToSelectedBed = false;   // ... would join the selected Bed (its inspector)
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
    LaneMode drawSavedLaneMode = LaneMode::Tracks;
    float drawRangeStart = 0.0f, drawRangeEnd = 0.0f;
    // Scenes lane.
    int32_t selectedScene = -1;
    // Keywords taken over from the last selected scene that had any: given to
    // new scenes and new events (empty when the first character is 0).
    char sceneKeywords[256] = {};
    float sceneZoomStart = -1.0f, sceneZoomSpan = -1.0f;  // the view before zooming into a scene
    int32_t renameScene = -1;        // scene whose inline name field is open, -1 none
    char renameBuf[64] = {};
    bool renameFocus = false, renameNew = false;
    int32_t backgroundScene = -1;    // scene whose background popup is requested, -1 none
    int32_t dropScene = -1;          // the scene under dragged files, -1 none
    int32_t pendingDeleteEvent = -1; // deleted by the frame driver on its next frame
    // Layer trims and fades in the track area.
    int32_t trimLayer = -1;
    TrimEdge trimEdge = TrimEdge::None;
    int32_t fadeLayer = -1;
    FadeSide fadeSide = FadeSide::None;
    int32_t lastSoloLayer = -1;
    int32_t revealLayer = -1;        // the events list scrolls to this layer once
    bool revealSelection = false;    // ... to the selection once
    bool spectralHeatmapDisplay = false; // the timeline's companion of the heat-map preference
};

// The editing selection and the delivery read-outs: written by the timeline,
// the events list, the inspector and the delivery fitting's refresh.
struct EditingState {
    int32_t primaryEvent = -1;
    std::set<int32_t> selectedEvents;
    int32_t expandedEvent = -1;
    bool scrollToPrimary = false;
    std::set<std::string> linkedGroups; // saved as "linkedGroups"
    bool deliveryPreview = false;    // the delivery preview is on (the footer's summary toggles it)
    double deliveryPreviewDue = 0.0; // uiClock when the preview takes effect
    // The delivery fit's summary, left by the delivery fitting's per-frame
    // refresh; deliveryFitAvailable is set only while a valid fit stands.
    bool deliveryFitAvailable = false;
    int32_t fitSessionTracks = 0;
    int32_t fitDeliveryTracks = 0;
    int32_t fitFolds = 0;
    int32_t fitUnplaced = 0;         // layers that found no delivery track
};

// The transport: written by the transport strip and the session's transport
// commands.
struct TransportState {
    float playheadTime = 0.0f; // seconds
    float timeCursor = 0.0f;
    bool editorPlaying = false;
    bool playing = false;      // transport running
};

// The side panels' own state: written by the side tabs (trace, library,
// mixer, export) and the event menu's variation export.
struct PanelState {
    SideTab sideTab = SideTab::Events;
    bool busVisible[16] = {true, true, true, true, true, true, true, true,
                           true, true, true, true, true, true, true, true};
    // Trace view: the slice line and the marks of the suggestions and the
    // imported markers.
    bool sliceDragging = false;      // the slice line is dragged
    TraceSourceFilter traceSourceFilter = TraceSourceFilter::Both;
    int32_t hoveredSuggestion = -1, hoveredMarker = -1;    // under the mouse this frame
    MarkKind currentMarkerKind = MarkKind::None;
    int32_t currentMarkerIndex = -1;
    std::vector<int32_t> selectedSuggestions, selectedMarkers;  // in the order added
    bool bandSelecting = false, bandAdditive = false;
    float bandStartX = 0.0f, bandEndX = 0.0f;
    std::vector<int32_t> bandBaseSuggestions, bandBaseMarkers;
    std::vector<int32_t> menuSuggestions, menuMarkers;     // what the mark menu acts on
    bool traceImportRequest = false; // the trace tab imports the menu's marks
    TraceTabState traceTab;
    // Library tab.
    std::vector<MissingSource> missingSources; // rebuilt only by UpdateMissingSources
    std::vector<std::string> paletteFiles;     // dropped on the tab: the tab makes them a palette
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
};

// The project file as this program last read or wrote it: which file it
// was and its size and times, to tell whether another hand has written it
// since. Unknown before the first open or save.
struct ProjectFileStamp {
    bool known = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const ProjectFileStamp&) const = default;
};

// Project bookkeeping and the status line: written by the session's project
// commands (new, open, save, auto-save) and SetStatus.
struct ProjectState {
    std::string projectPath;
    std::string projectDescription;
    ProjectDirtyFlag projectDirty;
    int32_t projectSampleRate = 48000;
    std::vector<std::string> recentProjects; // most recent first, at most 10
    bool recentMenuDirty = false;
    std::string statusText;
    StatusKind statusKind = StatusKind::Info;
    float statusDuration = 0.0f; // seconds left
    // A word that stands, not counted down, until the user's next press of
    // a key or button (and, with statusEndsWithJob, until the job that owns
    // the project ends): a slow frame never hides it before it is read.
    bool statusUntilActed = false;
    bool statusEndsWithJob = false;
    double autoSaveTimer = 0.0;  // seconds
    std::string lockPath;              // remembered crash lock; empty when none held
    ProjectFileStamp projectFileStamp; // the project file as last opened or saved here
    // A save held back until the user answers: the path it would write and
    // why it asks ("" when none waits).
    std::string saveQuestionPath;
    std::string saveQuestion;
    ExportSettings exportSettings = FirstRunExportSettings();
    std::string lastDeliveryFolder; // where this run's last export delivered; "" before one
    float spatialAmount = 0.0f;  // "spatialAmount"
    float spatialDiffuse = 0.0f; // "spatialDiffuse"
    float opticalDetail = 0.35f; // "opticalDetail"
    bool traceKeepAbove = true;  // "traceKeepAbove"
};

// The video and the picture trace: written by the video area, the video open
// thread and the trace worker (its atomics only).
struct VideoState {
    bool unloadVideoRequest = false;
    std::string videoPath;
    std::string pendingVideoPath;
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
    // Background video open. The open thread stores Opened or Failed
    // (release) after filling the staged player; the UI thread reads the
    // player only after it has seen that state.
    std::atomic<VideoOpenState> videoOpenState{VideoOpenState::Idle};
    std::string videoOpenPathInFlight; // path the open thread is opening
    std::string pendingVideoOpenPath;  // a video to open on the open thread (dialog, drop)
    double pendingVideoTiming[3] = {-1.0, -1.0, -1.0}; // -1 none
};

// Values of the preferences file that no other global owns (see
// presets/Preferences.h): written by the preferences reader and the settings
// tab. The engine's own values are kept here too and exchanged with the
// engine through the preference hooks.
struct PreferenceValues {
    bool autoSaveEnabled = true;       // "autoSaveEnabled"
    float autoSaveInterval = 300.0f;   // "autoSaveInterval", 30..3600 s
    int32_t maxBackups = 5;            // "maxBackups", 1..50
    bool chainsImportAsGroup = true;   // "chainsImportAsGroup"
    // "channelOrderFallback", 0..2. Atomic: scan workers read it while the
    // settings tab may change it. A number, not an enum: it is part of the
    // decoded-audio cache's key.
    std::atomic<int32_t> channelOrderFallback{0};
    float avSyncOffsetMs = 0.0f;             // "avSyncOffsetMs", -500..500
    bool exportAAFMultichannelTracks = true; // "exportAAFMultichannelTracks"
    WavLayout exportWavLayout = WavLayout::Stereo; // "exportWavLayout", 0..3
    int32_t exportWavLUFSIndex = 0;          // "exportWavLUFSIndex", 0 off, 1..4 = -14/-16/-18/-23 LUFS
    SpatialMode exportSpatialModeRead = SpatialMode::Off; // "exportSpatialMode" as read; only the spatial fix-up uses it
    std::string audioApi;                    // "audioApi": driver type name, "" none
    std::string audioDevice;                 // "audioDevice": output device name, "" none
    int32_t audioBufferFrames = 512;         // "audioBufferFrames", frames
    MonitorLayout monitorLayout = MonitorLayout::Stereo; // "monitorLayout": 0 stereo, 1 six, 2 twelve outputs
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
    VariationNameStyle varNameStyle = VariationNameStyle::Simple; // "varNameStyle", 0 or 1
    bool varNormalize = true;                // "varNormalize"
    int32_t varNormalizeDb = -1;             // "varNormalizeDb", -24..0 dBFS
    bool protectSilence = true;              // "protectSilence"
    bool destructiveEQ = false;              // "destructiveEQ"; every run starts with it off
    bool embedPrintToken = false;            // "embedPrintToken"
    bool extendShortSources = true;          // "extendShortSources" (the build keeps a copy)
    bool showSpectralHeatmap = false;        // "showSpectralHeatmap"; every run starts with it off
    FontSizePreset fontSizePreset = FontSizePreset::Medium; // "fontSizePreset", 0..2
    bool fontSizeAuto = true;                // "fontSizeAuto"
    FontSizePreset autoFontSizePreset = FontSizePreset::Medium; // the preset start-up chose from the display
    bool boldFonts = true;                   // "boldFonts"
    int32_t theme = 0;                       // "theme", 0..6; a number: the themes have no names
    bool colorByWeight = true;               // "colorByWeight"
    bool showAdvancedInspector = false;      // "showAdvancedInspector"
    IntensityMode lastIntensityMode = IntensityMode::SyncPoint; // "lastIntensityMode", 0..2
    bool audioFocusLatched = false;          // "audioFocusLatched"
    ColorBytes weightColors[3] = {{0x44, 0x01, 0x54, 255}, {0x21, 0x91, 0x8C, 255}, {0xFD, 0xE7, 0x25, 255}};
    TraceModel traceModel;                   // "tm_*"
    bool showLauncherOnStartup = true;       // "showLauncherOnStartup"
    bool updateCheckEnabled = true;          // "updateCheckEnabled"
    std::string dismissedUpdateVersion;      // "dismissedUpdateVersion"
    int64_t lastUpdateCheck = 0;             // "lastUpdateCheck": the last successful check, seconds since 1970
    // The last check of this run when it failed (never saved): when, and why
    // in a few words; 0 and "" after a successful one.
    int64_t updateCheckFailedAt = 0;
    std::string updateCheckFailure;
    std::optional<UpdateAvailable> updateAvailable; // "updateAvailable*"
    bool recentsRepaired = false;            // "recentsRepaired": the demo recents seeding has run
    // Set by the update-check thread instead of saving; the frame loop
    // exchanges it with false and calls SavePrefs.
    std::atomic<bool> prefsDirty{false};
};

// The worker tasks: the busy task's life cycle and hand-over are described
// at the top of model/BusyTask.cpp. The job writes busyProgress and busyDone
// and reads busyCancel; every other busy field belongs to the UI thread. The
// export runner writes the export fields.
struct WorkerState {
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
    bool buildRender = false;               // the render job is a Build (the B key, the Build button): no gesture reaches the project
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
};

// The shell, its dialogs and the title bar: written by app/ (start-up, the
// frame driver, the menu) and the title bar.
struct ShellState {
    double uiClock = 0.0; // seconds since the interface started
    std::atomic<int32_t> pendingCommand{0};  // a menu command for the frame driver, 0 none
    int32_t commandAfterTask = 0;            // Save or New given during a busy task, run at its end; 0 none
    bool closeRequested = false;             // the window was asked to close
    CloseCardState closeCardState = CloseCardState::Hidden;
    bool aboutOpen = false;
    bool animating = false;                  // an animated value still moves: keep drawing (asked anew each frame, from the transport strip on)
    bool titleAnimating = false;             // the title bar's tab labels still move
    std::string pendingProjectPath;          // a project to open on the next frame
    std::string pendingReconformPath;        // a returned session to re-conform once no busy task runs
    std::string exeDir;                      // folder of the executable, no trailing separator
    std::string programFolder;               // the executable's folder (set at start-up); holds "DemoContent"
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

// The application state, one record per owner.
struct UIState {
    UIState() = default;
    // Asks a busy job still running to stop and joins it, so no joinable
    // thread reaches std::thread's destructor. The shutdown has normally
    // joined it long before.
    ~UIState();
    UIState(const UIState&) = delete;
    UIState& operator=(const UIState&) = delete;

    TimelineViewState timeline;
    EditingState editing;
    TransportState transport;
    PanelState panels;
    ProjectState project;
    VideoState video;
    PreferenceValues prefs;
    WorkerState workers;
    ShellState shell;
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

inline constexpr float kStandingStatusFadeSeconds = 3.0f;

// Shows text on the status line until the user acts (the next press of a key
// or button), or, with endsWithJob, also until the job that owns the project
// ends; the frame driver lets it go (ReleaseStandingStatus).
void SayUntilActed(UIState& ui, StatusKind kind, std::string text, bool endsWithJob);

// Once a frame, before anything is served: a standing word goes when the
// user acted this frame or its job has ended (jobRunning false).
void ReleaseStandingStatus(UIState& ui, bool userActed, bool jobRunning);

// Filled by the preferences reader, worked off and emptied on the UI thread.
extern std::vector<PendingLibraryFolder> gPendingLibraryFolders;
