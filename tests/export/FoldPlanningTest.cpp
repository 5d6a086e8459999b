// Fold planning: the measures, the fit test, the passes and their scores,
// pins and targets, and the cap on merge steps.
#include "export/FoldPlanning.h"

#include "builder/CandidateScoring.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A stereo layer of its own event with a profile set on bands 2 and 3 (x on
// band 2, 1 - x on band 3), so spectral distances are sqrt(2) x |dx|.
Result Layer(float start, float duration, int32_t eventIdx, float x = 0.5f) {
    Result r;
    r.name = "layer" + std::to_string(eventIdx);
    r.filepath = "/sounds/x.wav";
    r.startTime = start;
    r.duration = duration;
    r.eventIdx = eventIdx;
    r.group = 0;
    r.fmt = 1;
    r.procMode = 2;
    r.bandShares[2] = x;
    r.bandShares[3] = 1.0f - x;
    return r;
}

struct Plan {
    std::vector<Result> layers;
    std::vector<TimelineEvent> events;
    std::vector<FoldRecord> folds;
    std::vector<DeliveryPool> pools;
    std::vector<PoolPlacement> placements;
    std::vector<uint8_t> protectedLayers;

    // Plans one pool of `capacity` stereo tracks over every layer.
    std::vector<int32_t> Run(int32_t capacity) {
        if (events.size() < layers.size() + 1) events.resize(layers.size() + 1);
        DeliveryPool pool;
        pool.code = 1;
        for (int32_t t = 0; t < capacity; ++t) pool.tracks.push_back(t);
        pools = {pool};
        placements.assign(1, PoolPlacement{});
        FoldPlanContext context{layers, folds, pools, placements, events, protectedLayers};
        std::vector<int32_t> members;
        for (size_t i = 0; i < layers.size(); ++i) members.push_back(static_cast<int32_t>(i));
        std::vector<int32_t> spill;
        PlanFoldMerges(context, 0, members, &spill);
        return spill;
    }
};

} // namespace

TEST(FoldPlanningTest, MeasuresFollowTheirDefinitions) {
    Result a = Layer(0.0f, 2.0f, 0), b = Layer(1.0f, 4.0f, 1);
    EXPECT_FLOAT_EQ(TemporalOverlap(a, b), 0.5f);   // 1 s of a's 2 s
    EXPECT_FLOAT_EQ(TemporalOverlap(b, a), 0.25f);  // not symmetric
    EXPECT_FLOAT_EQ(TemporalOverlap(a, Layer(2.0f, 1.0f, 2)), 0.0f);
    // Without band shares the weight's shape stands in; equal weights are
    // the same profile.
    Result w1 = Layer(0, 1, 0), w2 = Layer(0, 1, 1);
    for (Result* r : {&w1, &w2}) {
        std::fill(std::begin(r->bandShares), std::end(r->bandShares), 0.0f);
        r->weight = 0.4f;
    }
    EXPECT_FLOAT_EQ(SpectralDistance(w1, w2), 0.0f);
    EXPECT_NEAR(SpectralDistance(Layer(0, 1, 0, 0.5f), Layer(0, 1, 1, 0.6f)), std::sqrt(2.0f) * 0.1f, 1e-5f);
    // Sub-heavy shares one computation with the build's test.
    Result sub = Layer(0, 1, 0);
    std::fill(std::begin(sub.bandShares), std::end(sub.bandShares), 0.1f);
    sub.bandShares[0] = 0.6f;
    float p[kBandCount];
    BandProfile(sub, p);
    EXPECT_NEAR(p[0], 0.6f, 1e-6f);
    EXPECT_TRUE(IsSubHeavy(sub));
    std::vector<TimelineEvent> events(2);
    EXPECT_EQ(LayerPriorityClass(sub, events), 3);
    EXPECT_EQ(LayerPriorityClass(Layer(0, 2.0f, 0), events), 2);  // sustained
    EXPECT_EQ(LayerPriorityClass(Layer(0, 0.5f, 0), events), 1);  // transient, not a hero
    events[0].hero = true;
    EXPECT_EQ(LayerPriorityClass(Layer(0, 0.5f, 0), events), 0);
}

