// Monitoring laws and parameter tables: role routing, pairwise pans, the
// height blend, the diffuse send, channel gain rows; the reverb's targets
// and its tail's swing, a restarted reverb, the room's lines on speakers; the binaural bands and reflections; and the 5.1
// monitor placing a block on its speaker.
#include "engine/Binaural.h"
#include "engine/Playback.h"
#include "engine/Reverb.h"
#include "engine/SpeakerLayout.h"
#include "support/PlaybackFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace {

// Radians per degree: the pan functions and block azimuths take radians, and positive angles lie
// to the left.
constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;

// Only the listed channel is checked in each case. A gain of 0.7071 is 1/sqrt(2), so role 2 on
// stereo lands on both channels with squares that sum to 1.
TEST(SpeakerLayoutTest, RolesRouteToTheirSpeakerOrToSubstitutes) {
    struct Case {
        int32_t role, layout, channel;
        float gain;
    };
    // 7.1 lists its rear pair (roles 6, 7) before its side pair, in the
    // order of its channel mask: top rear left falls back to the rear left
    // in channel 4.
    const Case cases[] = {{2, 0, 0, 0.7071f}, {2, 0, 1, 0.7071f}, {6, 1, 4, 0.7071f},
                          {10, 4, 4, 0.7071f}, {4, 4, 6, 1.0f},    {12, 3, 0, 1.0f},
                          {5, 2, 5, 1.0f}};
    std::vector<float> g;
    for (const Case& c : cases) {
        RouteChannelRole(c.role, GetSpeakerLayout(c.layout), g);
        EXPECT_NEAR(g[static_cast<size_t>(c.channel)], c.gain, 1e-4f) << c.role << " on " << c.layout;
    }
    // g still holds the gains of the last case, on a twelve-channel layout. Matching exactly two
    // zeros proves that the call resizes and clears the vector even when the role has nowhere to
    // go.
    RouteChannelRole(3, GetSpeakerLayout(0), g);
    EXPECT_EQ(g, std::vector<float>(2, 0.0f)) << "LFE on stereo routes nowhere";
}

TEST(SpeakerLayoutTest, PairwisePansAndHeightBlendKeepEnergy) {
    // PanSpeakerGains gets a vector already sized to the layout and zeroed, which is why it is
    // refilled before the next pan.
    std::vector<float> g(2, 0.0f);
    PanSpeakerGains(0.0f, GetSpeakerLayout(0), false, 1.0f, g);
    EXPECT_NEAR(g[0], 0.7071f, 1e-4f);
    EXPECT_NEAR(g[1], 0.7071f, 1e-4f);
    std::fill(g.begin(), g.end(), 0.0f);
    // 30 degrees is exactly the left speaker's position, so that speaker takes the whole signal.
    PanSpeakerGains(30.0f * kDeg, GetSpeakerLayout(0), false, 1.0f, g);
    EXPECT_NEAR(g[0], 1.0f, 1e-5f);
    const SpeakerLayout five = GetSpeakerLayout(1);
    std::vector<float> s(6, 0.0f);
    // Straight behind, the pair has to be found across the wrap at 180 degrees: the two surrounds,
    // channels 4 and 5, share the signal equally.
    PanSpeakerGains(std::numbers::pi_v<float>, five, false, 1.0f, s);
    EXPECT_NEAR(s[4], 0.7071f, 1e-4f);
    EXPECT_NEAR(s[5], 0.7071f, 1e-4f);

    const SpeakerLayout tall = GetSpeakerLayout(2);
    std::vector<float> h;
    SpatialPanGains(20.0f * kDeg, 0.0f, tall, h);
    std::vector<float> top(12, 0.0f);
    PanSpeakerGains(20.0f * kDeg, tall, true, 1.0f, top);
    ApplyHeightBlend(h, 20.0f * kDeg, 2.0f, tall);  // 2.0 acts as pi/2: all on the top layer
    // The comparison runs over all twelve channels, so the blend must also empty the lower layer,
    // not just fill the top one.
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(h[i], top[i], 1e-5f) << i;
    std::vector<float> flat = {0.6f, 0.8f};
    ApplyHeightBlend(flat, 0.0f, 1.0f, GetSpeakerLayout(0));
    EXPECT_EQ(flat, (std::vector<float>{0.6f, 0.8f})) << "no top layer: unchanged";
    // The three controls do not combine as a plain product: halving all of them gives 0.257, where
    // 0.67 / 8 would be about 0.084. A first argument of zero must give exactly zero, whatever the
    // others are.
    EXPECT_NEAR(DiffuseSendGain(0.5f, 0.5f, 0.5f), 0.25704f, 1e-5f);
    EXPECT_NEAR(DiffuseSendGain(1.0f, 1.0f, 1.0f), 0.67f, 1e-6f);
    EXPECT_EQ(DiffuseSendGain(0.0f, 1.0f, 1.0f), 0.0f);
}

