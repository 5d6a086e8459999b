/*
 * Checks layer editing in two ways: trims and fades called straight on a small Document, and
 * pointer gestures played as whole timeline frames. The frame tests share the globals gDocument,
 * gUIState, gTimelineFrameStats and gAudioEngine, which the fixture fills before each test. A
 * frame lays out and draws the layers, the helpers read those positions back, and the next frame's
 * pointer is aimed with them. A change to the document or the view therefore needs another
 * TimelineFrame before its stats are checked.
 */
#include "ui/timeline/LayerEditing.h"
#include "session/ClipBedEdits.h"

#include "ui/timeline/EventLane.h"

#include "engine/AudioEngine.h"
#include "model/UndoHistory.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/TrackLanes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// [SECTION] Trims and fades

TimelineEvent ClipEvent(float start, float duration, float syncOffset, float sourceOffset) {
    // An event's time is its sync point, not its start, so the offset is added here: ClipEvent(10,
    // 4, 1, 2) has time 11 and covers 10 to 14 s.
    TimelineEvent e = MakeEvent(start + syncOffset, duration, ShapeType::Clip, syncOffset);
    e.clipSourceOffset = sourceOffset;
    e.clipSourceDuration = duration;
    return e;
}

// A start trim moves the source offset with the edge, while the event's time stays put until the
// edge passes the sync point. Start dragged to 10.5: duration 4 - 0.5 = 3.5, sync 1 - 0.5 = 0.5,
// source offset 2 + 0.5 = 2.5. Dragged to 12, the sync offset stops at 0 and the time follows to
// 12.
TEST(TrimClipLayer, EdgesSyncAndLimits) {
    struct Case {
        const char* name;
        // 1 trims the start, 2 trims the end.
        int32_t edge;
        float t, source;       // pointer time, source length (0 unknown)
        float start, duration; // the layer afterwards
        float sync, time;      // the event's sync offset and time afterwards
        float sourceOffset;
    };
    // A clip layer 10..14 s, sync point 1 s in (at 11 s), source offset 2 s,
    // in a 60-s project.
    const Case cases[] = {
        {"start right, short of the sync point", 1, 10.5f, 0, 10.5f, 3.5f, 0.5f, 11.0f, 2.5f},
        {"start past the sync point", 1, 12.0f, 0, 12.0f, 2.0f, 0.0f, 12.0f, 4.0f},
        {"start left: more of the source", 1, 9.0f, 0, 9.0f, 5.0f, 2.0f, 11.0f, 1.0f},
        {"start left beyond the source's start", 1, 5.0f, 0, 8.0f, 6.0f, 3.0f, 11.0f, 0.0f},
        {"end beyond the source's end", 2, 30.0f, 8.0f, 10.0f, 6.0f, 1.0f, 11.0f, 2.0f},
        {"end beyond the project", 2, 90.0f, 0, 10.0f, 50.0f, 1.0f, 11.0f, 2.0f},
        {"end before the start", 2, 3.0f, 0, 10.0f, 0.01f, 0.01f, 10.01f, 2.0f},
        {"start left with a known source", 1, 5.0f, 8.0f, 8.0f, 6.0f, 3.0f, 11.0f, 0.0f},
    };
    // The limits in numbers: with source offset 2 the start can go left by 2 s at most, to 8. A
    // source of 8 s leaves 8 - 2 = 6 s for the end, and the 60-s project leaves 60 - 10 = 50 s. An
    // end dragged before the start keeps 0.01 s, and the sync offset shrinks to fit inside it.
    for (const Case& c : cases) {
        Document doc;
        doc.totalDuration = 60;
        doc.events = {ClipEvent(10, 4, 1, 2)};
        doc.results = {MakeLayer(0, 10, 4, 0, 0)};
        // Layer and event each hold a source offset, so both must start at 2 for the trim to begin
        // from a consistent clip.
        doc.results[0].sourceOffset = 2;
        TrimClipLayer(doc, 0, c.edge, c.t, c.source);
        const Result& L = doc.results[0];
        const TimelineEvent& E = doc.events[0];
        EXPECT_NEAR(L.startTime, c.start, 1e-4) << c.name;
        EXPECT_NEAR(L.duration, c.duration, 1e-4) << c.name;
        EXPECT_NEAR(E.duration, c.duration, 1e-4) << c.name;
        EXPECT_NEAR(E.syncOffset, c.sync, 1e-4) << c.name;
        EXPECT_NEAR(E.time, c.time, 1e-4) << c.name;
        EXPECT_NEAR(E.clipSourceOffset, c.sourceOffset, 1e-4) << c.name;
        // The sound under the sync point stays: source time at the sync
        // point = offset + sync, unless the edge passed it.
        if (c.edge == 1 && c.t < 11.0f) {
            // For example, start at 9: offset 1 + sync 2 = 3, the same as the 2 + 1 before the
            // trim.
            EXPECT_NEAR(E.clipSourceOffset + E.syncOffset, 3.0f, 1e-4) << c.name;
        }
    }
}

