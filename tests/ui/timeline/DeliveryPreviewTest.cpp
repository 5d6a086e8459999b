// The delivery preview against a fit made by hand from the layers' fit
// fields: the transition's timing and its restart from the rows last drawn,
// fold comp spans and fades, merged overviews from the members' blocks only,
// and the lanes drawn from the fit in the timeline: a muted layer left out,
// an unplaced one drawn, the other members of a comp gone once the preview
// has settled, and the track area's hit-tests finding the layer drawn under
// the pointer by the fit's group and track rather than the project's. The
// application's own fit (made by the delivery-fit refresh from the project)
// shown when the preview is switched on, and a click on it selecting the
// event of the layer drawn there. A dense fit zoomed out: each pixel column
// of a row painted once, in the colour of the last layer covering it; and the
// layers counted as drawn in any view, behind a long layer too, equal to the
// plain count over the fit.
#include "ui/timeline/DeliveryPreview.h"

#include "engine/AudioEngine.h"
#include "export/DeliveryFitRefresh.h"
#include "model/ThemeColors.h"
#include "ui/ColorHelpers.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/LayerEditing.h"
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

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
        gDeliveryFitSource = DeliveryFitIfBuilt;
        gUIState.editing.deliveryPreview = false;
        gTimelineTestCache = nullptr;
        gDeliveryFitState.valid = false;
        gDeliveryFitState.fit = DeliveryFit{};
        gDeliveryFitState.lastFitHash = kNoFitHash;
    }

    static TimelineGeometry Geometry() { return LastFrameGeometry(); }
    static TrackEditFrame Edit() {
        TrackEditFrame f;
        f.tracksTop = gTimelineFrameStats.tracksTop;
        f.tracksHeight = gTimelineFrameStats.tracksHeight;
        f.resultsLocked = true;
        f.drawableLayerCount = static_cast<int32_t>(gDocument.results.size());
        return f;
    }
    // The track area's hit-test at (x, y).
    static int32_t HitAt(float x, float y) { return LayerAt(Geometry(), gDocument, Edit(), x, y); }
    static void Settle() {
        for (int frame = 0; frame < 30; ++frame)
            TimelineFrame(ImVec2(-100, -100), false);
    }
};

TEST_F(DeliveryPreviewTest, TransitionTimingAndRestartFromTheLastRows) {
    PreviewTransition t;
    UIState& ui = gUIState;
    ui.shell.animating = false;
    EXPECT_FLOAT_EQ(StepPreviewTransition(t, false, 0.016f, ui), 1.0f);
    EXPECT_FALSE(ui.shell.animating);
    float s = StepPreviewTransition(t, true, 1.0f / 60.0f, ui);
    EXPECT_NEAR(t.p, (1.0f / 60.0f) / 0.28f, 1e-6f);
    EXPECT_NEAR(s, (3 - 2 * t.p) * t.p * t.p, 1e-6f);
    EXPECT_TRUE(ui.shell.animating);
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
    gUIState.editing.deliveryPreview = true;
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
        found.push_back(HitAt(x0, y));
    // The project row of layer 0 is the first row of bus 0; the fit puts it
    // on bus 1, below bus 0's two rows.
    const auto first = std::find(found.begin(), found.end(), 0);
    ASSERT_NE(first, found.end());
    const float yFound = st.tracksTop + 2.0f * static_cast<float>(first - found.begin());
    EXPECT_GT(yFound, st.tracksTop + st.tracksHeight * 0.4f);
    EXPECT_EQ(HitAt(x0, st.tracksTop + 6.0f), -1);
    // The comp spans its members: a point at 15 s on bus 0's first row is
    // member 1, which draws it; member 2 behind it and the muted layer 4
    // are found nowhere.
    const float x15 = st.laneLeft + 15.0f / 40.0f * st.laneWidth;
    bool compFound = false;
    for (float y = st.tracksTop; y < st.tracksTop + st.tracksHeight; y += 2.0f)
        compFound = compFound || HitAt(x15, y) == 1;
    EXPECT_TRUE(compFound);
    LayerRect rect;
    EXPECT_FALSE(DrawnLayerRect(gTrackPlacement, Geometry(), gDocument, 2, rect));
    EXPECT_FALSE(DrawnLayerRect(gTrackPlacement, Geometry(), gDocument, 4, rect));
    ASSERT_TRUE(DrawnLayerRect(gTrackPlacement, Geometry(), gDocument, 3, rect)) << "unplaced layers are drawn";
    EXPECT_EQ(HitAt((rect.x0 + rect.x1) * 0.5f, rect.top + rect.height * 0.5f), 3);

    // Switched off: the project's lanes return, blending back.
    gUIState.editing.deliveryPreview = false;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_LT(gPreviewTransition.p, 1.0f);
    EXPECT_FALSE(gPreviewTransition.shown);
}