// BuildChannelGainRows returns one row per source channel, each indexed by speaker channel. A
// spatialAmount of 0 keeps the channel's own role, and 1 with a placement moves it wholly to the
// azimuth.
TEST(SpeakerLayoutTest, ChannelGainRowsBlendTowardThePlacementAndAddTheLfeSend) {
    CacheBlock mono;
    mono.spatialAmount = 0.0f;
    auto rows = BuildChannelGainRows(mono, false, GetSpeakerLayout(1), 1.0f, 0.4f);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FLOAT_EQ(rows[0][2], 1.0f) << "mono: centre";
    EXPECT_FLOAT_EQ(rows[0][3], 0.4f) << "LFE send";
    CacheBlock placed;
    placed.hasPlacement = 1;
    placed.spatialAmount = 1.0f;
    placed.azimuth = 110.0f * kDeg;
    rows = BuildChannelGainRows(placed, false, GetSpeakerLayout(1), 0.0f, 0.0f);
    EXPECT_NEAR(rows[0][4], 1.0f, 1e-4f) << "own placement at the left surround";
    EXPECT_NEAR(rows[0][2], 0.0f, 1e-4f);
    CacheBlock pair;
    pair.spatialAmount = 0.0f;
    // With two source channels the send of 0.5 is halved to 0.25 per row, so identical left and
    // right signals add up to 0.5 at the LFE rather than 1.0.
    rows = BuildChannelGainRows(pair, true, GetSpeakerLayout(2), 1.0f, 0.5f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FLOAT_EQ(rows[0][0], 1.0f);
    EXPECT_FLOAT_EQ(rows[1][1], 1.0f);
    EXPECT_FLOAT_EQ(rows[1][3], 0.25f) << "the LFE send is shared between the channels";
}

// UpdateReverb sets targets, so the target fields are read here without processing any audio. The
// pre-delay of 720 frames is 15 ms at 48 kHz.
TEST(ReverbTest, DefaultTargetsAt48kHz) {
    FdnReverb r;
    InitEngineReverb(r, 48000);
    UpdateReverb(r, ReverbParams{});
    EXPECT_NEAR(r.feedbackTarget, 0.8471f, 1e-3f);
    EXPECT_NEAR(r.outputGainTarget, 4.804f, 1e-3f);
    EXPECT_NEAR(r.modDepthTarget, 0.05f, 1e-6f);
    EXPECT_NEAR(r.preDelayTarget, 720.0f, 1e-2f);
    ReverbParams dark;
    dark.damping = 1.0f;
    dark.preDelay = 1.0f;
    UpdateReverb(r, dark);
    // One-pole low-pass coefficient, 1 - exp(-2 pi f / rate). Full damping puts the cutoff at
    // 543.5 Hz, which gives about 0.0687.
    EXPECT_NEAR(r.dampingTarget, 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 543.5f / 48000.0f), 1e-4f);
    // One frame short of 19200, which is 400 ms at 48 kHz.
    EXPECT_FLOAT_EQ(r.preDelayTarget, 19199.0f);
    for (float t : r.lengthTarget) EXPECT_LE(t, 16320.0f);
}

