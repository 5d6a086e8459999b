// A real device: a private PulseAudio server with a null sink, a rendered
// project played through RtAudio's PulseAudio API by the device layer, the
// sink's monitor recorded with parec, and the rendered signal found in the
// recording by cross-correlation. Skipped, with the reason, where the
// server cannot start.
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "support/PlaybackFixtures.h"
#include "support/PulseServer.h"
#include "support/UserFolders.h"

#include <RtAudio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

    gAudioBackendFactory = [](int32_t api) { return MakeRtAudioBackend(api); };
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine->playing.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    server.StopRecording();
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

} // namespace
