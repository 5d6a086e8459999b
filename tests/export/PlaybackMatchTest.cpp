// What is delivered is what was heard: the stereo mixdown of layers that
// start between frames nulls against the playback render of the same span;
// every speaker mixdown (stereo, 5.1, 7.1.4, and AmbiX decoded) nulls channel
// by channel against the monitor in that layout, for sources at 44.1, 48 and
// 96 kHz starting on and off the frame grid; and a B-format file in the
// ".amb" convention (W, X, Y, Z, no labels, W 3 dB down) keeps its sound
// field, at its true width, in playback and in the export.
#include "export/WavExport.h"

#include "engine/Playback.h"
#include "engine/PlaybackState.h"
#include "engine/SpeakerLayout.h"
#include "engine/SourceReading.h"
#include "export/ExportFailure.h"
#include "model/UIState.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

constexpr int32_t kRate = 48000;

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
        gUIState.project.spatialAmount = 1.0f;
    }

    // The playback render of the whole session from frame 0, as the stream
    // callback asks for it, buffer by buffer: the stereo render, or the
    // speaker monitor in `layout` (1 5.1, 2 7.1.4) one channel per speaker.
    std::vector<std::vector<float>> Playback(int64_t frames, int32_t layout = 0) {
        InitMixerReverb(engine_);
        engine_.playback->reverbParams.enabled = false;
        engine_.playback->spatialAmount.store(gUIState.project.spatialAmount);
        engine_.playback->monitorLayout.store(static_cast<uint32_t>(layout));
        engine_.limiterEnvelope = 0.0f;
        engine_.cacheReady.store(true);
        engine_.playing.store(true);
        engine_.playFade.store(1.0f);
        engine_.playhead.store(0);
        return RenderBuffers(frames, layout);
    }

    std::vector<std::vector<float>> Mixdown(int32_t layout, const ReverbParams* reverb = nullptr) {
        WavExportRequest request;
        request.kind = WavExportKind::Mixdown;
        request.layout = layout;
        request.exportName = "Mix" + std::to_string(layout);
        request.spatialAmount = gUIState.project.spatialAmount;
        request.reverb = reverb;
        EXPECT_EQ(ExportWav(dir_.str(), document_.results, engine_, kRate, document_.trackLayout,
                            document_.totalDuration, request, -1.0f, -1.0f),
                  1)
            << gExportFailureReason;
        return ReadSoundChannels(dir_ / (request.exportName + ".wav"));
    }

    // The stems in `layout`, with the reverb stem when the reverb is on,
    // summed channel by channel: what a mix of the delivered stems plays.
    std::vector<std::vector<float>> SummedStems(int32_t layout, const ReverbParams* reverb) {
        const std::string folder = dir_ / ("stems" + std::to_string(layout));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        WavExportRequest request;
        request.kind = WavExportKind::Stems;
        request.layout = layout;
        request.exportName = "Stems";
        request.applyMasterGain = true;
        request.spatialAmount = gUIState.project.spatialAmount;
        request.reverb = reverb;
        request.reverbStem = reverb != nullptr;
        EXPECT_GE(ExportWav(folder, document_.results, engine_, kRate, document_.trackLayout,
                            document_.totalDuration, request, -1.0f, -1.0f),
                  2)
            << gExportFailureReason;
        std::vector<std::vector<float>> sum;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".wav") continue;
            const std::vector<std::vector<float>> stem = ReadSoundChannels(entry.path().string());
            if (sum.empty()) sum.assign(stem.size(), std::vector<float>(stem.empty() ? 0 : stem[0].size(), 0.0f));
            EXPECT_EQ(stem.size(), sum.size()) << entry.path();
            for (size_t c = 0; c < std::min(stem.size(), sum.size()); ++c)
                for (size_t i = 0; i < std::min(stem[c].size(), sum[c].size()); ++i) sum[c][i] += stem[c][i];
        }
        return sum;
    }

    // Renders `frames` from the playhead as the stream callback asks for
    // them, buffer by buffer.
    std::vector<std::vector<float>> RenderBuffers(int64_t frames, int32_t layout) {
        const size_t channels = layout == 0 ? 2 : GetSpeakerLayout(layout).roles.size();
        std::vector<std::vector<float>> out(channels, std::vector<float>(static_cast<size_t>(frames), 0.0f));
        std::vector<float> interleaved(512 * channels);
        for (int64_t at = 0; at < frames; at += 512) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(512, frames - at));
            if (layout == 0) {
                engine_.Render(out[0].data() + at, out[1].data() + at, n);
                continue;
            }
            engine_.RenderMultichannel(interleaved.data(), static_cast<int32_t>(channels), n);
            for (int32_t j = 0; j < n; ++j)
                for (size_t c = 0; c < channels; ++c)
                    out[c][static_cast<size_t>(at + j)] = interleaved[static_cast<size_t>(j) * channels + c];
        }
        return out;
    }

    // The transport's play from `seconds`: the playhead moves there, then
    // the engine plays `frames`.
    std::vector<std::vector<float>> PlayFrom(double seconds, int64_t frames, int32_t layout) {
        SeekPlayhead(engine_, seconds);
        engine_.playing.store(true);
        return RenderBuffers(frames, layout);
    }

    // The transport's stop: buffers render on while the fade falls.
    void Stop(int32_t layout) {
        engine_.playing.store(false);
        for (int i = 0; i < 64 && engine_.playFade.load() > 0.0f; ++i) RenderBuffers(512, layout);
        ASSERT_EQ(engine_.playFade.load(), 0.0f);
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

namespace {

using Channels = std::vector<std::vector<float>>;

// Per channel, the residual's energy over the heard channel's own, in dB; a
// channel heard all but silent (below a millionth of the loudest) is
// measured against the loudest one instead, so a stray signal still counts.
std::vector<double> NullPerChannel(const Channels& delivered, const Channels& heard) {
    std::vector<double> result;
    if (delivered.size() != heard.size() || heard.empty()) return result;
    const size_t frames = std::min(delivered[0].size(), heard[0].size());
    std::vector<double> signal(heard.size(), 0.0), residual(heard.size(), 0.0);
    for (size_t c = 0; c < heard.size(); ++c)
        for (size_t i = 0; i < frames; ++i) {
            const double h = heard[c][i], d = delivered[c][i];
            signal[c] += h * h;
            residual[c] += (d - h) * (d - h);
        }
    const double loudest = *std::max_element(signal.begin(), signal.end());
    for (size_t c = 0; c < heard.size(); ++c) {
        const double reference = signal[c] > 1e-6 * loudest ? signal[c] : loudest;
        result.push_back(10.0 * std::log10(std::max(residual[c], 1e-30) / reference));
    }
    return result;
}

// The AmbiX channels (W, Y, Z, X) decoded onto `layout` as the monitor
// decodes a B-format source.
Channels DecodeOnto(const Channels& ambix, int32_t layout) {
    const SpeakerLayout speakers = GetSpeakerLayout(layout);
    std::vector<float> matrix;
    DecodeSpatial(speakers, matrix);
    Channels out(speakers.roles.size(), std::vector<float>(ambix.at(0).size(), 0.0f));
    for (size_t c = 0; c < out.size(); ++c)
        for (size_t k = 0; k < 4; ++k) {
            const float g = matrix[c * 4 + k];
            if (g == 0.0f) continue;
            for (size_t i = 0; i < out[c].size(); ++i) out[c][i] += g * ambix[k][i];
        }
    return out;
}

// A ".amb" file at `rate`: a 500 Hz tone (or noise) with W, X, Y, Z at the
// given gains.
bool WriteAmb(const std::string& path, int rate, std::vector<float> gains,
              FixtureSignal signal = FixtureSignal::Sine) {
    SoundFixtureSpec spec;
    spec.signal = signal;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    spec.sampleRate = rate;
    spec.channels = 4;
    spec.frames = 3 * rate;
    spec.frequencyHz = 500.0;
    spec.amplitude = 0.3f;
    spec.channelGains = std::move(gains);
    spec.ambisonicBFormat = true;
    return WriteSoundFixture(path, spec);
}


// The session of every kind of source a delivery meets, all at `rate`:
// mono noise, a stereo pair on a second bus, a 5.1 file placed by its own
// channels (pitched, so its channels are resampled twice) and a hard-left
// ".amb" field of noise placed by hand. On the grid every layer starts on a
// video frame at 24 fps; off it, between two samples.
void MakeMixedSession(const std::string& folder, int rate, bool onGrid, Document& document, AudioEngine& engine) {
    SoundFixtureSpec mono;
    mono.sampleRate = rate;
    mono.frames = 3 * rate;
    mono.signal = FixtureSignal::Noise;
    mono.amplitude = 0.2f;
    ASSERT_TRUE(WriteSoundFixture(folder + "/mono.wav", mono));
    SoundFixtureSpec pair = mono;
    pair.channels = 2;
    pair.seed = 5;
    pair.channelGains = {1.0f, 0.6f};
    ASSERT_TRUE(WriteSoundFixture(folder + "/pair.wav", pair));
    SoundFixtureSpec surround = mono;
    surround.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    surround.channels = 6;
    surround.seed = 9;
    surround.channelGains = {1.0f, 0.8f, 0.6f, 0.5f, 0.4f, 0.3f};
    surround.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                           SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    ASSERT_TRUE(WriteSoundFixture(folder + "/surround.wav", surround));
    ASSERT_TRUE(WriteAmb(folder + "/field.amb.wav", rate, {0.70710677f, 0.0f, 1.0f, 0.0f}, FixtureSignal::Noise));

    const double nudge = onGrid ? 0.0 : 0.37 / kRate;
    auto layer = [&](const char* file, double frame24, int32_t fmt) {
        SessionLayer l;
        l.path = folder + "/" + file;
        l.startTime = static_cast<float>(frame24 / 24.0 + nudge);
        l.duration = 1.5f;
        l.sourceOffset = 0.25f;
        l.fmt = fmt;
        return l;
    };
    std::vector<SessionLayer> layers = {layer("mono.wav", 6, 0), layer("pair.wav", 15, 1),
                                        layer("surround.wav", 27, 1), layer("field.amb.wav", 40, 1)};
    layers[1].group = 1;
    layers[2].pitchShift = 0.4f;
    layers[3].manualPan = true;  // placed by hand: see AnAmbFilesHardLeftSourceStaysOnTheLeft
    RenderSession(layers, document, engine);
    ASSERT_EQ(engine.blocks.size(), 4u);
}

} // namespace

TEST_F(PlaybackMatchTest, EverySpeakerMixdownNullsAgainstTheMonitorInItsLayout) {
    // The mixed session at every case's rate, on and off the grid, with its
    // second bus quieter, under a master gain.
    struct Case {
        int rate;
        bool onGrid;
    };
    const Case cases[] = {{44100, true}, {44100, false}, {48000, true}, {48000, false}, {96000, true}, {96000, false}};
    for (const Case& k : cases) {
        const std::string tag = std::to_string(k.rate) + " Hz " + (k.onGrid ? "on the grid" : "off the grid");
        SCOPED_TRACE(tag);
        const std::string folder = dir_ / std::to_string(k.rate);
        std::filesystem::create_directories(folder);
        MakeMixedSession(folder, k.rate, k.onGrid, document_, engine_);
        ASSERT_FALSE(HasFatalFailure());
        for (const CacheBlock& block : engine_.blocks) {
            const double frac = double(block.start) * kRate - std::floor(double(block.start) * kRate);
            if (k.onGrid) ASSERT_LT(std::min(frac, 1.0 - frac), 0.01);
            else ASSERT_GT(std::min(frac, 1.0 - frac), 0.2);
        }
        EXPECT_GT(BlockSpeakerChannels(engine_.blocks[2]), 0);  // the 5.1 file by its own channels
        EXPECT_GT(BlockSpeakerChannels(engine_.blocks[3]), 0);  // the field decoded
        engine_.masterGain.store(0.8f);
        engine_.busGain[1].store(0.7f);

        for (int32_t layout : {0, 1, 2}) {
            const Channels mix = Mixdown(layout);
            ASSERT_FALSE(mix.empty());
            const Channels heard = Playback(static_cast<int64_t>(mix[0].size()), layout);
            const std::vector<double> nulls = NullPerChannel(mix, heard);
            ASSERT_EQ(nulls.size(), heard.size());
            const char* name = layout == 0 ? "stereo" : (layout == 1 ? "5.1" : "7.1.4");
            for (size_t c = 0; c < nulls.size(); ++c) {
                std::printf("[null] %s, %s mixdown, channel %zu: %.1f dB\n", tag.c_str(), name, c, nulls[c]);
                EXPECT_LE(nulls[c], -60.0) << name << " channel " << c;
            }
        }

        // AmbiX has no monitor of its own: the AmbiX mixdown of the field,
        // decoded as the monitor decodes it, nulls against the 5.1 and 7.1.4
        // monitors with the other layers muted.
        for (size_t b = 0; b < 3; ++b) engine_.blocks[b].muted = 1;
        const Channels ambix = Mixdown(3);
        ASSERT_EQ(ambix.size(), 4u);
        for (int32_t layout : {1, 2}) {
            const Channels heard = Playback(static_cast<int64_t>(ambix[0].size()), layout);
            const std::vector<double> nulls = NullPerChannel(DecodeOnto(ambix, layout), heard);
            for (size_t c = 0; c < nulls.size(); ++c) {
                std::printf("[null] %s, AmbiX mixdown decoded to %s, channel %zu: %.1f dB\n", tag.c_str(),
                            layout == 1 ? "5.1" : "7.1.4", c, nulls[c]);
                EXPECT_LE(nulls[c], -60.0) << "AmbiX onto layout " << layout << " channel " << c;
            }
        }
        engine_.masterGain.store(1.0f);
        engine_.busGain[1].store(1.0f);
    }
}

TEST_F(PlaybackMatchTest, AnAmbFieldKeepsItsTrueWidthOnSpeakersInPlaybackAndDelivery) {
    // Hard left: W 0.707, X 0, Y 1, Z 0. Straight ahead: W 0.707, X 1.
    struct Case {
        const char* name;
        std::vector<float> gains;
        bool hardLeft;
    };
    const Case cases[] = {{"hard left", {0.70710677f, 0.0f, 1.0f, 0.0f}, true},
                          {"front", {0.70710677f, 1.0f, 0.0f, 0.0f}, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir_ / (std::string(k.name) + ".amb.wav");
        ASSERT_TRUE(WriteAmb(path, kRate, k.gains));
        SessionLayer layer;
        layer.path = path;
        layer.startTime = 0.5f;
        layer.duration = 2.0f;
        layer.fmt = 1;
        layer.manualPan = true;
        RenderSession({layer}, document_, engine_);
        const Channels delivered = Mixdown(1);
        ASSERT_EQ(delivered.size(), 6u);
        const Channels heard = Playback(static_cast<int64_t>(delivered[0].size()), 1);
        for (const auto& [what, out] : {std::pair{"playback", &heard}, std::pair{"delivery", &delivered}}) {
            // 5.1: L R C LFE Ls Rs.
            const double left = Energy((*out)[0]) + Energy((*out)[4]);
            const double right = Energy((*out)[1]) + Energy((*out)[5]);
            ASSERT_GT(left, 1.0) << what;
            if (k.hardLeft) {
                const double apart = 10.0 * std::log10(left / std::max(right, 1e-12));
                std::printf("[amb] %s: L+Ls %.1f dB above R+Rs\n", what, apart);
                EXPECT_GE(apart, 11.5) << what;
            } else {
                const double balance = 10.0 * std::log10(Energy((*out)[0]) / Energy((*out)[1]));
                std::printf("[amb] %s: front L over R %.2f dB\n", what, balance);
                EXPECT_LE(std::fabs(balance), 0.5) << what;
                EXPECT_GT(Energy((*out)[2]), 0.1 * Energy((*out)[0])) << what;  // the centre carries it too
            }
        }
    }
}

TEST_F(PlaybackMatchTest, WithTheReverbOnEveryPlayAfterStopsAndSeeksNullsAgainstTheDelivery) {
    // The default room, as a user works. Each play starts where the
    // transport starts it: the playhead sought to 0, the fade rising. Between
    // the plays the transport stops mid-session (the room still ringing) and
    // plays a stretch from elsewhere, so the reverb has lines, glides and
    // modulation of its own when the next play from 0 begins.
    const std::string folder = dir_ / "mixed";
    std::filesystem::create_directories(folder);
    MakeMixedSession(folder, kRate, false, document_, engine_);
    ASSERT_FALSE(HasFatalFailure());
    engine_.masterGain.store(0.8f);
    engine_.busGain[1].store(0.7f);
    ReverbParams room;
    ASSERT_TRUE(room.enabled);
    for (int32_t layout : {0, 1, 2}) {
        const char* name = layout == 0 ? "stereo" : (layout == 1 ? "5.1" : "7.1.4");
        SCOPED_TRACE(name);
        const Channels mix = Mixdown(layout, &room);
        // The reverb stem is a stereo pair beside stems of any layout, so
        // the stems and their room sum to what was heard only in stereo; in
        // the speaker layouts the mixdown carries the room as monitored.
        const Channels stems = layout == 0 ? SummedStems(layout, &room) : Channels{};
        ASSERT_FALSE(mix.empty());
        if (layout == 0) {
            ASSERT_EQ(stems.size(), mix.size());
        }
        const int64_t frames = static_cast<int64_t>(mix[0].size());

        InitMixerReverb(engine_);
        engine_.playback->reverbParams = room;
        engine_.playback->spatialAmount.store(gUIState.project.spatialAmount);
        engine_.playback->monitorLayout.store(static_cast<uint32_t>(layout));
        engine_.limiterEnvelope = 0.0f;
        engine_.cacheReady.store(true);
        double roomEnergy = 0.0;
        for (int play = 1; play <= 3; ++play) {
            SCOPED_TRACE("play " + std::to_string(play));
            const Channels heard = PlayFrom(0.0, frames, layout);
            ASSERT_NO_FATAL_FAILURE(Stop(layout));
            for (const auto& [what, delivered] : {std::pair{"mixdown", &mix}, std::pair{"stems", &stems}}) {
                if (delivered->empty()) continue;
                const std::vector<double> nulls = NullPerChannel(*delivered, heard);
                ASSERT_EQ(nulls.size(), heard.size());
                for (size_t c = 0; c < nulls.size(); ++c) {
                    std::printf("[null] reverb on, %s %s, play %d, channel %zu: %.1f dB\n", name, what, play, c,
                                nulls[c]);
                    EXPECT_LE(nulls[c], -60.0) << what << " channel " << c;
                }
            }
            // Stretches from elsewhere before the next play from the start.
            PlayFrom(0.4 + 0.5 * play, kRate / 2, layout);
            ASSERT_NO_FATAL_FAILURE(Stop(layout));
            PlayFrom(2.0, kRate / 3, layout);
            ASSERT_NO_FATAL_FAILURE(Stop(layout));
            if (play == 1) {
                // The room is really in the delivery: a tail past the last layer.
                const size_t tail = static_cast<size_t>((40.0 / 24.0 + 1.5 + 0.2) * kRate);
                for (const auto& channel : mix)
                    for (size_t i = tail; i < channel.size(); ++i) roomEnergy += double(channel[i]) * channel[i];
            }
        }
        EXPECT_GT(roomEnergy, 1e-3) << "the reverb tail";
    }
    engine_.masterGain.store(1.0f);
    engine_.busGain[1].store(1.0f);
}