// The limit for this 4-s layer is 0.45 * 4 = 1.8 s on either side. A fade is written to both the
// layer and its event, so the checks read sometimes one, sometimes the other.
TEST(DragClipFade, NeverBeyondFortyFivePercent) {
    Document doc;
    doc.events = {ClipEvent(10, 4, 0, 0)};
    doc.results = {MakeLayer(0, 10, 4, 0, 0)};
    DragClipFade(doc, 0, 1, 11.0f);
    EXPECT_FLOAT_EQ(doc.results[0].fadeIn, 1.0f);
    EXPECT_FLOAT_EQ(doc.events[0].clipFadeIn, 1.0f);
    // The pointer is 3.5 s past the start, which is cut to 1.8.
    DragClipFade(doc, 0, 1, 13.5f);
    EXPECT_FLOAT_EQ(doc.results[0].fadeIn, 1.8f);
    DragClipFade(doc, 0, 2, 13.0f);
    EXPECT_FLOAT_EQ(doc.results[0].fadeOut, 1.0f);
    // A fade out is measured back from the end at 14 s: a pointer at 13 gives 1, one at 0 would
    // give 14 and is cut to 1.8, and one at 20 lies past the end and gives 0.
    DragClipFade(doc, 0, 2, 0.0f);
    EXPECT_FLOAT_EQ(doc.events[0].clipFadeOut, 1.8f);
    DragClipFade(doc, 0, 2, 20.0f);
    EXPECT_FLOAT_EQ(doc.results[0].fadeOut, 0.0f);
    DragClipFade(doc, 5, 2, 20.0f);  // no such layer: nothing
}

// [SECTION] The track area through the timeline frame

class TrackArea : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    // The cache the timeline sees during a test. A test can change its state between frames, as
    // the solo test does with cacheReady.
    TimelineCacheSnapshot snapshot;
    // One flat waveform shared by the five layers; its length must match the 16 passed to Append.
    float peaks[16] = {};
    void SetUp() override {
        ResetTimelineProject(60);
        TrackLayout& layout = gDocument.trackLayout;
        layout.busCount = 3;
        for (int k = 0; k < 3; ++k) {
            layout.groups[k].busId = k;
            layout.groups[k].tracksInUse = 2;
            layout.busOrder[k] = 2 - k;  // shown in reverse order
        }
        // Event 0 gets no override below, so the home bus 0 agrees with its layer; the overrides
        // of the other events name the busses their layers lie on.
        for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = 0;
        gDocument.events = {ClipEvent(10, 4, 1, 2), MakeEvent(20, 5), MakeEvent(30, 5), MakeEvent(40, 5)};
        gDocument.events[1].groupOverride = 1;
        gDocument.events[2].groupOverride = 2;
        gDocument.events[3].groupOverride = 2;
        // The arguments are event, start, duration, bus and track. Event 2 owns two layers, 2 and
        // 4, at the same time on different tracks, so an event index and a layer index can't be
        // taken for each other throughout.
        gDocument.results = {MakeLayer(0, 10, 4, 0, 0), MakeLayer(1, 20, 5, 1, 1), MakeLayer(2, 30, 5, 2, 0),
                             MakeLayer(3, 40, 5, 2, 1), MakeLayer(2, 30, 5, 2, 1)};
        gDocument.results[0].sourceOffset = 2;
        gDocument.hasBuild = true;
        // The count is kept apart from the vector, so it has to be stored again after results is
        // filled by hand.
        gDocument.layerCount.store((int32_t)gDocument.results.size());
        for (int32_t i = 0; i < (int32_t)gDocument.results.size(); ++i)
            snapshot.Append(i, peaks, 16, nullptr, nullptr, nullptr, 0);
        snapshot.state.cacheReady = true;
        snapshot.state.cacheGeneration = 7;
        // The function holds this fixture's address, so TearDown must clear it before the fixture
        // is destroyed.
        gTimelineTestCache = [this]() -> const TimelineCacheSnapshot& { return snapshot; };
        // Globals outlive a test: block positions, a held drag or a solo left by an earlier one
        // would otherwise leak into this one.
        gLayerBlockMap = LayerBlockMap{};
        gUIState.timeline.trimLayer = gUIState.timeline.fadeLayer = -1;
        gUIState.timeline.soloLayer = gUIState.timeline.lastSoloLayer = -1;
        gAudioEngine.soloBlock.store(-1);
        // Lays the frame out with the pointer off the lanes, so that Rect and the stats have
        // values before the first press.
        TimelineFrame(ImVec2(-100, -100), false);
    }
    void TearDown() override {
        gTimelineTestCache = nullptr;
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = io.KeyShift = false;
        gAudioEngine.playing.store(false);
        gAudioEngine.soloBlock.store(-1);
        gUIState.transport.playing = false;
    }
    TimelineGeometry Geometry() const { return LastFrameGeometry(); }
    // Rebuilds the hit-test input from the latest frame's stats, so call it again after a frame
    // that changes the layout.
    TrackEditFrame Edit() const {
        TrackEditFrame f;
        f.tracksTop = gTimelineFrameStats.tracksTop;
        f.tracksHeight = gTimelineFrameStats.tracksHeight;
        f.resultsLocked = true;
        f.drawableLayerCount = (int32_t)gDocument.results.size();
        f.cache = snapshot.state;
        return f;
    }
    // Needs a drawn layer: for a hidden one the expectation fails and the returned rectangle means
    // nothing.
    LayerRect Rect(int32_t i) const {
        LayerRect r;
        EXPECT_TRUE(DrawnLayerRect(gTrackPlacement, Geometry(), gDocument, i, r)) << i;
        return r;
    }
    // The first frame brings the pointer there with the button up, so the second counts as a new
    // press.
    void Click(ImVec2 at) {
        TimelineFrame(at, false);
        TimelineFrame(at, true);
        TimelineFrame(at, false);
    }
};

