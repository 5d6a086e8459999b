// Source readers against each other: the handle readers the AAF essences and
// fold comps use resample a 44.1 or 96 kHz file sample for sample as the
// render's reader does (handles or not), and a traditional B-format file (the
// ".amb" convention, W 3 dB down) reaches every reader in AmbiX order and
// level while its stereo fold keeps the image it always had. The stereo fold
// of a plain left/right file gives, bit for bit, what adding each channel to
// an empty side by its role gives, odd samples included. A range read shared
// with the decoded-audio cache holds what a copying read gives, and a second
// read shares the first one's samples.
#include "engine/SourceReading.h"

#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

namespace {

constexpr int32_t kRate = 48000;

// Largest difference of b[from + i] from a[i] over a's inner samples (the
// kernel's 8 taps either side of both ends left out).
float InnerDifference(std::span<const float> a, std::span<const float> b, size_t from) {
    float worst = 0.0f;
    for (size_t i = 16; i + 16 < a.size() && from + i < b.size(); ++i) worst = std::max(worst, std::fabs(b[from + i] - a[i]));
    return worst;
}

TEST(SourceReadingTest, HandleReadersResampleAsTheRenderDoes) {
    ScopedTempDir dir("qf-readers");
    struct Case {
        int rate;
        int channels;
    };
    for (const Case k : {Case{44100, 1}, Case{96000, 2}, Case{44100, 2}}) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " channels");
        const std::string path = dir / ("noise" + std::to_string(k.rate) + "_" + std::to_string(k.channels) + ".wav");
        SoundFixtureSpec spec;
        spec.sampleRate = k.rate;
        spec.channels = k.channels;
        spec.frames = 2 * k.rate;
        spec.signal = FixtureSignal::Noise;
        spec.channelGains = {1.0f, -0.5f};
        ASSERT_TRUE(WriteSoundFixture(path, spec));
        ClearDecodedAudioCache();
        SampleBuffer left, right;
        int32_t rate = 0;
        uint8_t stereo = 0;
        ASSERT_TRUE(ReadSourceCached(path, 0.5f, 1.0f, kRate, k.channels == 2, left, right, rate, stereo));
        ASSERT_EQ(stereo, k.channels == 2 ? 1 : 0);
        ASSERT_GT(left.size(), 40000u);

        // Without handles and with a quarter second either side: the same
        // source positions through the same kernel.
        for (float handle : {0.0f, 0.25f}) {
            SCOPED_TRACE(handle);
            int32_t pre = -1;
            std::vector<float> mono;
            ASSERT_TRUE(ReadClipAudio(path, 0.5f, 1.0f, handle, handle, kRate, mono, pre));
            ASSERT_EQ(pre, int32_t(handle * kRate));
            std::vector<std::vector<float>> channels;
            uint32_t count = 0;
            ASSERT_TRUE(ReadLayerAudio(path, 0.5f, 1.0f, handle, handle, kRate, channels, pre, count));
            ASSERT_EQ(count, uint32_t(k.channels));
            std::vector<float> aafLeft, aafRight;
            uint8_t aafStereo = 0;
            ASSERT_TRUE(ReadSourceForAAF(path, 0.5f, 1.0f, handle, handle, kRate, aafLeft, aafRight, pre, aafStereo));
            if (k.channels == 1) {
                EXPECT_LT(InnerDifference(left, mono, size_t(pre)), 1e-6f);
                EXPECT_LT(InnerDifference(left, channels[0], size_t(pre)), 1e-6f);
                EXPECT_LT(InnerDifference(left, aafLeft, size_t(pre)), 1e-6f);
            } else {
                EXPECT_LT(InnerDifference(left, channels[0], size_t(pre)), 1e-6f);
                EXPECT_LT(InnerDifference(right, channels[1], size_t(pre)), 1e-6f);
                EXPECT_LT(InnerDifference(left, aafLeft, size_t(pre)), 1e-6f);
                EXPECT_LT(InnerDifference(right, aafRight, size_t(pre)), 1e-6f);
            }
        }
    }
}

