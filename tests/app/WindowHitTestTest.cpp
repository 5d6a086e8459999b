/*
 * Checks which part of a window a pixel hits, and which of those parts count as resize borders.
 * Window builds the geometry that the point tests share; each test then sets its point, and
 * changes the drag height where that matters, before calling WindowHitTest. The tests open no
 * window, so the results rest on the numbers in HitTestInput.
 */
#include "app/WindowHitTest.h"

#include <gtest/gtest.h>

namespace {

// A 1280 x 760 window at the given scale, its caption buttons as the title
// bar writes them for a 40-unit bar, and a drag area from 100 to 600.
HitTestInput Window(float scale, bool maximized) {
    HitTestInput in;
    in.width = static_cast<int>(1280 * scale);
    in.height = static_cast<int>(760 * scale);
    in.maximized = maximized;
    in.uiScale = scale;
    const float W = 1280, h = 40;
    for (int i = 0; i < 3; ++i) {
        // Button edges are in pixels, so the scale is applied here. Each button ends where the
        // next begins: at scale 1 they span 1142 to 1188, 1188 to 1234 and 1234 to 1280.
        in.captionButtons[i].left = static_cast<int>(scale * (W - (3 - i) * 46));
        in.captionButtons[i].right = static_cast<int>(scale * (W - (2 - i) * 46));
        in.captionButtons[i].bottom = static_cast<int>(scale * h);
    }
    // The drag area stays in unscaled units, unlike the button edges: at 1.5 its right edge of 600
    // falls at pixel 900, so 899 is caption and 900 is not.
    in.dragLeft = 100;
    in.dragRight = 600;
    in.dragHeight = h;
    return in;
}

// Left edges are inclusive and right edges exclusive: 1188 and 1233 both hit the middle button,
// 1234 the next. Borders win over buttons unless maximised, so (1279, 0) resizes although it lies
// in the last button's span.
TEST(WindowHitTest, Table) {
    struct Case {
        float scale;
        bool maximized;
        int x, y;
        int expected;
    } cases[] = {
        {1.0f, false, 300, 3, WindowHit_Top},           // the 6-unit top band resizes
        {1.0f, false, 300, 6, WindowHit_Caption},
        {1.5f, false, 450, 8, WindowHit_Top},           // 9 pixels at 1.5
        {1.5f, false, 450, 9, WindowHit_Caption},
        {1.0f, true, 300, 3, WindowHit_Caption},        // maximised: no band
        {1.0f, false, 2, 300, WindowHit_Left},
        {1.0f, false, 1277, 300, WindowHit_Right},
        {1.0f, false, 300, 757, WindowHit_Bottom},
        {1.0f, false, 1, 1, WindowHit_TopLeft},
        {1.0f, false, 1279, 0, WindowHit_TopRight},
        {1.0f, false, 0, 759, WindowHit_BottomLeft},
        {1.0f, false, 1279, 759, WindowHit_BottomRight},
        {1.0f, true, 1279, 759, WindowHit_Client},      // maximised: no borders
        {1.0f, false, 1142, 20, WindowHit_MinButton},
        {1.0f, false, 1188, 20, WindowHit_MaxButton},
        {1.0f, false, 1233, 20, WindowHit_MaxButton},
        {1.0f, false, 1234, 20, WindowHit_Close},
        {1.0f, false, 1250, 40, WindowHit_Client},      // below the bar
        {1.0f, false, 99, 20, WindowHit_Client},        // the menu button stays the interface's
        {1.0f, false, 100, 20, WindowHit_Caption},
        {1.0f, false, 599, 39, WindowHit_Caption},
        {1.0f, false, 600, 20, WindowHit_Client},       // the tab buttons
        {1.5f, false, 899, 20, WindowHit_Caption},
        {1.5f, false, 900, 20, WindowHit_Client},
        {1.0f, false, 640, 400, WindowHit_Client},
    };
    for (const Case& c : cases) {
        HitTestInput in = Window(c.scale, c.maximized);
        in.x = c.x;
        in.y = c.y;
        EXPECT_EQ(WindowHitTest(in), c.expected) << "scale " << c.scale << " max " << c.maximized << " at " << c.x
                                                 << "," << c.y;
    }
}

TEST(WindowHitTest, NoDragAreaBeforeTheFirstFrame) {
    HitTestInput in = Window(1.0f, false);
    // At the usual height of 40 this point would be caption, so the zero height alone decides the
    // result.
    in.dragHeight = 0;
    in.x = 300;
    in.y = 20;
    EXPECT_EQ(WindowHitTest(in), WindowHit_Client);
}

TEST(IsResizeHit, OnlyBorders) {
    for (int hit : {WindowHit_Left, WindowHit_Top, WindowHit_BottomRight})
        EXPECT_TRUE(IsResizeHit(hit));
    for (int hit : {WindowHit_Client, WindowHit_Caption, WindowHit_Close, WindowHit_MinButton})
        EXPECT_FALSE(IsResizeHit(hit));
}

} // namespace
