// The main frame at work: the transport strip (play, stop, frame steps,
// timecode), the Build button and the lock summary, the monitor trim and
// meters, the footer's status line, the close card about unsaved work,
// dropped files and folders, and placing a sound file as a Clip.
//
// The audio engine is reached only through gTransportHooks, which the
// engine's install code fills at start-up; with a slot empty the transport
// runs on the interface clock alone and the meters rest at zero.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Document;
struct DroppedItems;
struct UILayout;
struct UIState;

struct TransportHooks {
    std::function<bool()> cacheReady;                   // the render cache can play
    // Start playing from seconds (seeks, then plays). UI thread.
    std::function<void(double seconds)> playFrom;
    // Stop (pause and stop alike), then move to seconds. The engine fades to
    // silence first and applies the seek (and its reverb clear) only once
    // the fade has reached zero, so a stop never clicks.
    std::function<void(double seconds)> stopAt;
    // Peaks of the last buffer, left and right, and the limiter's gain
    // reduction (1 minus its smallest gain); zero while not playing.
    std::function<void(float& left, float& right, float& reduction)> outputLevels;
    std::function<void(float gain)> setMonitorGain;     // linear, atomic store
    std::function<void(bool muted)> setMonitorMute;
    // Start the render job over the listed events (a full build when the
    // list is empty and full is set). Runs as the busy task.
    std::function<void(const std::vector<int32_t>& events, bool full)> startRender;
};
extern TransportHooks gTransportHooks;

// State of the main frame kept across frames.
struct MainFrameState {
    int32_t renderRequest = 0;             // 0 none, 1 full build, 4 re-render renderRequestEvents
    std::vector<int32_t> renderRequestEvents;
    bool lockAfterRender = false;          // lock every event once the render job ends
    bool quitAfterClose = false;           // the close card was opened by closing the window
    std::string deferredOpenPath;          // the project to open once the card is answered
    float buildGlow = 0.0f;
    float meterLeft = 0.0f, meterRight = 0.0f; // display levels
    float limiterReduction = 0.0f;         // smoothed
    bool monitorMuted = false;
    double audioHealthTimer = 0.0;
    // Dialog hooks, filled by the shell; empty means the command does nothing.
    std::function<std::string(const std::string& title, const std::string& extensions)> openFileDialog;
    std::function<std::string(const std::string& title, const std::string& extension)> saveFileDialog;
    std::function<std::string()> browseForFolder;
    std::function<std::string(const std::string& projectPath)> browseSaveFile;
};
extern MainFrameState gMainFrame;

// ---- level and trim arithmetic ----------------------------------------

// 0 below 0.004, else (20 log10(level) + 48) / 48 limited to 0..1.
float MeterLevelToUnit(float level);
// dB of a monitor gain, -30 for gains of 0.0001 and below, limited to -30..+20.
float MonitorGainToDb(float gain);
// The gain after dragging the trim by dx pixels on a slider width wide:
// a snap to exactly 1 within 0.7 dB of unity, 0 at the bottom of the travel.
float MonitorTrimDrag(float gain, float dx, float sliderWidth);
// One frame of meter ballistics: 15 ms attack, 180 ms release.
float MeterBallistics(float level, float input, float dt);

// ---- Build button -------------------------------------------------------

struct BuildButtonFacts {
    int32_t lockedCount = 0;
    bool allLocked = false;
    bool hasSounds = false;
    bool enabled = false;
    const char* label = "Build";
    const char* tooltip = nullptr;     // null: no tooltip
    bool tooltipWhenDisabled = false;  // the tooltip shows on a disabled button too
    const char* lockTooltipFormat = ""; // "Unlock all (%d locked)" or "All events unlocked"
};
BuildButtonFacts ComputeBuildButton(const Document& document, bool hasLibrary, bool exporting, bool traceBusy);
// A press: with no busy task, an undo step and a request to re-render every
// unlocked event. Returns whether a request was left.
bool PressBuild(Document& document, MainFrameState& frame, bool busy);
// Unlocks every event (one undo step) when any is locked.
bool PressLockSummary(Document& document);
// The frame driver's side: when nothing busy runs, hands a waiting request
// to the render hook. Returns whether a render was started.
bool ServeRenderRequest(MainFrameState& frame, UIState& ui);

// ---- transport ----------------------------------------------------------

void TransportPlayPause(UIState& ui, const Document& document);
void TransportStop(UIState& ui);
void TransportStep(UIState& ui, const Document& document, int direction);
// The timecode of the playhead, start timecode included.
std::string TransportTimecode(const UIState& ui, const Document& document);

// ---- close card ---------------------------------------------------------

// A close request: quits at once unless unsaved events would be lost, in
// which case the card opens (quitAfterClose set).
void RequestCloseWindow(UIState& ui, const Document& document, MainFrameState& frame);
// Save: asks for a name when the project has none; proceeds only when the
// save succeeded, else the card stays open with the save's message shown.
void CloseCardSave(UIState& ui, MainFrameState& frame);
void CloseCardDiscard(UIState& ui, MainFrameState& frame);
void CloseCardCancel(UIState& ui, MainFrameState& frame);

// ---- placing files ------------------------------------------------------

// Places path as a locked Clip event at the playhead, selects it. Returns the
// new event's index, or -1 (with a status message) when none was added.
int32_t PlaceClipFile(const std::string& path);
// Asks for one WAV file and places it; nothing on cancel.
void PlaceAudioFile();
// The frame driver's side of a drop: folders become libraries to scan,
// sound files Clip events at the playhead, a video the pending video.
void ConsumeDrops(DroppedItems& items, UIState& ui);

// ---- drawing (UI thread, inside "##main") ------------------------------

void DrawTransportStrip(ImDrawList* list, const UILayout& layout);
void DrawFooter(ImDrawList* list, const UILayout& layout);
// The close card in the title bar at x (moved past it); h the bar height.
void DrawCloseCard(ImDrawList* list, ImVec2 origin, float& x, float h);
// Once per frame: status countdown is the frame driver's; this is autosave.
void TickMainFrame(double dt);
