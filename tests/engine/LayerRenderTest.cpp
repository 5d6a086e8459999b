// The pieces of the layer render and the gain pass: EQ, pitch shift on
// restore, the waveform overview, the scale table and correction, the
// pitch estimate, per-event energy and the mix limit, block renumbering
// when events are deleted, and how often a layer's render opens its file.
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/LayerPitch.h"
#include "engine/LayerRender.h"
#include "engine/LayerRestore.h"
#include "engine/Loudness.h"
#include "engine/SourceReading.h"
#include "engine/WaveformOverview.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

TEST(LayerRenderTest, EqFlatWithinToleranceAndUniformHalf) {
    SampleBuffer x(4800);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.37f) * 0.5f;
    SampleBuffer y = x;
    const float nearFlat[5] = {1.005f, 1, 1, 1, 0.995f};
    ApplyEq(y, static_cast<int32_t>(y.size()), 48000, nearFlat);
    EXPECT_TRUE(y == x);
    const float half[5] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    ApplyEq(y, static_cast<int32_t>(y.size()), 48000, half);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], 0.5f * x[i], 1e-6f);
}

TEST(LayerRenderTest, RestoreAppliesPitchShiftAndFallsBackToSilence) {
    ScopedTempDir dir("qf-restore");
    const std::string path = dir / "tone.wav";
    ASSERT_TRUE(WriteSine(path, 1.0));
    AudioEngine engine;
    Result r;
    r.filepath = path;
    r.sourceDuration = 1.0f;
    r.duration = 1.0f;
    r.procMode = 2;
    r.pitchShift = 12.0f;
    CacheBlock b;
    b.duration = 1.0f;
    RestoreLayerAudio(engine, b, r, 48000, false);
    EXPECT_EQ(b.frames, 24000);
    EXPECT_FLOAT_EQ(b.duration, 0.5f);
    r.pitchShift = 0.005f;
    CacheBlock c;
    RestoreLayerAudio(engine, c, r, 48000, false);
    EXPECT_EQ(c.frames, 48000);
    r.filepath = dir / "missing.wav";
    r.duration = 0.25f;
    CacheBlock d;
    RestoreLayerAudio(engine, d, r, 48000, false);
    EXPECT_EQ(d.frames, 12000);
    for (float v : d.left) ASSERT_EQ(v, 0.0f);
}

