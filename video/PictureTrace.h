// The picture trace run: reads the live video once at a low analysis rate on
// its own worker thread, measures every frame, detects picture events and
// writes them to a ".qftrace" file. The trace tab starts runs; project
// commands and the shell stop them with StopAnalysisWorker.
//
// Threads: the worker writes gUIState.video.trace through gUIState.video.traceAnalysis
// and the atomics traceProgress and traceRunning; the UI thread may set
// traceCancel at any time and reads the result only while no run is going.
#pragma once

#include <string>

struct UIState;
struct VideoPlayer;

// Starts a run on state.video.traceWorker when the player is loaded, the shown
// result is not valid, no trace runs and no busy task runs. A finished
// worker still in the slot is joined first. Returns whether it started.
bool StartPictureTrace(UIState& state, VideoPlayer& player, float analysisFps = 10.0f);

// Worker body: extraction, detection and the trace file, then traceRunning
// is cleared (on every path out). The file gives the project's frame rate
// and start timecode as they were when the run started (projectFps,
// projectStart); without them, gDocument's, read on the calling thread.
void RunPictureTrace(UIState& state, VideoPlayer& player, float analysisFps, float projectFps, float projectStart);
void RunPictureTrace(UIState& state, VideoPlayer& player, float analysisFps);
// The same on the application's state and live player.
void RunPictureTrace(float analysisFps);

// Cancels a running trace, waits for it, joins the worker and clears the
// shown result. UI thread only (never from the worker).
void StopAnalysisWorker(UIState& state);

// Where a finished trace goes: the project file's folder, else the per-user
// data folder's "Traces" (created when missing), then the video's file name
// without its extension and "_trace.qftrace".
std::string TraceOutputPath(const std::string& projectPath, const std::string& videoPath);

// Callbacks handed to the frame extraction; context is a TraceRunContext.
struct TraceRunContext;
void TraceFrameCallback(int frameIndex, float time, const unsigned char* pixels, int width, int height, void* context);
float TraceProgressCallback(float fraction, void* context);