TEST_F(DeliveryPreviewTest, TheApplicationsFitIsShownAndClicksHitWhatItDraws) {
    // Bus 0 declares two stereo tracks; four stereo layers sound together:
    // the two foldable ones fold into a comp, the two pinned ones cannot
    // fold and the fit has a track for only one of them. Bus 1 stays Auto.
    gDocument.events.clear();
    gDocument.results.clear();
    TrackLayout& layout = gDocument.trackLayout;
    layout.groups[0].slotCount = 1;
    layout.groups[0].slots[0].n = 2;
    layout.groups[0].slots[0].fmt = 1;
    const float shares[] = {0.5f, 0.51f, 0.9f, 0.3f};
    for (int e = 0; e < 4; ++e) {
        gDocument.events.push_back(MakeEvent(10.0f + 0.5f * static_cast<float>(e), 4));
        Result r = MakeLayer(e, 10.0f + 0.5f * static_cast<float>(e), 4, 0, e);
        r.filepath = "/sounds/x.wav";
        r.fmt = 1;
        r.procMode = 2;
        r.bandShares[2] = shares[e];
        r.bandShares[3] = 1.0f - shares[e];
        gDocument.results.push_back(r);
    }
    gDocument.results[2].foldPin = 1;
    gDocument.results[3].foldPin = 1;
    // An Auto-bus layer at 30 s keeps its project row.
    gDocument.events.push_back(MakeEvent(30, 4));
    gDocument.results.push_back(MakeLayer(4, 30, 4, 1, 0));
    gDocument.results[4].filepath = "/sounds/y.wav";
    layout.groups[0].tracksInUse = 4;
    layout.groups[1].tracksInUse = 1;
    gDocument.events[4].groupOverride = layout.groups[1].busId;

    DeliveryFitState& state = gDeliveryFitState;
    state.runOnWorker = false;
    RefreshDeliveryFit(state, gDocument, gAudioEngine, gUIState, false);
    ASSERT_TRUE(state.valid);
    ASSERT_TRUE(state.fit.conformed);
    const DeliveryFit& fit = state.fit;
    int32_t folded = 0, unplaced = 0;
    for (int32_t i = 0; i < fit.layerCount; ++i) {
        folded += fit.results[static_cast<size_t>(i)].deliveryFoldState == kFoldMember ? 1 : 0;
        unplaced += fit.results[static_cast<size_t>(i)].deliveryFoldState == kFoldUnplaced ? 1 : 0;
    }
    ASSERT_EQ(folded, 2) << fit.report;
    ASSERT_EQ(unplaced, 1) << fit.report;

    // Off: the project's rows; on: the fit's.
    Settle();
    EXPECT_FALSE(gTrackPlacement.preview);
    gUIState.editing.deliveryPreview = true;
    Settle();
    ASSERT_TRUE(gTrackPlacement.preview);
    ASSERT_EQ(DeliveryFitIfBuilt()->layers, &fit.results);
    // Layer 2 placed, the comp drawn by its first member, the unplaced one
    // and the Auto layer: four blocks.
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 4);

    // Every layer drawn is found at its own block's start, on the row the
    // fit gave it (a later layer may cover the rest of its block: the
    // unplaced one is drawn over the row it would have taken); the comp's
    // other member is found nowhere.
    const TimelineGeometry g = Geometry();
    int32_t firstMember = -1, otherMember = -1;
    for (int32_t i = 0; i < fit.layerCount; ++i) {
        const Result& fitted = fit.results[static_cast<size_t>(i)];
        LayerRect rect;
        const bool drawn = DrawnLayerRect(gTrackPlacement, g, gDocument, i, rect);
        if (fitted.deliveryFoldState == kFoldMember && firstMember >= 0) {
            otherMember = i;
            EXPECT_FALSE(drawn) << i;
            continue;
        }
        if (fitted.deliveryFoldState == kFoldMember)
            firstMember = i;
        ASSERT_TRUE(drawn) << i;
        EXPECT_EQ(rect.top, LayerRowTop(gTrackPlacement, fitted.group, fitted.groupTrack)) << i;
        EXPECT_EQ(HitAt(rect.x0 + 2.0f, rect.top + rect.height * 0.5f), i) << i;
    }
    ASSERT_GE(firstMember, 0);
    ASSERT_GE(otherMember, 0);

    // A click on the unplaced layer's block selects its event, though in the
    // project its row holds another layer.
    int32_t out = -1;
    for (int32_t i = 0; i < fit.layerCount; ++i)
        if (fit.results[static_cast<size_t>(i)].deliveryFoldState == kFoldUnplaced)
            out = i;
    LayerRect rect;
    ASSERT_TRUE(DrawnLayerRect(gTrackPlacement, g, gDocument, out, rect));
    const ImVec2 at((rect.x0 + rect.x1) * 0.5f, rect.top + rect.height * 0.5f);
    gUIState.editing.selectedEvents.clear();
    TimelineFrame(at, false);
    TimelineFrame(at, true);
    TimelineFrame(at, false);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{gDocument.results[static_cast<size_t>(out)].eventIdx}));

    // Off again: the project's rows come back for the hit-tests too.
    gUIState.editing.deliveryPreview = false;
    Settle();
    EXPECT_FALSE(gTrackPlacement.preview);
    EXPECT_TRUE(DrawnLayerRect(gTrackPlacement, g, gDocument, otherMember, rect));
}

