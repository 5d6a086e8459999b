// Picture-trace records: defaults, and the move assignment the project
// opener uses to install a loaded trace.
#include "model/TraceRecords.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceRecordsTest, DefaultsAreTheDocumentedOnes) {
    // The defaults are compared exactly, without a tolerance, because each is expected to be the
    // very float literal written here.
    TraceRecord r;
    EXPECT_EQ(r.suggestedDuration, 1.0f);
    EXPECT_EQ(r.intensity, 1.0f);
    EXPECT_EQ(r.suggestedGain, 1.0f);
    EXPECT_EQ(r.suggestedWeightCenter, 0.3f);
    EXPECT_EQ(r.suggestedSpread, 0.3f);
    EXPECT_FALSE(r.hasCurve);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.shotIndex, -1);
    EXPECT_EQ(r.depthSalience, 1.0f);
    EXPECT_EQ(r.compositeStrength, 1.0f);
    // A zero first byte makes the text empty.
    EXPECT_EQ(r.keywords[0], '\0');

    TraceResult t;
    EXPECT_FALSE(t.valid);
    EXPECT_EQ(t.numFrames, 0);
    EXPECT_EQ(t.compositeDisplayScale, 1.0f);
    EXPECT_EQ(t.thresholdDisplayScale, 1.0f);
}

TEST(TraceRecordsTest, MoveAssignmentCopiesTheHeaderAndTakesTheLists) {
    TraceResult loaded;
    loaded.valid = true;
    loaded.duration = 12.0f;
    loaded.fps = 10.0f;
    loaded.numFrames = 2;
    loaded.maxCompositeEnergy = 3.5f;
    loaded.compositeDisplayScale = 2.0f;
    loaded.thresholdDisplayScale = 0.5f;
    // numFrames is a field of its own beside the list, so the test sets both to 2 by hand.
    loaded.frames.resize(2);
    loaded.frames[1].composite = 0.75f;
    loaded.events.resize(1);
    loaded.events[0].time = 4.0f;

    TraceResult shown;
    // The target starts with longer lists than the source, so entries that were merged or left
    // over would show in the sizes below.
    shown.frames.resize(50);
    shown.events.resize(9);
    shown = std::move(loaded);
    EXPECT_TRUE(shown.valid);
    EXPECT_EQ(shown.duration, 12.0f);
    EXPECT_EQ(shown.fps, 10.0f);
    EXPECT_EQ(shown.numFrames, 2);
    EXPECT_EQ(shown.maxCompositeEnergy, 3.5f);
    EXPECT_EQ(shown.compositeDisplayScale, 2.0f);
    EXPECT_EQ(shown.thresholdDisplayScale, 0.5f);
    ASSERT_EQ(shown.frames.size(), 2u);
    EXPECT_EQ(shown.frames[1].composite, 0.75f);
    ASSERT_EQ(shown.events.size(), 1u);
    EXPECT_EQ(shown.events[0].time, 4.0f);
    // The lists must have been handed over, not copied, which leaves the source's own lists empty.
    EXPECT_TRUE(loaded.frames.empty());
    EXPECT_TRUE(loaded.events.empty());

    // Assigning to itself keeps the lists.
    TraceResult& alias = shown;
    // The standard library does not promise that a vector moved onto itself keeps its contents, so
    // TraceResult's assignment has to cover this case.
    shown = std::move(alias);
    EXPECT_EQ(shown.frames.size(), 2u);
    EXPECT_EQ(shown.events.size(), 1u);
}

}  // namespace
