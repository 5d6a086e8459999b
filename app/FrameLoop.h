// The frame loop: renders as fast as vertical sync allows while anything
// moves or waits for the user, and otherwise sleeps until input arrives, at
// most 50 ms at a time. RenderAppFrame renders one whole frame.
#pragma once

#include <string>

// A frame capture to a PNG file, asked for on the command line: after
// afterFrames frames the back buffer is written to path and the program
// quits. ok reports whether the file was written.
struct FrameCaptureRequest {
    std::string path;
    int afterFrames = 5;
    int framesRendered = 0;
    bool done = false;
    bool ok = false;
};
extern FrameCaptureRequest gFrameCapture;

// Whether the loop must not wait for input: playback, a busy task, the
// picture trace, an animation, a status message, a library scan, an export,
// text entry, an open popup or an active widget.
bool IsLoopBusy();

// Exchanges prefsDirty with false and saves the preferences when it was set.
void ServePrefsDirty();

// One frame: back-end frames, logical units, DrawUI under its guard, render,
// the busy backdrop and frame captures, present. Returns at once while a
// frame is being rendered or before start-up has finished.
void RenderAppFrame();

// Runs until the window is closed.
void RunFrameLoop();
