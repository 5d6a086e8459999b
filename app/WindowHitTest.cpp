// Custom frame hit test (see WindowHitTest.h).
#include "app/WindowHitTest.h"

int WindowHitTest(const HitTestInput& in) {
    if (!in.maximized) {
        // Rounded to the nearest pixel: scale 1.0 gives 6, and 1.25 gives 7.5, so 8.
        const int band = static_cast<int>(in.uiScale * 6.0f + 0.5f);
        const bool left = in.x < band, right = in.x >= in.width - band;
        const bool top = in.y < band, bottom = in.y >= in.height - band;
        // Corners go before single edges, since a corner point also satisfies left or right and
        // would resize one side only.
        if (top && left)
            return WindowHit_TopLeft;
        if (top && right)
            return WindowHit_TopRight;
        if (bottom && left)
            return WindowHit_BottomLeft;
        if (bottom && right)
            return WindowHit_BottomRight;
        if (left)
            return WindowHit_Left;
        if (right)
            return WindowHit_Right;
        if (bottom)
            return WindowHit_Bottom;
        if (top)
            return WindowHit_Top;
    }
    const int codes[3] = {WindowHit_MinButton, WindowHit_MaxButton, WindowHit_Close};
    for (int i = 0; i < 3; ++i) {
        const PixelRect& r = in.captionButtons[i];
        // Right and bottom are exclusive, so touching buttons never share a pixel and a default,
        // empty rectangle matches nothing.
        if (in.x >= r.left && in.x < r.right && in.y >= r.top && in.y < r.bottom)
            return codes[i];
    }
    const float h = in.dragHeight * in.uiScale;
    if (h > 0.0f && in.y < h && in.x >= in.dragLeft * in.uiScale && in.x < in.dragRight * in.uiScale)
        return WindowHit_Caption;
    return WindowHit_Client;
}

// Relies on the resize codes running unbroken from 10 to 17, with caption, client and buttons
// outside that range.
bool IsResizeHit(int hit) { return hit >= WindowHit_Left && hit <= WindowHit_BottomRight; }
