// Audio features of generated signals (click, sine, noise, silence, channel
// cases) and the pitch estimator.
#include "library/AudioFeatures.h"
#include "library/SfxLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Analysis {
    bool finished = false;
    SoundFeatures features;
};

// Feeds an interleaved signal the way the sound-file reader does: the first
// 30 s at most, blocks of 2048 frames, a mono down-mix of the included
// channels zero-padded to 2048.
Analysis Analyse(const std::vector<float>& interleaved, int32_t channels, float sampleRate,
                 const std::vector<uint8_t>& include = {}) {
    static FeatureFftPlan plan = MakeFeatureFftPlan();
    static std::vector<float> window = MakeFeatureWindow();
    const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels;
    const int64_t limit = std::min<int64_t>(static_cast<int64_t>(sampleRate * 30.0), frames);
    std::vector<uint8_t> flags = include.empty() ? std::vector<uint8_t>(channels, 1) : include;
    int32_t used = 0;
    for (uint8_t f : flags) used += f ? 1 : 0;

    FeatureAccumulator acc;
    std::vector<float> mono(kFeatureBlockFrames);
    int64_t done = 0;
    while (done < limit) {
        int32_t length = static_cast<int32_t>(std::min<int64_t>(kFeatureBlockFrames, limit - done));
        std::fill(mono.begin(), mono.end(), 0.0f);
        const float* block = interleaved.data() + done * channels;
        for (int32_t i = 0; i < length; ++i) {
            float sum = 0;
            for (int32_t c = 0; c < channels; ++c) {
                if (flags[c]) sum += block[static_cast<size_t>(i) * channels + c];
            }
            mono[i] = sum / static_cast<float>(used);
        }
        AccumulateFeatureBlock(acc, mono.data(), length, block, channels, flags.data(), done, plan.get(),
                               window.data());
        done += length;
    }
    Analysis result;
    result.finished = FinishFeatures(acc, done, limit, sampleRate, result.features);
    return result;
}

std::vector<float> Sine(double hz, double seconds, float sampleRate, double amplitude = 0.5) {
    size_t n = static_cast<size_t>(seconds * sampleRate);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / sampleRate));
    return x;
}

// Deterministic uniform white noise in -0.5..0.5.
std::vector<float> Noise(size_t n, uint32_t seed = 12345) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = static_cast<float>((seed >> 8) / 16777216.0 - 0.5);
    }
    return x;
}

}  // namespace

TEST(AudioFeaturesTest, SingleClickIsPlacedExactly) {
    // 4 s at 48 kHz with one full-scale sample at 2 s.
    const float rate = 48000;
    std::vector<float> x(192000, 0.0f);
    x[96000] = 1.0f;
    Analysis a = Analyse(x, 1, rate);
    ASSERT_TRUE(a.finished);
    const SoundFeatures& f = a.features;
    EXPECT_FLOAT_EQ(f.peakPosition, 0.5f);
    EXPECT_FLOAT_EQ(f.temporalCentroid, 0.5f);
    // One envelope window holds the click: the rise is one hop.
    EXPECT_FLOAT_EQ(f.attackTime, 256.0f / 48000.0f);
    // 94 blocks (93 full, one short); the click is in block 96000 / 2048 = 46.
    EXPECT_FLOAT_EQ(f.attackPosition, 46.0f / 94.0f);
    const double rms = std::sqrt(1.0 / 192000.0);
    EXPECT_NEAR(f.levelDb, 20 * std::log10(rms), 1e-4);
    EXPECT_NEAR(f.crestDb, -20 * std::log10(rms), 1e-4);
    EXPECT_EQ(f.dynamicRangeDb, f.crestDb);
    EXPECT_EQ(f.zeroCrossingRate, 0.0f);  // never below zero
}

