/*
 * Covers removing events and keeping everything that refers to them by index in step. DeleteEvent
 * shrinks the list, drops the removed event's layers and renumbers the rest; OnEventRemoved
 * applies the same shift to the UI selection, so both are called with the same index. The
 * remaining tests deal with events made from scenes, the work-area check and the reset of UI
 * state.
 */
#include "model/EventDeletion.h"

#include "model/FixedText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Each event's time equals its original index and each layer is named by position, so survivors
// can still be recognised after renumbering. Entries of layerEvents are stored unchecked, which
// lets a test pass -1.
Document WithEvents(int events, std::vector<int32_t> layerEvents) {
    Document d;
    d.events.resize(static_cast<size_t>(events));
    for (int i = 0; i < events; ++i) d.events[static_cast<size_t>(i)].time = static_cast<float>(i);
    for (size_t k = 0; k < layerEvents.size(); ++k) {
        Result r;
        r.eventIdx = layerEvents[k];
        r.name = "layer" + std::to_string(k);
        d.results.push_back(r);
    }
    return d;
}

std::vector<int32_t> EventIndices(const Document& d) {
    std::vector<int32_t> out;
    for (const Result& r : d.results) out.push_back(r.eventIdx);
    return out;
}

}  // namespace

TEST(EventDeletion, DeleteAndRenumber) {
    Document d = WithEvents(5, {0, 1, 2, 3, 4, 2});
    DeleteEvent(d, 2);
    EXPECT_EQ(d.events.size(), 4u);
    EXPECT_FLOAT_EQ(d.events[2].time, 3.0f);
    // Both layers of event 2 are gone, while 3 became 2 and 4 became 3.
    EXPECT_EQ(EventIndices(d), (std::vector<int32_t>{0, 1, 2, 3}));
    // The name shows that the layer itself survived with a new index, rather than another layer
    // taking its place.
    EXPECT_EQ(d.results[2].name, "layer3");

    // Four events remain, so 4 is the first index past the end; out-of-range indices must change
    // nothing.
    for (int32_t bad : {-1, 4, 100}) {
        Document before = d;
        DeleteEvent(d, bad);
        EXPECT_EQ(d.events.size(), before.events.size());
        EXPECT_EQ(EventIndices(d), EventIndices(before));
    }

    // A layer with index -1 belongs to no event: it is neither dropped nor shifted when event 0
    // goes.
    Document only = WithEvents(1, {0, 0, -1});
    DeleteEvent(only, 0);
    EXPECT_TRUE(only.events.empty());
    EXPECT_EQ(EventIndices(only), (std::vector<int32_t>{-1}));
}

TEST(EventDeletion, SelectionFollows) {
    UIState ui;
    ui.editing.selectedEvents = {1, 3, 4};
    ui.editing.primaryEvent = 3;
    ui.editing.expandedEvent = 1;
    OnEventRemoved(ui, 3);
    // The 3 in this set is the former 4; the removed 3 itself was dropped.
    EXPECT_EQ(ui.editing.selectedEvents, (std::set<int32_t>{1, 3}));
    // The primary event was the removed one, so it is cleared instead of passing to the event that
    // moved into its slot.
    EXPECT_EQ(ui.editing.primaryEvent, -1);
    EXPECT_EQ(ui.editing.expandedEvent, 1);

    ui.editing.primaryEvent = 5;
    ui.editing.expandedEvent = -1;
    // Removing index 0 shifts every real index down by one, but the -1 of expandedEvent means none
    // and must not become -2.
    OnEventRemoved(ui, 0);
    EXPECT_EQ(ui.editing.selectedEvents, (std::set<int32_t>{0, 2}));
    EXPECT_EQ(ui.editing.primaryEvent, 4);
    EXPECT_EQ(ui.editing.expandedEvent, -1);
}