TEST(ReverbTest, TheDelaySwingIsATimeNotAShareOfTheLine) {
    FdnReverb r;
    InitEngineReverb(r, 48000);
    // Set directly instead of through UpdateReverb, which would only move the target.
    r.modDepth = 0.05f;
    // +-0.9 ms at the peak of (sin A + 0.75 sin B): about 8 cents at most.
    EXPECT_NEAR(ReverbSwingSamples(r) * 1.75f / 48.0f, 0.875f, 1e-3f);
}

TEST(ReverbTest, ARestartedReverbSoundsAsAFreshOne) {
    // A reverb that has rung through other settings (lines gliding, the
    // modulation turned on), restarted, plays an impulse exactly as one
    // just made does: what an offline render starts from.
    std::vector<float> noise(4096), l(4096), r(4096);
    uint32_t x = 7;
    for (float& v : noise) v = static_cast<float>(static_cast<int32_t>(x = x * 1664525u + 1013904223u)) * 2e-10f;
    // Large (fixed line arrays): on the heap.
    const auto used = std::make_unique<FdnReverb>();
    InitEngineReverb(*used, 48000);
    ReverbParams other;
    other.size = 0.9f;
    other.modulation = 1.0f;
    UpdateReverb(*used, other);
    // Five blocks are 20480 frames, about 0.43 s, enough to fill the reverb with sound under the
    // other settings. No line taps are asked for here.
    for (int i = 0; i < 5; ++i) ProcessReverb(*used, noise.data(), noise.data(), l.data(), r.data(), 4096, nullptr, 0);
    RestartReverb(*used);
    const auto fresh = std::make_unique<FdnReverb>();
    InitEngineReverb(*fresh, 48000);
    std::vector<float> impulse(4096, 0.0f);
    impulse[10] = 1.0f;
    // The tap arrays point into the vectors a and b, which must not be resized while these
    // pointers are in use.
    float* tapsA[8];
    float* tapsB[8];
    std::vector<std::vector<float>> a(8, std::vector<float>(4096)), b(8, std::vector<float>(4096));
    for (int k = 0; k < 8; ++k) tapsA[k] = a[k].data(), tapsB[k] = b[k].data();
    std::vector<float> l2(4096), r2(4096);
    for (int block = 0; block < 4; ++block) {
        // Both reverbs get the same parameters before each block. The restarted one must not glide
        // there from its old settings, or the exact comparisons below would fail.
        UpdateReverb(*used, ReverbParams{});
        UpdateReverb(*fresh, ReverbParams{});
        const float* in = block == 0 ? impulse.data() : noise.data();
        ProcessReverb(*used, in, in, l.data(), r.data(), 4096, tapsA, 8);
        ProcessReverb(*fresh, in, in, l2.data(), r2.data(), 4096, tapsB, 8);
        ASSERT_EQ(l, l2) << block;
        ASSERT_EQ(r, r2) << block;
        ASSERT_EQ(a, b) << block;
    }
    // Two silent reverbs would also compare equal, so this makes sure that something was heard.
    EXPECT_GT(*std::max_element(l.begin(), l.end()), 1e-4f);
}

TEST(ReverbTest, TheRoomsLinesKeepTheirEnergyOnEveryLayout) {
    // sqrt(2/8) = 0.5 per line: the eight lines together carry two lines'
    // worth of power on any speaker layout, as a pair of returns does.
    for (int32_t index : {1, 2, 4}) {
        const SpeakerLayout layout = GetSpeakerLayout(index);
        double power = 0.0;
        std::vector<float> g;
        for (int32_t k = 0; k < 8; ++k) {
            ReverbTapGains(k, 8, layout, g);
            ASSERT_EQ(g.size(), layout.roles.size());
            // Squared gains are summed over all lines and speakers, because power is what has to
            // match between layouts. The LFE must get exactly zero, not merely little.
            for (size_t c = 0; c < g.size(); ++c) {
                power += double(g[c]) * g[c];
                if (layout.roles[c] == kRoleLfe) {
                    EXPECT_EQ(g[c], 0.0f);
                }
            }
        }
        EXPECT_NEAR(power, 2.0, 1e-4) << layout.name;
    }
}

