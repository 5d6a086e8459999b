// A real device: a private PulseAudio server with a null sink, a rendered
// project played through the PulseAudio back-end by the device layer, the
// sink's monitor recorded with parec, and the rendered signal found in the
// recording by cross-correlation; and surround streams on sinks whose
// speakers lie in another order than the program's channels, each channel
// heard on its own speaker. Skipped, with the reason, where the server
// cannot start.
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "engine/SystemRates.h"
#include "support/PlaybackFixtures.h"
#include "support/PulseServer.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"

#include <RtAudio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <numbers>
#include <thread>

// libpulse keeps a few small allocations of its client context until exit;
// they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {


std::vector<float> Noise(size_t n, float amp) {
    std::vector<float> v(n);
    uint32_t x = 12345;
    for (float& s : v) {
        x = x * 1664525u + 1013904223u;
        s = amp * (static_cast<float>(static_cast<int32_t>(x)) * 4.656613e-10f);
    }
    return v;
}

TEST(PulsePlaybackTest, ARenderedProjectIsHeardOnThePulseNullSink) {
    ScopedUserFolders folders;
    ScopedTempDir runtime("qf-pulse");
    PulseServer server(runtime.str());
    if (!server.started()) GTEST_SKIP() << server.error();
    setenv("PULSE_SERVER", server.address().c_str(), 1);

    auto engine = MakePlayingEngine();
    engine->playing.store(false);
    engine->playFade.store(0.0f);
    const std::vector<float> noise = Noise(48000 * 2, 0.3f);
    AddBlock(*engine, MakeBlock(noise, 0.0f));

    gAudioBackendFactory = [](int32_t api) { return MakeSystemAudioBackend(api); };
    AudioDeviceContext ctx;
    ctx.planarRender = [&](float* l, float* r, int32_t f) { engine->Render(l, r, f); };
    ctx.interleavedRender = [&](float* o, int32_t c, int32_t f) { engine->RenderInterleaved(o, c, f); };
    ctx.playingFlag = &engine->playing;
    ctx.engineRate = 48000;
    ASSERT_TRUE(CreateAudioBackend(ctx, RtAudio::LINUX_PULSE)) << ctx.message;
    int32_t sink = -1;
    for (size_t i = 0; i < ctx.devices.size(); ++i)
        if (ctx.devices[i].name.find("Monitor") == std::string::npos) sink = static_cast<int32_t>(i);
    ASSERT_GE(sink, 0);
    ASSERT_TRUE(OpenStream(ctx, ctx.devices[static_cast<size_t>(sink)].id, 48000)) << ctx.message;

    const std::string recording = runtime / "rec.raw";
    // Play only once parec records: on a loaded machine it can take longer
    // to connect than the start of the noise lasts.
    ASSERT_TRUE(server.StartRecording(recording));
    engine->playing.store(true);
    // The whole block played, and then as much again recorded to cover the
    // sink's latency, however long a loaded machine takes for each.
    const bool played = WaitFor(ScaledSeconds(60), [&] { return engine->playhead.load() >= 48000 * 2; });
    std::error_code ec;
    const uintmax_t atEnd = std::filesystem::file_size(recording, ec);
    WaitFor(ScaledSeconds(60),
            [&] { return std::filesystem::file_size(recording, ec) >= atEnd + 48000u * 2u * 2u * sizeof(float); });
    server.StopRecording();
    EXPECT_TRUE(played) << "the stream did not play the block";
    ReleaseAudioBackend(ctx);
    gAudioBackendFactory = nullptr;

    const std::vector<float> left = ReadRecordingLeft(recording);
    ASSERT_GT(left.size(), 48000u) << "parec recorded too little";
    // The reference: 100 ms of the block after its fade-in, as the mix puts it on the left.
    const size_t refStart = 4800, refLength = 4800;
    double refEnergy = 0.0;
    for (size_t i = 0; i < refLength; ++i) refEnergy += std::pow(noise[refStart + i] * 0.70710677, 2);
    double best = 0.0;
    for (size_t lag = 0; lag + refLength < left.size(); lag += 1) {
        double dot = 0.0, energy = 0.0;
        for (size_t i = 0; i < refLength; i += 1) {
            dot += noise[refStart + i] * 0.70710677 * left[lag + i];
            energy += static_cast<double>(left[lag + i]) * left[lag + i];
        }
        if (energy > 0.0) best = std::max(best, dot / std::sqrt(refEnergy * energy));
        if (best > 0.99) break;
    }
    EXPECT_GT(best, 0.9) << "the rendered noise is in the sink's recording";
}

