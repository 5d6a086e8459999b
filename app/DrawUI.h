// The frame driver: DrawUI draws one whole frame of the interface. It first
// takes every request and worker result that arrived since the last frame,
// then draws the main window from the top down. While the busy overlay is on
// screen it is the only thing drawn.
#pragma once

#include "ui/UILayout.h"

#include <string>

// Frame-driver state kept across frames, in one place so tests can reset it.
struct FrameDriverState {
    bool firstFrameDone = false;
    int frameCount = 0;               // counts to 2, then stops
    bool suppressKeyboardNav = false; // set by the keyword field; read by the next frame's NewFrame
    bool backdropBottomUp = true;     // the captured backdrop's rows run bottom-up (OpenGL)
    std::string lastFault;            // the last exception a frame reported
    UILayout lastLayout;              // the last frame's bands: where a drop between frames was aimed
};
extern FrameDriverState gFrameDriver;

// One frame. UI thread, between ImGui::NewFrame and ImGui::Render; never
// re-entered.
void DrawUI();

// DrawUI inside a guard that catches every exception, so one faulty panel
// costs one frame, not the program; the window stacks are unwound by
// Dear ImGui's error recovery at the end of the frame. Returns false when
// an exception was caught.
bool DrawUIGuarded();

// Back to the state of a fresh start (tests).
void ResetFrameDriver();