TEST(ReverbTest, TailDecaysAndRecoversFromGarbage) {
    FdnReverb r;
    InitEngineReverb(r, 48000);
    UpdateReverb(r, ReverbParams{});
    std::vector<float> in(4096, 0.0f), l(4096), rr(4096);
    in[0] = 1.0f;
    // The NaN comes one frame after the impulse. If it entered the feedback it would circulate for
    // good, so each output sample must be finite while the impulse still has to ring.
    in[1] = std::nanf("");
    ProcessReverb(r, in.data(), in.data(), l.data(), rr.data(), 4096, nullptr, 0);
    float peak = 0.0f;
    for (float v : l) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 1e-3f);
    std::fill(in.begin(), in.end(), 0.0f);
    // 60 blocks of 4096 frames are 245760 frames, 5.12 s at 48 kHz. The late peak is read from the
    // last block alone and must be under 1% of the first, a drop of 40 dB.
    for (int i = 0; i < 60; ++i) ProcessReverb(r, in.data(), in.data(), l.data(), rr.data(), 4096, nullptr, 0);
    float late = 0.0f;
    for (float v : l) late = std::max(late, std::fabs(v));
    EXPECT_LT(late, peak * 0.01f) << "5 s later the tail has died down";
}

TEST(BinauralTest, BandsAndReflectionsAt48kHz) {
    BinauralBands bands;
    configureBands(bands, GetSpeakerLayout(2), 48000.0f);
    ASSERT_EQ(bands.count, 12);
    struct Case {
        int band, delay;
        float nearGain, farGain;
    };
    // Delays are in samples at 48 kHz, so 18 is 0.375 ms. Band 2, the centre, reaches both ears
    // alike. Band 6 has band 0's delay with both gains times 0.92 (0.74 * 0.92 = 0.6808), and band
    // 10 relates to band 8 in the same way.
    const Case cases[] = {{0, 18, 1.0f, 0.74f}, {2, 0, 1.0f, 1.0f}, {4, 35, 0.92f, 0.4705f},
                          {6, 18, 0.92f, 0.6808f}, {8, 26, 1.03f, 0.6513f}, {10, 26, 0.9476f, 0.5992f}};
    for (const Case& c : cases) {
        const BinauralBand& b = bands.bands[c.band];
        EXPECT_EQ(b.delay, c.delay) << c.band;
        EXPECT_NEAR(b.nearGain, c.nearGain, 1e-3f) << c.band;
        EXPECT_NEAR(b.farGain, c.farGain, 1e-3f) << c.band;
    }
    EXPECT_TRUE(bands.bands[3].direct);
    EXPECT_NEAR(bands.bands[0].farCoef, 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 2800.0f / 48000.0f), 1e-4f);
    BinauralBands fast;
    configureBands(fast, GetSpeakerLayout(2), 192000.0f);
    // Band 4 has 35 samples of delay at 48 kHz, which would be about 140 at four times the rate.
    // The limit of 126 applies instead.
    EXPECT_EQ(fast.bands[4].delay, 126) << "held within the ring";
    BinauralReflections refl;
    configureReverb(refl, 48000.0f);
    // Reflection delays in samples, from about 7.9 ms to 40.7 ms. No delay occurs in both ears.
    const int left[6] = {379, 724, 926, 1310, 1492, 1953};
    const int right[6] = {446, 628, 1041, 1185, 1627, 1819};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(refl.delayLeft[k], left[k]);
        EXPECT_EQ(refl.delayRight[k], right[k]);
    }
}