TEST(LayerRenderTest, OverviewBinsHoldPeakAndRms) {
    CacheBlock b;
    b.frames = 4096;
    b.left.assign(4096, 0.0f);
    b.left[0] = -0.8f;
    b.left[1] = 0.6f;
    BuildWaveformOverview(b);
    EXPECT_EQ(b.overviewPeak.largest, 0.8f);
    EXPECT_FLOAT_EQ(PeakOverviewAt(b.overviewPeak, 0), 0.8f);
    EXPECT_NEAR(b.overviewRms[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(PeakOverviewAt(b.overviewPeak, 1), 0.0f);
    CacheBlock tiny;
    tiny.frames = 3;
    tiny.left = {0.1f, 0.2f, 0.3f};
    BuildWaveformOverview(tiny);
    float sum = 0;
    for (int k = 0; k < kOverviewBins; ++k) sum += PeakOverviewAt(tiny.overviewPeak, k);
    EXPECT_NEAR(sum, 0.6f, 1e-5f);  // three non-empty bins
}

// A kept overview holds the largest peak bit for bit (the gain rules read
// it) and every other within half a step of 1/65535 of it; silence stays
// silence and louder bins never read quieter than softer ones.
TEST(LayerRenderTest, KeptOverviewHoldsTheLargestExactly) {
    for (float largest : {0.0f, 1e-6f, 0.013f, 0.5f, 1.0f, 37.25f}) {
        std::vector<float> peaks(kOverviewBins);
        uint32_t x = 7u;
        for (float& v : peaks) {
            x = x * 1664525u + 1013904223u;
            v = largest * static_cast<float>(x >> 8) / 16777216.0f;
        }
        peaks[5] = 0.0f;
        peaks[kOverviewBins - 1] = largest;
        PeakOverview kept;
        StorePeakOverview(peaks.data(), kept);
        EXPECT_EQ(std::bit_cast<uint32_t>(kept.largest), std::bit_cast<uint32_t>(largest));
        EXPECT_EQ(PeakOverviewAt(kept, 5), 0.0f);
        for (int b = 0; b < kOverviewBins; ++b)
            ASSERT_LE(std::fabs(PeakOverviewAt(kept, b) - peaks[static_cast<size_t>(b)]), largest * 8e-6f)
                << largest << ", bin " << b;
        for (int b = 1; b < kOverviewBins; ++b) {
            if (peaks[static_cast<size_t>(b)] >= peaks[static_cast<size_t>(b - 1)]) {
                ASSERT_GE(kept.level[b], kept.level[b - 1]);
            }
        }
    }
}

namespace {

// The overview bin by bin, frame by frame: the reference for the bins'
// values, bit for bit.
void PlainOverview(const CacheBlock& block, float peaks[kOverviewBins], float rms[kOverviewBins]) {
    std::fill(peaks, peaks + kOverviewBins, 0.0f);
    std::fill(rms, rms + kOverviewBins, 0.0f);
    const int64_t frames = std::min<int64_t>(block.frames, static_cast<int64_t>(block.left.size()));
    if (frames < 1) return;
    const bool stereo = block.stereo && !block.right.empty();
    const double per = static_cast<double>(frames) / kOverviewBins;
    for (int b = 0; b < kOverviewBins; ++b) {
        const int64_t lo = static_cast<int64_t>(b * per);
        const int64_t hi = std::min(frames, static_cast<int64_t>((b + 1) * per));
        if (hi <= lo) continue;
        float peak = 0.0f;
        double sum = 0.0;
        for (int64_t i = lo; i < hi; ++i) {
            float v = std::fabs(block.left[static_cast<size_t>(i)]);
            if (stereo && i < static_cast<int64_t>(block.right.size()))
                v = std::max(v, std::fabs(block.right[static_cast<size_t>(i)]));
            peak = std::max(peak, v);
            sum += static_cast<double>(v) * v;
        }
        peaks[b] = peak;
        rms[b] = static_cast<float>(std::sqrt(sum / static_cast<double>(hi - lo)));
    }
}

} // namespace

TEST(LayerRenderTest, OverviewBinsAreThoseOfAPlainPassBitForBit) {
    // Lengths under, at and around the bin count, odd ones, a right channel
    // shorter than the left, a NaN on either side.
    const struct {
        int64_t frames;
        bool stereo;
        int64_t rightFrames;
        int64_t nanLeft, nanRight;  // -1: none
    } cases[] = {{1, false, 0, -1, -1},          {5, true, 5, -1, -1},          {2047, true, 2047, -1, -1},
                 {2048, false, 0, -1, -1},       {2049, true, 2049, 100, -1},   {8191, true, 8191, -1, 4000},
                 {240000, true, 240000, -1, -1}, {100003, true, 70001, 5, 9},   {77777, true, 0, -1, -1}};
    uint32_t state = 12345u;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(state)) * 4.6566e-10f;
    };
    for (const auto& c : cases) {
        CacheBlock block;
        block.frames = static_cast<int32_t>(c.frames);
        block.stereo = c.stereo ? 1 : 0;
        for (int64_t i = 0; i < c.frames; ++i) block.left.push_back(next() * (1.0f + static_cast<float>(i % 7)) / 8.0f);
        for (int64_t i = 0; i < c.rightFrames; ++i) block.right.push_back(next() * 0.3f);
        if (c.nanLeft >= 0) block.left[static_cast<size_t>(c.nanLeft)] = std::nanf("");
        if (c.nanRight >= 0) block.right[static_cast<size_t>(c.nanRight)] = std::nanf("");
        static float peaks[kOverviewBins], rms[kOverviewBins];
        PlainOverview(block, peaks, rms);
        BuildWaveformOverview(block);
        PeakOverview kept;
        StorePeakOverview(peaks, kept);
        ASSERT_EQ(std::bit_cast<uint32_t>(block.overviewPeak.largest), std::bit_cast<uint32_t>(kept.largest))
            << c.frames << " frames";
        for (int b = 0; b < kOverviewBins; ++b) {
            ASSERT_EQ(block.overviewPeak.level[b], kept.level[b]) << c.frames << " frames, bin " << b;
            ASSERT_EQ(std::bit_cast<uint32_t>(block.overviewRms[b]), std::bit_cast<uint32_t>(rms[b]))
                << c.frames << " frames, bin " << b;
        }
    }
}