TEST(AudioFeaturesTest, OneKilohertzSine) {
    const float rate = 48000;
    Analysis a = Analyse(Sine(1000, 10, rate), 1, rate);
    ASSERT_TRUE(a.finished);
    const SoundFeatures& f = a.features;
    EXPECT_NEAR(f.pitchHz, 1000.0f, 1.0f);
    EXPECT_GT(f.pitchConfidence, 0.95f);
    EXPECT_EQ(f.midiNote, 83);
    EXPECT_NEAR(f.pitchCents, 100 * (12 * std::log2(1000.0 / 440.0) + 69 - 83), 2.0);
    EXPECT_GT(f.harmonicity, 0.95f);
    EXPECT_LT(f.inharmonicity, 0.02f);
    EXPECT_LT(f.spectralFlatness, 0.05f);
    EXPECT_LT(f.spectralFlux, 0.01f);
    EXPECT_FLOAT_EQ(f.bandEnergy[2], 1.0f);  // 750-2000 Hz
    for (int b : {0, 1, 3, 4}) EXPECT_LT(f.bandEnergy[b], 0.02f) << b;
    EXPECT_NEAR(f.bandTilt, 0.5f, 0.01f);
    EXPECT_NEAR(f.levelDb, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.01);
    EXPECT_NEAR(f.crestDb, 20 * std::log10(std::sqrt(2.0)), 0.01);
    EXPECT_NEAR(f.zeroCrossingRate, 4.0 * 20000 / 480000, 0.001);  // two crossings per period
    // Centroid at about 1 kHz on the 100 Hz..8 kHz log scale.
    EXPECT_NEAR(f.brightness, 1.0 / (std::log10(8000.0) - 2.0), 0.02);
    EXPECT_LT(f.highFreqRatio, 0.02f);
    EXPECT_NEAR(f.temporalCentroid, 0.5f, 0.01f);
}

TEST(AudioFeaturesTest, WhiteNoise) {
    const float rate = 48000;
    Analysis a = Analyse(Noise(5 * 48000), 1, rate);
    ASSERT_TRUE(a.finished);
    const SoundFeatures& f = a.features;
    EXPECT_GT(f.spectralFlatness, 0.7f);  // about 0.85 for Rayleigh-distributed magnitudes
    EXPECT_EQ(f.zeroCrossingRate, 1.0f);
    EXPECT_EQ(f.pitchHz, 0.0f);
    EXPECT_EQ(f.midiNote, -1);
    EXPECT_EQ(f.inharmonicity, 0.0f);
    EXPECT_GT(f.highFreqRatio, 0.6f);  // 2-24 kHz of 0-24 kHz
    EXPECT_GT(f.brightness, 0.95f);
    EXPECT_NEAR(f.levelDb, 20 * std::log10(std::sqrt(1.0 / 12)), 0.1);
}

TEST(AudioFeaturesTest, DigitalSilenceKeepsTheDefaults) {
    const float rate = 48000;
    Analysis a = Analyse(std::vector<float>(5 * 48000, 0.0f), 1, rate);
    ASSERT_TRUE(a.finished);
    const SoundFeatures& f = a.features;
    const SoundFeatures defaults;
    EXPECT_EQ(f.levelDb, -100.0f);
    EXPECT_EQ(f.crestDb, 0.0f);
    EXPECT_EQ(f.dynamicRangeDb, 0.0f);
    EXPECT_EQ(f.temporalCentroid, 0.5f);
    EXPECT_EQ(f.brightness, 0.5f);
    EXPECT_EQ(f.bandTilt, 0.5f);
    for (int b = 0; b < 5; ++b) EXPECT_EQ(f.bandEnergy[b], 0.0f);
    EXPECT_EQ(f.peakPosition, 0.0f);
    EXPECT_EQ(f.pitchConfidence, 0.0f);
    EXPECT_EQ(f.midiNote, defaults.midiNote);
    EXPECT_EQ(f.harmonicity, 0.0f);
    EXPECT_EQ(f.spectralFlatness, 0.0f);
    EXPECT_EQ(f.attackTime, 0.0f);
}

TEST(AudioFeaturesTest, NoFullBlockMeansNoFeatures) {
    FeatureFftPlan plan = MakeFeatureFftPlan();
    std::vector<float> window = MakeFeatureWindow();
    std::vector<float> mono(kFeatureBlockFrames, 0.0f);
    for (int i = 0; i < 1000; ++i) mono[i] = 0.3f;
    FeatureAccumulator acc;
    AccumulateFeatureBlock(acc, mono.data(), 1000, mono.data(), 1, nullptr, 0, plan.get(), window.data());
    AnalysedSound sound;
    sound.brightness = 0.25f;  // must stay as it was
    EXPECT_FALSE(FinishFeatures(acc, 1000, 1000, 48000, sound));
    EXPECT_EQ(sound.brightness, 0.25f);
    EXPECT_EQ(sound.levelDb, -100.0f);

    FeatureAccumulator empty;
    SoundFeatures f;
    EXPECT_FALSE(FinishFeatures(empty, 0, 0, 48000, f));
}

