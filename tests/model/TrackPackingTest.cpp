/*
 * Checks how layers on one bus are packed into tracks, mostly through PackBlocksIntoTracks, which
 * returns the track count and writes each layer's groupTrack. The small cases each pin one rule:
 * gap filling, the touch tolerance, event order, gain order, invalid event indices, other busses
 * and NaN times. The random test then runs ReferencePack, a slow walk over every span, on a copy
 * of the same layers and demands identical tracks. The last test covers BandKeyThenStartOrder
 * alone, without any packing.
 */
#include "model/TrackPacking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

Result Layer(int32_t eventIdx, float start, float duration, int32_t bus = 0, float gain = 1.0f) {
    Result r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.duration = duration;
    r.group = bus;
    r.layerGain = gain;
    // 7 and 99 are marks that the packing does not produce in these small cases: a packed layer
    // gets track -1 and a low groupTrack. A layer still holding both was not written.
    r.track = 7;
    r.groupTrack = 99;
    return r;
}

std::vector<TimelineEvent> Events(int n) { return std::vector<TimelineEvent>(static_cast<size_t>(n)); }

std::vector<int32_t> Tracks(const std::vector<Result>& layers) {
    std::vector<int32_t> out;
    for (const Result& r : layers) out.push_back(r.groupTrack);
    return out;
}

// The fit test as the packing is defined, by walking every span: the
// reference the fast packing must agree with on any input.
int32_t ReferencePack(const std::vector<TimelineEvent>& events, std::vector<Result>& layers, int32_t bus) {
    std::vector<std::pair<int32_t, std::vector<int>>> byEvent;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].group != bus) continue;
        auto it = std::find_if(byEvent.begin(), byEvent.end(), [&](auto& p) { return p.first == layers[i].eventIdx; });
        if (it == byEvent.end()) {
            byEvent.push_back({layers[i].eventIdx, {}});
            it = byEvent.end() - 1;
        }
        // Indices are kept rather than copies, so the results can be written back into `layers` at
        // the end.
        it->second.push_back(static_cast<int>(i));
    }
    auto key = [&](const std::pair<int32_t, std::vector<int>>& p) {
        PackEventKey k;
        k.eventIdx = p.first;
        // The range test must come before the lookup, because eventIdx may be -1 or past the end;
        // such an event counts as not a hero.
        k.hero = p.first >= 0 && static_cast<size_t>(p.first) < events.size() && events[p.first].hero;
        k.layerCount = static_cast<int32_t>(p.second.size());
        for (int i : p.second) k.firstStart = std::min(k.firstStart, layers[i].startTime);
        return k;
    };
    // Event order comes from HeroFirstOrder itself rather than a second version of it, so the
    // EventOrder test is what pins that order.
    std::sort(byEvent.begin(), byEvent.end(), [&](auto& a, auto& b) { return HeroFirstOrder(key(a), key(b)); });
    std::vector<std::vector<std::pair<double, double>>> tracks;
    for (auto& [ev, list] : byEvent) {
        // Louder layers go first, then earlier starts, then lower indices. The index makes the
        // order total for ordinary numbers, so std::sort cannot leave ties to chance.
        std::sort(list.begin(), list.end(), [&](int a, int b) {
            if (layers[a].layerGain != layers[b].layerGain) return layers[a].layerGain > layers[b].layerGain;
            if (layers[a].startTime != layers[b].startTime) return layers[a].startTime < layers[b].startTime;
            return a < b;
        });
        for (int i : list) {
            // The end is summed in double, so adding the duration brings in no float rounding that
            // could blur the 0.001 tolerance below.
            const double s = layers[i].startTime, e = s + layers[i].duration;
            size_t t = 0;
            for (; t < tracks.size(); ++t) {
                bool fits = true;
                for (auto& span : tracks[t]) {
                    // Spans are sorted by start, so once one starts at or after the new end (less
                    // 1 ms) no later one can collide. With [0,2] placed, a layer at 1.9995 fits
                    // because 2 is not above 2.0005, while one at 1.99 collides because 2 is above
                    // 1.991.
                    if (span.first >= e - 0.001) break;
                    if (span.second > s + 0.001) {
                        fits = false;
                        break;
                    }
                }
                if (fits) break;
            }
            // No track had room, so a new one is opened. Tracks are only added when needed, which
            // keeps their numbers dense from 0.
            if (t == tracks.size()) tracks.emplace_back();
            auto& spans = tracks[t];
            // Inserts before the first span that does not start earlier, keeping the start order
            // that the early break in the fit walk relies on.
            auto at = std::find_if(spans.begin(), spans.end(), [&](auto& sp) { return !(sp.first < s); });
            spans.insert(at, {s, e});
            layers[i].groupTrack = static_cast<int32_t>(t);
            layers[i].track = -1;
        }
    }
    return static_cast<int32_t>(tracks.size());
}

}  // namespace