// Many short layers on 2 busses of 3 tracks over `length` seconds, in an
// order unrelated to time: some muted, some unplaced, one comp of three.
struct DenseFit {
    TrackLayout layout = TwoBusses();
    std::vector<Result> layers;
    DeliveryFitView view;
    DenseFit(int32_t count, float length, int32_t hash) {
        for (int32_t j = 0; j < count; ++j) {
            Result r = MakeLayer(j % 5, static_cast<float>((j * 7919) % static_cast<int32_t>(length * 10 - 80)) / 10.0f,
                                 1.0f + static_cast<float>(j % 5), j % 2, (j / 2) % 3);
            r.weight = static_cast<float>(j % 9) / 8.0f;
            r.muted = j % 37 == 5;
            if (j % 23 == 4)
                r.deliveryFoldState = 3;
            layers.push_back(r);
        }
        for (int32_t j : {10, 11, 12}) {
            layers[static_cast<size_t>(j)].startTime = layers[10].startTime + 0.5f * static_cast<float>(j - 10);
            layers[static_cast<size_t>(j)].duration = 1.0f;
            layers[static_cast<size_t>(j)].deliveryFoldState = 1;
            layers[static_cast<size_t>(j)].deliveryFoldIndex = count;
        }
        Result comp;
        comp.deliveryFoldState = 2;
        layers.push_back(comp);
        view.layout = &layout;
        view.layers = &layers;
        view.layerCount = count;
        view.hash = hash;
    }
};