TEST(LayerRenderTest, ScaleTableAndCorrection) {
    int32_t iv[12], n = 0;
    GetScaleIntervals(1, iv, n);
    EXPECT_EQ(n, 7);
    GetScaleIntervals(16, iv, n);
    EXPECT_EQ(n, 2);
    GetScaleIntervals(17, iv, n);
    EXPECT_EQ(n, 0);
    EXPECT_NEAR(ScaleCorrection(61.0f, 1, 0), -1.0f, 1e-6f);   // C# in C major: first of the ties, down to C
    EXPECT_NEAR(ScaleCorrection(64.3f, 1, 0), -0.3f, 1e-4f);  // float fmod of 1264.3
    EXPECT_NEAR(ScaleCorrection(66.0f, 1, 2), 0.0f, 1e-6f);    // F# in D major
    EXPECT_EQ(ScaleCorrection(61.0f, 0, 0), 0.0f);
}

TEST(LayerRenderTest, PitchOfAHarmonicTone) {
    const int n = 32768;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        double v = 0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * 440.0 * h * i / 48000.0) / h;
        x[static_cast<size_t>(i)] = static_cast<float>(0.3 * v);
    }
    float conf = 0;
    EXPECT_NEAR(DetectLayerPitch(x.data(), n, 48000.0f, &conf), 440.0f, 1.0f);
    EXPECT_GT(conf, 0.5f);
    std::vector<float> silence(8192, 0.0f);
    EXPECT_EQ(DetectLayerPitch(silence.data(), 8192, 48000.0f, &conf), 0.0f);
    EXPECT_EQ(conf, 0.0f);
}

TEST(LayerRenderTest, GainPassEnergyAndMixLimit) {
    AudioEngine engine;
    for (int i = 0; i < 2; ++i) {
        CacheBlock b;
        b.eventIdx = 0;
        b.duration = 1.0f;
        b.overviewPeak.largest = 0.1f;
        engine.blocks.push_back(b);
        engine.blockFadeIns.push_back(0.01f);
        engine.blockFadeOuts.push_back(0.05f);
    }
    FinalizeBlockGains(engine, true);
    EXPECT_NEAR(engine.blocks[0].gain, 0.70710678f, 1e-6f);
    EXPECT_NEAR(engine.blocks[1].gain, 0.70710678f, 1e-6f);
    EXPECT_TRUE(engine.cacheReady.load());

    // Peaks summing to 1.4 at master gain 1: every gain scaled by 0.5.
    AudioEngine loud;
    for (int i = 0; i < 2; ++i) {
        CacheBlock b;
        b.eventIdx = i;
        b.duration = 2.0f;
        b.overviewPeak.largest = 0.7f;
        loud.blocks.push_back(b);
        loud.blockFadeIns.push_back(0.01f);
        loud.blockFadeOuts.push_back(0.05f);
    }
    FinalizeBlockGains(loud, true);
    EXPECT_NEAR(loud.blocks[0].gain, 0.5f, 1e-5f);
    loud.masterGain.store(0.05f);
    FinalizeBlockGains(loud, true);
    EXPECT_NEAR(loud.blocks[0].gain, 1.0f, 1e-6f);
}