// The power of one frequency in a recording (Goertzel).
double TonePower(const std::vector<float>& x, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / 48000.0, k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / std::max<size_t>(x.size(), 1);
}

double ToneOfChannel(int32_t c) { return 300.0 + 150.0 * c; }

// The share of channel's tone in the tones of all `channels` a speaker
// heard, in the middle one of its tenth-of-a-second windows: on a loaded
// machine the stream can run short, and the edges of a gap spread a little
// of every tone over the others' frequencies in the windows that hold one.
double OwnToneShare(const std::vector<float>& heard, int32_t channel, int32_t channels) {
    constexpr size_t kWindow = 4800;
    std::vector<double> shares;
    for (size_t at = 0; at + kWindow <= heard.size(); at += kWindow) {
        const std::vector<float> window(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                        heard.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
        double total = 0.0;
        for (int32_t ch = 0; ch < channels; ++ch) total += TonePower(window, ToneOfChannel(ch));
        if (total > 1e-6) shares.push_back(TonePower(window, ToneOfChannel(channel)) / total);
    }
    if (shares.empty()) return 0.0;
    std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), shares.end());
    return shares[shares.size() / 2];
}

// The server's name of the speaker each program channel role is meant for.
std::string SpeakerOfRole(int32_t role, bool sidesBesideRears) {
    static const char* const kNames[12] = {"front-left",     "front-right",     "front-center",  "lfe",
                                           "side-left",      "side-right",      "rear-left",     "rear-right",
                                           "top-front-left", "top-front-right", "top-rear-left", "top-rear-right"};
    if (!sidesBesideRears && role == 4) return "rear-left";
    if (!sidesBesideRears && role == 5) return "rear-right";
    return role >= 0 && role < 12 ? kNames[role] : "";
}

