// Layer parameters and the curve operations: placement, pitch drift, jitter,
// levels, curves over a layer, fade spans, level hold, occupancy, rebuild
// range, busy slots, and the curve and trace readers.
#include "builder/LayerParams.h"

#include "builder/BuildRandom.h"
#include "builder/CurveSampling.h"
#include "support/LibraryFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

// The inverse of the generator's multiplier modulo 2^32.
constexpr uint32_t kLcgInverse = 4005161829u;

// Fills all 256 points of both curves with one value, so a result that varies cannot come from the
// event.
TimelineEvent FlatEvent(float time, float duration, float intensity = 1.0f, float weight = 0.5f) {
    TimelineEvent e;
    e.time = time;
    e.duration = duration;
    for (int i = 0; i < 256; ++i) {
        e.intensity[i] = intensity;
        e.weight[i] = weight;
    }
    return e;
}

TEST(LayerParams, PlaceRegionSkipsTheHeadBeforeTheWindow) {
    TimelineEvent e = FlatEvent(10.0f, 1.5f);
    SourceRegion region;
    // Aligning the sync point would start the layer at 10 - 0.5 = 9.5 s, but the window opens 0.12
    // s before the event, at 9.88 s. The 0.38 s in between is skipped in the source, so the offset
    // becomes 2.38. The end is 0.12 s after the event, at 11.62 s, which leaves a duration of 1.74
    // s.
    region.offset = 2.0f;
    region.length = 3.0f;
    region.sync = 0.5f;
    Result layer;
    PlaceRegion(layer, e, 10.0f, region, region.length, FadeRule::Spot);
    EXPECT_FLOAT_EQ(layer.startTime, 9.88f);
    EXPECT_NEAR(layer.sourceOffset, 2.38f, 1e-5f);
    EXPECT_NEAR(layer.duration, 10.0f + 1.5f + 0.12f - 9.88f, 1e-5f);
    EXPECT_LE(layer.fadeIn + layer.fadeOut, 0.8f * layer.duration + 1e-6f);
    // Measured minimums win and the limit step scales both down.
    region.minFadeIn = 2.0f;
    region.minFadeOut = 2.0f;
    PlaceRegion(layer, e, 10.0f, region, region.length, FadeRule::PinnedSoft);
    EXPECT_NEAR(layer.fadeIn + layer.fadeOut, 0.75f * layer.duration, 1e-5f);
    EXPECT_NEAR(layer.fadeIn, layer.fadeOut, 1e-5f);
}

TEST(LayerParams, PitchDriftKeepsTheSyncPoint) {
    // A generator state whose next value u gives exactly +12 semitones:
    // (2u - 1) x amount x 24 = 12.
    const uint32_t next = 49151u << 16;  // u = 49151 / 65535
    // One generator step multiplies the state and adds 12345, modulo 2^32. Subtracting 12345 and
    // multiplying by the inverse undoes it, so the next step lands exactly on the wanted state.
    const uint32_t state = (next - 12345u) * kLcgInverse;
    const float u = 49151.0f / 65535.0f;
    const float amount = 0.5f / (2.0f * u - 1.0f);
    auto driftWith = [&](float offset, float sync) {
        Result layer;
        layer.sourceOffset = offset;
        layer.sourceDuration = 1.0f;
        layer.audioSyncOffset = sync;
        layer.startTime = 5.0f;
        uint32_t rng = state;
        ApplyPitchDrift(layer, amount, rng);
        // Exactly one value is drawn per drift.
        EXPECT_EQ(rng, next);
        return layer;
    };
    // Twelve semitones up doubles the speed, so 1 s of layer uses 2 s of source. The 0.4 s before
    // the sync point now need 0.8 s of source, so the offset moves back from 1.0 to 0.6.
    const Result a = driftWith(1.0f, 0.4f);
    EXPECT_NEAR(a.pitchVarShift, 12.0f, 1e-3f);
    EXPECT_NEAR(a.sourceDuration, 2.0f, 1e-3f);
    EXPECT_NEAR(a.sourceOffset, 0.6f, 1e-3f);
    // Here the offset can only go back from 0.2 to 0. The sync point sits at 0.6 s in the source
    // and is reached after 0.3 s at double speed. Starting 0.1 s later keeps it at 5.4 s on the
    // timeline.
    const Result b = driftWith(0.2f, 0.4f);
    EXPECT_EQ(b.sourceOffset, 0.0f);
    EXPECT_NEAR(b.audioSyncOffset, 0.3f, 1e-3f);
    EXPECT_NEAR(b.startTime, 5.1f, 1e-3f);
    Result none;
    uint32_t rng = 77;
    // A zero amount draws nothing, so the generator state stays put and later draws are not
    // shifted.
    ApplyPitchDrift(none, 0.0f, rng);
    EXPECT_EQ(rng, 77u);
}