TEST_F(DeliveryPreviewTest, ZoomedOutEachColumnOfARowIsPaintedOnceWithTheLastLayerThere) {
    DenseFit fit(900, 600.0f, 7);
    gUIState.prefs.colorByWeight = true;
    gPreviewTransition = PreviewTransition();
    gPreviewTransition.shown = true;  // settled
    // 300 px over 600 s: every layer 0.5 to 4 px wide.
    TrackLaneFrame f;
    f.g.headerLeft = 10;
    f.g.headerWidth = 80;
    f.g.laneLeft = 100.0f;
    f.g.laneWidth = 300.0f;
    f.g.laneRight = 400.0f;
    f.g.viewStart = 0.0f;
    f.g.viewSpan = 600.0f;
    f.tracksTop = 50.0f;
    f.tracksHeight = 200.0f;
    const int32_t W = 300, H = 200;
    // Calls at(pixel) for the pixels whose centres lie in [x0, x1) x [y0, y1).
    auto forPixels = [&](float x0, float x1, float y0, float y1, const std::function<void(size_t)>& at) {
        const float left = 100.0f, top = f.tracksTop;
        for (int32_t y = std::max(0, static_cast<int32_t>(std::ceil(y0 - top - 0.5f)));
             y < H && static_cast<float>(y) + top + 0.5f < y1; ++y)
            for (int32_t x = std::max(0, static_cast<int32_t>(std::ceil(x0 - left - 0.5f)));
                 x < W && static_cast<float>(x) + left + 0.5f < x1; ++x)
                at(static_cast<size_t>(y * W + x));
    };
    auto paint = [&](std::vector<ImU32>& image, float x0, float x1, float y0, float y1, ImU32 colour) {
        forPixels(x0, x1, y0, y1, [&](size_t c) { image[c] = colour; });
    };

    struct Step {
        const char* what;
        std::function<void()> change;
        bool outlines = false;  // selected blocks are outlined: not plain rectangles
    };
    const Step steps[] = {
        {"first frame", [] {}},
        {"the same look again", [] {}},
        {"and again", [] {}},
        {"coloured by bus", [] { gUIState.prefs.colorByWeight = false; }},
        {"the same look again", [] {}},
        {"the view 10 s later", [&] { f.g.viewStart = 10.0f; }},
        {"the rows 10 px higher", [&] { f.tracksTop = 40.0f; }},
        {"a track area too low for its rows", [&] { f.tracksHeight = 60.0f; }},
        {"the rows scrolled by 8 px", [] { gUIState.timeline.trackScrollY = 8.0f; }},
        {"and back", [&] {
             gUIState.timeline.trackScrollY = 0.0f;
             f.tracksHeight = 200.0f;
         }},
        {"an event selected", [] { gUIState.editing.selectedEvents = {2}; }, true},
        {"none selected again", [] { gUIState.editing.selectedEvents.clear(); }},
        {"a new fit", [&] {
             for (size_t j = 0; j + 1 < fit.layers.size(); j += 3)
                 fit.layers[j].startTime = std::max(0.0f, fit.layers[j].startTime - 3.0f);
             fit.view.hash = 8;
         }},
        {"the same look again", [] {}},
    };
    int previousVertices = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        int32_t drawn = 0;
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
        imgui.Frame([&] {
            ImGui::Begin("##lanes");
            f.list = ImGui::GetWindowDrawList();
            const int firstVertex = f.list->VtxBuffer.Size, firstIndex = f.list->IdxBuffer.Size;
            drawn = DrawDeliveryPreviewLanes(f, gDocument, gUIState, fit.view, 1.0f);
            vertices.assign(f.list->VtxBuffer.begin() + firstVertex, f.list->VtxBuffer.end());
            for (int k = firstIndex; k < f.list->IdxBuffer.Size; ++k)
                indices.push_back(static_cast<ImDrawIdx>(f.list->IdxBuffer[k] - firstVertex));
            ImGui::End();
        });
        ASSERT_TRUE(gTrackPlacement.preview);

        // The plain reference: every layer drawn paints [floor x0, ceil x1)
        // of its row, in project order.
        const float rowHeight = gTrackPlacement.rowHeight;
        std::vector<ImU32> expected(static_cast<size_t>(W * H), 0);
        int32_t expectedDrawn = 0, unplaced = 0;
        for (int32_t j = 0; j < fit.view.layerCount; ++j) {
            const Result& r = fit.layers[static_cast<size_t>(j)];
            if (r.muted || (r.deliveryFoldState == 1 && j != 10))
                continue;
            // The comp's first member spans its three members.
            float start = r.startTime, end = r.startTime + r.duration;
            if (j == 10)
                for (size_t m : {10u, 11u, 12u}) {
                    start = std::min(start, fit.layers[m].startTime);
                    end = std::max(end, fit.layers[m].startTime + fit.layers[m].duration);
                }
            const float x0 = TimeToX(f.g, start), x1 = TimeToX(f.g, end);
            if (x1 < 100.0f || x0 > 400.0f)
                continue;
            const float xa = std::floor(std::max(100.0f, x0)), xb = std::ceil(std::min(400.0f, x1));
            ASSERT_LE(xb - xa, 4.0f) << j;
            const float top = LayerRowTop(gTrackPlacement, r.group, r.groupTrack);
            if (top > f.tracksTop + f.tracksHeight || top + rowHeight < f.tracksTop)
                continue;
            const ImU32 colour = r.deliveryFoldState == 3 ? ThemeColor(52, 230)
                                 : gUIState.prefs.colorByWeight ? WithAlpha(ValueToRampColor(r.weight), 230)
                                                          : WithAlpha(GroupColor(fit.layout.groups[r.group].colorIdx), 230);
            unplaced += r.deliveryFoldState == 3 ? 1 : 0;
            paint(expected, xa, xb, top, top + rowHeight, colour);
            ++expectedDrawn;
        }
        EXPECT_EQ(drawn, expectedDrawn);
        EXPECT_GT(unplaced, 10);
        if (step.outlines) {
            // The selected event's blocks gain outlines.
            EXPECT_GT(static_cast<int>(vertices.size()), previousVertices);
            continue;
        }
        previousVertices = static_cast<int>(vertices.size());

        // What was drawn over the lane: axis-aligned rectangles (two
        // triangles each); no pixel under two of them.
        std::vector<ImU32> actual(static_cast<size_t>(W * H), 0);
        std::vector<int32_t> cover(static_cast<size_t>(W * H), 0);
        int32_t rects = 0;
        for (size_t t = 0; t + 5 < indices.size(); t += 6) {
            ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
            for (size_t k = t; k < t + 6; ++k) {
                const ImDrawVert& v = vertices[indices[k]];
                lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
                hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
            }
            if (lo.x < 100.0f)
                continue;  // the group headers
            ++rects;
            const ImU32 colour = vertices[indices[t]].col;
            forPixels(lo.x, hi.x, lo.y, hi.y, [&](size_t c) {
                actual[c] = colour;
                ++cover[c];
            });
        }
        EXPECT_GT(rects, 50);
        int32_t painted = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const size_t c = static_cast<size_t>(y * W + x);
                EXPECT_LE(cover[c], 1) << x << "," << y;
                ASSERT_EQ(actual[c], expected[c]) << "column " << x << " row " << y;
                painted += expected[c] != 0 ? 1 : 0;
            }
        // Fewer rectangles than layers: runs of a colour are one rectangle.
        EXPECT_LT(rects, expectedDrawn);
        EXPECT_GT(painted, W * 6);
    }
}