TEST(AudioFeaturesTest, FinishWritesTheFieldsOfALibrarySound) {
    const float rate = 48000;
    std::vector<float> x = Sine(1000, 1, rate);
    Analysis a = Analyse(x, 1, rate);
    ASSERT_TRUE(a.finished);

    FeatureFftPlan plan = MakeFeatureFftPlan();
    std::vector<float> window = MakeFeatureWindow();
    FeatureAccumulator acc;
    std::vector<float> mono(kFeatureBlockFrames);
    int64_t done = 0;
    while (done < static_cast<int64_t>(x.size())) {
        int32_t length = static_cast<int32_t>(std::min<int64_t>(kFeatureBlockFrames, x.size() - done));
        std::fill(mono.begin(), mono.end(), 0.0f);
        std::copy(x.begin() + done, x.begin() + done + length, mono.begin());
        AccumulateFeatureBlock(acc, mono.data(), length, x.data() + done, 1, nullptr, done, plan.get(),
                               window.data());
        done += length;
    }
    AnalysedSound sound;
    ASSERT_TRUE(FinishFeatures(acc, done, done, rate, sound));
    EXPECT_EQ(sound.pitchHz, a.features.pitchHz);
    EXPECT_EQ(sound.midiNote, a.features.midiNote);
    EXPECT_EQ(sound.levelDb, a.features.levelDb);
    EXPECT_EQ(sound.bandEnergy[2], a.features.bandEnergy[2]);
    EXPECT_EQ(sound.attackTime, a.features.attackTime);
    EXPECT_EQ(sound.harmonicity, a.features.harmonicity);
}

TEST(AudioFeaturesTest, SpectrumIsOfTheChannelsNotTheDownMix) {
    // Opposite-phase stereo: the down-mix is silent, the channels are not.
    const float rate = 48000;
    std::vector<float> left = Sine(1000, 2, rate);
    std::vector<float> x(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        x[2 * i] = left[i];
        x[2 * i + 1] = -left[i];
    }
    Analysis a = Analyse(x, 2, rate);
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.features.levelDb, -100.0f);
    EXPECT_FLOAT_EQ(a.features.bandEnergy[2], 1.0f);
    EXPECT_LT(a.features.spectralFlatness, 0.05f);
}

TEST(AudioFeaturesTest, ExcludedChannelDoesNotReachTheSpectrum) {
    // Channel 1 plays 100 Hz (an LFE, say); only channel 0 is included.
    const float rate = 48000;
    std::vector<float> tone = Sine(1000, 2, rate), low = Sine(100, 2, rate);
    std::vector<float> x(tone.size() * 2);
    for (size_t i = 0; i < tone.size(); ++i) {
        x[2 * i] = tone[i];
        x[2 * i + 1] = low[i];
    }
    Analysis both = Analyse(x, 2, rate);
    Analysis onlyFirst = Analyse(x, 2, rate, {1, 0});
    ASSERT_TRUE(both.finished && onlyFirst.finished);
    EXPECT_GT(both.features.bandEnergy[0], 0.5f);
    EXPECT_LT(onlyFirst.features.bandEnergy[0], 0.02f);
    EXPECT_NEAR(onlyFirst.features.pitchHz, 1000.0f, 1.0f);
}

TEST(AudioFeaturesTest, LoudnessOnlyInTheFirstBlockGivesNoPitch) {
    const float rate = 48000;
    std::vector<float> x(48000, 0.0f);
    std::vector<float> burst = Sine(1000, 1, rate);
    std::copy(burst.begin(), burst.begin() + kFeatureBlockFrames, x.begin());
    Analysis a = Analyse(x, 1, rate);
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.features.pitchHz, 0.0f);
    EXPECT_EQ(a.features.pitchConfidence, 0.0f);
    EXPECT_EQ(a.features.midiNote, -1);
}

TEST(AudioFeaturesTest, AlternatingSpectraGiveFlux) {
    // Blocks alternate between 500 Hz and 5 kHz: nearly disjoint spectra.
    const float rate = 48000;
    std::vector<float> x;
    for (int b = 0; b < 40; ++b) {
        std::vector<float> block = Sine(b % 2 ? 5000 : 500, kFeatureBlockFrames / rate, rate);
        block.resize(kFeatureBlockFrames, 0.0f);
        x.insert(x.end(), block.begin(), block.end());
    }
    Analysis a = Analyse(x, 1, rate);
    ASSERT_TRUE(a.finished);
    EXPECT_GT(a.features.spectralFlux, 0.5f);
}

