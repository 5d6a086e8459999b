// Events linked to a scene follow it. A frame with nothing changed since the
// last pass skips the pass over every event: each kind of writer must still
// have its links followed.
#include "session/EventUpkeep.h"

#include "model/EditGuard.h"
#include "model/UndoHistory.h"
#include "session/InspectorEdits.h"
#include "support/ProjectCommandFixture.h"
#include "support/TimelineFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class FollowSceneLinksTest : public ProjectCommandTest {
protected:
    static constexpr int kEvents = 1000;  // more than a frame checks in turn
    void SetUp() override {
        ProjectCommandTest::SetUp();
        Reset();
    }
    // kEvents events, four scenes, two events linked and followed.
    void Reset() {
        ResetTimelineProject(4000);
        for (int i = 0; i < kEvents; ++i) gDocument.events.push_back(MakeEvent(2.0f * (float)i, 1.5f));
        for (int k = 0; k < 4; ++k) {
            Scene s;
            s.inTime = 100.0f * (float)k;
            s.outTime = s.inTime + 100.0f;
            gDocument.scenes.push_back(s);
        }
        gDocument.events[10].sceneLink = 1;
        gDocument.events[900].sceneLink = 3;
        CountEventsChange();
        ClearUndoHistory();
        ASSERT_TRUE(FollowSceneLinks(gDocument));
        ASSERT_TRUE(LinksInStep(gDocument));
        const uint64_t count = EventsChangeCount();
        EXPECT_FALSE(FollowSceneLinks(gDocument));
        EXPECT_EQ(EventsChangeCount(), count) << "a pass with nothing to follow changed the events";
    }
    // Every link names a scene, and its event sits where the scene says.
    static bool LinksInStep(const Document& doc) {
        for (const TimelineEvent& e : doc.events) {
            if (e.sceneLink < 0) continue;
            if (e.sceneLink >= (int32_t)doc.scenes.size()) return false;
            const Scene& s = doc.scenes[(size_t)e.sceneLink];
            if (e.time != s.inTime || e.duration != s.outTime - s.inTime || e.syncOffset != 0.0f) return false;
        }
        return true;
    }
};

TEST_F(FollowSceneLinksTest, EveryWriterIsFollowedOnTheNextFrame) {
    struct Writer {
        const char* name;
        std::function<void()> write;
    };
    const std::vector<Writer> writers = {
        // The scenes lane drags a scene's edges in place, counting nothing.
        {"a scene's In point dragged", [] { gDocument.scenes[1].inTime = 120.0f; }},
        {"a scene's Out point dragged", [] { gDocument.scenes[3].outTime = 350.0f; }},
        {"the linked scene removed", [] { gDocument.scenes.pop_back(); }},
        {"an event linked in the inspector", [] { LinkEventToScene(20, 2); }},
        {"a linked event moved under the edit guard",
         [] {
             EventsEditGuard guard;
             gDocument.events[10].time += 5.0f;
         }},
        {"a linked event's sync point set",
         [] {
             EventsEditGuard guard;
             gDocument.events[900].syncOffset = 0.25f;
         }},
        {"the event list replaced",
         [] {
             std::vector<TimelineEvent> events = gDocument.events;
             events[10].duration = 3.0f;
             gDocument.events.swap(events);
         }},
        {"a linked event appended",
         [] {
             TimelineEvent e = MakeEvent(3990.0f, 1.0f);
             e.sceneLink = 0;
             gDocument.events.push_back(e);
         }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Reset();
        w.write();
        ASSERT_FALSE(LinksInStep(gDocument)) << "the writer left every link in step: nothing to follow";
        FollowSceneLinks(gDocument);
        EXPECT_TRUE(LinksInStep(gDocument));
        EXPECT_FALSE(FollowSceneLinks(gDocument));
    }
}

// A writer that counts no change is still followed within a few frames:
// each frame checks some events in turn.
TEST_F(FollowSceneLinksTest, AnUncountedLinkIsFollowedWithinAFewFrames) {
    gDocument.events[700].sceneLink = 2;
    const int frames = (kEvents + 255) / 256;
    for (int k = 0; k < frames && !LinksInStep(gDocument); ++k) FollowSceneLinks(gDocument);
    EXPECT_TRUE(LinksInStep(gDocument));
    EXPECT_EQ(gDocument.events[700].time, 200.0f);
}

// Another document is never taken for the one last followed.
TEST_F(FollowSceneLinksTest, AnotherDocumentIsFollowedOnItsOwn) {
    Document other;
    other.events = gDocument.events;
    other.scenes = gDocument.scenes;
    other.events[10].time = 7.0f;
    EXPECT_TRUE(FollowSceneLinks(other));
    EXPECT_TRUE(LinksInStep(other));
}

}  // namespace