TEST(LayerParams, PerturbLevelsAndFormats) {
    uint32_t rng = 5;
    EXPECT_EQ(PerturbValue(0.4f, 0.0f, rng), 0.4f);
    EXPECT_EQ(rng, 5u);
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(PerturbValue(0.5f, 1.0f, rng), 0.5f, 0.15f + 1e-6f);
    // Each level includes its lower bound: 0.2499 is still level 1 and 0.25 is level 2. Input
    // below the range is held at level 1.
    const std::pair<float, int> levels[] = {{0.2499f, 1}, {0.25f, 2}, {0.5f, 3}, {0.75f, 4}, {1.0f, 5}, {-1.0f, 1}};
    for (auto [x, l] : levels) EXPECT_EQ(IntensityToLevel(x), l) << x;
    TimelineEvent e;
    // An override of -1 follows the source: two channels give format 1, one or none give 0. Any
    // other value used here wins over the channel count.
    e.fmtOverride = -1;
    EXPECT_EQ(ResolveChannelFormat(e, 2), 1);
    EXPECT_EQ(ResolveChannelFormat(e, 1), 0);
    EXPECT_EQ(ResolveChannelFormat(e, 0), 0);
    e.fmtOverride = 0;
    EXPECT_EQ(ResolveChannelFormat(e, 6), 0);
    e.fmtOverride = 1;
    EXPECT_EQ(ResolveChannelFormat(e, 1), 1);
}