TEST(BinauralTest, AFrontLeftImpulseIsLouderInTheLeftEarAndLateByTheLookAhead) {
    auto engine = MakePlayingEngine();
    EnableBinauralMonitoring(*engine);
    std::vector<float> impulse(4800, 0.0f);
    impulse[1000] = 1.0f;  // past the 15 ms fade-in
    CacheBlock b = MakeBlock(impulse, 0.0f);
    b.hasPlacement = 1;
    b.spatialAmount = 1.0f;
    b.azimuth = 30.0f * kDeg;
    AddBlock(*engine, b, 0.0f, 0.0f);
    // Clears the fade-in of the only block, index 0, so that no ramp scales the impulse.
    engine->blockFadeIns[0] = 0.0f;
    std::vector<float> l(2048), r(2048);
    engine->Render(l.data(), r.data(), 2048);
    // -1 means nothing was heard yet. If the right ear stayed silent, firstR would still be -1 and
    // the ordering check below would fail.
    int firstL = -1, firstR = -1;
    for (int j = 0; j < 2048; ++j) {
        if (firstL < 0 && std::fabs(l[static_cast<size_t>(j)]) > 1e-4f) firstL = j;
        if (firstR < 0 && std::fabs(r[static_cast<size_t>(j)]) > 1e-4f) firstR = j;
    }
    EXPECT_EQ(firstL, 1048) << "the look-ahead limiter delays by 48 frames";
    EXPECT_GE(firstR, firstL);
    EXPECT_GT(std::fabs(l[1048]), 3.0f * std::fabs(r[1048])) << "the far ear is shadowed";
    // The playhead counts the frames rendered and does not subtract the limiter's 48 frames of
    // delay.
    EXPECT_EQ(engine->playhead.load(), 2048);
}

TEST(MultichannelMonitorTest, APlacedBlockSoundsOnItsSpeakerAndTheMapMovesIt) {
    auto engine = MakePlayingEngine();
    engine->playback->monitorLayout.store(1);
    CacheBlock b = MakeBlock(SineSamples(9600, 300.0), 0.0f);
    b.hasPlacement = 1;
    b.spatialAmount = 1.0f;
    b.azimuth = -110.0f * kDeg;  // right surround
    AddBlock(*engine, b);
    std::vector<float> out(6 * 2048);
    engine->RenderInterleaved(out.data(), 6, 2048);
    float peak[6] = {};
    // The first 1000 frames are skipped so that the start of the block does not enter the levels.
    // Samples are interleaved, so frame j of channel c is at j * 6 + c.
    for (int j = 1000; j < 2048; ++j)
        for (int c = 0; c < 6; ++c) peak[c] = std::max(peak[c], std::fabs(out[static_cast<size_t>(j * 6 + c)]));
    EXPECT_NEAR(peak[5], 0.5f, 0.02f);
    for (int c = 0; c < 5; ++c) EXPECT_LT(peak[c], 1e-4f) << c;
    // The map is indexed by speaker channel and holds the output it goes to, counted from zero.
    engine->playback->monitorChannelMap[5].store(0);  // routed to output 1
    engine->RenderInterleaved(out.data(), 6, 2048);
    float moved = 0.0f;
    // Output 0 was below 1e-4 in the first pass, so a level of 0.5 here can only come from the new
    // routing. The block is 9600 frames long and still sounding, so no frames need skipping.
    for (int j = 0; j < 2048; ++j) moved = std::max(moved, std::fabs(out[static_cast<size_t>(j * 6)]));
    EXPECT_NEAR(moved, 0.5f, 0.02f);
    EXPECT_EQ(engine->playhead.load(), 4096);
}

TEST(MultichannelMonitorTest, IdentificationNoiseOnOneChannelOnly) {
    auto engine = MakePlayingEngine();
    engine->playback->monitorLayout.store(1);
    // The request counts channels from zero, so 2 is the third output. No block was added, which
    // leaves the noise as the only sound.
    engine->playback->identRequested.store(2);
    std::vector<float> out(6 * 1024);
    engine->RenderInterleaved(out.data(), 6, 1024);
    float peak[6] = {};
    for (int j = 0; j < 1024; ++j)
        for (int c = 0; c < 6; ++c) peak[c] = std::max(peak[c], std::fabs(out[static_cast<size_t>(j * 6 + c)]));
    EXPECT_GT(peak[2], 1e-3f);
    // The peaks are absolute values, so a sum of exactly zero means that each of the other five
    // channels is fully silent.
    EXPECT_EQ(peak[0] + peak[1] + peak[3] + peak[4] + peak[5], 0.0f);
    engine->playback->identRequested.store(7);  // beyond a 6-channel stream: silence
    // The buffer still holds the noise of the first pass, so finding only zeros also shows that
    // the render overwrites it when there is nothing to play.
    engine->RenderInterleaved(out.data(), 6, 1024);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

} // namespace
