// The delivery preview against a fit made by hand from the layers' fit
// fields: the transition's timing and its restart from the rows last drawn,
// fold comp spans and fades, merged overviews from the members' blocks only,
// and the lanes drawn from the fit in the timeline: a muted layer left out,
// an unplaced one drawn, the other members of a comp gone once the preview
// has settled, and a point on the lanes naming the layer drawn there by the
// fit's group and track rather than the project's.
#include "ui/timeline/DeliveryPreview.h"

#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TrackLayout TwoBusses() {
    TrackLayout layout;
    layout.busCount = 2;
    for (int k = 0; k < 2; ++k) {
        layout.groups[k].busId = k;
        std::snprintf(layout.groups[k].name, sizeof layout.groups[k].name, "Bus %d", k);
        layout.busOrder[k] = k;
    }
    layout.nextBusId = 2;
    return layout;
}

// Five project layers: 0 placed on bus 1, 1 and 2 folded into comp 5, 3
// unplaced, 4 muted; entry 5 is the comp.
struct SyntheticFit {
    TrackLayout layout = TwoBusses();
    std::vector<Result> layers;
    DeliveryFitView view;
    SyntheticFit() {
        for (const Result& r : gDocument.results)
            layers.push_back(r);
        layers[0].group = 1;
        layers[0].groupTrack = 0;
        for (int j : {1, 2}) {
            layers[static_cast<size_t>(j)].deliveryFoldState = 1;
            layers[static_cast<size_t>(j)].deliveryFoldIndex = 5;
            layers[static_cast<size_t>(j)].group = 0;
            layers[static_cast<size_t>(j)].groupTrack = 0;
        }
        layers[1].fadeIn = 0.3f;
        layers[2].fadeOut = 0.4f;
        layers[3].deliveryFoldState = 3;
        layers[3].group = 0;
        layers[3].groupTrack = 1;
        layers[4].muted = true;
        Result comp;
        comp.deliveryFoldState = 2;
        comp.group = 0;
        layers.push_back(comp);
        view.layout = &layout;
        view.layers = &layers;
        view.layerCount = 5;
        view.hash = 42;
    }
};

class DeliveryPreviewTest : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    void SetUp() override {
        ResetTimelineProject(40);
        gDocument.trackLayout = TwoBusses();
        gDocument.hasBuild = true;
        const float starts[] = {2, 10, 12, 20, 30};
        for (int e = 0; e < 5; ++e) {
            gDocument.events.push_back(MakeEvent(starts[e], 4));
            gDocument.results.push_back(MakeLayer(e, starts[e], 4, 0, 0));
        }
        gDocument.trackLayout.groups[0].tracksInUse = 1;
        gPreviewTransition = PreviewTransition();
        gLayerBlockMap = LayerBlockMap{};
    }
    void TearDown() override {
        gDeliveryFitSource = nullptr;
        gUIState.deliveryPreview = false;
        gTimelineTestCache = nullptr;
    }
};

TEST_F(DeliveryPreviewTest, TransitionTimingAndRestartFromTheLastRows) {
    PreviewTransition t;
    UIState& ui = gUIState;
    ui.animating = false;
    EXPECT_FLOAT_EQ(StepPreviewTransition(t, false, 0.016f, ui), 1.0f);
    EXPECT_FALSE(ui.animating);
    float s = StepPreviewTransition(t, true, 1.0f / 60.0f, ui);
    EXPECT_NEAR(t.p, (1.0f / 60.0f) / 0.28f, 1e-6f);
    EXPECT_NEAR(s, (3 - 2 * t.p) * t.p * t.p, 1e-6f);
    EXPECT_TRUE(ui.animating);
    // A slow frame advances by 1/30 s at most: eight more frames finish it.
    int frames = 1;
    while (t.p < 1.0f) {
        StepPreviewTransition(t, true, 0.5f, ui);
        ++frames;
    }
    EXPECT_EQ(frames, 9);

    // Rows blend from where they were when the state changed.
    float y = 100, h = 20;
    BlendLayerRow(t, 3, 1.0f, y, h);
    t.p = 1.0f;
    s = StepPreviewTransition(t, false, 0.1f, ui);  // off again
    y = 200;
    h = 40;
    BlendLayerRow(t, 3, s, y, h);
    EXPECT_NEAR(y, 100 + 100 * s, 1e-4f);
    EXPECT_NEAR(h, 20 + 20 * s, 1e-4f);
    // Toggled back before it settled: it starts again from the row just drawn.
    const float lastY = y;
    s = StepPreviewTransition(t, true, 0.01f, ui);
    EXPECT_NEAR(t.p, 0.01f / 0.28f, 1e-6f);
    y = 100;
    BlendLayerRow(t, 3, s, y, h);
    EXPECT_NEAR(y, lastY + (100 - lastY) * s, 1e-4f);
}