// The range of the handle readers read a slice at a time is theirs, bit
// for bit: every channel, the mono mean, preFrames and the frame count, for
// ranges inside the file, clamped by either end and the whole file, in
// slices of odd sizes read in order and a pass started again; a file at
// another rate is refused (the kernel resamples its range whole).
TEST(SourceReadingTest, AHandleRangeReadSliceBySliceIsTheWholeRead) {
    ScopedTempDir dir("qf-range-slices");
    const struct {
        int channels;
        float offset, duration, handle;
    } cases[] = {{1, 0.5f, 1.0f, 0.25f}, {2, 0.1f, 0.5f, 0.25f}, {6, 1.5f, 0.4f, 2.0f}, {2, 0.0f, 999999.0f, 0.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.channels) + " channels from " + std::to_string(k.offset));
        const std::string path = dir / ("noise" + std::to_string(k.channels) + ".wav");
        SoundFixtureSpec spec;
        spec.channels = k.channels;
        spec.frames = 2 * kRate;
        spec.signal = FixtureSignal::Noise;
        spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        ASSERT_TRUE(WriteSoundFixture(path, spec));
        std::vector<std::vector<float>> channels;
        int32_t pre = -1;
        uint32_t count = 0;
        ASSERT_TRUE(ReadLayerAudio(path, k.offset, k.duration, k.handle, k.handle, kRate, channels, pre, count));
        std::vector<float> mono;
        int32_t monoPre = -1;
        ASSERT_TRUE(ReadClipAudio(path, k.offset, k.duration, k.handle, k.handle, kRate, mono, monoPre));

        HandleRangeReader reader;
        ASSERT_TRUE(reader.Open(path, k.offset, k.duration, k.handle, k.handle, kRate));
        ASSERT_EQ(reader.Channels(), k.channels);
        ASSERT_EQ(reader.Frames(), static_cast<int64_t>(channels[0].size()));
        EXPECT_EQ(reader.PreFrames(), pre);
        const auto frames = static_cast<size_t>(reader.Frames());
        for (int32_t c = -1; c < k.channels; ++c) {
            const std::vector<float>& whole = c < 0 ? mono : channels[static_cast<size_t>(c)];
            std::vector<float> sliced(frames, 0.0f);
            for (size_t at = 0, step = 997; at < frames; at += step, step = step * 3 % 4093 + 1) {
                const size_t n = std::min(step, frames - at);
                ASSERT_TRUE(c < 0 ? reader.ReadMono(int64_t(at), int64_t(n), sliced.data() + at)
                                  : reader.ReadChannel(int64_t(at), int64_t(n), c, sliced.data() + at));
            }
            EXPECT_EQ(std::memcmp(sliced.data(), whole.data(), frames * sizeof(float)), 0) << "channel " << c;
        }
        std::vector<float> beyond(16);
        EXPECT_FALSE(reader.ReadChannel(reader.Frames() - 8, 16, 0, beyond.data()));
    }
    const std::string other = dir / "other.wav";
    ASSERT_TRUE(WriteSine(other, 1.0, 1, 44100, 440.0));
    HandleRangeReader reader;
    EXPECT_FALSE(reader.Open(other, 0.0f, 1.0f, 0.0f, 0.0f, kRate));
    EXPECT_FALSE(reader.Open(dir / "missing.wav", 0.0f, 1.0f, 0.0f, 0.0f, kRate));
}

TEST(SourceReadingTest, AnAmbFileReachesEveryReaderAtAmbiXLevel) {
    ScopedTempDir dir("qf-amb");
    // W, X, Y, Z as stored: W 0.5, X 0.25, Y 0.125, Z 0.0625 of a tone.
    const std::string path = dir / "field.amb.wav";
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
    spec.channels = 4;
    spec.frames = kRate;
    spec.frequencyHz = 300.0;
    spec.channelGains = {0.5f, 0.25f, 0.125f, 0.0625f};
    spec.ambisonicBFormat = true;
    ASSERT_TRUE(WriteSoundFixture(path, spec));
    std::vector<SampleBuffer> channels;
    std::vector<uint32_t> roles;
    uint8_t bFormat = 0;
    ASSERT_TRUE(ReadSourceChannels(path, 0.0f, 1.0f, kRate, channels, roles, &bFormat));
    ASSERT_EQ(bFormat, 1);
    ASSERT_EQ(channels.size(), 4u);
    // W, Y, Z, X with W back at full level: W / Y = 0.5 × √2 / 0.125.
    const size_t at = 40;  // the tone is well away from 0 here
    const float y = channels[1][at];
    ASSERT_GT(std::fabs(y), 0.01f);
    EXPECT_NEAR(channels[0][at] / y, 4.0f * std::sqrt(2.0f), 1e-4f);
    EXPECT_NEAR(channels[2][at] / y, 0.5f, 1e-5f);
    EXPECT_NEAR(channels[3][at] / y, 2.0f, 1e-5f);

    // The stereo fold of the same field is the one it always was: (stored W
    // ± Y) × 0.7071, that is 0.5 W ± 0.7071 Y at full level.
    SampleBuffer left, right;
    int32_t rate = 0;
    uint8_t stereo = 0;
    ASSERT_TRUE(ReadSourceCached(path, 0.0f, 1.0f, kRate, true, left, right, rate, stereo));
    ASSERT_EQ(stereo, 1);
    const float stored = y / 0.125f;  // the tone itself
    EXPECT_NEAR(left[at], (0.5f + 0.125f) * 0.70710677f * stored, 1e-5f);
    EXPECT_NEAR(right[at], (0.5f - 0.125f) * 0.70710677f * stored, 1e-5f);
}

}  // namespace