TEST_F(TrackArea, LayerFoundIsLayerDrawn) {
    // Every layer is drawn (layersDrawn) and found at the centre of the block
    // it was drawn in: busses in reverse display order, two tracks each.
    ASSERT_EQ(gTimelineFrameStats.layersDrawn, 5);
    const TimelineGeometry g = Geometry();
    const TrackEditFrame f = Edit();
    struct Case {
        int32_t layer;
        int32_t expectedRowOrder;  // 0 = top row
    };
    // Display order: bus 2 (rows 0, 1), bus 1 (rows 2, 3), bus 0 (rows 4, 5).
    const Case cases[] = {{0, 4}, {1, 3}, {2, 0}, {3, 1}, {4, 1}};
    float previousTop = -1e9f;
    // Layer 4 is left out because it shares a row with layer 3, and the strict comparison would
    // fail; their equal tops are checked further down.
    for (const Case& c : {cases[2], cases[3], cases[1], cases[0]}) {
        const LayerRect r = Rect(c.layer);
        EXPECT_GT(r.top, previousTop) << c.layer;  // rows run down in display order
        previousTop = r.top;
    }
    for (const Case& c : cases) {
        const LayerRect r = Rect(c.layer);
        const int32_t found = LayerAt(g, gDocument, f, (r.x0 + r.x1) / 2, r.top + r.height / 2);
        // Layers 2 and 4 share a time but not a track.
        EXPECT_EQ(found, c.layer) << "layer " << c.layer;
    }
    EXPECT_EQ(Rect(3).top, Rect(4).top);
    // A hidden bus: its layers are neither drawn nor found.
    const LayerRect hidden = Rect(1);
    // The rectangle was taken while bus 1 was still visible, since it can't be asked for
    // afterwards. Only layer 1 lies on that bus, so four of five layers remain.
    gUIState.panels.busVisible[1] = false;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 4);
    EXPECT_EQ(LayerAt(g, gDocument, Edit(), (hidden.x0 + hidden.x1) / 2, hidden.top + hidden.height / 2), -1);
    LayerRect r;
    EXPECT_FALSE(DrawnLayerRect(gTrackPlacement, g, gDocument, 1, r));
}

TEST_F(TrackArea, TrimEndEdgeOneUndoReleaseEndsDrag) {
    const LayerRect r = Rect(0);
    const float y = r.top + r.height * 0.8f;  // below the fade corners
    // The x position of 12 s, two seconds before the layer's end.
    const float x1 = Geometry().laneLeft + (12.0f - gUIState.timeline.viewStart) / gUIState.timeline.viewSpan * Geometry().laneWidth;
    // One pixel inside the end, to land on the end grip.
    TimelineFrame(ImVec2(r.x1 - 1, y), false);
    TimelineFrame(ImVec2(r.x1 - 1, y), true);
    EXPECT_EQ(gUIState.timeline.trimLayer, 0);
    EXPECT_EQ(gUIState.timeline.trimEdge, TrimEdge::End);
    for (int k = 1; k <= 3; ++k) TimelineFrame(ImVec2(r.x1 + (x1 - r.x1) * k / 3, y), true);
    TimelineFrame(ImVec2(x1, y), false);
    EXPECT_EQ(gUIState.timeline.trimLayer, -1);
    EXPECT_NEAR(gDocument.events[0].duration, 2.0f, 0.1f);
    // Three moving frames still make one undo step, so a single undo brings back the full 4 s.
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
    PerformUndo();
    EXPECT_FLOAT_EQ(gDocument.events[0].duration, 4.0f);
}

