#include "ui/UILayout.h"

#include <gtest/gtest.h>

namespace {

TEST(ComputeUILayout, Standard1280By720) {
    const UILayout l = ComputeUILayout(1280, 720, 18, true, false, 0);
    EXPECT_NEAR(l.titleBarHeight, 40.4f, 1e-4);
    EXPECT_NEAR(l.upperHeight, 273.6f, 1e-4);
    EXPECT_NEAR(l.transportHeight, 41.4f, 1e-4);
    EXPECT_NEAR(l.footerHeight, 25.2f, 1e-4);
    EXPECT_NEAR(l.timelineHeight, 339.4f, 1e-3);
    EXPECT_NEAR(l.videoWidth, 672.64f, 1e-3);
    EXPECT_NEAR(l.sidePanelWidth, 607.36f, 1e-3);
    EXPECT_FLOAT_EQ(l.sideColumnWidth + l.sideColumnRestWidth, l.sidePanelWidth);
}

TEST(ComputeUILayout, VideoAspectNarrowsOnlyWideVideos) {
    const UILayout wide = ComputeUILayout(1280, 720, 18, true, true, 2.39f);
    EXPECT_NEAR(wide.videoWidth, 2.39f * 273.6f, 1e-2);
    const UILayout square = ComputeUILayout(1280, 720, 18, true, true, 4.0f / 3.0f);
    EXPECT_NEAR(square.videoWidth, 672.64f, 1e-3);
    const UILayout noCaption = ComputeUILayout(1280, 720, 18, false, false, 0);
    EXPECT_NEAR(noCaption.titleBarHeight, 32.4f, 1e-4);
}

// The side panel's drop aims at 1280 x 720: the side panel starts at
// x 672.64 under a 40.4 title bar and is 273.6 tall; its inspector column is
// 303.68 wide.
TEST(AimSidePanelDrop, PaletteOnTheLibraryTabAndBedOnTheInspectorColumn) {
    const UILayout l = ComputeUILayout(1280, 720, 18, true, false, 0);
    struct Case {
        int32_t tab;
        bool bed;
        float x, y;
        bool palette, addToBed;
    };
    const Case cases[] = {
        {2, false, 900, 150, true, false},   // library tab, anywhere in the side panel
        {2, true, 1279, 313, true, false},
        {2, false, 672, 150, false, false},  // left of the side panel: the video area
        {2, false, 900, 314, false, false},  // below it: the transport strip
        {2, false, 900, 40, false, false},   // above it: the title bar
        {0, true, 800, 150, false, true},    // events tab, a Bed, the inspector column
        {0, true, 976.4f, 150, false, false},  // the event list beside it
        {0, false, 800, 150, false, false},  // no Bed selected
        {3, true, 800, 150, false, false},   // another tab
    };
    for (const Case& c : cases) {
        const SidePanelDropAim aim = AimSidePanelDrop(l, c.tab, c.bed, c.x, c.y);
        EXPECT_EQ(aim.makePalette, c.palette) << c.tab << " " << c.x << "," << c.y;
        EXPECT_EQ(aim.addToSelectedBed, c.addToBed) << c.tab << " " << c.x << "," << c.y;
    }
}

} // namespace
