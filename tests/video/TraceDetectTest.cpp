// Picture event detection and its layering stage on synthetic measures:
// short runs, still pictures, a lone spike, a broad swell, shot cuts, and the
// cluster, background and ranking rules.
#include "video/TraceDetect.h"

#include "video/TraceMeasure.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A synthetic run whose frames are all still; tests then raise the measures they need and call
// DetectPictureEvents. analysis is built on result, so result has to be declared first: members
// are initialised in the order of their declaration.
struct Trace {
    TraceResult result;
    TraceAnalysis analysis{result};
    explicit Trace(int frames, float fps = 10.0f) {
        // This call sizes result.frames from the duration and the rate, so the loop below may
        // index them: 200 frames at 10 fps are passed as 20 s.
        BeginTraceAnalysis(analysis, float(frames) / fps, fps);
        for (int i = 0; i < frames; ++i)
            result.frames[size_t(i)].time = float(i) / fps;
        // No pictures are fed in these tests, so the count of delivered frames is set by hand.
        analysis.framesFed.store(frames);
    }
};

// Four frames is one under the minimum. The result still becomes valid, so a film this short
// counts as traced with nothing found, and its maximum energy stays 0.
TEST(TraceDetectTest, FewerThanFiveFramesGiveNoEvents) {
    Trace t(4);
    t.result.frames[2].motion = 1.0f;
    DetectPictureEvents(t.analysis, TraceParams());
    EXPECT_TRUE(t.result.valid);
    EXPECT_EQ(t.result.numFrames, 4);
    EXPECT_EQ(t.result.frames.size(), 4u);
    EXPECT_TRUE(t.result.events.empty());
    EXPECT_EQ(t.result.maxCompositeEnergy, 0.0f);
}

TEST(TraceDetectTest, AStillPictureGivesNoEvents) {
    Trace t(100);
    DetectPictureEvents(t.analysis, TraceParams());
    EXPECT_TRUE(t.result.valid);
    EXPECT_TRUE(t.result.events.empty());
    // With no energy anywhere the maximum is reported as 1, not 0, which keeps a ratio to it
    // finite.
    EXPECT_EQ(t.result.maxCompositeEnergy, 1.0f);
    EXPECT_EQ(t.result.numFrames, 100);
}

