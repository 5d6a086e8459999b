// A scripted run for the window tests: the program drives itself through a
// drop, a Build and playback, the way a user would, so the real window can
// be checked end to end under a private X server. Everything it does goes
// through the same calls as the user's own input (the drop callback's
// DeliverDrop, the Build button's PressBuild, the transport's play), and it
// takes data only: paths to drop and which steps to take. The export step
// calls the export tab's own start (StartExport).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScriptedRun {
    std::vector<std::string> dropPaths; // "--inject-drop PATH", in order
    bool buildWhenReady = false;        // "--build-when-ready"
    bool playWhenBuilt = false;         // "--play-when-built"
    bool playWhenReady = false;         // "--play-when-ready": play once an opened project's audio is back
    bool autosaveWhenDirty = false;     // "--autosave-when-dirty": the autosave timer's save, once dirty
    bool closeAndSave = false;          // "--close-and-save": close the window, Save on the close card
    int32_t openTab = -1;               // "--open-tab N": the side tab shown from the third frame (0..6)
    bool importTraceWhenReady = false;  // "--import-trace-when-ready": the trace tab's Import once the picture is read
    std::string markersPath;            // "--import-markers PATH": the trace tab's markers read from PATH once opened
    std::string traceFilePath;          // "--import-trace-file PATH": the trace tab's open button answered with PATH
    bool deliveryPreviewWhenFitted = false; // "--delivery-preview-when-fitted": the delivery preview switched on
                                            // once the delivery fit stands, as a bus summary's click does
    // "--export-when-built DIR": once built, the export tab's Export with
    // DIR/Quillfen as the chosen path; "--export-kinds LIST" ticks the
    // listed kinds (aaf, mix, stems, tracks, clips, reverb, comma
    // separated) and unticks the others; every kind when not given.
    std::string exportFolder;
    std::string exportKinds = "aaf,mix,stems,tracks,clips,reverb";
    // "--inject-drop-while-exporting PATH" (repeatable): dropped through the
    // drop callback's path on the first frame the export runs; the run says
    // what the status line showed then and waits for the files to be
    // placed after the export. "--capture-while-exporting out.png" writes
    // the frame drawn with that drop.
    std::vector<std::string> exportDropPaths;
    std::string exportDropCapturePath;
    std::string captureNowPath;  // a frame to write once drawn (the frame loop takes it)
    // "--report-timeline PATH": the timeline's lanes, view and first layer,
    // and the window's modes and selections, written to PATH (key=value
    // lines) whenever they change, so a window test can point at them and
    // see what its keys did. Not a step: the run is not held by it.
    std::string timelineReportPath;
    double timeoutSeconds = 45.0;       // "--script-timeout SECONDS": the whole run's limit

    // Progress (UI thread).
    int stage = 0;
    int frames = 0;
    double startClock = -1.0;
    bool failed = false;
    float meterPeak = 0.0f; // the highest meter reading since play was pressed
    int exportDropStep = 0; // 1 dropped while exporting, 2 its status told
};
extern ScriptedRun gScriptedRun;

// Whether any step was asked for.
bool ScriptedRunWanted();
// Whether every step asked for has been taken (true when none was asked).
bool ScriptedRunDone();
// Writes the timeline report when asked for and changed (see
// timelineReportPath); StepScriptedRun calls it.
void ReportTimelineGeometry();
// One step per frame, before the frame is drawn; now is the interface
// clock in seconds. A run that does not finish within its timeout is
// marked failed and the window closes.
void StepScriptedRun(double now);
