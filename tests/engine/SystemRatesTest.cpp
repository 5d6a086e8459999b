// The rates the sound system runs at: an ALSA card's open playback stream
// read from a stand-in /proc/asound tree (hw names by number, id and name;
// a plugin device; closed and missing streams), and a PulseAudio sink read
// from a private server with a null sink (skipped, with the reason, where
// the server cannot start), including the device layer's warning when the
// stream opens at another rate than the sink's.
#include "engine/AudioDevice.h"
#include "engine/SystemRates.h"
#include "support/PulseServer.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <RtAudio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

// libpulse keeps a few small allocations of its client context until exit;
// they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

namespace fs = std::filesystem;

constexpr const char* kOpen44k =
    "access: RW_INTERLEAVED\nformat: S16_LE\nsubformat: STD\nchannels: 2\nrate: 44100 (44100/1)\n"
    "period_size: 1024\nbuffer_size: 4096\n";
constexpr const char* kOpen48k =
    "access: MMAP_INTERLEAVED\nformat: S32_LE\nsubformat: STD\nchannels: 2\nrate: 48000 (48000/1)\n"
    "period_size: 940\nbuffer_size: 3760\n";

void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(WriteTextFile(path.string(), text));
}

TEST(SystemRates, AlsaStreamsReadFromProc) {
    ScopedTempDir proc("qf-proc-asound");
    const fs::path root = proc.path();
    Put(root / "cards",
        " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
        "                      HDA Intel PCH at 0xf7f00000 irq 33\n"
        " 1 [USB            ]: USB-Audio - Scarlett 2i2, USB\n"
        "                      Focusrite Scarlett 2i2 at usb-0000:00:14.0-2, high speed\n");
    Put(root / "card0/pcm0p/sub0/hw_params", "closed\n");
    Put(root / "card0/pcm3p/sub0/hw_params", kOpen44k);
    Put(root / "card1/pcm0p/sub0/hw_params", kOpen48k);
    Put(root / "card1/pcm0c/sub0/hw_params", kOpen44k);  // a capture stream is never the output's

    const struct {
        const char* device;
        int32_t rate;
    } cases[] = {
        {"hw:0,3", 44100},
        {"hw:PCH,3", 44100},
        {"hw:HDA Intel PCH,3", 44100},
        {"plughw:1,0", 48000},
        {"hw:Scarlett 2i2, USB,0", 48000},  // a card name with a comma
        {"hw:0,0", 0},                      // closed
        {"hw:2,0", 0},                      // no such card
        {"hw:Nothing,0", 0},
        {"default", 44100},  // a plugin: the first open playback stream
    };
    for (const auto& c : cases) EXPECT_EQ(AlsaPlaybackRate(c.device, root.string()), c.rate) << c.device;

    fs::remove(root / "card0/pcm3p/sub0/hw_params");
    EXPECT_EQ(AlsaPlaybackRate("dmix", root.string()), 48000);
    EXPECT_EQ(AlsaPlaybackRate("default", (root / "missing").string()), 0);
}

// A private server whose null sink runs at 48 kHz: its rate is read by the
// sink's description, as the default sink and from the server; a stream
// the device layer opens at 44.1 kHz on it gives the resampling warning,
// one at 48 kHz none.
TEST(SystemRates, PulseSinkRateAndTheDeviceWarning) {
    ScopedUserFolders folders;
    ScopedTempDir runtime("qf-pulse-rate");
    PulseServer server(runtime.str());
    if (!server.started()) GTEST_SKIP() << server.error();
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    // The program waits half a second for the server's answer. Here the
    // server is setting up the stream just opened on a machine shared with
    // other tests (or under a sanitizer, many times slower), and an answer
    // later than that would read as "rate unknown": no warning. The test
    // waits as long as the answer takes.
    SetPulseQueryWait(std::chrono::seconds(20));

    EXPECT_EQ(PulseSinkRate("Null Output"), 48000);
    EXPECT_EQ(PulseSinkRate("No such sink"), 48000) << "the default sink";

    gAudioBackendFactory = [](int32_t api) { return MakeSystemAudioBackend(api); };
    AudioDeviceContext ctx;
    ctx.planarRender = [](float* l, float* r, int32_t f) {
        std::fill_n(l, f, 0.0f);
        std::fill_n(r, f, 0.0f);
    };
    ctx.interleavedRender = [](float* o, int32_t c, int32_t f) { std::fill_n(o, c * f, 0.0f); };
    ctx.engineRate = 44100;
    ASSERT_TRUE(CreateAudioBackend(ctx, RtAudio::LINUX_PULSE)) << ctx.message;
    int32_t sink = -1;
    for (size_t i = 0; i < ctx.devices.size(); ++i)
        if (ctx.devices[i].name.find("Monitor") == std::string::npos) sink = static_cast<int32_t>(i);
    ASSERT_GE(sink, 0);
    const uint32_t id = ctx.devices[static_cast<size_t>(sink)].id;
    const struct {
        int32_t rate;
        const char* message;
    } cases[] = {
        {44100, "Device is running at 48000 Hz, not 44100 Hz - the system is resampling. Set the device to 44100 Hz "
                "for a clean path."},
        {48000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(OpenStream(ctx, id, c.rate)) << ctx.message;
        ASSERT_EQ(ctx.deviceRate, c.rate) << "the sink offers the rate";
        EXPECT_EQ(ctx.hardwareRate, 48000);
        EXPECT_EQ(ctx.message, c.message);
        EXPECT_TRUE(ctx.streamOpen.load());
    }
    ReleaseAudioBackend(ctx);
    gAudioBackendFactory = nullptr;

    // With no server to ask, nothing is known.
    setenv("PULSE_SERVER", (runtime / "no-such-socket").c_str(), 1);
    EXPECT_EQ(PulseSinkRate("Null Output"), 0);
    SetPulseQueryWait(std::chrono::milliseconds(500));
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

} // namespace