// The pass asked for after a level edit runs on its own thread over a copy
// and leaves exactly the gains and limit scale of the pass under the lock,
// for more blocks than one hold of the lock takes; while a render runs
// (cache not ready) it leaves the blocks to that render's own pass.
TEST(LayerRenderTest, AGainPassAsideLeavesWhatThePassUnderTheLockLeaves) {
    auto fill = [](AudioEngine& engine) {
        for (int i = 0; i < 700; ++i) {
            CacheBlock b;
            b.eventIdx = i / 3;
            b.resultSerial = static_cast<uint32_t>(i + 1);
            b.start = 0.37f * static_cast<float>(i % 40);
            b.duration = 1.0f + 0.01f * static_cast<float>(i % 7);
            b.baseGain = 0.4f + 0.001f * static_cast<float>(i);
            b.eventGain = i % 5 == 0 ? 0.5f : 1.0f;
            b.muted = i % 11 == 0;
            b.group = i % 3;
            b.overviewPeak.largest = 0.2f + 0.0005f * static_cast<float>(i);
            engine.blocks.push_back(b);
            engine.blockFadeIns.push_back(0.01f);
            engine.blockFadeOuts.push_back(0.05f);
        }
        engine.busGain[1].store(1.5f);
    };
    AudioEngine locked, aside;
    fill(locked);
    fill(aside);
    FinalizeBlockGains(locked, true);
    ASSERT_LT(locked.headroomScale.load(), 0.5f);  // the limit binds
    aside.cacheReady.store(true);
    RequestGainPass(aside);
    FinishGainPasses();
    EXPECT_FALSE(GainPassPending(aside));
    ASSERT_EQ(aside.blocks.size(), locked.blocks.size());
    for (size_t i = 0; i < aside.blocks.size(); ++i) ASSERT_EQ(aside.blocks[i].gain, locked.blocks[i].gain) << i;
    EXPECT_EQ(aside.headroomScale.load(), locked.headroomScale.load());

    // A level edit, then a render starting before its pass runs.
    for (CacheBlock& b : aside.blocks) b.eventGain = 0.25f;
    aside.cacheReady.store(false);
    const float before = aside.blocks[1].gain;
    RequestGainPass(aside);
    FinishGainPasses();
    EXPECT_EQ(aside.blocks[1].gain, before);
}

TEST(LayerRenderTest, DeletingAnEventRenumbersAndDropsItsBlocks) {
    AudioEngine engine;
    Document doc;
    doc.events.resize(9);  // ten before the deletion
    for (int e = 0; e < 10; ++e) {
        CacheBlock b;
        b.eventIdx = e;
        b.duration = 1.0f;
        b.resultSerial = static_cast<uint32_t>(1000 + e);
        engine.blocks.push_back(b);
        engine.blockFadeIns.push_back(0.01f * e);
        engine.blockFadeOuts.push_back(0.05f);
    }
    SyncEngineEvent(engine, doc, {3}, 10);
    ASSERT_EQ(engine.blocks.size(), 9u);
    for (size_t i = 0; i < engine.blocks.size(); ++i) EXPECT_EQ(engine.blocks[i].eventIdx, static_cast<int32_t>(i));
    EXPECT_EQ(engine.blocks[3].resultSerial, 1004u);
    EXPECT_FLOAT_EQ(engine.blockFadeIns[3], 0.04f);
}