TEST_F(DeliveryPreviewTest, FoldCompSpansAndMergedOverviews) {
    SyntheticFit fit;
    const std::vector<FoldCompSpan> spans = ComputeFoldCompSpans(fit.view);
    ASSERT_EQ(spans.size(), 6u);
    const FoldCompSpan& comp = spans[5];
    EXPECT_FLOAT_EQ(comp.start, 10.0f);
    EXPECT_FLOAT_EQ(comp.end, 16.0f);
    EXPECT_FLOAT_EQ(comp.fadeIn, 0.3f);
    EXPECT_FLOAT_EQ(comp.fadeOut, 0.4f);
    EXPECT_EQ(comp.firstMember, 1);
    EXPECT_EQ(spans[0].firstMember, -1);

    // Only member 1 has a block (block 0), of peak 0.5 everywhere.
    TimelineCacheSnapshot blocks;
    std::vector<float> peaks(2048, 0.5f);
    blocks.Append(1, peaks.data(), 2048, nullptr, nullptr, nullptr, 0);
    auto blockOf = [](int32_t j) { return j == 1 ? 0 : -1; };
    const auto merged = BuildMergedOverviews(fit.view, spans, blockOf, blocks);
    ASSERT_EQ(merged[5].size(), 2048u);
    // Layer 1 covers 10..14 of 10..16: the first two thirds of the bins,
    // one or two of its samples in each, so sqrt(0.25) or sqrt(0.5); its
    // energy is all there (2048 x 0.25).
    double energy = 0.0;
    for (size_t k = 0; k < 2048; ++k) {
        const float v = merged[5][k];
        if (k < 1360) {
            EXPECT_TRUE(std::fabs(v - 0.5f) < 1e-5f || std::fabs(v - std::sqrt(0.5f)) < 1e-5f) << k << " " << v;
        } else if (k > 1370) {
            EXPECT_FLOAT_EQ(v, 0.0f) << k;
        }
        energy += static_cast<double>(v) * v;
    }
    EXPECT_NEAR(energy, 512.0, 1e-2);
    EXPECT_TRUE(merged[0].empty());
    // No member with a block: the comp has no overview.
    const auto none = BuildMergedOverviews(fit.view, spans, [](int32_t) { return -1; }, blocks);
    EXPECT_TRUE(none[5].empty());
}

TEST_F(DeliveryPreviewTest, LanesFollowTheFitAndPointsNameTheLayerDrawnThere) {
    SyntheticFit fit;
    gDeliveryFitSource = [&fit]() -> const DeliveryFitView* { return &fit.view; };
    gUIState.deliveryPreview = true;
    for (int frame = 0; frame < 30; ++frame)
        TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FLOAT_EQ(gPreviewTransition.p, 1.0f);
    // Layer 0, the comp (drawn by its first member 1) and the unplaced
    // layer 3; the muted layer 4 and member 2 are not drawn.
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 3);

    const TimelineFrameStats& st = gTimelineFrameStats;
    const float x0 = st.laneLeft + 4.0f / 40.0f * st.laneWidth;  // 4 s: inside layer 0
    std::vector<int32_t> found;
    for (float y = st.tracksTop; y < st.tracksTop + st.tracksHeight; y += 2.0f)
        found.push_back(PreviewLayerAt(ImVec2(x0, y)));
    // The project row of layer 0 is the first row of bus 0; the fit puts it
    // on bus 1, below bus 0's two rows.
    const auto first = std::find(found.begin(), found.end(), 0);
    ASSERT_NE(first, found.end());
    const float yFound = st.tracksTop + 2.0f * static_cast<float>(first - found.begin());
    EXPECT_GT(yFound, st.tracksTop + st.tracksHeight * 0.4f);
    EXPECT_EQ(PreviewLayerAt(ImVec2(x0, st.tracksTop + 6.0f)), -1);
    // The comp spans its members: a point at 15 s on bus 0's first row is
    // member 1.
    const float x15 = st.laneLeft + 15.0f / 40.0f * st.laneWidth;
    bool compFound = false;
    for (float y = st.tracksTop; y < st.tracksTop + st.tracksHeight; y += 2.0f)
        compFound = compFound || PreviewLayerAt(ImVec2(x15, y)) == 1;
    EXPECT_TRUE(compFound);

    // Switched off: the project's lanes return, blending back.
    gUIState.deliveryPreview = false;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_LT(gPreviewTransition.p, 1.0f);
    EXPECT_FALSE(gPreviewTransition.shown);
}

} // namespace