// The cache snapshot is left untouched throughout, so the drawn count can only follow the moved
// start times.
TEST_F(TrackArea, MovedLayersAreDrawnWhereTheyWentWithoutARebuild) {
    gUIState.timeline.viewStart = 0;
    gUIState.timeline.viewSpan = 25;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 2);  // the layers at 10 and 20 s
    gUIState.editing.selectedEvents = {2};
    gUIState.editing.primaryEvent = 2;
    gUIState.timeline.grabOffset = 0;
    // A result of 0 would mean nothing moved. With a grab offset of 0 the primary event lands on
    // the given time, and its layers 2 and 4 both come into the 0 to 25 s view: 2 + 2 = 4.
    ASSERT_NE(MoveSelection(gDocument, gUIState, 15.0f), 0.0f);  // 30 s -> 15 s, two layers
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 4);
    ASSERT_NE(MoveSelection(gDocument, gUIState, 50.0f), 0.0f);  // out of view again
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 2);
}

TEST_F(TrackArea, DragWhoseLayerWentAwayEndsOnRelease) {
    // Index 42 is past the five layers, as if the list had shrunk during the drag. The drag must
    // survive while the button is down and end on the first frame with it up.
    gUIState.timeline.trimLayer = 42;
    gUIState.timeline.trimEdge = TrimEdge::Start;
    TimelineFrame(ImVec2(-100, -100), true);
    EXPECT_EQ(gUIState.timeline.trimLayer, 42);  // still held
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gUIState.timeline.trimLayer, -1);
    gUIState.timeline.fadeLayer = 42;
    gUIState.timeline.fadeSide = FadeSide::Out;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gUIState.timeline.fadeLayer, -1);
}

TEST_F(TrackArea, CtrlClickSolosAndStopsTheLayer) {
    const LayerRect r = Rect(2);
    const ImVec2 at((r.x0 + r.x1) / 2, r.top + r.height / 2);
    ImGui::GetIO().KeyCtrl = true;
    Click(at);
    EXPECT_EQ(gUIState.timeline.soloLayer, 2);
    EXPECT_EQ(gAudioEngine.soloBlock.load(), 2);
    EXPECT_TRUE(gUIState.transport.playing);
    // The play head jumps to the start of the soloed layer.
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 30.0f);
    EXPECT_EQ(gUIState.editing.expandedEvent, 2);
    EXPECT_EQ(gUIState.timeline.revealLayer, 2);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{2}));
    Click(at);
    EXPECT_EQ(gUIState.timeline.soloLayer, -1);
    EXPECT_EQ(gUIState.timeline.lastSoloLayer, 2);
    EXPECT_EQ(gAudioEngine.soloBlock.load(), -1);
    // Without a ready cache Ctrl-click is a plain click.
    snapshot.state.cacheReady = false;
    // Ctrl is still held here, so only the missing cache turns this click into a plain selection.
    const LayerRect r3 = Rect(3);
    Click(ImVec2((r3.x0 + r3.x1) / 2, r3.top + r3.height / 2));
    EXPECT_EQ(gUIState.timeline.soloLayer, -1);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{3}));
}

TEST_F(TrackArea, RubberBandSelectsAndSmallBandClears) {
    const LayerRect a = Rect(2), b = Rect(3);
    const float y0 = gTimelineFrameStats.tracksTop + 1;
    // The band runs from left of layer 2 in the top row to right of layer 3 in the row below, so
    // it also covers layer 4. Layers 2 and 4 give event 2 just once, hence {2, 3}.
    const ImVec2 from(a.x0 - 20, std::min(a.top, b.top) + 1), to(b.x1 + 5, std::max(a.top, b.top) + 3);
    (void)y0;
    TimelineFrame(from, false);
    TimelineFrame(from, true);
    TimelineFrame(ImVec2((from.x + to.x) / 2, (from.y + to.y) / 2), true);
    TimelineFrame(to, true);
    TimelineFrame(to, false);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{2, 3}));
    EXPECT_EQ(gUIState.editing.primaryEvent, 2);
    EXPECT_FALSE(gUIState.timeline.marqueeActive);
    // A 4-px band is a click on empty space.
    TimelineFrame(from, false);
    TimelineFrame(from, true);
    TimelineFrame(ImVec2(from.x + 4, from.y), true);
    TimelineFrame(ImVec2(from.x + 4, from.y), false);
    EXPECT_TRUE(gUIState.editing.selectedEvents.empty());
    EXPECT_EQ(gUIState.editing.primaryEvent, -1);
}

}  // namespace