TEST(LayerRenderTest, RelevelMeasuresThePeakOfBothChannelsAtAnyPosition) {
    // The peak caps the loudness gain (0.891 / peak). It must find the
    // loudest sample wherever it lies, on either channel.
    AudioEngine engine;
    engine.normalizeLUFS.store(true);
    for (float& t : engine.busTargetLufs) t = 0.0f;  // far above the noise: the peak cap decides
    const struct {
        size_t at;
        bool onRight;
        float value;
    } cases[] = {{0, false, 0.9f}, {7, false, -0.8f}, {4803, true, 0.7f}, {9600, true, -0.95f}, {9602, false, 0.6f}};
    for (const auto& c : cases) {
        CacheBlock block;
        block.frames = 9603;
        block.stereo = 1;
        block.left.assign(9603, 0.0f);
        block.right.assign(9603, 0.0f);
        for (size_t i = 0; i < 9603; ++i) {
            block.left[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
            block.right[i] = -block.left[i];
        }
        (c.onRight ? block.right : block.left)[c.at] = c.value;
        block.lufs = -1000.0f;
        float gain = 0.0f;
        RelevelBlock(engine, block, 48000, &gain);
        EXPECT_EQ(block.peak, std::fabs(c.value)) << c.at;
        EXPECT_FLOAT_EQ(gain, 0.891f / std::fabs(c.value)) << c.at;
    }
}

TEST(LayerRenderTest, ALayerMeasuredWhileOverviewedHasTheBlocksOwnFigures) {
    // With loudness normalisation on, the render takes the overview and the
    // loudness in one pass: the block's overview is the one it has with
    // normalisation off, and its loudness and peak are those of its samples.
    ScopedTempDir dir("qf-layer-measure");
    const struct {
        int channels;
        float duration;
    } cases[] = {{2, 1.3f}, {1, 0.7f}, {2, 0.01f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string path = (dir.path() / ("m" + std::to_string(c.channels) + ".wav")).string();
        ASSERT_TRUE(WriteNoise(path, 2.0, c.channels, 44100));
        CacheBlock blocks[2];
        for (int normalize = 0; normalize < 2; ++normalize) {
            ClearDecodedAudioCache();
            AudioEngine engine;
            engine.normalizeLUFS.store(normalize == 1);
            Result r;
            r.filepath = path;
            r.sourceOffset = 0.2f;
            r.sourceDuration = c.duration;
            r.duration = c.duration;
            r.procMode = 2;
            r.fmt = c.channels == 2 ? 1 : 0;
            CacheLayerRender(engine, r, 0, 48000, nullptr, 0, nullptr, 0, 0, false);
            ASSERT_EQ(engine.blocks.size(), 1u);
            blocks[normalize] = std::move(engine.blocks.back());
        }
        const CacheBlock& plain = blocks[0];
        const CacheBlock& measured = blocks[1];
        ASSERT_EQ(measured.left, plain.left);
        ASSERT_EQ(measured.right, plain.right);
        ASSERT_EQ(std::bit_cast<uint32_t>(measured.overviewPeak.largest), std::bit_cast<uint32_t>(plain.overviewPeak.largest));
        for (int b = 0; b < kOverviewBins; ++b) {
            ASSERT_EQ(measured.overviewPeak.level[b], plain.overviewPeak.level[b]);
            ASSERT_EQ(std::bit_cast<uint32_t>(measured.overviewRms[b]), std::bit_cast<uint32_t>(plain.overviewRms[b]));
        }
        const float* right = measured.stereo ? measured.right.data() : nullptr;
        float peak = -1.0f;
        const float lufs = MeasureLufsAndPeak(measured.left.data(), right, measured.frames, 48000, peak);
        EXPECT_EQ(measured.lufs, lufs);
        EXPECT_EQ(measured.peak, peak);
        EXPECT_GT(measured.peak, 0.0f);
        EXPECT_EQ(plain.lufs, -1000.0f);  // not measured with normalisation off
    }
}

TEST(LayerRenderTest, TwoLayersRenderedTogetherAreEachRenderedAsAlone) {
    // Two layers rendered together (their loudness measured side by side)
    // give the blocks and write-backs each gives rendered alone, bit for
    // bit: stereo beside stereo of another length, beside mono, beside a
    // missing file, a placeholder or a layer with nothing to render, and
    // with normalisation off.
    ScopedTempDir dir("qf-layer-pair");
    const std::string stereo = (dir.path() / "s.wav").string();
    const std::string mono = (dir.path() / "m.wav").string();
    ASSERT_TRUE(WriteNoise(stereo, 4.0, 2, 44100));
    ASSERT_TRUE(WriteNoise(mono, 3.0, 1, 48000));
    const auto layer = [](const std::string& path, float offset, float duration, bool twoChannels) {
        Result r;
        r.filepath = path;
        r.sourceOffset = offset;
        r.sourceDuration = duration;
        r.duration = duration;
        r.procMode = 2;
        r.fmt = twoChannels ? 1 : 0;
        r.weight = 0.5f;
        return r;
    };
    Result sketch = layer("", 0.0f, 1.0f, true);
    sketch.isSketch = true;
    const struct {
        const char* name;
        Result a, b;
        bool normalize;
    } cases[] = {
        {"stereo, stereo", layer(stereo, 0.3f, 2.5f, true), layer(stereo, 1.1f, 2.5f, true), true},
        {"longer, shorter", layer(stereo, 0.0f, 3.2f, true), layer(stereo, 0.7f, 0.45f, true), true},
        {"stereo, mono", layer(stereo, 0.2f, 1.0f, true), layer(mono, 0.1f, 1.0f, false), true},
        {"missing, stereo", layer((dir.path() / "gone.wav").string(), 0.0f, 1.0f, true),
         layer(stereo, 0.5f, 1.0f, true), true},
        {"stereo, placeholder", layer(stereo, 0.5f, 1.5f, true), sketch, true},
        {"nothing, stereo", layer("", 0.0f, 1.0f, true), layer(stereo, 0.5f, 1.5f, true), true},
        {"normalisation off", layer(stereo, 0.3f, 2.5f, true), layer(stereo, 1.1f, 2.0f, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result alone[2] = {c.a, c.b}, together[2] = {c.a, c.b};
        AudioEngine single, paired;
        for (AudioEngine* engine : {&single, &paired}) engine->normalizeLUFS.store(c.normalize);
        ClearDecodedAudioCache();
        CacheLayerRender(single, alone[0], 0, 48000, nullptr, 0, nullptr, 0, 0, false);
        CacheLayerRender(single, alone[1], 1, 48000, nullptr, 0, nullptr, 0, 0, false);
        ClearDecodedAudioCache();
        CacheLayerRenderBoth(paired, together[0], 0, together[1], 1, 48000, nullptr, 0, nullptr, 0, 0, false);

        ASSERT_EQ(paired.blocks.size(), single.blocks.size());
        EXPECT_EQ(paired.blockFadeIns, single.blockFadeIns);
        EXPECT_EQ(paired.missingSources, single.missingSources);
        for (size_t k = 0; k < single.blocks.size(); ++k) {
            const CacheBlock& want = single.blocks[k];
            const CacheBlock& got = paired.blocks[k];
            EXPECT_EQ(got.resultIndex, want.resultIndex);
            ASSERT_EQ(got.frames, want.frames);
            ASSERT_EQ(got.left, want.left);
            ASSERT_EQ(got.right, want.right);
            EXPECT_EQ(std::bit_cast<uint32_t>(got.lufs), std::bit_cast<uint32_t>(want.lufs));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.peak), std::bit_cast<uint32_t>(want.peak));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.loudnessGain), std::bit_cast<uint32_t>(want.loudnessGain));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.gain), std::bit_cast<uint32_t>(want.gain));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.overviewPeak.largest), std::bit_cast<uint32_t>(want.overviewPeak.largest));
            for (int b = 0; b < kOverviewBins; ++b) {
                ASSERT_EQ(got.overviewPeak.level[b], want.overviewPeak.level[b]);
                ASSERT_EQ(std::bit_cast<uint32_t>(got.overviewRms[b]), std::bit_cast<uint32_t>(want.overviewRms[b]));
            }
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(std::bit_cast<uint32_t>(together[k].normGain), std::bit_cast<uint32_t>(alone[k].normGain));
            EXPECT_EQ(together[k].isSketch, alone[k].isSketch);
            EXPECT_EQ(together[k].sourceMissing, alone[k].sourceMissing);
            EXPECT_EQ(together[k].filepath, alone[k].filepath);
        }
    }
}