// Every monitor layout opens its stream with the names of what it sends: on
// sinks whose speakers lie in their own order (a 5.1 and a 7.1 card as ALSA
// orders them, a 7.1.4 set, a plain pair), each channel the program sends
// carries a tone of its own, and each tone arrives on the speaker of its
// channel's role, nowhere else. A 7.1.4 format on the 7.1 card plays 7.1 on
// its eight channels; stereo on the 5.1 card plays on the card's own six.
TEST(PulsePlaybackTest, EverySurroundChannelArrivesOnItsOwnSpeaker) {
    const std::vector<std::string> card51 = {"front-left", "front-right", "rear-left", "rear-right", "front-center", "lfe"};
    const std::vector<std::string> card71 = {"front-left", "front-right", "rear-left", "rear-right",
                                             "front-center", "lfe",       "side-left", "side-right"};
    const struct {
        const char* what;
        std::vector<std::string> sink;
        int32_t channels, layout;  // what the monitor format asks for
        int32_t opened;
    } cases[] = {
        {"5.1 on a 5.1 card", card51, 6, 1, 6},
        {"7.1.4 on a 7.1 card", card71, 12, 2, 8},
        {"7.1.4 on a 7.1.4 set", kPulse714Map, 12, 2, 12},
        {"5.1 on a stereo card", {"front-left", "front-right"}, 6, 1, 2},
        {"stereo on a 5.1 card", card51, 6, 0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedUserFolders folders;
        ScopedTempDir runtime("qf-pulse-map");
        PulseServer server(runtime.str(), c.sink);
        if (!server.started()) GTEST_SKIP() << server.error();
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        SetPulseQueryWait(std::chrono::seconds(20));

        gAudioBackendFactory = [](int32_t api) { return MakeSystemAudioBackend(api); };
        AudioDeviceContext ctx;
        // Channel c of every buffer carries its own tone, whatever the count.
        std::atomic<int64_t> frame{0};
        const auto tones = [&frame](float* out, int32_t channels, int32_t frames) {
            const int64_t at = frame.fetch_add(frames);
            for (int32_t j = 0; j < frames; ++j)
                for (int32_t ch = 0; ch < channels; ++ch)
                    out[static_cast<size_t>(j) * channels + ch] = static_cast<float>(
                        0.25 * std::sin(2.0 * std::numbers::pi * ToneOfChannel(ch) * static_cast<double>(at + j) / 48000.0));
        };
        ctx.planarRender = [&](float* l, float* r, int32_t f) {
            std::vector<float> both(static_cast<size_t>(f) * 2);
            tones(both.data(), 2, f);
            for (int32_t j = 0; j < f; ++j) l[j] = both[2 * static_cast<size_t>(j)], r[j] = both[2 * static_cast<size_t>(j) + 1];
        };
        ctx.interleavedRender = tones;
        ctx.engineRate = 48000;
        ASSERT_TRUE(CreateAudioBackend(ctx, RtAudio::LINUX_PULSE)) << ctx.message;
        ASSERT_EQ(ctx.devices.size(), 1u);
        ctx.deviceId = ctx.devices[0].id;
        const std::string recording = runtime / "rec.raw";
        ASSERT_TRUE(server.StartRecording(recording, true));
        std::error_code ec;
        const uintmax_t before = std::filesystem::file_size(recording, ec);
        ASSERT_TRUE(ReopenForChannels(ctx, c.channels, c.layout)) << ctx.message;
        EXPECT_EQ(ctx.channels, c.opened);
        // A second of the stream recorded, however long a loaded machine takes.
        const uintmax_t second = 48000u * c.sink.size() * sizeof(float);
        WaitFor(ScaledSeconds(30), [&] { return std::filesystem::file_size(recording, ec) >= before + second; });
        server.StopRecording();
        ReleaseAudioBackend(ctx);
        gAudioBackendFactory = nullptr;
        SetPulseQueryWait(std::chrono::milliseconds(500));

        // Where each channel the program sent must be heard.
        const std::vector<int32_t> roles = MonitorStreamRoles(c.layout, ctx.channels);
        const bool rears = std::find(roles.begin(), roles.end(), 6) != roles.end();
        std::vector<std::string> expected(static_cast<size_t>(ctx.channels));
        for (size_t ch = 0; ch < expected.size(); ++ch)
            expected[ch] = roles.empty() ? c.sink[ch] : SpeakerOfRole(roles[ch], rears);
        const std::vector<std::vector<float>> heard = ReadRecordingChannels(recording, static_cast<int>(c.sink.size()));
        ASSERT_GT(heard[0].size(), 24000u) << "parec recorded too little";
        for (size_t speaker = 0; speaker < c.sink.size(); ++speaker) {
            SCOPED_TRACE(c.sink[speaker]);
            const auto sent = std::find(expected.begin(), expected.end(), c.sink[speaker]);
            double total = 0.0;
            for (size_t ch = 0; ch < expected.size(); ++ch) total += TonePower(heard[speaker], ToneOfChannel(static_cast<int32_t>(ch)));
            if (sent == expected.end()) {
                EXPECT_LT(total, 1e-6) << "a speaker the stream does not name stays silent";
                continue;
            }
            const int32_t channel = static_cast<int32_t>(sent - expected.begin());
            const double own = TonePower(heard[speaker], ToneOfChannel(channel));
            EXPECT_GT(own, 1e-4) << "its channel's tone arrives";
            EXPECT_GT(OwnToneShare(heard[speaker], channel, static_cast<int32_t>(expected.size())), 0.99)
                << "and no other channel's";
        }
    }
}

} // namespace