namespace {

// Every channel of each frame added to 0 on the side(s) its role names,
// channel by channel: the fold's rule written out for the roles used below.
void FoldByRole(const std::vector<float>& in, int32_t channels, const std::vector<int32_t>& roles,
                std::vector<float>& left, std::vector<float>& right) {
    const size_t frames = in.size() / static_cast<size_t>(channels);
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
    for (size_t f = 0; f < frames; ++f) {
        float l = 0.0f, r = 0.0f;
        for (int32_t c = 0; c < channels; ++c) {
            const float v = in[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            if (roles[static_cast<size_t>(c)] == 0) l += v;
            if (roles[static_cast<size_t>(c)] == 1) r += v;
        }
        left[f] = l;
        right[f] = r;
    }
}

} // namespace

TEST(SourceReadingTest, TheStereoFoldKeepsEverySampleBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<float> odd = {-0.0f, 0.0f, 1.0f, -1.0f, 0.25f, -3.5e-20f, tiny, -tiny, inf, -inf, nan, 7.0f};
    struct Case {
        const char* name;
        std::vector<int32_t> roles;
    };
    const Case cases[] = {{"left, right", {0, 1}}, {"right, left", {1, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every pairing of the odd values, in a buffer long enough that a
        // vectorised loop runs its body and its tail.
        std::vector<float> in;
        for (float a : odd)
            for (float b : odd) {
                in.push_back(a);
                in.push_back(b);
            }
        ClipChannelMap map;
        map.roles = c.roles;
        map.rolesKnown = true;
        SampleBuffer left = {9.0f}, right(500, 9.0f);  // reused buffers: one short, one long
        FoldToStereo(in.data(), static_cast<int64_t>(in.size() / 2), 2, map, left, right);
        std::vector<float> wantLeft, wantRight;
        FoldByRole(in, 2, c.roles, wantLeft, wantRight);
        ASSERT_EQ(left.size(), wantLeft.size());
        ASSERT_EQ(right.size(), wantRight.size());
        for (size_t i = 0; i < left.size(); ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(left[i]), std::bit_cast<uint32_t>(wantLeft[i])) << "frame " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(right[i]), std::bit_cast<uint32_t>(wantRight[i])) << "frame " << i;
        }
        // A -0 sample comes out +0, as adding it to an empty side gives.
        EXPECT_EQ(std::bit_cast<uint32_t>(left[0]), 0u);
    }
}

// A reader that only reads a source (a fill drawing from a whole file) takes
// the cache's own range: the samples a copying read gives, kept at once, the
// same range again on the next read with nothing copied, and nothing for a
// file that cannot be read.
TEST(SourceReadingTest, ASharedReadHoldsWhatACopyingReadGives) {
    ScopedTempDir dir("qf-shared-read");
    struct Case {
        int rate;
        int channels;
        bool stereo;
    };
    for (const Case k : {Case{44100, 2, true}, Case{48000, 1, false}, Case{96000, 2, false}}) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " channels");
        const std::string path = dir / ("src" + std::to_string(k.rate) + "_" + std::to_string(k.channels) + ".wav");
        ASSERT_TRUE(WriteNoise(path, 2.0, k.channels, k.rate, 7));
        ClearDecodedAudioCache();
        const auto shared = ReadSourceShared(path, 0.0f, 600.0f, kRate, k.stereo);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(DecodedAudioCacheEntries(), 1u) << "kept at once";
        EXPECT_EQ(ReadSourceShared(path, 0.0f, 600.0f, kRate, k.stereo), shared) << "the second read shares the first";

        ClearDecodedAudioCache();
        SampleBuffer left, right;
        int32_t rate = 0;
        uint8_t stereo = 0;
        ASSERT_TRUE(ReadSourceCached(path, 0.0f, 600.0f, kRate, k.stereo, left, right, rate, stereo));
        EXPECT_EQ(shared->sampleRate, rate);
        EXPECT_EQ(shared->stereo, stereo);
        EXPECT_EQ(shared->frames, static_cast<int32_t>(left.size()));
        EXPECT_TRUE(shared->left == left);
        EXPECT_TRUE(shared->right == right);
    }
    EXPECT_EQ(ReadSourceShared(dir / "missing.wav", 0.0f, 600.0f, kRate, true), nullptr);
}