TEST(LayerRenderTest, APlainLayerOpensItsFileOnceUnlessItHasChannelsToKeep) {
    // A plain layer reads its range (the decoded-audio cache keeps it from
    // the second read on, so the third render decodes nothing), and a file
    // of three or more channels is opened once more for its own channels.
    // One or two channels have none to keep: the read already told the
    // render so.
    ScopedTempDir dir("qf-layer-opens");
    const struct {
        int channels;
        uint64_t opens[3];  // by render: first, second, third
        bool sourceChannels;
    } cases[] = {{1, {1, 1, 0}, false}, {2, {1, 1, 0}, false}, {6, {2, 2, 1}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string path = (dir.path() / ("n" + std::to_string(c.channels) + ".wav")).string();
        ASSERT_TRUE(WriteNoise(path, 1.0, c.channels, 44100));
        ClearDecodedAudioCache();
        AudioEngine engine;
        for (int render = 0; render < 3; ++render) {
            Result r;
            r.filepath = path;
            r.sourceOffset = 0.1f;
            r.sourceDuration = 0.5f;
            r.duration = 0.5f;
            r.procMode = 2;
            r.fmt = 1;
            const uint64_t before = gSourceDecodeCount.load();
            CacheLayerRender(engine, r, render, 48000, nullptr, 0, nullptr, 0, 0, false);
            EXPECT_EQ(gSourceDecodeCount.load() - before, c.opens[render]) << "render " << render;
            ASSERT_EQ(engine.blocks.size(), static_cast<size_t>(render + 1));
            const CacheBlock& b = engine.blocks.back();
            EXPECT_EQ(b.hasSourceChannels != 0, c.sourceChannels);
            EXPECT_EQ(b.sourceChannels.size(), c.sourceChannels ? static_cast<size_t>(c.channels) : 0u);
            EXPECT_EQ(b.frames, 24000);
            EXPECT_FALSE(r.sourceMissing);
        }
    }
}

namespace {

// Two offsets a frame's fraction either side of a frame boundary: they
// start a frame apart in the file though they agree to the millisecond.
constexpr float kOffset = 0.5f - 0.1f / 48000.0f;
constexpr float kNeighbour = 0.5f + 0.1f / 48000.0f;

enum class Cached { Nothing, NeighbourBeforeRender, NeighbourBeforeRemake };

struct LayerKindCase {
    const char* kind;
    Result layer;
    // The range a neighbouring layer on the same file reads (empty path: none).
    std::string neighbourPath;
    float neighbourOffset = 0.0f, neighbourDuration = 0.0f;
    bool sourceChannels = false;
};

void ReadNeighbour(const LayerKindCase& c) {
    if (c.neighbourPath.empty()) return;
    SampleBuffer l, r;
    int32_t rate = 0;
    uint8_t stereo = 0;
    ASSERT_TRUE(ReadSourceCached(c.neighbourPath, c.neighbourOffset, c.neighbourDuration, 48000, c.layer.fmt != 0, l,
                                 r, rate, stereo, DecodedKeep::Always));
}

void ExpectSameAudio(const CacheBlock& is, const CacheBlock& was, const char* how) {
    SCOPED_TRACE(how);
    EXPECT_FALSE(is.evicted);
    EXPECT_EQ(is.frames, was.frames);
    EXPECT_EQ(is.stereo, was.stereo);
    EXPECT_EQ(is.duration, was.duration);
    EXPECT_TRUE(is.left == was.left);
    EXPECT_TRUE(is.right == was.right);
    EXPECT_EQ(is.hasSourceChannels, was.hasSourceChannels);
    EXPECT_TRUE(is.sourceChannels == was.sourceChannels);
    EXPECT_EQ(is.sourceChannelRoles, was.sourceChannelRoles);
}

} // namespace

// Every kind of layer, rendered, evicted and made again by each of the
// three hands that make a block again (a delivery's writer, the respawn
// before a bounce, the eviction's restore near the playhead), is bit for bit
// the block its render made, whatever the decoded-audio cache held at the
// render or at the remake: among the cases layers whose source starts lie
// within a frame of another layer's on the same file (the cache holding
// that neighbour's range must not lend it), and a fill whose layer starts
// into its source (its plan counts frames from the file's first).
TEST(LayerRenderTest, EveryLayerKindIsMadeAgainAsItsRenderMadeIt) {
    ScopedTempDir dir("qf-remade");
    const std::string noise = dir / "noise.wav", six = dir / "six.wav", partner = dir / "partner.wav";
    ASSERT_TRUE(WriteNoise(noise, 4.0, 2, 48000, 7));
    ASSERT_TRUE(WriteNoise(six, 2.0, 6, 48000, 9));
    ASSERT_TRUE(WriteNoise(partner, 3.0, 1, 48000, 11));
    const auto plain = [&](const std::string& path, float offset) {
        Result r;
        r.filepath = path;
        r.sourceOffset = offset;
        r.sourceDuration = 1.0f;
        r.duration = 1.0f;
        r.procMode = 2;
        r.fmt = 1;
        return r;
    };
    const auto fill = [&](float offset, bool loop) {
        Result r = plain(noise, offset);
        r.procMode = 1;
        r.sourceDuration = 4.0f;
        r.duration = 2.5f;
        r.fillLoop = loop;
        return r;
    };
    std::vector<LayerKindCase> cases;
    cases.push_back({"plain", plain(noise, kOffset), noise, kNeighbour, 1.0f});
    {
        Result clip = plain(noise, kNeighbour);  // a Clip's layer reads its event's source range
        clip.sourceDuration = clip.duration = 1.62f;
        cases.push_back({"Clip", clip, noise, kOffset, 1.62f});
    }
    {
        Result pitched = plain(noise, kOffset);
        pitched.pitchShift = 3.0f;
        cases.push_back({"pitch", pitched, noise, kNeighbour, 1.0f});
    }
    {
        Result eq = plain(noise, kOffset);
        eq.hasEqGains = true;
        const float gains[5] = {1.2f, 0.8f, 1.0f, 0.6f, 1.1f};
        std::copy(std::begin(gains), std::end(gains), eq.eqGains);
        cases.push_back({"EQ", eq, noise, kNeighbour, 1.0f});
    }
    cases.push_back({"source channels", plain(six, kOffset), six, kNeighbour, 1.0f, true});
    cases.push_back({"fill without a plan", fill(0.0f, false), "", 0.0f, 0.0f});
    cases.push_back({"fill into its source", fill(0.75f, false), noise, 0.0f, 600.0f});
    cases.push_back({"Bed (a looped fill)", fill(0.0f, true), "", 0.0f, 0.0f});
    {
        Result alloy = plain(noise, kOffset);
        alloy.procMode = 3;
        alloy.duration = 1.5f;
        alloy.alloyMid = AlloySource{partner, "", kOffset, 0.4f, "mid"};
        alloy.alloyHigh = AlloySource{noise, "", 1.25f, 0.625f, "high"};
        alloy.alloyEnv = AlloySource{partner, "", 0.0f, 1.0f, "env"};
        cases.push_back({"alloy", alloy, partner, kNeighbour, 0.4f});
    }
    {
        // A fill with a plan: the plan a first render of it drew.
        Result planned = fill(0.0f, false);
        AudioEngine engine;
        CacheLayerRender(engine, planned, 0, 48000, nullptr, 0, nullptr, 0, 0, false);
        ASSERT_FALSE(planned.fillChunks.empty());
        cases.push_back({"fill with a plan", planned, "", 0.0f, 0.0f});
    }

    for (const LayerKindCase& c : cases)
        for (const Cached cached : {Cached::Nothing, Cached::NeighbourBeforeRender, Cached::NeighbourBeforeRemake}) {
            SCOPED_TRACE(std::string(c.kind) + (cached == Cached::Nothing                ? ", nothing cached"
                                                : cached == Cached::NeighbourBeforeRender ? ", neighbour cached at the render"
                                                                                          : ", neighbour cached at the remake"));
            ClearDecodedAudioCache();
            ClearResultMemo();
            if (cached == Cached::NeighbourBeforeRender) ReadNeighbour(c);
            AudioEngine engine;
            std::vector<Result> layers = {c.layer};
            CacheLayerRender(engine, layers[0], 0, 48000, nullptr, 0, nullptr, 0, 0, false);
            ASSERT_EQ(engine.blocks.size(), 1u);
            ASSERT_FALSE(layers[0].isSketch);
            const CacheBlock rendered = engine.blocks[0];
            EXPECT_EQ(rendered.hasSourceChannels != 0, c.sourceChannels);
            const auto beforeRemake = [&] {
                EvictBlockAudio(engine.blocks[0]);
                ClearDecodedAudioCache();
                ClearResultMemo();
                if (cached == Cached::NeighbourBeforeRemake) ReadNeighbour(c);
            };

            beforeRemake();
            CacheBlock scratch;
            ExpectSameAudio(BlockWithAudio(engine, 0, layers, scratch), rendered, "a delivery's writer");
            beforeRemake();
            RespawnEvictedBlocks(engine, layers);
            ExpectSameAudio(engine.blocks[0], rendered, "the respawn before a bounce");
            beforeRemake();
            engine.cacheReady.store(true);
            SeekPlayhead(engine, 0.0);
            ASSERT_TRUE(WaitFor(60.0, [&] {
                RunEvictPass(engine, layers, 1);
                return engine.lastEvictPending == 0 && RestoresSettled(engine);
            }, std::chrono::milliseconds(5)));
            std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
            ExpectSameAudio(engine.blocks[0], rendered, "the eviction's restore");
        }
}