TEST(AudioFeaturesTest, WindowIsPeriodicHann) {
    std::vector<float> w = MakeFeatureWindow();
    ASSERT_EQ(w.size(), 2048u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[1024], 1.0f);
    EXPECT_FLOAT_EQ(w[512], 0.5f);
    EXPECT_FLOAT_EQ(w[1], w[2047]);  // periodic: symmetric about 1024
}

// ---- pitch estimator -------------------------------------------------------------

TEST(DetectPitchTest, TooShortGivesNothing) {
    std::vector<float> x = Sine(440, 0.01, 48000);
    x.resize(127);
    float confidence = 7;
    EXPECT_EQ(DetectPitch(x.data(), 127, 48000, confidence, 8192), 0.0f);
    EXPECT_EQ(confidence, 0.0f);
}

TEST(DetectPitchTest, FourFortyHertzSine) {
    std::vector<float> x = Sine(440, 1, 48000);
    float confidence = 0;
    float hz = DetectPitch(x.data(), 2048, 48000, confidence, 8192);
    EXPECT_NEAR(hz, 440.0f, 0.5f);
    EXPECT_GT(confidence, 0.97f);
    // The refined lag falls between the integer lags around 48000 / 440.
    EXPECT_GT(48000.0f / hz, 109.0f);
    EXPECT_LT(48000.0f / hz, 110.0f);
}

namespace {

// A sawtooth of period samples with a little noise, optionally fading out:
// made with exact arithmetic only, so the same floats on every machine.
std::vector<float> NoisySaw(size_t n, int period, uint32_t seed, bool fade) {
    std::vector<float> x = Noise(n, seed);
    for (size_t i = 0; i < n; ++i) {
        const float saw = static_cast<float>(static_cast<int>(i % period) - period / 2) / 128.0f;
        const float gain = fade ? 1.0f - static_cast<float>(i) / 4096.0f : 1.0f;
        x[i] = saw * gain + 0.05f * x[i];
    }
    return x;
}

}  // namespace

// The estimator's frequency and confidence, pinned to the last bit as the
// plain evaluation (one lag after the other, each sum in sample order) gave
// them: a faster evaluation of the difference function must never change a
// stored pitch. The lengths leave lags over after whole groups of eight
// (2048 samples: 1,023 lags; 1,000: 499; 301: 149).
TEST(DetectPitchTest, PinnedResultsOfThePlainEvaluation) {
    struct Case {
        const char* what;
        std::vector<float> x;
        int32_t count;
        float sampleRate;
        float hz, confidence;
    } cases[] = {
        {"saw", NoisySaw(2048, 109, 3, false), 2048, 48000, 0x1.b84774p+8f, 0x1.fe2df2p-1f},
        {"fading saw at 44.1 kHz", NoisySaw(2048, 147, 4, true), 2048, 44100, 0x1.2be926p+8f, 0x1.fe4794p-1f},
        {"saw, 1,000 samples", NoisySaw(1000, 61, 5, false), 1000, 48000, 0x1.894feep+9f, 0x1.fa494p-1f},
        {"saw, 301 samples at 8 kHz", NoisySaw(301, 27, 6, false), 301, 8000, 0x1.27a4fp+8f, 0x1.e80ffep-1f},
        {"noise", Noise(2048, 5), 2048, 48000, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        float confidence = -1;
        EXPECT_EQ(DetectPitch(c.x.data(), c.count, c.sampleRate, confidence, 8192), c.hz) << c.what;
        EXPECT_EQ(confidence, c.confidence) << c.what;
    }
}

TEST(DetectPitchTest, NoiseHasNoPitch) {
    std::vector<float> x = Noise(2048, 777);
    float confidence = 7;
    EXPECT_EQ(DetectPitch(x.data(), 2048, 48000, confidence, 8192), 0.0f);
    EXPECT_EQ(confidence, 0.0f);
}

TEST(DetectPitchTest, LowSampleRateSearchesLagsTwoTo265) {
    // At 8 kHz a 2 kHz tone (lag 4) and a 31 Hz tone (lag 258) both lie
    // inside the searched lags.
    float confidence = 0;
    std::vector<float> high = Sine(2000, 0.3, 8000);
    EXPECT_NEAR(DetectPitch(high.data(), 2048, 8000, confidence, 8192), 2000.0f, 50.0f);  // lag 4, not 3 or 5
    EXPECT_GT(confidence, 0.9f);
    std::vector<float> low = Sine(31, 0.3, 8000);
    EXPECT_NEAR(DetectPitch(low.data(), 2048, 8000, confidence, 8192), 31.0f, 1.0f);
    EXPECT_GT(confidence, 0.9f);
}

TEST(DetectPitchTest, PeriodBeyondTheSearchedLagsIsNoPitch) {
    // At 8 kHz the lags 2..265 are searched. Below about 30 Hz the difference
    // is still falling at lag 265 and the parabola's vertex lands past the
    // range; taken as it stands it would read a 25 Hz tone as about 20.7 Hz
    // with confidence 0.5, which the analysis would accept.
    const struct {
        float rate;
        double hz;
        float expectHz; // 0: no pitch
    } cases[] = {
        {8000, 25, 0},     {8000, 28, 0},      {8000, 29, 0},
        {8000, 31, 31},    {8000, 440, 440},   {48000, 25, 0},
        {48000, 100, 100}, {48000, 1000, 1000}, {48000, 5000, 5000},
        {48000, 12500, 0}, // period 3.84 samples, under the shortest lag searched (4)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
        std::vector<float> x = Sine(c.hz, 0.3, c.rate);
        float confidence = 7;
        float hz = DetectPitch(x.data(), 2048, c.rate, confidence, 8192);
        if (c.expectHz == 0) {
            EXPECT_EQ(hz, 0.0f);
            EXPECT_EQ(confidence, 0.0f);
        } else {
            EXPECT_NEAR(hz, c.expectHz, c.expectHz * 0.01f);
            EXPECT_GT(confidence, 0.9f);
        }
    }
}

TEST(AudioFeaturesTest, ToneBelowTheSearchedRangeGetsNoPitch) {
    const float rate = 8000;
    Analysis a = Analyse(Sine(25, 3, rate), 1, rate);
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.features.pitchHz, 0.0f);
    EXPECT_EQ(a.features.midiNote, -1);
    EXPECT_EQ(a.features.pitchConfidence, 0.0f);
}

