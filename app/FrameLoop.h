// The frame loop: renders as fast as vertical sync allows while anything
// moves or waits for the user, and otherwise sleeps until input arrives or
// another thread wakes it (WakeFrameLoop): 50 ms at a time while the picture
// still changes, a quarter of a second once a few passes in a row drew the
// same frame. RenderAppFrame renders one whole frame.
//
// Every pass builds the interface, but a frame whose draw data is the same
// as the last presented frame's is neither rasterised nor swapped: an idle
// window then costs the interface pass only, not a full redraw 20 times a
// second (which in software GL is most of a core's half).
#pragma once

#include <cstdint>
#include <string>

struct ImDrawData;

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

// Skipping frames that would present the same pixels again. UI thread.
struct FrameSkip {
    bool enabled = true;       // QF_DRAW_EVERY_FRAME=1 clears it (the idle benchmark's peer)
    bool presented = false;    // the window shows the frame of lastKey; cleared when it was exposed
    uint64_t lastKey = 0;      // FrameKey of the last presented frame
    uint64_t textureEdits = 0; // bumped when a texture's pixels change under the same name
    bool lastSkipped = false;  // the last frame was not presented
    int64_t skipped = 0;       // frames not presented since start-up
    int64_t skippedInARow = 0; // frames not presented since the last one that was
};
extern FrameSkip gFrameSkip;

// How long an idle loop waits for input. wakeable: a wake from another
// thread ends the wait (without it every wait is the short one).
inline constexpr double kIdleWaitShort = 0.05;
inline constexpr double kIdleWaitLong = 0.25;
inline constexpr int64_t kSameFramesBeforeLongWait = 3;
double IdleWaitSeconds(const FrameSkip& skip, bool wakeable);

// A digest of everything a frame's pixels follow from: the draw lists'
// vertices, indices and commands (clip rectangles, textures, ranges), the
// display rectangle, the frame buffer size and the texture edits count.
uint64_t FrameKey(const ImDrawData& data, int framebufferWidth, int framebufferHeight, uint64_t textureEdits);

// Whether the frame with this key must be rasterised and presented: the
// first frame, a changed frame, an exposed window, a frame whose back buffer
// is read (a capture, a thumbnail, the busy backdrop), or skipping is off.
bool FrameMustPresent(const FrameSkip& skip, uint64_t key, bool backBufferRead);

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