// The delete command's order: the selection, highest index first.
TEST(EventDeletion, DeletingASelectionRemovesExactlyIt) {
    Document d = WithEvents(6, {0, 1, 2, 3, 4, 5, 5, 1});
    UIState ui;
    ui.editing.selectedEvents = {1, 3, 5};
    // A copy is needed because OnEventRemoved changes the set while the loop runs.
    std::vector<int32_t> doomed(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end());
    // Sorting through reverse iterators leaves the vector descending: 5, 3, 1. In ascending order,
    // deleting 1 would move event 3 to index 2, and the next deletion would hit the former event
    // 4.
    std::sort(doomed.rbegin(), doomed.rend());
    for (int32_t n : doomed) {
        DeleteEvent(d, n);
        OnEventRemoved(ui, n);
    }
    ASSERT_EQ(d.events.size(), 3u);
    EXPECT_FLOAT_EQ(d.events[0].time, 0.0f);
    EXPECT_FLOAT_EQ(d.events[1].time, 2.0f);
    EXPECT_FLOAT_EQ(d.events[2].time, 4.0f);
    EXPECT_EQ(EventIndices(d), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(ui.editing.selectedEvents.empty());
}

TEST(EventDeletion, SceneEvents) {
    Document d;
    Scene scene;
    SetFixedText(scene.name, "Kitchen");
    scene.inTime = 10.0f;
    scene.outTime = 14.5f;
    d.scenes.push_back(scene);
    // Copied before any keywords are set, so the two scenes differ in having them, which the fill
    // checks below rely on.
    Scene windy = scene;
    SetFixedText(windy.name, "Cliff");
    SetFixedText(windy.keywords, "wind, gusts");
    d.scenes.push_back(windy);

    const int32_t bed = CreateSceneBed(d, 0);
    ASSERT_EQ(bed, 0);
    // This reference is only good until the next event is created, as the vector may then
    // reallocate; all its checks come before CreateSceneFill.
    const TimelineEvent& b = d.events[0];
    EXPECT_EQ(b.shape, ShapeType::Bed);
    EXPECT_FLOAT_EQ(b.time, 10.0f);
    // Out time minus in time: 14.5 - 10.0.
    EXPECT_FLOAT_EQ(b.duration, 4.5f);
    EXPECT_TRUE(b.locked);
    EXPECT_TRUE(b.sceneFill);
    EXPECT_EQ(b.sceneLink, 0);
    EXPECT_EQ(b.sceneCrossfade, 1);
    EXPECT_FLOAT_EQ(b.syncOffset, 0.0f);
    EXPECT_TRUE(std::all_of(std::begin(b.intensity), std::end(b.intensity), [](float v) { return v == 1.0f; }));
    EXPECT_STREQ(b.folder, "Kitchen");

    const int32_t fill = CreateSceneFill(d, 0);
    const TimelineEvent& f = d.events[static_cast<size_t>(fill)];
    EXPECT_EQ(f.shape, ShapeType::Fill);
    EXPECT_EQ(f.intensityMode, 1);
    EXPECT_FALSE(f.locked);
    EXPECT_STREQ(f.keywords, "");  // the scene has none: what AddEvent gave
    const int32_t windFill = CreateSceneFill(d, 1);
    EXPECT_STREQ(d.events[static_cast<size_t>(windFill)].keywords, "wind, gusts");

    // With two scenes, index 2 is just past the end. A failed creation returns -1 and must leave
    // the event count at three.
    EXPECT_EQ(CreateSceneBed(d, 2), -1);
    EXPECT_EQ(CreateSceneFill(d, -1), -1);
    EXPECT_EQ(d.events.size(), 3u);

    // Renaming touches only the events that fill the scene.
    d.events.emplace_back();
    // Linked to scene 0 but not made by a scene function, so the link alone must not let a rename
    // overwrite its folder.
    d.events.back().sceneLink = 0;
    SetFixedText(d.events.back().folder, "Mine");
    RenameScene(d, 0, "Scullery");
    EXPECT_STREQ(d.scenes[0].name, "Scullery");
    EXPECT_STREQ(d.events[0].folder, "Scullery");
    EXPECT_STREQ(d.events[1].folder, "Scullery");
    EXPECT_STREQ(d.events[2].folder, "Cliff");
    EXPECT_STREQ(d.events[3].folder, "Mine");
    // A null name and a scene index that does not exist are both ignored.
    RenameScene(d, 0, nullptr);
    RenameScene(d, 9, "x");
    EXPECT_STREQ(d.scenes[0].name, "Scullery");
}

TEST(EventDeletion, WorkArea) {
    struct Case {
        float in, out;
        bool valid;
    };
    // The range is valid when neither end is negative and out is strictly greater than in; an in
    // point of 0 is allowed.
    const Case cases[] = {{1, 2, true}, {2, 2, false}, {3, 2, false}, {-1, 2, false}, {1, -1, false}, {0, 0.5f, true}};
    for (const Case& c : cases) {
        UIState ui;
        ui.timeline.workAreaIn = c.in;
        ui.timeline.workAreaOut = c.out;
        EXPECT_EQ(HasValidRange(ui), c.valid) << c.in << " " << c.out;
    }
}

TEST(EventDeletion, ClearUIStateResetsTheTransientState) {
    UIState ui;
    // Slots other than the first are filled in most arrays, so a reset that handles only element 0
    // would fail.
    ui.timeline.timelineMarkers.intLists[2] = {1, 2};
    ui.timeline.timelineMarkers.floatLists[1] = {0.5f};
    ui.timeline.timelineMarkers.changed = true;
    ui.timeline.timelineMarkers.editIndex[1] = 4;
    ui.timeline.timelineMarkers.flags[3] = true;
    ui.panels.traceTab.itemIndex[0] = 2;
    ui.panels.traceTab.importedMarkers[1] = {3.0f};
    ui.panels.traceTab.text = "abc";
    ui.panels.traceTab.flag = true;
    ui.video.pendingVideoTiming[2] = 5.0;
    ClearUIState(ui);
    EXPECT_TRUE(ui.timeline.timelineMarkers.intLists[2].empty());
    EXPECT_TRUE(ui.timeline.timelineMarkers.floatLists[1].empty());
    EXPECT_FALSE(ui.timeline.timelineMarkers.changed);
    // Indices and pending timings go back to -1, not 0, since 0 would be a usable value.
    EXPECT_EQ(ui.timeline.timelineMarkers.editIndex[1], -1);
    EXPECT_FALSE(ui.timeline.timelineMarkers.flags[3]);
    EXPECT_EQ(ui.panels.traceTab.itemIndex[0], -1);
    EXPECT_TRUE(ui.panels.traceTab.importedMarkers[1].empty());
    EXPECT_TRUE(ui.panels.traceTab.text.empty());
    EXPECT_FALSE(ui.panels.traceTab.flag);
    EXPECT_DOUBLE_EQ(ui.video.pendingVideoTiming[2], -1.0);
}
