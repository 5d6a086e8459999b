// The main frame at work: the transport strip (play, stop, frame steps,
// timecode), the Build button and the lock summary, the monitor trim and
// meters, the footer's status line, the close card about unsaved work,
// dropped files and folders, and placing a sound file as a Clip.
//
// The audio engine is reached through the session's transport
// (session/Transport.h); with no cache ready the transport runs on the
// interface clock alone and the meters rest at zero.
#pragma once

#include "session/Placing.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ChainItem;
struct Document;
struct DroppedItems;
struct EventPreset;
struct UILayout;
struct UIState;
enum class StatusKind : uint8_t;

// State of the main frame kept across frames.
struct MainFrameState {
    bool quitAfterClose = false;           // the close card was opened by closing the window
    std::string deferredOpenPath;          // the project to open once the card is answered
    // The card's answer given while a job owned the project, carried out by
    // TickMainFrame once the job has ended: 0 none, 1 Save, 2 Discard.
    uint8_t cardAnswerAfterJob = 0;
    std::string footerShown;               // the footer's status line as last drawn, whole (the window report's)
    float buildGlow = 0.0f;
    float meterLeft = 0.0f, meterRight = 0.0f; // display levels
    float limiterReduction = 0.0f;         // smoothed
    bool monitorMuted = false;
    double audioHealthTimer = 0.0;
    float labelExpansion = 1.0f;           // shape buttons: 1 labelled, 0 icons only
    // Test seams: the shell fills them with the zenity dialogs of
    // platform/FileDialogs.h, tests with their own answers (a real dialog
    // would wait for a user); empty means the command does nothing.
    std::function<std::string(const std::string& title, const std::string& extensions)> openFileDialog;
    std::function<std::string(const std::string& title, const std::string& extension)> saveFileDialog;
    std::function<std::string()> browseForFolder;
    // The export destination (the export adds its extensions), proposing a
    // path (ExportDialogProposal).
    std::function<std::string(const std::string& proposedPath)> browseSaveFile;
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
// How many of the document's events are locked.
int32_t LockedEventCount(const Document& document);
BuildButtonFacts ComputeBuildButton(const Document& document, bool hasLibrary, bool exporting, bool traceBusy);

// ---- transport ----------------------------------------------------------

void TransportPlayPause(UIState& ui, const Document& document);
void TransportStop(UIState& ui);
void TransportStep(UIState& ui, const Document& document, int direction);
// The timecode of the playhead, start timecode included.
std::string TransportTimecode(const UIState& ui, const Document& document);

// ---- shape toolbar and place menus -----------------------------------

// The four shape buttons and the two placement buttons are disabled while
// the trace tab shows a loaded trace or imported markers.
bool ShapeToolbarDisabled(const UIState& ui);
// Why the shape buttons are disabled; "" while they are enabled.
const char* ShapeToolbarDisabledReason(const UIState& ui);
// Width of the transport cluster (play, stop, the steps, the timecode text
// timecodeWidth wide and the gaps between them) at font size F.
float TransportClusterWidth(float F, float timecodeWidth);
// Whether labelled shape buttons fit: the toolbar with labels (four buttons
// labelWidth wide, the gaps and the two placement buttons round(h) wide)
// must end 36 pixels before clusterLeft, the transport cluster's left edge
// measured from the strip's left.
bool ShapeLabelsWanted(float clusterLeft, float labelWidth, float F, float h);
// One frame of the label expansion towards target (1 or 0): an ease that
// ignores frames longer than 25 ms and snaps within 0.004 of the target.
float StepLabelExpansion(float expansion, float target, float dt);
// A shape button's width at an expansion: round(h) icon-only, labelWidth full.
float ShapeButtonWidth(float h, float labelWidth, float expansion);
// Labels are drawn on the shape buttons above this expansion.
inline bool ShapeLabelsShown(float expansion) { return expansion > 0.55f; }

// One line of the place-preset popup.
struct PresetPopupRow {
    enum Kind { Empty, Header, Separator, Spacing, Recipe, Chain } kind = Empty;
    std::string text;       // the row's text (a recipe's name; a chain's "%s, %d events")
    int32_t index = -1;     // recipe or chain index
    int32_t shape = 0;      // a recipe's shape clamped to 0..6
};
std::vector<PresetPopupRow> PresetPopupRows(const std::vector<EventPreset>& recipes,
                                            const std::vector<ChainItem>& chains);
// Places what a chosen row stands for at the playhead; other rows do nothing.
void ChoosePresetRow(const PresetPopupRow& row);
// The icon of a shape (0..6) in recipe rows; out-of-range shapes are clamped.
const char* RecipeShapeIcon(int32_t shape);

// ---- footer -------------------------------------------------------------

// What the footer shows in one frame, gathered from the workers' flags.
struct FooterFacts {
    bool exporting = false;
    float exportProgress = -1.0f;  // below 0: no bar
    std::string exportText;
    bool rendering = false;        // a render job is the busy task
    std::string busyLabel;
    bool cancellable = false, workerDone = false;
    int32_t renderDone = 0, renderTotal = 0;
    uint32_t blockCount = 0;
    bool scanning = false;
    std::string scanFolder;
    std::string waitingDrops;      // dropped files waiting for the job's end: what the line adds
    float statusSeconds = 0.0f;
    std::string statusText;
    StatusKind statusKind{}; // information
    int32_t events = 0;
    int32_t sampleRate = 48000;
    float fps = 24.0f;
    bool fitShown = false;         // a delivery fit is available and valid
    int32_t sessionTracks = 0, deliveryTracks = 0, folds = 0, unplaced = 0;
    bool previewing = false;
};
FooterFacts GatherFooterFacts(const UIState& ui, const Document& document);

// The status line's left part: the running export, else the running render
// job, else the running scan, else the status message, else nothing. A job's
// line also says when the files dropped meanwhile will be placed.
struct FooterStatusLine {
    enum Kind { None, Export, Render, Scan, Message } kind = None;
    std::string text;
    ImU32 colour = 0;        // spinner and text
    bool spinner = false;
    bool escToStop = false;  // "Esc to stop" at the right end
    float progress = -1.0f;  // export bar fill 0..1; below 0 no bar
    // Beside a job's line, what the door said last (a refusal, a command
    // that waits) while its message lasts, in the message's own colour.
    std::string message;
    ImU32 messageColour = 0;
};
FooterStatusLine ComputeFooterStatus(const FooterFacts& facts);
// A status message's colour by what it reports (green success, neutral
// information, amber warning, red failure), alpha fading over its last half
// second.
ImU32 StatusMessageColour(StatusKind kind, float secondsLeft);
// "%d events   %d kHz   %.0f fps".
std::string SessionFactsText(int32_t events, int32_t sampleRate, float fps);
// The delivery-fit summary, e.g. "12 → 8, 2 folds" (",  Esc" appended while previewing).
std::string DeliverySummaryText(const FooterFacts& facts);
// The summary is drawn only with its left edge more than 180 pixels into the
// footer and clear of the status line's right end (statusRight).
bool DeliverySummaryFits(float summaryLeft, float footerLeft, float statusRight);
// A press on the summary: leaves a running preview, else asks for one that
// takes effect 0.4 seconds later.
void PressDeliverySummary(UIState& ui);
// Offset from the spinner's centre and alpha of spinner dot i (0..7) at
// interface time t seconds, radius r.
ImVec2 FooterSpinnerDot(int i, double t, float r, int* alpha);

// ---- close card ---------------------------------------------------------

// A close request: quits at once unless unsaved events would be lost, in
// which case the card opens (quitAfterClose set).
void RequestCloseWindow(UIState& ui, const Document& document, MainFrameState& frame);
// Save: asks for a name when the project has none; proceeds only when the
// save succeeded, else the card stays open with the save's message shown.
void CloseCardSave(UIState& ui, MainFrameState& frame);
void CloseCardDiscard(UIState& ui, MainFrameState& frame);
void CloseCardCancel(UIState& ui, MainFrameState& frame);

// When a busy task closes: layers whose sound could not be read are said
// once, for 8 s, on the status line. Returns the number of such layers.
int32_t ReportPlaceholderLayers(UIState& ui, const Document& document, bool hasLibrary);

// ---- placing files ------------------------------------------------------

// Asks for one WAV file and places it, or keeps it waiting as a drop while a
// job owns the project; nothing on cancel.
void PlaceAudioFile();
// The frame driver's side of a drop: folders become libraries to scan, a
// video is opened on the open thread; sound files go where aim says, in this
// order: a palette (left for the library tab), a Bed over the scene, the
// selected Bed, else one Bed with Alt held or a Clip each at the playhead.
// While a Build or an export owns the document the sound files wait for its
// end (session/DroppedSounds.h).
void ConsumeDrops(DroppedItems& items, UIState& ui, const DropAim& aim = DropAim{});

// ---- drawing (UI thread, inside "##main") ------------------------------

void DrawTransportStrip(ImDrawList* list, const UILayout& layout);
// The shape toolbar and the two place menus at the strip's left end (inside
// the strip's child region); stripWidth sets where labels still fit.
void DrawShapeToolbar(ImVec2 stripOrigin, float stripWidth, float yc, float F, ImU32 labelColour);
void DrawFooter(ImDrawList* list, const UILayout& layout);
// The close card in the title bar at x (moved past it); h the bar height.
void DrawCloseCard(ImDrawList* list, ImVec2 origin, float& x, float h);
// The card that asks before a save replaces a project file another hand
// wrote (ui.project.saveQuestionPath): Overwrite, or dismiss. Beside the
// close card, the same way.
void DrawSaveQuestionCard(ImDrawList* list, ImVec2 origin, float& x, float h);
// Once per frame: status countdown is the frame driver's; this is autosave.
void TickMainFrame(double dt);
