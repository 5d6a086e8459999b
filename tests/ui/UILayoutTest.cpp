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

} // namespace
