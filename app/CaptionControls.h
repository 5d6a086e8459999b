// The title bar's menu button and the window's caption buttons (minimise,
// maximise or restore, close), drawn into the current window (the title
// bar's child) by the hooks the shell stores in UIState.
#pragma once

#include <functional>

// Set by the menu button when clicked; the frame loop clears it and shows
// the program menu at gTitleMenuX/Y (logical units, window relative).
extern bool gTitleMenuRequested;
extern float gTitleMenuX, gTitleMenuY;
// Shows the program menu; empty until the menus exist, and while it is
// empty the menu button does nothing.
extern std::function<void(float x, float y)> gShowTitleMenu;

// "##hamburger" at (x, 0), width round(h x 0.9); advances x past it.
void DrawTitleMenuButton(float& x, float h);
// Three 46-wide buttons at the right edge of the current window; writes
// their rectangles (window pixels) into gMainWindow.captionButtonRects.
void DrawCaptionButtons(float h);
