// The export mix on blocks the engine rendered from generated tones (no
// audio device): a block starting before the range and running past its
// end, a mono layer on AmbiX W and X only, a first-order B-format source
// passed through to AmbiX, pitch shifts of 0.005 (played as it is) and 0.02
// semitones (pitched by the render), the diffuse send and the 7.1 diffuse
// feed, the reverb spread's base gain g0 over the engine's own reverb lines,
// and a mixdown with its stems that decodes no source at all.
#include "export/ExportMix.h"

#include "engine/LayerRender.h"
#include "engine/OfflineRender.h"
#include "engine/SourceReading.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>

namespace {

constexpr uint32_t kRate = 48000;

using Buffers = std::vector<std::vector<float>>;
// Output channels, as an export holds them.
using Channels = std::vector<SampleBuffer>;

Channels Zeros(size_t channels, int64_t frames) {
    Channels out(channels);
    for (SampleBuffer& c : out) c.AssignZeros(size_t(frames));
    return out;
}

float Peak(std::span<const float> v, size_t from = 0, size_t to = SIZE_MAX) {
    float m = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

double Rms(std::span<const float> v, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

class ExportMixTest : public testing::Test {
protected:
    void SetUp() override {
        ClearDecodedAudioCache();
        ASSERT_TRUE(WriteSine(dir_ / "tone.wav", 4.0, 1, int(kRate), 440.0));
        ASSERT_TRUE(WriteSine(dir_ / "pair.wav", 4.0, 2, int(kRate), 330.0));
        ASSERT_TRUE(WriteBFormatTone(dir_ / "bformat.wav", 4.0));
    }

    // Renders the layers and mixes every block into `layout` over [rangeStart,
    // rangeStart + frames).
    Channels Mix(const SpeakerLayout& layout, int64_t frames, float rangeStart, float spatialAmount = 0.0f,
                 float spatialDiffuse = 0.0f, SampleBuffer* diffuseLeft = nullptr,
                 SampleBuffer* diffuseRight = nullptr) {
        Channels out = Zeros(layout.roles.size(), frames);
        for (size_t i = 0; i < engine_.blocks.size(); ++i)
            AccumulateLayer(engine_.blocks[i], int32_t(i), engine_, layout, out, frames, kRate, 1.0f, rangeStart,
                            spatialAmount, spatialDiffuse, diffuseLeft, diffuseRight);
        return out;
    }

    void Render(const std::vector<SessionLayer>& layers) { RenderSession(layers, document_, engine_); }

    SessionLayer Layer(const std::string& file, float start, float duration) const {
        SessionLayer layer;
        layer.path = dir_ / file;
        layer.startTime = start;
        layer.duration = duration;
        return layer;
    }

    // The envelope and the source a mono layer's block mixes, as playback
    // mixes them: what output frame o = start + i must hold (times a gain).
    struct Expected {
        int64_t start = 0;
        std::vector<float> envelope, source;
    };
    Expected ExpectedMono(size_t block, float rangeStart) {
        Expected e;
        const CacheBlock& b = engine_.blocks[block];
        const LayerLevels levels = PrepareLayerLevels(b, int32_t(block), engine_, 1.0f, int32_t(kRate), rangeStart);
        e.start = levels.startFrame;
        const int64_t n = BlockPlayableFrames(b, int32_t(kRate));
        for (int64_t i = 0; i < n; ++i) e.envelope.push_back(BlockGainAt(b, levels, i));
        e.source.assign(b.left.begin(), b.left.end());
        e.source.resize(size_t(n), 0.0f);
        return e;
    }

    ScopedTempDir dir_{"qf-mix"};
    Document document_;
    AudioEngine engine_;
};

TEST_F(ExportMixTest, ABlockCutByTheRangeAtBothEnds) {
    Render({Layer("tone.wav", 1.0f, 2.0f)});
    const SpeakerLayout layout = GetSpeakerLayout(1);
    const Channels full = Mix(layout, 4 * kRate, 0.0f);
    // The range starts half a second into the block and ends half a second
    // before it does.
    const int64_t frames = kRate;
    const Channels cut = Mix(layout, frames, 1.5f);
    const int64_t offset = int64_t(1.5 * kRate);
    float compared = 0.0f;
    for (size_t c = 0; c < layout.roles.size(); ++c)
        for (int64_t i = 0; i < frames; ++i) {
            ASSERT_EQ(cut[c][size_t(i)], full[c][size_t(offset + i)]) << c << " " << i;
            compared = std::max(compared, std::fabs(cut[c][size_t(i)]));
        }
    EXPECT_GT(compared, 0.05f);
    EXPECT_GT(Peak(full[2], size_t(kRate), size_t(offset)), 0.05f);  // sound before the range start
    EXPECT_GT(Peak(full[2], size_t(offset + frames), size_t(3 * kRate)), 0.05f);  // and past its end
    // A mono source goes to the centre, nothing else, without placement.
    const Expected e = ExpectedMono(0, 1.5f);
    for (int64_t i : {int64_t(0), int64_t(1000), frames - 1})
        EXPECT_NEAR(cut[2][size_t(i)], e.envelope[size_t(i - e.start)] * e.source[size_t(i - e.start)], 1e-6f);
    for (size_t c : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(Peak(cut[c]), 0.0f) << c;
}

TEST_F(ExportMixTest, AMonoLayerLandsOnAmbiXWAndXOnly) {
    Render({Layer("tone.wav", 0.5f, 2.0f)});
    const Channels out = Mix(GetSpeakerLayout(3), 3 * kRate, 0.0f, 0.0f);  // pan weight 0
    EXPECT_GT(Peak(out[0]), 0.05f);
    EXPECT_TRUE(out[0] == out[3]);  // W and X: front, gain 1
    EXPECT_EQ(Peak(out[1]), 0.0f);
    EXPECT_EQ(Peak(out[2]), 0.0f);
}

TEST_F(ExportMixTest, ABFormatSourceKeepsItsChannelsInAmbiX) {
    Render({Layer("bformat.wav", 0.0f, 2.0f)});
    const Channels out = Mix(GetSpeakerLayout(3), 2 * kRate, 0.0f);
    // W, Y, Z, X at 1, 0.5, 0.25, 0.75 of the tone, channel for channel,
    // with the ".amb" file's W brought back to AmbiX's full level (× √2).
    const size_t at = kRate / 2 + 17;
    ASSERT_GT(std::fabs(out[0][at]), 0.01f);
    const float w = out[0][at] / std::sqrt(2.0f);
    EXPECT_NEAR(out[1][at] / w, 0.5f, 1e-3f);
    EXPECT_NEAR(out[2][at] / w, 0.25f, 1e-3f);
    EXPECT_NEAR(out[3][at] / w, 0.75f, 1e-3f);
    // Decoded onto 5.1 it reaches the speakers, never the LFE.
    const Channels speakers = Mix(GetSpeakerLayout(1), 2 * kRate, 0.0f);
    EXPECT_GT(Peak(speakers[0]), 0.01f);
    EXPECT_EQ(Peak(speakers[3]), 0.0f);
}

TEST_F(ExportMixTest, PitchShiftsBelowAHundredthOfASemitoneArePlayedAsTheyAre) {
    struct Case {
        float pitch;
        bool pitched;
    };
    for (const Case c : {Case{0.005f, false}, Case{0.02f, true}}) {
        SCOPED_TRACE(c.pitch);
        SessionLayer layer = Layer("tone.wav", 0.25f, 2.0f);
        layer.pitchShift = c.pitch;
        Render({layer});
        ASSERT_FLOAT_EQ(document_.results[0].pitchShift, c.pitch);
        // The render pitched the block (it is shorter) or left it as read.
        EXPECT_EQ(engine_.blocks[0].frames != int32_t(2 * kRate), c.pitched);
        const Channels out = Mix(GetSpeakerLayout(1), 3 * kRate, 0.0f);
        const Expected want = ExpectedMono(0, 0.0f);
        float error = 0.0f, peak = 0.0f;
        for (size_t i = 0; i < want.envelope.size(); ++i) {
            const float y = out[2][size_t(want.start) + i];
            error = std::max(error, std::fabs(y - want.envelope[i] * want.source[i]));
            peak = std::max(peak, std::fabs(y));
        }
        EXPECT_GT(peak, 0.05f);
        EXPECT_LT(error, 1e-6f);  // exactly what playback mixes of the block
    }
}

TEST_F(ExportMixTest, TheDiffuseSendAndThe71DiffuseFeed) {
    Render({Layer("tone.wav", 0.0f, 3.0f)});
    const int64_t frames = 3 * kRate;
    SampleBuffer left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    const SpeakerLayout layout = GetSpeakerLayout(4);
    Mix(layout, frames, 0.0f, 0.0f, 1.0f, &left, &right);
    // A mono source sends the same signal to both sides at DiffuseSendGain.
    const CacheBlock& block = engine_.blocks[0];
    const float d = DiffuseSendGain(1.0f, block.weight, block.frontBack);
    ASSERT_GT(d, 0.0f);
    const Expected e = ExpectedMono(0, 0.0f);
    for (int64_t i : {int64_t(4800), int64_t(60000)})
        EXPECT_NEAR(left[size_t(i)], d * e.envelope[size_t(i)] * e.source[size_t(i)], 1e-6f);
    EXPECT_TRUE(left == right);

    Channels out = Zeros(layout.roles.size(), frames);
    AccumulateLayers(left, right, frames, kRate, layout, out);
    // Seven speakers (not the LFE), each at sqrt(1/7) of the high-passed
    // send: the all-pass chains keep the level of a steady tone.
    const size_t from = kRate / 2, to = size_t(frames) - kRate / 2;
    const double input = Rms(left, from, to);
    ASSERT_GT(input, 0.01);
    for (size_t c = 0; c < out.size(); ++c) {
        SCOPED_TRACE(c);
        if (layout.roles[c] == kRoleLfe) {
            EXPECT_EQ(Peak(out[c]), 0.0f);
            continue;
        }
        EXPECT_NEAR(Rms(out[c], from, to) / input, std::sqrt(1.0 / 7.0), 0.02);
    }
    // Each speaker's chain is its own: no two carry the same signal.
    EXPECT_FALSE(out[0] == out[1]);
    EXPECT_FALSE(out[4] == out[6]);
}

TEST_F(ExportMixTest, TheReverbSpreadsAtG0) {
    Render({Layer("tone.wav", 0.0f, 1.0f)});
    ReverbParams params;
    params.groupSends[0] = 0.8f;
    SampleBuffer wetLeft, wetRight;
    Channels lines;
    ASSERT_TRUE(RenderReverbStem(engine_, params, int32_t(kRate), 2.0f, 0.0f, wetLeft, wetRight, &lines));
    ASSERT_EQ(lines.size(), 8u);
    const int64_t frames = 2 * kRate;
    const SpeakerLayout ambix = GetSpeakerLayout(3);

    // One wet channel: W = sqrt(2) × wet.
    Channels one = Zeros(4, frames);
    AccumulateSpread({lines[0]}, frames, ambix, one);
    // Eight: W = 0.5 × their sum.
    Channels eight = Zeros(4, frames);
    AccumulateSpread(lines, frames, ambix, eight);
    float peak = 0.0f;
    for (size_t i = 0; i < size_t(frames); i += 7) {
        EXPECT_NEAR(one[0][i], std::sqrt(2.0f) * lines[0][i], 1e-6f);
        float sum = 0.0f;
        for (const auto& line : lines) sum += line[i];
        EXPECT_NEAR(eight[0][i], 0.5f * sum, 1e-5f);
        peak = std::max(peak, std::fabs(lines[0][i]));
    }
    EXPECT_GT(peak, 1e-4f);
    // On 7.1.4 the lines reach both layers and never the LFE.
    const SpeakerLayout height = GetSpeakerLayout(2);
    Channels speakers = Zeros(height.roles.size(), frames);
    AccumulateSpread(lines, frames, height, speakers);
    EXPECT_EQ(Peak(speakers[3]), 0.0f);
    EXPECT_GT(Peak(speakers[0]), 0.0f);
    EXPECT_GT(Peak(speakers[8]), 0.0f);
}

TEST_F(ExportMixTest, AMixdownAndItsStemsDecodeNoSource) {
    // Four layers over two files, one of them twice at the same region: the
    // mix takes every block's samples as playback holds them, so it never
    // opens a file (a second reading could differ from what was heard).
    SessionLayer a = Layer("tone.wav", 0.0f, 1.0f), b = Layer("pair.wav", 0.5f, 1.0f);
    SessionLayer c = Layer("tone.wav", 1.5f, 1.0f), d = Layer("pair.wav", 2.0f, 1.5f);
    b.group = 1;
    b.fmt = 1;
    d.group = 1;
    d.fmt = 1;
    Render({a, b, c, d});
    ClearDecodedAudioCache();
    const uint64_t before = gSourceDecodeCount.load();
    const SpeakerLayout layout = GetSpeakerLayout(1);
    const int64_t frames = 4 * kRate;
    // The mixdown, then one stem per bus, then the mixdown again.
    Channels mixdown = Mix(layout, frames, 0.0f, 1.0f);
    for (int32_t bus : {0, 1}) {
        Channels stem = Zeros(layout.roles.size(), frames);
        for (size_t i = 0; i < engine_.blocks.size(); ++i)
            if (engine_.blocks[i].group == bus)
                AccumulateLayer(engine_.blocks[i], int32_t(i), engine_, layout, stem, frames, kRate, 1.0f, 0.0f,
                                1.0f, 0.0f, nullptr, nullptr);
        EXPECT_GT(Peak(stem[0]) + Peak(stem[2]), 0.01f) << bus;
    }
    EXPECT_TRUE(Mix(layout, frames, 0.0f, 1.0f) == mixdown);
    EXPECT_EQ(gSourceDecodeCount.load() - before, 0u);
}

TEST_F(ExportMixTest, CoverageLimitsClearingAndTheMasterChainToTouchedChunks) {
    Render({Layer("tone.wav", 1.0f, 0.5f), Layer("pair.wav", 6.0f, 1.0f)});
    const SpeakerLayout layout = GetSpeakerLayout(1);
    const int64_t frames = 10 * kRate;
    MixCoverage coverage;
    coverage.Reset(frames);
    Channels out = Zeros(layout.roles.size(), frames);
    for (size_t i = 0; i < engine_.blocks.size(); ++i)
        AccumulateLayer(engine_.blocks[i], int32_t(i), engine_, layout, out, frames, kRate, 4.0f, 0.0f, 1.0f, 0.0f,
                        nullptr, nullptr, &coverage);
    // Chunks of 4096 frames: the first block covers about 1.0 to 1.5 s.
    EXPECT_EQ(coverage.touched[0], 0);
    EXPECT_EQ(coverage.touched[size_t(1.2 * kRate / kMasterChainChunkFrames)], 1);
    EXPECT_EQ(coverage.touched[size_t(3.0 * kRate / kMasterChainChunkFrames)], 0);
    EXPECT_EQ(coverage.touched[size_t(6.5 * kRate / kMasterChainChunkFrames)], 1);
    for (size_t c = 0; c < coverage.touched.size(); ++c) {
        if (coverage.touched[c]) continue;
        for (const auto& channel : out)
            for (int64_t i = 0; i < kMasterChainChunkFrames && int64_t(c) * kMasterChainChunkFrames + i < frames; ++i)
                ASSERT_EQ(channel[c * kMasterChainChunkFrames + size_t(i)], 0.0f);
    }
    // Loud enough to limit: the flagged chain gives the full chain's result.
    Channels full = out;
    ApplyMasterChain(engine_, full, frames);
    ApplyMasterChain(engine_, out, frames, &coverage.touched);
    EXPECT_TRUE(out == full);
    EXPECT_FALSE(out == Mix(layout, frames, 0.0f));  // the gain of 4 did get limited
    // Clearing the covered chunks leaves the buffers all zeros for the next output.
    ClearCovered(out, coverage);
    EXPECT_TRUE(out == Zeros(layout.roles.size(), frames));
    EXPECT_EQ(std::count(coverage.touched.begin(), coverage.touched.end(), 1), 0);
}

TEST(AmbiXRoleGains, ByRoleAndSimpleness) {
    Buffers g;
    AmbiXRoleGains(1, true, {2}, g);
    EXPECT_EQ(g, Buffers({{1.0f, 0.0f, 0.0f, 1.0f}}));
    AmbiXRoleGains(2, true, {0, 1}, g);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NEAR(g[0][1], 0.5f, 1e-6f);   // sin 30
    EXPECT_NEAR(g[1][1], -0.5f, 1e-6f);  // sin -30
    EXPECT_NEAR(g[0][3], std::sqrt(3.0f) / 2.0f, 1e-6f);
    AmbiXRoleGains(6, false, {0, 1, 2, 3, 4, 5}, g);
    EXPECT_EQ(g[3], std::vector<float>({1.0f, 0.0f, 0.0f, 0.0f}));  // LFE: W only
    EXPECT_NEAR(g[4][1], std::sin(110.0f * 3.14159265f / 180.0f), 1e-6f);
    EXPECT_NEAR(g[5][3], std::cos(-110.0f * 3.14159265f / 180.0f), 1e-6f);
    AmbiXRoleGains(3, false, {8, 12, 7}, g);
    EXPECT_EQ(g[0], std::vector<float>({1.0f, 0.0f, 0.0f, 0.0f}));  // height: W only
    EXPECT_EQ(g[1], std::vector<float>({1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_NEAR(g[2][1], std::sin(-150.0f * 3.14159265f / 180.0f), 1e-6f);
}

} // namespace
