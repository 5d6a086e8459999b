// Randomising one layer with synthetic libraries: a new take with the old
// one in the history, stepping back one take at a time, the 20-take limit,
// the layers never randomised, sound-alike narrowing and two draws within
// the same second.
#include "builder/RandomizeEvent.h"

#include "builder/BuildPass.h"
#include "builder/BuildRandom.h"
#include "builder/SourceRegion.h"
#include "model/EventCreation.h"
#include "model/TimelineState.h"
#include "support/LibraryFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Each test starts from one Spot event whose layers were built from a single synthetic library, so
// results[0] exists and randomising it has plenty of other sounds to choose from.
class RandomizeEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The seed never changes, so draws that differ within a test must get their difference
        // from elsewhere, such as doc_.drawCounter.
        SetBuildSeedSource([] { return 77u; });
        ClearSourceAnalysisCaches();
        std::vector<SfxLibrary> libs;
        libs.push_back(MakeSyntheticLibrary("Synth", 200, 3));
        SetLibraries(library_, std::move(libs));
        event_ = AddEvent(doc_, 2.0f, ShapeType::Spot, 0.4f);
        BuildEventLayers(doc_, library_, -1, -1.0f, -1.0f, false, false, 0);
        ASSERT_FALSE(doc_.results.empty());
    }
    // The seed source outlives the fixture, so it is reset here or later tests would keep drawing
    // from 77.
    void TearDown() override { SetBuildSeedSource(nullptr); }

    Document doc_;
    LibraryManager library_;
    int32_t event_ = -1;
};

TEST_F(RandomizeEventTest, NewTakeKeepsTheOldOneAndStepsBackOneAtATime) {
    Result& layer = doc_.results[0];
    // A copy is needed because layer refers to the entry that RandomizeEvent rewrites in place.
    const std::string first = layer.filepath;
    const uint32_t generation = doc_.layersGeneration;
    ASSERT_TRUE(RandomizeEvent(doc_, 0, library_, false));
    EXPECT_NE(doc_.results[0].filepath, first);  // the current sound keeps 1 % of its score
    EXPECT_NE(doc_.layersGeneration, generation);
    ASSERT_EQ(doc_.results[0].soundHistory.size(), 1u);
    EXPECT_EQ(doc_.results[0].soundHistory[0].filepath, first);
    const std::string second = doc_.results[0].filepath;
    ASSERT_TRUE(RandomizeEvent(doc_, 0, library_, false));
    const std::string third = doc_.results[0].filepath;

    // Three takes exist by now. Two steps back reach second and then first; another step returns
    // false and leaves first in place.
    ASSERT_TRUE(StepSoundHistoryBack(doc_.results[0]));
    EXPECT_EQ(doc_.results[0].filepath, second);
    ASSERT_TRUE(StepSoundHistoryBack(doc_.results[0]));
    EXPECT_EQ(doc_.results[0].filepath, first);
    EXPECT_FALSE(StepSoundHistoryBack(doc_.results[0]));
    EXPECT_EQ(doc_.results[0].filepath, first);
    (void)third;

    // A new take after stepping back drops the takes ahead of the cursor.
    ASSERT_TRUE(RandomizeEvent(doc_, 0, library_, false));
    EXPECT_EQ(doc_.results[0].soundHistoryCursor, -1);
    // The cursor stood on first, so second and third are dropped and only first remains behind the
    // new take.
    ASSERT_EQ(doc_.results[0].soundHistory.size(), 1u);
    EXPECT_EQ(doc_.results[0].soundHistory[0].filepath, first);
}

TEST_F(RandomizeEventTest, HistoryHoldsTwentyTakes) {
    Result layer;
    // Pushing take0 to take20 makes 21 takes, one over the limit, so the oldest, take0, falls out.
    for (int i = 0; i < 21; ++i) {
        layer.filepath = "take" + std::to_string(i);
        PushLayerTake(layer);
    }
    ASSERT_EQ(layer.soundHistory.size(), 20u);
    EXPECT_EQ(layer.soundHistory.front().filepath, "take1");
    EXPECT_EQ(layer.soundHistory.back().filepath, "take20");
}

TEST_F(RandomizeEventTest, AlloyAndOrphanLayersAreNeverRandomised) {
    Result alloy = doc_.results[0];
    alloy.procMode = 3;
    doc_.results.push_back(alloy);
    const int32_t alloyIndex = int32_t(doc_.results.size()) - 1;
    EXPECT_FALSE(RandomizeEvent(doc_, alloyIndex, library_, false));
    // A refused layer must not gain a history entry, unlike the empty library case, where the take
    // is pushed before the draw fails.
    EXPECT_TRUE(doc_.results[size_t(alloyIndex)].soundHistory.empty());
    // Leaving alloy mode first makes the missing event 99 the only reason for the next refusal.
    doc_.results[size_t(alloyIndex)].procMode = 2;
    doc_.results[size_t(alloyIndex)].eventIdx = 99;
    EXPECT_FALSE(RandomizeEvent(doc_, alloyIndex, library_, false));
    EXPECT_FALSE(RandomizeEvent(doc_, 1000, library_, false));
}

TEST_F(RandomizeEventTest, EmptyLibraryKeepsTheSound) {
    LibraryManager empty;
    const std::string before = doc_.results[0].filepath;
    EXPECT_FALSE(RandomizeEvent(doc_, 0, empty, false));
    EXPECT_EQ(doc_.results[0].filepath, before);
    EXPECT_EQ(doc_.results[0].soundHistory.size(), 1u);  // the take pushed first stays
}

TEST_F(RandomizeEventTest, TwoDrawsInOneSecondDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(RandomizeEvent(doc_, 0, library_, false));
        seen.insert(doc_.results[0].filepath);
    }
    // Draws may repeat an earlier sound, so three different ones out of six are enough.
    EXPECT_GT(seen.size(), 2u);
    EXPECT_EQ(doc_.drawCounter >= 6u, true);
}

TEST_F(RandomizeEventTest, NearestSoundsStartWithThePinnedSound) {
    CandidateList all;
    for (const AnalysedSound& s : library_.libraries[0].files) all.push_back(&s);
    // The list holds pointers into library_, so results can be compared by address. The pinned
    // sound comes first and counts towards the limit of six; an unknown path leaves the list at
    // full size.
    const CandidateList near = BuildNearestSounds(all, all[5]->path);
    ASSERT_FALSE(near.empty());
    EXPECT_EQ(near[0], all[5]);
    EXPECT_LE(near.size(), 6u);
    EXPECT_EQ(BuildNearestSounds(all, "/not/there.wav").size(), all.size());
}

}  // namespace
