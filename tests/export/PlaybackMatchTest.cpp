// What is delivered is what was heard: the stereo mixdown of layers that
// start between frames nulls against the playback render of the same span,
// and a B-format file in the ".amb" convention (W, X, Y, Z, no labels)
// keeps its sound field in playback and in the export.
#include "export/WavExport.h"

#include "engine/Playback.h"
#include "engine/SourceReading.h"
#include "export/ExportFailure.h"
#include "model/UIState.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>

namespace {

constexpr int32_t kRate = 48000;

std::vector<std::vector<float>> ReadChannels(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<float> interleaved(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<std::vector<float>> channels(static_cast<size_t>(info.channels),
                                             std::vector<float>(static_cast<size_t>(info.frames)));
    for (int64_t f = 0; f < info.frames; ++f)
        for (int c = 0; c < info.channels; ++c)
            channels[size_t(c)][size_t(f)] = interleaved[size_t(f * info.channels + c)];
    return channels;
}

double Energy(const std::vector<float>& v) {
    double e = 0.0;
    for (float x : v) e += double(x) * x;
    return e;
}

class PlaybackMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearDecodedAudioCache();
        ClearExportFailure();
        gUIState.spatialAmount = 1.0f;
    }

    // The playback render of the whole session from frame 0, as the stream
    // callback asks for it, buffer by buffer.
    std::vector<std::vector<float>> Playback(int64_t frames) {
        InitMixerReverb(engine_);
        engine_.playback->reverbParams.enabled = false;
        engine_.playback->spatialAmount.store(gUIState.spatialAmount);
        engine_.cacheReady.store(true);
        engine_.playing.store(true);
        engine_.playFade.store(1.0f);
        engine_.playhead.store(0);
        std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(frames), 0.0f));
        for (int64_t at = 0; at < frames; at += 512) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(512, frames - at));
            engine_.Render(out[0].data() + at, out[1].data() + at, n);
        }
        return out;
    }

    std::vector<std::vector<float>> Mixdown(int32_t layout) {
        WavExportRequest request;
        request.kind = WavExportKind::Mixdown;
        request.layout = layout;
        request.exportName = "Mix" + std::to_string(layout);
        request.spatialAmount = gUIState.spatialAmount;
        EXPECT_EQ(ExportWav(dir_.str(), document_.results, engine_, kRate, document_.trackLayout,
                            document_.totalDuration, request, -1.0f, -1.0f),
                  1)
            << gExportFailureReason;
        return ReadChannels(dir_ / (request.exportName + ".wav"));
    }

    ScopedTempDir dir_{"qf-playmatch"};
    Document document_;
    AudioEngine engine_;
};

} // namespace

TEST_F(PlaybackMatchTest, AStereoMixdownOfSubFrameStartsNullsAgainstPlayback) {
    ASSERT_TRUE(WriteSine(dir_ / "low.wav", 3.0, 1, kRate, 997.0));
    ASSERT_TRUE(WriteSine(dir_ / "high.wav", 3.0, 2, kRate, 6100.0));
    ASSERT_TRUE(WriteNoise(dir_ / "noise.wav", 3.0, 1, kRate, 7));
    // 0.3, 0.5 and 0.7 of a frame past the grid: truncation would place each
    // a sample early, rounding places the second and third a sample late.
    const struct {
        const char* file;
        double frame;
        int32_t fmt;
    } placed[] = {{"low.wav", 12000.3, 0}, {"high.wav", 30000.5, 1}, {"noise.wav", 52000.7, 0}};
    std::vector<SessionLayer> layers;
    for (const auto& p : placed) {
        SessionLayer layer;
        layer.path = dir_ / p.file;
        layer.startTime = static_cast<float>(p.frame / kRate);
        layer.duration = 2.0f;
        layer.fmt = p.fmt;
        layers.push_back(layer);
    }
    RenderSession(layers, document_, engine_);
    for (const CacheBlock& block : engine_.blocks) {
        const double frac = double(block.start) * kRate - std::floor(double(block.start) * kRate);
        ASSERT_GT(frac, 0.2);  // the float start still lies between frames
        ASSERT_LT(frac, 0.8);
    }
    const std::vector<std::vector<float>> mix = Mixdown(0);
    ASSERT_EQ(mix.size(), 2u);
    const int64_t frames = static_cast<int64_t>(mix[0].size());
    const std::vector<std::vector<float>> heard = Playback(frames);
    double signal = 0.0, difference = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int64_t i = 0; i < frames; ++i) {
            const double h = heard[size_t(c)][size_t(i)], m = mix[size_t(c)][size_t(i)];
            signal += h * h;
            difference += (m - h) * (m - h);
        }
    ASSERT_GT(signal, 1.0);
    const double nullDb = 10.0 * std::log10(difference / signal);
    RecordProperty("null_db", std::to_string(nullDb));
    EXPECT_LT(nullDb, -80.0) << nullDb;
}

TEST_F(PlaybackMatchTest, AnAmbFilesHardLeftSourceStaysOnTheLeft) {
    // The ".amb" convention: WAVE_FORMAT_EXTENSIBLE, the B-format GUID, no
    // labels, channels W, X, Y, Z. A source hard left: W 0.707, X 0, Y 1, Z 0.
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    spec.channels = 4;
    spec.frames = 3 * kRate;
    spec.frequencyHz = 500.0;
    spec.amplitude = 0.3f;
    spec.channelGains = {0.70710677f, 0.0f, 1.0f, 0.0f};
    spec.ambisonicBFormat = true;
    const std::string path = dir_ / "left.amb.wav";
    ASSERT_TRUE(WriteSoundFixture(path, spec));
    SessionLayer layer;
    layer.path = path;
    layer.startTime = 0.5f;
    layer.duration = 2.0f;
    layer.fmt = 1;
    // Placed straight ahead by hand: an automatic placement is drawn from a
    // hash of the file's path, which lies in a fresh temporary folder, and
    // would turn the field by a different angle on every run.
    layer.manualPan = true;
    layer.panX = 0.0f;
    layer.panY = 1.0f;
    RenderSession({layer}, document_, engine_);

    const std::vector<std::vector<float>> stereo = Mixdown(0);
    ASSERT_EQ(stereo.size(), 2u);
    const std::vector<std::vector<float>> heard = Playback(static_cast<int64_t>(stereo[0].size()));
    for (const auto* out : {&stereo, &heard}) {
        const double left = Energy((*out)[0]), right = Energy((*out)[1]);
        ASSERT_GT(left, 1.0);
        EXPECT_GT(10.0 * std::log10(left / std::max(right, 1e-12)), 10.0);  // clearly left
    }
    // The speaker mixdown decodes the file's own channels.
    const std::vector<std::vector<float>> surround = Mixdown(1);
    ASSERT_EQ(surround.size(), 6u);
    EXPECT_GT(Energy(surround[0]), 4.0 * Energy(surround[1]));  // L over R
    EXPECT_GT(Energy(surround[4]), 4.0 * Energy(surround[5]));  // Ls over Rs
}
