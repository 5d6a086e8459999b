// Spatial placement: the default placement from a block's hash, amount and
// band balance (a table worked by hand), the manual position of an event,
// the re-placement of one event's blocks, and a multichannel monitor that
// follows the placement.
#include "engine/Playback.h"
#include "engine/SpatialPlacement.h"
#include "support/PlaybackFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;

TEST(SpatialPlacementTest, DefaultPlacementFollowsHashAmountAndBands) {
    // Seed 1: 1 x 3635633 >> 8 = 14201, so h = 14201 / 65535 = 0.216693 and
    // 2h - 1 = -0.566613. Side, wide and high are the amount unless bands
    // are given, then side' = 0.7 side + 0.3 and wide' = 0.65 wide + 0.35.
    struct Case {
        const char* name;
        float spread;
        uint32_t seed;
        float amount;
        bool hasBands;
        float bands[5];
        float azimuthDeg, widthDeg, elevationDeg;
    };
    const Case cases[] = {
        // h = 0: fully to the right by 40 x 0.65; width 50 x 0.675.
        {"seed 0, half amount", 0.0f, 0u, 0.5f, false, {}, -26.0f, 33.75f, 0.0f},
        {"seed 1, full amount", 0.0f, 1u, 1.0f, false, {}, -22.664530f, 50.0f, 0.0f},
        // Amount 0: azimuth (2h - 1) x 12, width 17.5.
        {"amount 0", 0.0f, 1u, 0.0f, false, {}, -6.799359f, 17.5f, 0.0f},
        // All energy in the lowest band: side halved (0.5 -> 0.65), the
        // narrowest width (wide 0.6 -> 0.74).
        {"bass only", 0.0f, 1u, 1.0f, true, {1, 0, 0, 0, 0}, -14.731945f, 37.0f, 0.0f},
        // Even bands: largest share 0.2, wide 0.3 + 0.4 = 0.7 -> 0.805;
        // side (1 - 0.2) x 0.5 = 0.4 -> 0.58.
        {"even bands", 0.0f, 1u, 0.5f, true, {1, 1, 1, 1, 1}, -13.145428f, 40.25f, 0.0f},
        // Full spread, bright: high 0.5 + 0.25 = 0.75 -> 16.5 degrees up;
        // width 130 x 0.7075; azimuth swing 170 x 0.65.
        {"bright, full spread", 1.0f, 1u, 0.5f, true, {0, 0, 0, 1, 1}, -62.610765f, 91.975f, 16.5f},
        {"another seed", 0.0f, 0xDEADBEEFu, 0.8f, true, {0.1f, 0.2f, 0.3f, 0.2f, 0.2f}, 14.316070f, 44.475f, 0.0f},
        // Bands that sum to 1e-6 or less count as none.
        {"negligible bands", 0.0f, 1u, 1.0f, true, {1e-7f, 1e-7f, 1e-7f, 1e-7f, 1e-7f}, -22.664530f, 50.0f, 0.0f},
        // Out-of-range spread and amount are clamped.
        {"clamped", -3.0f, 1u, 7.0f, false, {}, -22.664530f, 50.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const SpectralPlacement p = DeriveSpectralPlacement(c.spread, c.seed, c.amount, c.hasBands ? c.bands : nullptr);
        EXPECT_NEAR(p.azimuth, c.azimuthDeg * kDeg, 2e-5f) << c.name;
        EXPECT_NEAR(p.width, c.widthDeg * kDeg, 2e-5f) << c.name;
        EXPECT_NEAR(p.elevation, c.elevationDeg * kDeg, 2e-5f) << c.name;
    }
}

TEST(SpatialPlacementTest, ResolveUsesTheEventsManualPositionOrTheHashedDefault) {
    CacheBlock block;
    block.seed = 1;
    block.eventIdx = 2;
    block.weight = 0.5f;
    for (float& b : block.bandEnergy) b = 0.2f;

    // No event: seed 1 x 40503 ^ 2 x 0x9E3779B1 ^ 0x9E3779B9 = 0xA25914EC,
    // h = 0.183642, azimuth -0.632716 x 40 x 0.58 degrees.
    ResolvePlacement(block, nullptr);
    EXPECT_NEAR(block.azimuth, -14.678996f * kDeg, 2e-5f);
    EXPECT_NEAR(block.width, 40.25f * kDeg, 2e-5f);
    EXPECT_EQ(block.elevation, 0.0f);
    EXPECT_EQ(block.spatialAmount, 1.0f);
    EXPECT_EQ(block.hasPlacement, 0);
    EXPECT_EQ(block.frontBack, 0.0f);

    // The same sound in another event lands elsewhere (0x44918A9D: h = 0.875).
    CacheBlock other = block;
    other.eventIdx = 3;
    ResolvePlacement(other, nullptr);
    EXPECT_NEAR(other.azimuth, 17.408408f * kDeg, 2e-5f);

    struct Case {
        float x, y, z;
        float azimuthDeg, elevationDeg, amount, frontBack;
    };
    const Case manual[] = {
        {1.0f, 0.0f, 0.0f, -90.0f, 0.0f, 1.0f, 0.5f},           // hard right
        {-1.0f, 0.0f, 0.5f, 90.0f, 45.0f, 1.0f, 0.5f},          // hard left, half way up
        {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f},             // centre front
        {0.0f, -0.5f, 1.0f, 180.0f, 90.0f, 0.5f, 0.75f},        // behind, overhead, half amount
        {0.3f, 0.4f, 0.0f, -36.869898f, 0.0f, 0.5f, 0.3f},      // 3-4-5 triangle
    };
    for (const Case& c : manual) {
        TimelineEvent event;
        event.panManual = true;
        event.panX = c.x;
        event.panY = c.y;
        event.panZ = c.z;
        ResolvePlacement(block, &event);
        // Straight behind is +180 or -180 degrees alike.
        const float turn = 2.0f * std::numbers::pi_v<float>;
        EXPECT_NEAR(std::remainder(block.azimuth - c.azimuthDeg * kDeg, turn), 0.0f, 1e-5f) << c.x << "," << c.y;
        EXPECT_NEAR(block.elevation, c.elevationDeg * kDeg, 1e-5f) << c.z;
        EXPECT_NEAR(block.width, 35.0f * kDeg, 1e-6f);
        EXPECT_NEAR(block.spatialAmount, c.amount, 1e-6f);
        EXPECT_NEAR(block.frontBack, c.frontBack, 1e-6f);
        EXPECT_EQ(block.hasPlacement, 1);
    }

    // Manual position off again: back to the default.
    TimelineEvent off;
    off.panManual = false;
    off.panX = 1.0f;
    ResolvePlacement(block, &off);
    EXPECT_NEAR(block.azimuth, -14.678996f * kDeg, 2e-5f);
    EXPECT_EQ(block.hasPlacement, 0);
}

TEST(SpatialPlacementTest, UpdateReplacesOnlyThatEventsBlocksAndTheMonitorFollows) {
    auto engine = MakePlayingEngine();
    engine->playback->monitorLayout.store(1);  // 5.1
    std::vector<TimelineEvent> events(2);
    CacheBlock a = MakeBlock(SineSamples(9600, 300.0), 0.0f);
    a.eventIdx = 0;
    a.azimuth = 1.234f;  // a marker that only a re-placement would change
    CacheBlock b = MakeBlock(SineSamples(9600, 300.0), 0.0f);
    b.eventIdx = 1;
    AddBlock(*engine, a);
    AddBlock(*engine, b);

    auto speakerPeaks = [&](std::array<float, 6>& peak) {
        std::vector<float> out(6 * 2048);
        engine->RenderInterleaved(out.data(), 6, 2048);
        peak.fill(0.0f);
        for (int j = 1000; j < 2048; ++j)
            for (int c = 0; c < 6; ++c) peak[c] = std::max(peak[c], std::fabs(out[static_cast<size_t>(j * 6 + c)]));
    };
    engine->blocks[0].muted = 1;  // hear only event 1

    // Event 1 hard right first: -90 degrees lies between front right (-30)
    // and right surround (-110).
    events[1].panManual = true;
    events[1].panX = 1.0f;
    events[1].panY = 0.0f;
    UpdateSpatialPlacement(*engine, 1, events.data(), 2);
    std::array<float, 6> peak{};
    speakerPeaks(peak);
    EXPECT_GT(peak[1], 0.05f);
    EXPECT_GT(peak[5], 0.05f);
    for (int c : {0, 2, 4}) EXPECT_LT(peak[c], 1e-4f) << c;

    // Then hard left (+90: front left and left surround); the monitor must
    // not keep the gains it worked out for the old place.
    events[1].panX = -1.0f;
    UpdateSpatialPlacement(*engine, 1, events.data(), 2);
    EXPECT_EQ(engine->blocks[0].azimuth, 1.234f);
    EXPECT_NEAR(engine->blocks[1].azimuth, 90.0f * kDeg, 1e-6f);
    EXPECT_EQ(engine->blocks[1].hasPlacement, 1);
    speakerPeaks(peak);
    EXPECT_GT(peak[0], 0.05f);
    EXPECT_GT(peak[4], 0.05f);
    for (int c : {1, 2, 5}) EXPECT_LT(peak[c], 1e-4f) << c;

    // An index beyond the list gives that index's blocks the default.
    engine->blocks[1].eventIdx = 5;
    UpdateSpatialPlacement(*engine, 5, events.data(), 2);
    CacheBlock expected = engine->blocks[1];
    ResolvePlacement(expected, nullptr);
    EXPECT_EQ(engine->blocks[1].hasPlacement, 0);
    EXPECT_EQ(engine->blocks[1].azimuth, expected.azimuth);
}

} // namespace
