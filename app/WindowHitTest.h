// Hit test of the custom window frame: which part of the undecorated window
// a point is over (resize borders, the top resize band, the caption buttons,
// the caption drag area, or the interface itself). Pure, so it is tested
// without a window.
#pragma once

// The codes keep the values of the usual desktop hit-test codes.
enum WindowHit : int {
    WindowHit_Client = 1,
    WindowHit_Caption = 2,
    WindowHit_MinButton = 8,
    WindowHit_MaxButton = 9,
    WindowHit_Left = 10,
    WindowHit_Right = 11,
    WindowHit_Top = 12,
    WindowHit_TopLeft = 13,
    WindowHit_TopRight = 14,
    WindowHit_Bottom = 15,
    WindowHit_BottomLeft = 16,
    WindowHit_BottomRight = 17,
    WindowHit_Close = 20,
};

// A rectangle in window pixels, left and top inclusive.
struct PixelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct HitTestInput {
    int x = 0, y = 0;          // point in window pixels
    int width = 0, height = 0; // window size in pixels
    bool maximized = false;
    float uiScale = 1.0f;
    PixelRect captionButtons[3]; // minimise, maximise/restore, close
    float dragLeft = 0, dragRight = 0, dragHeight = 0; // caption drag area, logical units
};

// Resize borders come first: a band of 6 logical units along every edge
// (corners where two meet) while the window is not maximised. Then the
// caption buttons, in the order minimise, maximise, close; then the drag
// area (height > 0, y < height, left <= x < right, all times uiScale);
// everything else is the interface's.
int WindowHitTest(const HitTestInput& in);

// Whether the code resizes the window.
bool IsResizeHit(int hit);