TEST(TraceDetectTest, AOneFrameSpikeIsASpotAndABroadSwellIsACluster) {
    Trace t(200);
    // A spike at frame 50 and a slow swell centred on frame 140.
    t.result.frames[50].motion = 1.0f;
    t.result.frames[50].foregroundMass = 1.0f;
    for (int i = 110; i <= 170; ++i) {
        // A bell curve in frames: 0.5 at frame 140, about 0.18 at 125 and 155, and about 0.01 at
        // the ends 110 and 170, so the swell has no sharp motion edge that could pass for a spike.
        const float x = float(i - 140) / 15.0f;
        t.result.frames[size_t(i)].motion = 0.5f * std::exp(-x * x);
        t.result.frames[size_t(i)].foregroundMass = 0.5f;
    }
    DetectPictureEvents(t.analysis, TraceParams());
    ASSERT_FALSE(t.result.events.empty());
    const TraceRecord* spot = nullptr;
    const TraceRecord* swell = nullptr;
    for (const TraceRecord& e : t.result.events) {
        if (std::fabs(e.time - 5.0f) < 0.15f)
            spot = &e;
        // The top of a broad swell is flat, so its time gets a wider margin than the spike's, and
        // the type is checked as well to pass over other events nearby.
        if (std::fabs(e.time - 14.0f) < 0.6f && e.type == 1)
            swell = &e;
    }
    ASSERT_NE(spot, nullptr);
    EXPECT_EQ(spot->type, 0);
    EXPECT_EQ(spot->suggestedShape, 0);
    EXPECT_EQ(spot->suggestedSyncOffset, 0.0f);
    EXPECT_EQ(spot->suggestedSpread, 0.0f);
    EXPECT_TRUE(spot->hasCurve);
    ASSERT_NE(swell, nullptr);
    EXPECT_EQ(swell->suggestedShape, 1);
    // A cluster is placed with its peak in the middle, so its offset is half its length, while the
    // spot above starts on its frame with offset 0.
    EXPECT_NEAR(swell->suggestedSyncOffset, 0.5f * swell->suggestedDuration, 1e-5f);
    // Same frames, same events.
    const std::vector<TraceRecord> first = t.result.events;
    t.analysis.framesFed.store(200);
    DetectPictureEvents(t.analysis, TraceParams());
    ASSERT_EQ(t.result.events.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(t.result.events[i].time, first[i].time);
}

// The list starts with 0 and ends with the frame count, so neighbouring entries bound a shot: 0,
// 30, 70, 100 are three shots. Without a cut the whole film is one shot, as in 0, 10.
TEST(TraceDetectTest, ShotCutsComeFromHistogramJumps) {
    std::vector<TraceFrame> frames(100);
    frames[30].histogramDiff = 0.9f;
    frames[31].histogramDiff = 0.5f; // within two frames of the cut before: not a second cut
    frames[70].histogramDiff = 0.6f;
    frames[90].histogramDiff = 0.2f; // below the floor of 0.25
    EXPECT_EQ(FindShotCuts(frames), (std::vector<int32_t>{0, 30, 70, 100}));
    EXPECT_EQ(FindShotCuts(std::vector<TraceFrame>(10)), (std::vector<int32_t>{0, 10}));
}

// Layering on hand-placed events over a composite that stands out around
// each of them, so none is pushed into the background.
struct Layering {
    TraceResult r;
    explicit Layering(int frames) {
        r.fps = 10.0f;
        r.duration = float(frames) / 10.0f;
        r.frames.resize(size_t(frames));
        // The maximum equals the composite that Add writes, so an event placed by Add has a
        // relative strength of 1.
        r.maxCompositeEnergy = 1.0f;
    }
    void Add(float time, int type, float intensity, float confidence = 0.5f) {
        TraceRecord e;
        e.time = time;
        e.type = type;
        e.intensity = intensity;
        e.confidence = confidence;
        r.events.push_back(e);
        // The event's frame and its two neighbours are raised: 2.0 s gives frame 20, so 19 to 21
        // stand out from the zeros around them. The loop bounds keep this inside the frames at
        // either end of the film.
        const int f = int(time * 10.0f);
        for (int j = std::max(0, f - 1); j <= std::min(int(r.frames.size()) - 1, f + 1); ++j)
            r.frames[size_t(j)].composite = 1.0f;
    }
    // The cut list given here is a single shot over the whole film, so no event is separated from
    // another by a cut.
    void Run() { LayerAndRankTraceEvents(r, int32_t(r.frames.size()), {0, int32_t(r.frames.size())}); }
};

// A run joins when it has at least five events of one type, with even gaps of no more than 1.2 s
// and similar intensities. Each case but the first breaks one of these: four are too few, gaps of
// 0.5 and 1.1 s alternate, the 0.85 at 5 s leaves four on either side, and the gap of 1.3 s splits
// five into three and two.
TEST(TraceDetectTest, RegularRunsCollapseIntoOneCluster) {
    struct Case {
        const char* name;
        std::vector<float> times;
        std::vector<float> intensities;
        size_t expected;
    } cases[] = {
        {"five equal, 1 s apart", {1, 2, 3, 4, 5}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 1},
        {"four equal", {1, 2, 3, 4}, {0.5f, 0.5f, 0.5f, 0.5f}, 4},
        {"alternating gaps", {1, 1.5f, 2.6f, 3.1f, 4.2f, 4.7f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 6},
        {"one outlier", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0.5f, 0.5f, 0.5f, 0.5f, 0.85f, 0.5f, 0.5f, 0.5f, 0.5f}, 9},
        {"gap over 1.2 s", {1, 2, 3, 4.3f, 5.3f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 5},
    };
    for (const Case& c : cases) {
        Layering l(120);
        for (size_t i = 0; i < c.times.size(); ++i)
            l.Add(c.times[i], 0, c.intensities[i]);
        l.Run();
        ASSERT_EQ(l.r.events.size(), c.expected) << c.name;
        if (c.expected == 1) {
            const TraceRecord& head = l.r.events[0];
            EXPECT_EQ(head.time, 1.0f) << "the first of equals heads the cluster";
            EXPECT_EQ(head.type, 1);
            EXPECT_EQ(head.tier, 1);
            // The cluster lasts from its first event to its last, 5 - 1 = 4 s. Its head stands at
            // the start and not at a central peak, hence the offset of 0 below.
            EXPECT_NEAR(head.suggestedDuration, 4.0f, 1e-5f);
            EXPECT_EQ(head.suggestedSyncOffset, 0.0f);
            EXPECT_TRUE(head.hasCurve);
        }
    }
    Layering mixed(120); // different types never join one run
    // Neighbours 1 s apart differ in type, and events of the same type are 2 s apart, over the 1.2
    // s limit, so no run can form either way.
    for (int i = 0; i < 6; ++i)
        mixed.Add(1.0f + float(i), i % 2, 0.5f);
    mixed.Run();
    EXPECT_EQ(mixed.r.events.size(), 6u);
}

// A lone event in the foreground takes the top rank, 1, whatever its intensity; the rank is
// relative to the other events of the same layer.
TEST(TraceDetectTest, DepthRanksWithinEachLayerAndFlatSurroundingsAreBackground) {
    Layering l(200);
    l.Add(2.0f, 0, 0.9f);
    l.Run();
    ASSERT_EQ(l.r.events.size(), 1u);
    EXPECT_EQ(l.r.events[0].layer, 0);
    EXPECT_EQ(l.r.events[0].depthSalience, 1.0f);
    EXPECT_EQ(l.r.events[0].shotIndex, 0);
    EXPECT_NEAR(l.r.events[0].compositeStrength, 1.0f, 1e-6f);

    // Three events on a flat plateau: contrast 0, all background, ranked by intensity.
    Layering flat(200);
    // Filled by hand and without Add, because Add would raise the frames around each event and
    // give it the contrast this part must not have.
    for (TraceFrame& f : flat.r.frames)
        f.composite = 0.5f;
    for (float intensity : {0.3f, 0.9f, 0.6f}) {
        TraceRecord e;
        // The times come out as 4.5, 7.5 and 6.0 s: out of order in the list, and too far apart to
        // be joined into a cluster.
        e.time = 3.0f + 5.0f * intensity;
        e.intensity = intensity;
        flat.r.events.push_back(e);
    }
    flat.Run();
    ASSERT_EQ(flat.r.events.size(), 3u);
    for (const TraceRecord& e : flat.r.events) {
        EXPECT_EQ(e.layer, 1);
        EXPECT_EQ(e.tier, 1);
        // Ranks are spread evenly from 1 down to 0.1, so the middle one of three is (1 + 0.1) / 2
        // = 0.55. The expected value is looked up by intensity, so the check does not depend on
        // the order of the events after ranking.
        const float expected = e.intensity == 0.9f ? 1.0f : e.intensity == 0.6f ? 0.55f : 0.1f;
        EXPECT_NEAR(e.depthSalience, expected, 1e-5f) << e.intensity;
        // The strength is the composite over the maximum, raised to 0.72: 0.5 / 1 gives about
        // 0.607.
        EXPECT_NEAR(e.compositeStrength, std::pow(0.5f, 0.72f), 1e-5f);
    }
}

} // namespace