TEST(AudioFeaturesTest, BandEdgesAreTruncatedBins) {
    // A tone on bin k (an integer number of cycles per block) puts half its
    // Hann-window magnitude into bins k-1 and k+1. Placed on a band's first
    // bin, the band below gets 0.5 and the band itself 1.5, so the lower band
    // reads 1/3. An edge off by one bin would read 0 or 3.
    const struct {
        float rate;
        int32_t edges[4]; // first bins of bands 1 to 4
    } cases[] = {{44100, {6, 34, 92, 278}}, {48000, {6, 32, 85, 256}}};
    for (const auto& c : cases) {
        for (int band = 1; band <= 4; ++band) {
            const int32_t bin = c.edges[band - 1];
            SCOPED_TRACE(testing::Message() << c.rate << " Hz, band " << band << ", bin " << bin);
            Analysis a = Analyse(Sine(bin * c.rate / 2048.0, 1, c.rate), 1, c.rate);
            ASSERT_TRUE(a.finished);
            EXPECT_FLOAT_EQ(a.features.bandEnergy[band], 1.0f);
            EXPECT_NEAR(a.features.bandEnergy[band - 1], 1.0f / 3.0f, 0.01f);
        }
    }
}

TEST(AudioFeaturesTest, ShortLastBlockCountsOnlyInTheTimeDomain) {
    // 3,000 frames: a full block of a 1 kHz sine, then 952 frames of loud
    // noise. The noise sets the peak and the level but not the spectrum.
    const float rate = 48000;
    std::vector<float> x = Sine(1000, 3000 / 48000.0, rate);
    ASSERT_EQ(x.size(), 3000u);
    std::vector<float> noise = Noise(952, 99);
    for (size_t i = 0; i < noise.size(); ++i) x[kFeatureBlockFrames + i] = 1.8f * noise[i];
    Analysis a = Analyse(x, 1, rate);
    ASSERT_TRUE(a.finished);
    const SoundFeatures& f = a.features;
    EXPECT_GT(f.peakPosition, 2048.0f / 3000.0f);
    double squares = 0;
    for (float v : x) squares += static_cast<double>(v) * v;
    EXPECT_NEAR(f.levelDb, 10 * std::log10(squares / 3000.0), 1e-3);
    EXPECT_FLOAT_EQ(f.bandEnergy[2], 1.0f);
    for (int b : {0, 1, 3, 4}) EXPECT_LT(f.bandEnergy[b], 0.02f) << b;
    EXPECT_LT(f.spectralFlatness, 0.05f);
    EXPECT_EQ(f.spectralFlux, 0.0f); // one spectrum: no pair to compare
}
