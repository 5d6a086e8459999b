// The title bar's menu button and the window's caption buttons (minimise,
// maximise or restore, close), drawn into the current window (the title
// bar's child) by the title bar when the window draws its own (customTitleBar).
#pragma once

// "##hamburger" at (x, 0), width round(h x 0.9); advances x past it. A
// click opens the window's menu (CommandMenu.h) below the button, and the
// menu is drawn from here while it is open.
void DrawTitleMenuButton(float& x, float h);
// Three 46-wide buttons at the right edge of the current window; writes
// their rectangles (window pixels) into gMainWindow.captionButtonRects.
void DrawCaptionButtons(float h);