TEST(FoldPlanningTest, TouchingLayersShareATrackWithoutAMerge) {
    Plan plan;
    plan.layers = {Layer(0.0f, 1.0f, 0), Layer(1.0f, 1.0f, 1), Layer(2.0f, 1.0f, 2)};
    // They count as sounding together at 1.0 ...
    EXPECT_FLOAT_EQ(PeakOverlapTime(plan.layers, {0, 1, 2}), 1.0f);
    // ... but fit on one track.
    EXPECT_TRUE(plan.Run(1).empty());
    EXPECT_TRUE(plan.folds.empty());
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(plan.placements[0].placement.at(i), 0);
    EXPECT_EQ(plan.placements[0].used, 1);
}

TEST(FoldPlanningTest, ThreeOverlappingLayersOnTwoTracksMakeOneFold) {
    Plan plan;
    plan.layers = {Layer(0.0f, 2.0f, 0, 0.5f), Layer(0.1f, 2.0f, 1, 0.52f), Layer(0.2f, 2.0f, 2, 0.9f)};
    EXPECT_TRUE(plan.Run(2).empty());
    ASSERT_EQ(plan.folds.size(), 1u);
    const FoldRecord& fold = plan.folds[0];
    EXPECT_EQ(fold.members, (std::vector<int32_t>{0, 1}));  // the spectrally alike pair
    EXPECT_EQ(fold.reason, "spectral merge");
    ASSERT_EQ(plan.layers.size(), 4u);
    const Result& comp = plan.layers[3];
    EXPECT_EQ(comp.deliveryFoldState, kFoldComp);
    EXPECT_EQ(comp.name, "layer0 +1");
    EXPECT_FLOAT_EQ(comp.startTime, 0.0f);
    EXPECT_FLOAT_EQ(comp.duration, 2.1f);
    EXPECT_NE(comp.serial, plan.layers[0].serial);
    for (int32_t m : {0, 1}) {
        EXPECT_EQ(plan.layers[m].deliveryFoldState, kFoldMember);
        EXPECT_EQ(plan.layers[m].deliveryFoldIndex, 3);
    }
    EXPECT_EQ(plan.placements[0].placement.size(), 2u);  // the comp and layer 2
}

TEST(FoldPlanningTest, APinnedLayerIsNeverFolded) {
    for (int32_t capacity : {2, 1}) {
        SCOPED_TRACE(capacity);
        Plan plan;
        plan.layers = {Layer(0.0f, 2.0f, 0, 0.5f), Layer(0.0f, 2.0f, 1, 0.5f), Layer(0.0f, 2.0f, 2, 0.9f)};
        plan.layers[0].foldPin = 1;  // the closest pair would otherwise be 0 and 1
        const std::vector<int32_t> spill = plan.Run(capacity);
        EXPECT_EQ(plan.layers[0].deliveryFoldState, kFoldNormal);
        for (const FoldRecord& fold : plan.folds)
            EXPECT_EQ(std::count(fold.members.begin(), fold.members.end(), 0), 0);
        // With one track the pinned layer and the comp of the others cannot
        // both sound: one of them spills.
        EXPECT_EQ(spill.size(), capacity == 1 ? 1u : 0u);
    }
}