TEST(LayerParams, CurvesOverALayer) {
    float c[256];
    for (float& v : c) v = 0.7f;
    SmoothLayerEnvelope(c, 256, 2.0f);
    for (float v : c) EXPECT_NEAR(v, 0.7f, 1e-5f);
    float two[2] = {0.0f, 1.0f};
    SmoothLayerEnvelope(two, 2, 1.0f);
    EXPECT_EQ(two[0], 0.0f);

    TimelineEvent e = FlatEvent(2.0f, 2.0f, 0.5f);
    // 0.5 x 3 = 1.5 is over the limit, so the gain stops at 1.
    e.intensityScale = 3.0f;  // clamped to 1
    Result layer;
    layer.startTime = 2.0f;
    layer.duration = 1.0f;
    MapEventCurveToLayer(e, layer);
    EXPECT_TRUE(layer.hasIntGain);
    EXPECT_NEAR(layer.intGain[100], 1.0f, 1e-5f);
    e.hasTraceGain = true;
    // A trace gain of 0.5 lowers the result from 1 to 0.75, so only half of its cut takes effect.
    for (float& v : e.traceGain) v = 0.5f;
    MapEventCurveToLayer(e, layer);
    EXPECT_NEAR(layer.intGain[100], 0.75f, 1e-5f);

    float slots[16];
    // The weight asked for equals the event's own 0.2, and the slots come out at 1 although the
    // intensity is 0.8. The absolute level does not show in them.
    SampleCurveSlots16(FlatEvent(0, 1, 0.8f, 0.2f), 0.2f, 0.0f, 1.0f, slots);
    for (float v : slots) EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST(LayerParams, CurveSpanFollowsTheRise) {
    TimelineEvent e = FlatEvent(0, 4, 0.0f);
    for (int i = 0; i < 256; ++i) e.intensity[i] = i < 128 ? 0.0f : 1.0f;  // silent first half
    const FadePair f = ComputeCurveSpan(e, 0.0f, 1.0f, 0.0f, 4.0f);
    EXPECT_NEAR(f.fadeIn, 0.4f * 4.0f, 1e-4f);  // the rise (2 s) is limited to 0.4 d
    EXPECT_FLOAT_EQ(f.fadeOut, 0.02f);
    // A flat curve has no rise to follow, so the fade-in stays short.
    const FadePair flat = ComputeCurveSpan(FlatEvent(0, 4, 1.0f), 0.0f, 1.0f, 0.01f, 4.0f);
    EXPECT_FLOAT_EQ(flat.fadeIn, 0.01f);
    EXPECT_FLOAT_EQ(flat.fadeOut, 0.02f);
    const FadePair aw = ComputeAlloyWeights(FlatEvent(0, 4, 1.0f, 0.5f), 0.0f, MakeSyntheticSound("s", 0.5f, 3), 0.5f, 0, 2);
    EXPECT_GT(aw.fadeIn, 0.0f);
    EXPECT_LE(aw.fadeIn + aw.fadeOut, 2.0f);
}

TEST(LayerParams, LevelHoldLoopsShortSources) {
    Result layer;
    layer.duration = 4.0f;
    layer.sourceDuration = 1.0f;
    layer.procMode = 2;
    layer.fillChunks.push_back({});
    // This switch is global. While it is off, even a 1 s source under a 4 s layer is left alone.
    gExtendShortSources = false;
    EXPECT_FALSE(UpdateLevelHold(layer, 1.0f));
    gExtendShortSources = true;
    EXPECT_TRUE(UpdateLevelHold(layer, 1.0f));
    // Holding the level turns the layer into a loop, and the chunks laid out before are dropped.
    EXPECT_EQ(layer.procMode, 1);
    EXPECT_TRUE(layer.fillLoop);
    EXPECT_TRUE(layer.fillChunks.empty());
    // A layer in mode 3 is refused even with the switch on.
    Result alloy;
    alloy.procMode = 3;
    alloy.duration = 4.0f;
    EXPECT_FALSE(UpdateLevelHold(alloy, 1.0f));
}

TEST(LayerParams, OccupancyRangeSlotsAndGroups) {
    Document doc;
    doc.events = {FlatEvent(0, 2), FlatEvent(5, 2)};
    doc.events[1].locked = true;
    Result a;
    a.eventIdx = 0;
    a.startTime = 0;
    a.duration = 2;
    a.weight = 0.0f;
    Result b = a;
    b.eventIdx = 1;
    b.muted = true;
    doc.results = {a, b};
    float occ[5];
    // The muted layer adds nothing and -1 leaves no event out, so the result is the spread of the
    // one layer with weight 0.
    AccumulateBandOccupancy(doc, 0.0f, 1.0f, -1, occ);
    float w[5];
    GaussianBandWeights(0.0f, w);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(occ[i], w[i], 1e-6f);
    // Leaving out event 0 gives zero, which also shows that the array is reset on each call and
    // not added to.
    AccumulateBandOccupancy(doc, 0.0f, 1.0f, 0, occ);
    EXPECT_EQ(occ[0], 0.0f);

    EXPECT_TRUE(IsLayerInRebuildRange(a, doc, false, 0, 0));
    EXPECT_FALSE(IsLayerInRebuildRange(b, doc, false, 0, 0));  // locked
    EXPECT_TRUE(IsLayerInRebuildRange(a, doc, true, 1.0f, 3.0f));
    // The layer ends at 2 s, just where the range starts. Touching does not count as overlap.
    EXPECT_FALSE(IsLayerInRebuildRange(a, doc, true, 2.0f, 3.0f));
    Result orphan;
    orphan.eventIdx = 9;
    EXPECT_FALSE(IsLayerInRebuildRange(orphan, doc, false, 0, 0));

    int32_t busy[128] = {};
    // A range without length still marks its slot: 0.5 x 128 = 64.
    MarkBusyRange(0.5f, 0.5f, 128, busy);
    EXPECT_EQ(busy[64], 1);
    EXPECT_EQ(std::accumulate(busy, busy + 128, 0), 1);
    // Positions outside 0 to 1 are held to the first and last slot, so nothing is written outside
    // the array.
    MarkBusyRange(-1.0f, 2.0f, 128, busy);
    EXPECT_EQ(busy[0], 1);
    EXPECT_EQ(busy[127], 1);

    std::unordered_map<int32_t, std::vector<int32_t>> groups = {{3, {0, 1}}};
    doc.results[1].startTime = -1.0f;
    EXPECT_EQ(GroupEarliestStart(3, groups, doc.results), -1.0f);
    // An unknown group gives a huge value, so it loses when the smallest start is taken.
    EXPECT_EQ(GroupEarliestStart(4, groups, doc.results), 1e30f);
}

TEST(CurveSampling, CurvesAndTrace) {
    float c[256];
    for (int i = 0; i < 256; ++i) c[i] = static_cast<float>(i);
    EXPECT_FLOAT_EQ(SampleCurve256(c, 1.0f), 255.0f);
    // 0.5 x 255 = 127.5, halfway between points 127 and 128.
    EXPECT_FLOAT_EQ(SampleCurve256(c, 0.5f), 127.5f);
    EXPECT_FLOAT_EQ(SampleCurveClamped(c, -0.5f), 0.0f);
    EXPECT_FLOAT_EQ(SampleCurveClamped(c, 3.0f), 255.0f);

    TraceResult trace;
    trace.fps = 10.0f;
    // A trace without frames reads as 0.
    EXPECT_EQ(SampleEnvelope(trace, 0.0f, 0), 0.0f);
    TraceFrame f;
    f.brightness = 0.25f;
    f.adaptiveThr = 0.75f;
    trace.frames = {f};
    // Past the last frame the last value is held.
    EXPECT_FLOAT_EQ(SampleEnvelope(trace, 3.0f, 0), 0.25f);
    EXPECT_FLOAT_EQ(CurveValueAt(trace, 0.0f), 0.75f);
    EXPECT_EQ(SampleEnvelope(trace, 0.0f, 9), 0.0f);
    TraceFrame g = f;
    g.motion = 1.0f;
    trace.frames = {f, g};
    // At 10 fps, 0.05 s is frame 0.5, halfway between no motion and full motion.
    EXPECT_FLOAT_EQ(SampleEnvelope(trace, 0.05f, 1), 0.5f);
}

} // namespace
