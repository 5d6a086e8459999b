/*
 * Verifies that cached curve pointers are re-aimed when an events edit ends, while the engine
 * mutex is still held. The fixture installs a hook that walks its own blocks and points them back
 * into gDocument.events. Guards live in inner scopes, so their destructors have run before the
 * final expectations. Document and hooks are globals, hence the reset before and after each test.
 */
#include "model/EditGuard.h"

#include "model/Document.h"
#include "model/EngineHooks.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace {

// The engine's cache blocks as far as the guard cares: an event index and a
// pointer into that event's intensity curve.
struct FakeBlock {
    int32_t eventIndex = -1;
    const float* eventCurve = nullptr;
};

class EditGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDocument = Document();
        gEngineHooks = EngineHooks();
        gEngineHooks.repointEventCurvesLocked = [this] {
            ++repoints;
            // Filled in while the hook runs, since the lock state can't be observed once the guard
            // has gone.
            heldDuringRepoint = !TryLockFromOtherThread();
            for (FakeBlock& b : blocks) {
                if (b.eventCurve == nullptr) continue;
                if (b.eventIndex >= 0 && static_cast<size_t>(b.eventIndex) < gDocument.events.size())
                    b.eventCurve = gDocument.events[static_cast<size_t>(b.eventIndex)].intensity;
            }
        };
    }
    void TearDown() override {
        // The hook captured this, so it must be dropped before the fixture is destroyed.
        gEngineHooks = EngineHooks();
        gDocument = Document();
    }

    // Needs a second thread: the mutex is recursive, so its owner's own try_lock would succeed and
    // prove nothing.
    static bool TryLockFromOtherThread() {
        return std::async(std::launch::async, [] {
                   std::unique_lock<std::recursive_mutex> lock(gEngineMutex, std::try_to_lock);
                   return lock.owns_lock();
               })
            .get();
    }

    std::vector<FakeBlock> blocks;
    int repoints = 0;
    bool heldDuringRepoint = false;
};

}  // namespace

TEST_F(EditGuardTest, ReleaseRepointsBlocksAtTheEditedEventList) {
    gDocument.events.resize(2);
    blocks = {{0, gDocument.events[0].intensity}, {1, gDocument.events[1].intensity}, {5, nullptr}};
    const float* stale = gDocument.events[1].intensity;
    {
        EventsEditGuard guard;
        EXPECT_FALSE(TryLockFromOtherThread());
        gDocument.events.resize(200);  // reallocates: every old pointer dangles
        gDocument.events[1].intensity[0] = 0.25f;
    }
    EXPECT_EQ(repoints, 1);
    EXPECT_TRUE(heldDuringRepoint);
    EXPECT_EQ(blocks[0].eventCurve, gDocument.events[0].intensity);
    EXPECT_EQ(blocks[1].eventCurve, gDocument.events[1].intensity);
    EXPECT_NE(blocks[1].eventCurve, stale);
    EXPECT_EQ(blocks[2].eventCurve, nullptr);  // had none: left alone
    EXPECT_TRUE(TryLockFromOtherThread());
}

TEST_F(EditGuardTest, GuardIsReentrantAndAnEmptyCacheOnlyUnlocks) {
    std::lock_guard<std::recursive_mutex> engineHeld(gEngineMutex);
    {
        EventsEditGuard outer;
        EventsEditGuard inner;  // same thread: must not block
    }
    // Each guard fires the hook on its own release, nested or not, even with no blocks to update.
    EXPECT_EQ(repoints, 2);
    EXPECT_TRUE(blocks.empty());
}