TEST(FoldPlanningTest, AFoldTargetWinsUnlessAnotherPairScoresTwentyTimesBetter) {
    struct Case {
        float bx;          // layer 1's profile; layer 0 sits at 0.5, layer 2 at 0.65
        int32_t partner;   // whom layer 0 folds with
    };
    // Scores: 0-2 linked 0.212 / 1.25 x 0.05 = 0.0085. 0-1 at 0.55: 0.0566
    // (the link wins); at 0.5001: 0.000113, 75 times lower (0-1 wins).
    for (const Case c : {Case{0.55f, 2}, Case{0.5001f, 1}}) {
        SCOPED_TRACE(c.bx);
        Plan plan;
        plan.layers = {Layer(0.0f, 2.0f, 0, 0.5f), Layer(0.0f, 2.0f, 1, c.bx), Layer(0.0f, 2.0f, 2, 0.65f)};
        plan.layers[0].foldTarget = static_cast<int32_t>(plan.layers[2].serial);
        plan.Run(2);
        ASSERT_EQ(plan.folds.size(), 1u);
        EXPECT_EQ(plan.folds[0].members, (std::vector<int32_t>{0, c.partner}));
    }
}

TEST(FoldPlanningTest, PassesGiveUpTheirRulesInOrder) {
    struct Case {
        const char* name;
        std::vector<Result> layers;
        std::vector<uint8_t> protectedLayers;
        bool heroEvent0;
        const char* reason;
    };
    Result far0 = Layer(0.0f, 2.0f, 0, 0.1f), far1 = Layer(0.0f, 2.0f, 0, 0.9f);
    Result transient = Layer(0.0f, 0.5f, 0, 0.5f), tail = Layer(0.0f, 2.0f, 1, 0.5f);
    Result hero = Layer(0.0f, 2.0f, 0, 0.5f), other = Layer(0.0f, 2.0f, 1, 0.5f);
    const Case cases[] = {
        {"one event, far apart", {far0, far1}, {}, false, "event comp"},
        {"two events, far apart", {far0, Layer(0.0f, 2.0f, 1, 0.9f)}, {}, false, "cross-event merge"},
        {"a transient and its tail", {transient, tail}, {}, false, "last resort: transient with its tail"},
        {"hero with non-hero", {hero, other}, {}, true, "last resort: hero with non-hero"},
        {"a protected hero layer", {hero, other}, {1, 0}, true, "last resort: separability given up to fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        plan.layers = c.layers;
        plan.protectedLayers = c.protectedLayers;
        plan.events.resize(3);
        plan.events[0].hero = c.heroEvent0;
        EXPECT_TRUE(plan.Run(1).empty());
        ASSERT_EQ(plan.folds.size(), 1u);
        EXPECT_EQ(plan.folds[0].reason, c.reason);
    }
}

TEST(FoldPlanningTest, MergingTwoCompsLeavesAnEmptyFoldBehind) {
    Plan plan;
    // Two spectrally alike pairs far from each other, then the pairs' comps
    // must merge to fit one track.
    plan.layers = {Layer(0.0f, 2.0f, 0, 0.1f), Layer(0.0f, 2.0f, 1, 0.12f), Layer(0.0f, 2.0f, 2, 0.9f),
                   Layer(0.0f, 2.0f, 3, 0.92f)};
    EXPECT_TRUE(plan.Run(1).empty());
    ASSERT_EQ(plan.folds.size(), 2u);
    int32_t empty = 0, full = 0;
    for (const FoldRecord& fold : plan.folds) {
        if (fold.members.empty()) ++empty;
        if (fold.members.size() == 4) ++full;
    }
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(full, 1);
}

TEST(FoldPlanningTest, PlanningStopsAfter4097MergeSteps) {
    // A chain of 4,200 layers, each overlapping its neighbours, on one track:
    // every step folds the next layer into the growing comp, and 4,199 steps
    // would be needed.
    Plan plan;
    for (int32_t i = 0; i < 4200; ++i) plan.layers.push_back(Layer(static_cast<float>(i), 1.5f, i));
    const std::vector<int32_t> spill = plan.Run(1);
    int32_t members = 0;
    for (const FoldRecord& fold : plan.folds) members += static_cast<int32_t>(fold.members.size());
    // The first step folds two layers, each later one a layer more.
    EXPECT_EQ(members, kMaxFoldSteps + 1);
    EXPECT_FALSE(spill.empty());
}
