// The event lane keeps what it draws of the events between frames: every
// writer of the events must make the next frame draw what the records say.
#include "ui/timeline/EventLane.h"

#include "model/EditGuard.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/EventUpkeep.h"
#include "session/InspectorEdits.h"
#include "support/ImGuiHeadless.h"
#include "support/ProjectCommandFixture.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

bool SameFacts(const EventDrawFacts& a, const EventDrawFacts& b) {
    return std::memcmp(&a.time, &b.time, 6 * sizeof(float)) == 0 && a.shape == b.shape &&
           a.groupOverride == b.groupOverride && a.muted == b.muted && a.locked == b.locked && a.scene == b.scene;
}

class EventLaneKeptFacts : public ProjectCommandTest {
protected:
    HeadlessImGui imgui;
    static constexpr int kEvents = 600;  // more than a frame checks in turn
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ResetTimelineProject(1200);
        for (int i = 0; i < kEvents; ++i) gDocument.events.push_back(MakeEvent(2.0f * (float)i, 1.5f));
        gUIState.timeline.viewStart = 0;
        gUIState.timeline.viewSpan = 60;
        ClearUndoHistory();
        Frame();
    }
    static void Frame() { TimelineFrame(ImVec2(-100, -100), false); }
    // Every kept fact the last frame drew from is its record's.
    static std::vector<int32_t> StaleEvents() {
        std::vector<int32_t> stale;
        const std::vector<EventDrawFacts>* kept = EventFactsOfFrame(gDocument.events);
        if (!kept || kept->size() != gDocument.events.size()) return {-1};
        for (size_t i = 0; i < kept->size(); ++i)
            if (!SameFacts((*kept)[i], DrawFactsOf(gDocument.events[i]))) stale.push_back((int32_t)i);
        return stale;
    }
    static void Select(std::vector<int32_t> events) {
        gUIState.editing.selectedEvents = std::set<int32_t>(events.begin(), events.end());
        gUIState.editing.primaryEvent = events.empty() ? -1 : events.front();
    }
};

// Each kind of writer, changing events outside the view: the count moves,
// and the next frame draws every event as its record says.
TEST_F(EventLaneKeptFacts, EveryWriterKindIsSeenByTheNextFrame) {
    const std::string saved = (dir.path() / "Kept").string();
    struct Writer {
        const char* name;
        std::function<void()> write;
    };
    const std::vector<Writer> writers = {
        {"a session edit (mute the selection)",
         [] {
             Select({400, 401});
             ToggleMuteSelection();
         }},
        {"a session edit (lock the selection)",
         [] {
             Select({410});
             ToggleLockSelection();
         }},
        {"the inspector's mute", [] { ToggleEventMute(420); }},
        {"a drag frame",
         [] {
             Select({430});
             gUIState.timeline.grabOffset = 0.0f;
             MoveSelection(gDocument, gUIState, 5.0f);
         }},
        {"undo", [] { ASSERT_TRUE(UndoEdit()); }},
        {"redo", [] { ASSERT_TRUE(RedoEdit()); }},
        {"a scene moving its linked event",
         [] {
             Scene s;
             s.inTime = 900;
             s.outTime = 950;
             gDocument.scenes.push_back(s);
             gDocument.events[440].sceneLink = (int32_t)gDocument.scenes.size() - 1;
             CountEventsChange();  // the link itself, as the scene edits set it
             Frame();
             gDocument.scenes.back().inTime = 10;
             gDocument.scenes.back().outTime = 20;
             ASSERT_TRUE(FollowSceneLinks(gDocument));
         }},
        {"open a project",
         [saved] {
             ASSERT_TRUE(DoSaveProject(saved));
             const std::string path = gUIState.project.projectPath;
             gDocument.events[450].time = 3.0f;  // only in memory: the open brings back the saved one
             CountEventsChange();
             Frame();
             ASSERT_TRUE(DoOpenProject(path));
         }},
        {"a new project", [] { DoNewProject(); }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Frame();
        const uint64_t before = EventsChangeCount();
        w.write();
        EXPECT_GT(EventsChangeCount(), before);
        Frame();
        EXPECT_EQ(StaleEvents(), std::vector<int32_t>{});
    }
}

// The bed upkeep runs every frame and changes nothing drawn: it leaves the
// kept facts alone (they would be gathered again every frame otherwise).
TEST_F(EventLaneKeptFacts, TheBedUpkeepCountsNoChange) {
    gDocument.events[5].shape = ShapeType::Bed;
    CountEventsChange();
    Frame();
    const uint64_t before = EventsChangeCount();
    KeepBedLayers(gDocument, gUIState, false);
    EXPECT_EQ(EventsChangeCount(), before);
    Frame();
    EXPECT_EQ(StaleEvents(), std::vector<int32_t>{});
}

// A write that forgets to count its change is still drawn: at once for an
// event in view, within a few frames for any other.
TEST_F(EventLaneKeptFacts, AnUncountedWriteIsCaughtByTheChecks) {
    gDocument.events[3].muted = true;  // in view
    Frame();
    EXPECT_EQ(StaleEvents(), std::vector<int32_t>{});

    gDocument.events[500].time = 30.0f;  // moves into view
    gDocument.events[500].duration = 4.0f;
    int frames = 0;
    for (; frames < 8 && !StaleEvents().empty(); ++frames) Frame();
    EXPECT_LE(frames, kEvents / 256 + 1);
    EXPECT_EQ(StaleEvents(), std::vector<int32_t>{});
}

// What the lane draws from its kept facts is what it draws when it gathers
// them afresh, view by view.
TEST_F(EventLaneKeptFacts, KeptFramesDrawWhatFreshFramesDraw) {
    Select({10, 11, 250});
    gDocument.events[12].syncOffset = 0.5f;
    gDocument.events[13].muted = true;
    gDocument.events[14].locked = true;
    gDocument.events[15].duration = 40.0f;  // reaches across many views
    gDocument.events[16].time = -1.0f;
    CountEventsChange();
    for (float start : {0.0f, 25.0f, 470.0f, 1150.0f}) {
        SCOPED_TRACE(start);
        gUIState.timeline.viewStart = start;
        CountEventsChange();
        Frame();
        const std::string fresh = DrawnBytes();
        Frame();
        EXPECT_EQ(DrawnBytes(), fresh);
    }
}

}  // namespace