TEST_F(DeliveryPreviewTest, LayersDrawnInAnyViewAreThoseTheViewMeets) {
    // A long layer from 0 to 590 s ahead of short ones in a fit sorted by
    // start: a view far from 0 must still find it.
    DenseFit fit(400, 600.0f, 9);
    fit.layers[3].startTime = 0.0f;
    fit.layers[3].duration = 590.0f;
    fit.layers[3].muted = false;
    fit.layers[3].deliveryFoldState = 0;
    gDeliveryFitSource = [&fit]() -> const DeliveryFitView* { return &fit.view; };
    gUIState.editing.deliveryPreview = true;
    gDocument.totalDuration = 600.0f;
    // The plain count: every layer the preview places whose block meets the
    // lane on a row in sight.
    auto plainCount = [&] {
        const TimelineGeometry g = Geometry();
        const TimelineFrameStats& st = gTimelineFrameStats;
        int32_t n = 0;
        for (int32_t i = 0; i < fit.view.layerCount; ++i) {
            LayerSlot slot;
            float start = 0, end = 0;
            if (!PreviewLayerSlot(i, slot, start, end))
                continue;
            const float x0 = TimeToX(g, start), x1 = TimeToX(g, end);
            const float top = LayerRowTop(gTrackPlacement, slot.group, slot.track);
            if (x1 < g.laneLeft || x0 > g.laneLeft + g.laneWidth || top > st.tracksTop + st.tracksHeight ||
                top + gTrackPlacement.rowHeight < st.tracksTop)
                continue;
            ++n;
        }
        return n;
    };
    struct View {
        float start, span;
    };
    for (const View v : {View{0, 600}, View{300, 20}, View{580, 20}, View{595, 5}, View{120.5f, 0.5f}, View{0, 600}}) {
        gUIState.timeline.viewStart = v.start;
        gUIState.timeline.viewSpan = v.span;
        Settle();
        ASSERT_TRUE(gTrackPlacement.preview);
        EXPECT_EQ(gTimelineFrameStats.layersDrawn, plainCount()) << v.start << " + " << v.span;
        if (v.start == 300) {
            EXPECT_GE(gTimelineFrameStats.layersDrawn, 2) << "the long layer and the short ones at 300 s";
        }
    }
    // A new fit (another hash) moves every layer 100 s later: the view of
    // its first 100 s holds only the long layer, now from 100 s.
    for (Result& r : fit.layers)
        r.startTime += 100.0f;
    fit.view.hash = 10;
    gUIState.timeline.viewStart = 0.0f;
    gUIState.timeline.viewSpan = 99.0f;
    Settle();
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, plainCount());
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 0);
    gUIState.timeline.viewSpan = 150.0f;
    Settle();
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, plainCount());
    EXPECT_GT(gTimelineFrameStats.layersDrawn, 1);
}

} // namespace