TEST(TrackPacking, EmptyBusPacksToZeroAndWritesNothing) {
    auto events = Events(1);
    std::vector<Result> layers = {Layer(0, 0, 1, /*bus*/ 1)};
    EXPECT_EQ(PackBlocksIntoTracks(events, layers, 0), 0);
    EXPECT_EQ(layers[0].groupTrack, 99);
    EXPECT_EQ(layers[0].track, 7);
}

TEST(TrackPacking, LayerFillsAGapBetweenEarlierSpans) {
    auto events = Events(3);
    // Event 0 (two layers, placed first) holds [0,1] and [3,4] on track 0.
    std::vector<Result> layers = {Layer(0, 0, 1), Layer(0, 3, 1), Layer(1, 1, 2)};
    // Layer [1,3] touches both neighbours: the end of [0,1] is within tolerance of its start, and
    // [3,4] starts no earlier than 2.999, so a single track is enough.
    EXPECT_EQ(PackBlocksIntoTracks(events, layers, 0), 1);
    EXPECT_EQ(Tracks(layers), (std::vector<int32_t>{0, 0, 0}));
}

TEST(TrackPacking, TouchTolerance) {
    struct Case {
        float firstStart, firstDur, secondStart, secondDur;
        int32_t secondTrack;
    };
    // In the last two cases [2,4] is already placed. An end of 2.0005 fits since 2 >= 1.9995, but
    // an end of 2.01 does not since 2 < 2.009, and the layer moves to track 1.
    const Case cases[] = {
        {0, 2, 2, 1, 0},          // touching
        {0, 2, 1.9995f, 1.0005f, 0},  // overlapping by half a millisecond
        {0, 2, 1.99f, 1.01f, 1},  // overlapping by 10 ms
        {2, 2, 0, 2.0005f, 0},    // placed after a later span, ending just inside it
        {2, 2, 0, 2.01f, 1},
    };
    for (const Case& c : cases) {
        auto events = Events(1);
        // One event; equal gains, so the earlier start is placed first: give
        // the first layer more gain to fix the placement order.
        std::vector<Result> layers = {Layer(0, c.firstStart, c.firstDur, 0, 2.0f), Layer(0, c.secondStart, c.secondDur)};
        PackBlocksIntoTracks(events, layers, 0);
        EXPECT_EQ(layers[0].groupTrack, 0);
        EXPECT_EQ(layers[1].groupTrack, c.secondTrack) << c.secondStart << " " << c.secondDur;
        EXPECT_EQ(layers[1].track, -1);
    }
}

TEST(TrackPacking, EventOrder) {
    auto events = Events(4);
    events[3].hero = true;
    // A hero with one late layer beats an event with five layers.
    std::vector<Result> layers;
    for (int k = 0; k < 5; ++k) layers.push_back(Layer(0, 0, 10));
    layers.push_back(Layer(3, 5, 1));
    PackBlocksIntoTracks(events, layers, 0);
    EXPECT_EQ(layers[5].groupTrack, 0);
    // The hero's [5,6] lies inside [0,10], so the first of the five identical layers has to start
    // one track higher.
    EXPECT_EQ(layers[0].groupTrack, 1);

    // Equal layer counts: the earlier first start first, then the lower index.
    std::vector<Result> pair = {Layer(1, 2, 5), Layer(2, 1, 5)};
    PackBlocksIntoTracks(events, pair, 0);
    EXPECT_EQ(pair[1].groupTrack, 0);
    EXPECT_EQ(pair[0].groupTrack, 1);
    // The higher event index comes first in the list, so list order alone would give the opposite
    // result.
    std::vector<Result> tie = {Layer(2, 1, 5), Layer(1, 1, 5)};
    PackBlocksIntoTracks(events, tie, 0);
    EXPECT_EQ(tie[1].groupTrack, 0);
    EXPECT_EQ(tie[0].groupTrack, 1);
}

TEST(TrackPacking, LoudestLayerOfAnEventClaimsTheLowestTrack) {
    auto events = Events(1);
    std::vector<Result> layers = {Layer(0, 0, 4, 0, 0.5f), Layer(0, 1, 4, 0, 0.9f), Layer(0, 2, 4, 0, 0.7f)};
    EXPECT_EQ(PackBlocksIntoTracks(events, layers, 0), 3);
    // All three spans overlap one another, so each needs its own track, handed out by gain: 0.9
    // gets 0, 0.7 gets 1 and 0.5 gets 2.
    EXPECT_EQ(Tracks(layers), (std::vector<int32_t>{2, 0, 1}));
}

TEST(TrackPacking, InvalidEventIndicesAreEventsOfTheirOwn) {
    auto events = Events(1);
    events[0].hero = true;
    std::vector<Result> layers = {Layer(-1, 0, 2), Layer(99, 0, 2), Layer(0, 0, 2)};
    EXPECT_EQ(PackBlocksIntoTracks(events, layers, 0), 3);
    EXPECT_EQ(layers[2].groupTrack, 0);  // the hero
    EXPECT_EQ(layers[0].groupTrack, 1);  // -1 before 99
    EXPECT_EQ(layers[1].groupTrack, 2);
    EXPECT_FALSE(IsHeroLayer(events, layers[0]));
    EXPECT_FALSE(IsHeroLayer(events, layers[1]));
    EXPECT_TRUE(IsHeroLayer(events, layers[2]));
}

TEST(TrackPacking, OtherBussesUntouchedAndTracksDense) {
    auto events = Events(2);
    std::vector<Result> layers = {Layer(0, 0, 3, 1), Layer(0, 1, 3), Layer(1, 0, 3), Layer(1, 5, 1)};
    EXPECT_EQ(PackBlocksIntoTracks(events, layers, 0), 2);
    EXPECT_EQ(layers[0].groupTrack, 99);
    EXPECT_EQ(layers[0].track, 7);
    std::vector<int32_t> used = {layers[1].groupTrack, layers[2].groupTrack, layers[3].groupTrack};
    // Sorting drops which layer got which track; the check is only that tracks 0 and 1 are used
    // with no number skipped.
    std::sort(used.begin(), used.end());
    EXPECT_EQ(used, (std::vector<int32_t>{0, 0, 1}));
}

TEST(TrackPacking, TimesThatAreNotNumbersNeverCrashOrCollide) {
    auto events = Events(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Result> layers = {Layer(0, 0, 5, 0, 3.0f), Layer(0, nan, 1, 0, 2.0f), Layer(0, 1, nan, 0, 1.0f),
                                  Layer(0, 6, 1, 0, nan)};
    // Ordering comparisons with NaN are false. A NaN start therefore never registers a collision,
    // while a NaN end only disables the early break, so the start is still tested against [0,5].
    EXPECT_EQ(PackBlocksIntoTracks(events, layers, 0), 2);
    EXPECT_EQ(layers[1].groupTrack, 0);  // collides with nothing
    EXPECT_EQ(layers[2].groupTrack, 1);  // its start lies inside [0, 5]
    EXPECT_EQ(layers[3].groupTrack, 0);
}

// The fast first fit must give exactly the tracks of the span-by-span walk,
// for heavy overlap, out-of-order events and hand-made gaps alike.
TEST(TrackPacking, AgreesWithTheSpanWalkOnRandomProjects) {
    // The fixed seed makes a failing round repeatable with the same compiler and standard library;
    // the real distributions may give other values elsewhere.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        const int eventCount = 1 + static_cast<int>(rng() % 60);
        auto events = Events(eventCount);
        for (auto& e : events) e.hero = rng() % 7 == 0;
        std::vector<Result> layers;
        const int layerCount = static_cast<int>(rng() % 400);
        std::uniform_real_distribution<float> start(0.0f, 60.0f), len(0.0f, 8.0f);
        // With just three gains, ties are frequent and the start and index rules get exercised.
        const float gains[] = {0.25f, 0.5f, 1.0f};
        for (int i = 0; i < layerCount; ++i) {
            float s = start(rng);
            if (rng() % 5 == 0) s = std::round(s);  // touching ends happen in practice
            float d = rng() % 5 == 0 ? std::round(len(rng)) : len(rng);
            // Event indices run from -2 to eventCount, so some fall outside the list at either
            // end.
            layers.push_back(Layer(static_cast<int32_t>(rng() % (eventCount + 1)) - (rng() % 20 == 0 ? 2 : 0), s, d,
                                   static_cast<int32_t>(rng() % 2), gains[rng() % 3]));
        }
        // Copied before any packing, so both packers start from the same layers. Both busses are
        // then packed in turn, and the final comparison also shows a pass that disturbed the other
        // bus.
        auto expected = layers;
        for (int bus = 0; bus < 2; ++bus) {
            EXPECT_EQ(PackBlocksIntoTracks(events, layers, bus), ReferencePack(events, expected, bus)) << round;
        }
        EXPECT_EQ(Tracks(layers), Tracks(expected)) << round;
    }
}

TEST(TrackPacking, BandKeyThenStartOrder) {
    struct Case {
        BandKey a, b;
        bool aFirst;
    };
    const Case cases[] = {
        {{0, 0.1f, 9, 9}, {1, 1.0f, 0, 0}, true},     // class decides
        {{1, 0.9f, 9, 9}, {1, 0.5f, 0, 0}, true},     // louder first
        {{1, 0.5f, 9, 0}, {1, 0.5005f, 1, 1}, false}, // gains within 0.001: earlier start
        {{1, 0.5f, 2, 3}, {1, 0.5f, 2, 1}, false},    // then lower index
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BandKeyThenStartOrder(c.a, c.b), c.aFirst);
        // Swapping the arguments must flip the answer: a comparator that says true both ways is
        // not a valid ordering for a sort.
        EXPECT_EQ(BandKeyThenStartOrder(c.b, c.a), !c.aFirst);
    }
}
