// A PulseAudio server that goes wrong under a playing stream, through the
// device layer and the PulseAudio back-end, on a private server with a null
// sink: a server that stops answering (held with SIGSTOP) never holds a stop
// or a close, and the health check leaves it for the null device's clock
// with a message; a sink unloaded under the stream, whose stream the server
// moves to another sink, is followed there with no more channels than that
// sink has, and the user is told; a server that answers again after a stall,
// or that was killed and started again, gets the stream back by itself and
// is heard at its sink's monitor, as is one that comes up only after the
// program started. Skipped, with the reason, where the server
// cannot start.
#include "engine/AudioDevice.h"
#include "engine/SystemRates.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/UserFolders.h"

#include <RtAudio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <numbers>
#include <regex>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

// libpulse keeps a few small allocations of its client context until exit;
// they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


constexpr double kToneHz = 440.0;

// A device context playing on the private server's sink, its render
// counting the frames asked of it.
struct PulsePlay {
    explicit PulsePlay(int channels = 2) : server(runtime.str(), channels) {}
    ScopedUserFolders folders;
    ScopedTempDir runtime{"qf-pulse-loss"};
    PulseServer server;
    AudioDeviceContext ctx;
    std::atomic<int64_t> frames{0};

    // False, with a skip reason in `skipped`, when the server did not start.
    bool Open(std::string& skipped) {
        if (!server.started()) {
            skipped = server.error();
            return false;
        }
        Prepare();
        return CreateAudioBackend(ctx, RtAudio::LINUX_PULSE) && OpenOutputDevice(ctx, 48000);
    }
    // The server's address, the back-ends and the tone, without a stream.
    void Prepare() {
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        gAudioBackendFactory = [](int32_t api) {
            return api == kAudioApiNull ? MakeNullAudioBackend() : MakeSystemAudioBackend(api);
        };
        // A tone, so what the sink plays can be told from its silence.
        ctx.planarRender = [this](float* l, float* r, int32_t f) {
            const int64_t at = frames.fetch_add(f);
            for (int32_t j = 0; j < f; ++j)
                l[j] = r[j] = static_cast<float>(
                    0.25 * std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(at + j) / 48000.0));
        };
        ctx.interleavedRender = [this](float* o, int32_t c, int32_t f) {
            std::fill_n(o, static_cast<size_t>(c) * f, 0.0f);
            frames.fetch_add(f);
        };
        ctx.engineRate = 48000;
    }
    // Frames keep being asked for: a second's worth more within `seconds`.
    bool Flowing(double seconds) {
        const int64_t from = frames.load();
        return WaitFor(seconds, [&] { return frames.load() > from + 48000; });
    }
    ~PulsePlay() {
        server.Resume();
        ReleaseAudioBackend(ctx);
        gAudioBackendFactory = nullptr;
        gAudioApiList = nullptr;
        unsetenv("PULSE_SERVER");
    }
};

// Opens play's stream; skips the test when the server cannot start, fails
// it when the stream does not open.
void OpenOrSkip(PulsePlay& play) {
    std::string skipped;
    if (play.Open(skipped))
        return;
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    FAIL() << "the stream did not open: " << play.ctx.message;
}

// What a pactl command prints (the server is PULSE_SERVER's).
std::string Pactl(const std::string& args) {
    std::string out;
    if (FILE* p = popen(("/usr/bin/pactl " + args + " 2>&1").c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) out += line;
        pclose(p);
    }
    return out;
}

// The null sink's module, unloaded; false when it was not found.
bool UnloadTheSink() {
    std::smatch module;
    const std::string modules = Pactl("list short modules");
    if (!std::regex_search(modules, module, std::regex(R"((\d+)\s+module-null-sink\s+sink_name=qf_null)")))
        return false;
    Pactl("unload-module " + module[1].str());
    return true;
}

} // namespace

// The server is held while the stream plays: closing the stream, at once
// and before anything noticed, returns within a second instead of waiting
// for the server for ever.
TEST(PulseDeviceLossTest, AStoppedServerNeverHoldsTheStreamsClose) {
    PulsePlay play;
    OpenOrSkip(play);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(play.Flowing(ScaledSeconds(20))) << "the stream does not play";
    play.server.Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = Clock::now();
    auto closed = std::async(std::launch::async, [&] { ReleaseAudioBackend(play.ctx); });
    const bool inTime = closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const double seconds = SecondsSince(asked);
    play.server.Resume();  // a close that waits on the server ends now
    closed.wait();
    EXPECT_TRUE(inTime) << "closing the stream waited on the stopped server";
    EXPECT_LT(seconds, 1.0);
}

// The server is held while the stream plays: the stream says it stopped
// answering, the health check gives the user the message and moves the
// transport's clock to the null device at once (the server is not asked
// again), and the render is called again on that clock.
TEST(PulseDeviceLossTest, AServerThatStopsAnsweringIsLeftForTheNullDevice) {
    PulsePlay play;
    OpenOrSkip(play);
    if (IsSkipped() || HasFatalFailure())
        return;
    AudioDeviceContext& ctx = play.ctx;
    ASSERT_TRUE(play.Flowing(ScaledSeconds(20))) << "the stream does not play";
    CheckAudioHealth(ctx);
    EXPECT_EQ(ctx.api, static_cast<int32_t>(RtAudio::LINUX_PULSE)) << "a playing stream is left as it is";

    play.server.Pause();
    ASSERT_TRUE(WaitFor(ScaledSeconds(10), [&] { return ctx.instance->StreamStalled(); }))
        << "the stream did not notice the server stopped answering";
    EXPECT_FALSE(ctx.instance->IsStreamRunning());
    const auto checked = Clock::now();
    CheckAudioHealth(ctx);
    EXPECT_LT(SecondsSince(checked), 1.0) << "the health check waited on the stopped server";
    EXPECT_EQ(ctx.message, kDeviceNotAnsweringText);
    EXPECT_TRUE(ctx.onNullDevice());
    EXPECT_TRUE(ctx.streamOpen.load());
    EXPECT_TRUE(play.Flowing(ScaledSeconds(10))) << "the null device's clock calls the render";
}

// The twelve-speaker sink the stream plays 7.1.4 on is unloaded; the server
// moves the stream to the one sink left, which has a single channel. The
// next health check says where playback went and opens the stream there
// with one channel, and playback goes on.
TEST(PulseDeviceLossTest, AStreamMovedOffAnUnloadedSinkIsFollowedToldAndFitsItsSink) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it loads and unloads the sinks";
    PulsePlay play(12);
    AudioDeviceContext& ctx = play.ctx;
    ctx.requestedChannels = 12;
    ctx.requestedLayout = 2;
    OpenOrSkip(play);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(ctx.channels, 12);
    ASSERT_TRUE(play.Flowing(ScaledSeconds(20))) << "the stream does not play";
    const std::string loaded = Pactl("load-module module-null-sink sink_name=qf_mono rate=48000 channels=1 "
                                     "channel_map=mono sink_properties=device.description=Mono");
    ASSERT_NE(loaded.find_first_of("0123456789"), std::string::npos) << loaded;
    ASSERT_TRUE(UnloadTheSink()) << Pactl("list short modules");

    ASSERT_TRUE(WaitFor(ScaledSeconds(15), [&] {
        CheckAudioHealth(ctx);
        return ctx.message.find("moved") != std::string::npos;
    })) << "the move was not told: " << ctx.message;
    EXPECT_EQ(ctx.message, "The sound server moved playback to \"Mono\"");
    EXPECT_EQ(ctx.channels, 1) << "a stream never has more channels than its sink";
    EXPECT_EQ(ctx.api, static_cast<int32_t>(RtAudio::LINUX_PULSE));
    const std::string streams = Pactl("list sink-inputs");
    EXPECT_NE(streams.find("float32le 1ch"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("12ch"), std::string::npos) << streams;
    EXPECT_TRUE(play.Flowing(ScaledSeconds(10))) << "playback goes on on the sink it was moved to";
}

namespace {

// The frame driver's tick, with the real time between frames, until done()
// or `seconds` have passed; the longest tick is kept in `longest`.
template <typename Done>
bool TickUntil(AudioDeviceContext& ctx, double seconds, Done done, double* longest = nullptr) {
    auto last = Clock::now();
    return WaitFor(seconds, [&] {
        const auto now = Clock::now();
        TickAudioHealth(ctx, static_cast<float>(std::chrono::duration<double>(now - last).count()));
        last = Clock::now();
        if (longest) *longest = std::max(*longest, std::chrono::duration<double>(last - now).count());
        return done();
    });
}

// The power of the tone in a recording (Goertzel), per sample.
double TonePower(const std::vector<float>& x) {
    const double w = 2.0 * std::numbers::pi * kToneHz / 48000.0, k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(std::max<size_t>(x.size(), 1));
}

} // namespace

namespace {

// The stream comes back by itself once the server answers: the frame tick
// takes it, says so once, as good news, and the tone is heard at the sink's
// monitor, from a stream the server lists.
void ExpectSoundBack(PulsePlay& play, const std::string& name) {
    AudioDeviceContext& ctx = play.ctx;
    ASSERT_TRUE(TickUntil(ctx, ScaledSeconds(60), [&] { return !ctx.onNullDevice() && ctx.streamOpen.load(); }))
        << "the server answers again, but the stream never came back: " << ctx.message;
    EXPECT_EQ(ctx.message, "Sound is back on \"Null Output\"");
    EXPECT_TRUE(ctx.messageIsGood) << "the sound coming back is drawn as good news, not as a warning";
    EXPECT_EQ(ctx.api, static_cast<int32_t>(RtAudio::LINUX_PULSE));
    const uint32_t told = ctx.messageCount;

    const std::string recording = play.runtime / (name + ".raw");
    ASSERT_TRUE(play.server.StartRecording(recording)) << "parec did not record";
    std::error_code ec;
    const uintmax_t from = std::filesystem::file_size(recording, ec);
    TickUntil(ctx, ScaledSeconds(30),
              [&] { return std::filesystem::file_size(recording, ec) >= from + 48000u * 2u * sizeof(float); });
    play.server.StopRecording();
    const std::vector<float> left = ReadRecordingLeft(recording);
    ASSERT_GT(left.size(), 24000u) << "parec recorded too little";
    const std::vector<float> last(left.end() - 24000, left.end());
    EXPECT_GT(TonePower(last), 1.0) << "the tone is heard at the sink's monitor again";
    EXPECT_EQ(ctx.messageCount, told) << "the return is told once";
    EXPECT_NE(Pactl("list sink-inputs").find("Quillfen"), std::string::npos) << "the stream is at the server";
}

// How the sound goes away under the stream.
enum class Away { Held, Killed, SinkUnloaded };

// One way of going away and coming back; a fatal failure ends this case
// only.
void ServerGoesAwayAndComesBack(PulsePlay& play, Away away) {
    std::string skipped;
    if (!play.Open(skipped)) {
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
        FAIL() << "the stream did not open: " << play.ctx.message;
    }
    AudioDeviceContext& ctx = play.ctx;
    ASSERT_TRUE(play.Flowing(ScaledSeconds(20))) << "the stream does not play";

    if (away == Away::Killed)
        play.server.Kill();
    else if (away == Away::Held)
        play.server.Pause();
    else
        ASSERT_TRUE(UnloadTheSink()) << Pactl("list short modules");
    ASSERT_TRUE(TickUntil(ctx, ScaledSeconds(30), [&] { return ctx.onNullDevice(); }))
        << "the lost server was not noticed: " << ctx.message;
    EXPECT_EQ(ctx.message, away == Away::Held ? kDeviceNotAnsweringText : "Audio device lost - could not reopen");
    // Asked again and again while it is away: no tick waits on it, and
    // nothing comes back.
    double longest = 0.0;
    TickUntil(ctx, 8, [] { return false; }, &longest);
    EXPECT_LT(longest, 1.0) << "a tick waited on the server";
    EXPECT_TRUE(ctx.onNullDevice()) << ctx.message;
    if (away == Away::Killed)
        ASSERT_TRUE(play.server.Restart()) << play.server.error();
    else if (away == Away::Held)
        play.server.Resume();
    else
        Pactl("load-module module-null-sink sink_name=qf_null rate=48000 channels=2 channel_map=front-left,front-right");
    ExpectSoundBack(play, "away" + std::to_string(static_cast<int>(away)));
}

} // namespace

// The server goes away under the playing stream: held (SIGSTOP) for longer
// than a stream waits, then let go; killed and started again; or its only
// sink unloaded (the stream has nowhere to go) and loaded again. Meanwhile
// the null device keeps the clock. Once the server answers, the frame tick
// takes the stream back by itself, on the same sink, says so once, and the
// tone is heard at the sink's monitor again; no tick waits on the server.
TEST(PulseDeviceLossTest, AServerThatAnswersAgainGetsItsStreamBackAndIsHeard) {
    const struct {
        const char* what;
        Away away;
    } cases[] = {{"stopped and continued", Away::Held},
                 {"killed and started again", Away::Killed},
                 {"its only sink unloaded and loaded again", Away::SinkUnloaded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.away == Away::SinkUnloaded && access("/usr/bin/pactl", X_OK) != 0)
            GTEST_SKIP() << "pactl is not installed; it unloads and loads the sink";
        PulsePlay play;
        ServerGoesAwayAndComesBack(play, c.away);
        if (IsSkipped())
            return;
    }
}

// The program starts while its sound server is down (a session whose audio
// service comes up late, a server being restarted): it plays on the null
// device and says so, asks for the server again every few seconds without
// a tick waiting on it, and once the server is up plays there by itself,
// says so once and is heard at the sink's monitor.
TEST(PulseDeviceLossTest, AServerThatComesUpAfterStartUpIsFoundAndHeard) {
    PulsePlay play;
    if (!play.server.started())
        GTEST_SKIP() << play.server.error();
    play.server.Kill();
    play.Prepare();
    // The program's own order: JACK (no server here either) comes first.
    gAudioApiList = [] {
        return std::vector<int32_t>{static_cast<int32_t>(RtAudio::UNIX_JACK), static_cast<int32_t>(RtAudio::LINUX_PULSE),
                                    kAudioApiNull};
    };
    AudioDeviceContext& ctx = play.ctx;
    InitAudio(ctx, ctx.planarRender, nullptr, 48000, ctx.interleavedRender);
    ASSERT_TRUE(ctx.onNullDevice()) << "a stream opened on a server that is down: " << ctx.message;
    EXPECT_EQ(ctx.message, kNoAudioDeviceText);
    double longest = 0.0;
    TickUntil(ctx, 7, [] { return false; }, &longest);
    EXPECT_LT(longest, 1.0) << "a tick waited on the server";
    EXPECT_TRUE(ctx.onNullDevice()) << ctx.message;
    ASSERT_TRUE(play.server.Restart()) << play.server.error();
    ExpectSoundBack(play, "late");
}

// The server moves the playing stream to another sink of the same width (a
// mixer's move): the next health check says where playback went, the
// stream is the one the server moved (not closed and opened again), and
// the tone goes on at that sink's monitor without a gap, from the move on.
TEST(PulseDeviceLossTest, AStreamTheServerMovesToASinkWithRoomForItKeepsSounding) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it loads the sink and moves the stream";
    PulsePlay play;
    OpenOrSkip(play);
    if (IsSkipped() || HasFatalFailure())
        return;
    AudioDeviceContext& ctx = play.ctx;
    ASSERT_TRUE(play.Flowing(ScaledSeconds(20))) << "the stream does not play";
    const std::string loaded =
        Pactl("load-module module-null-sink sink_name=qf_other rate=48000 sink_properties=device.description=Other");
    ASSERT_NE(loaded.find_first_of("0123456789"), std::string::npos) << loaded;
    const std::string recording = play.runtime / "moved.raw";
    ASSERT_TRUE(play.server.StartRecording(recording, false, "qf_other"));
    std::smatch input;
    const std::string inputs = Pactl("list short sink-inputs");
    ASSERT_TRUE(std::regex_search(inputs, input, std::regex(R"((\d+)\s+\d+\s+\d+\s+protocol-native)"))) << inputs;
    Pactl("move-sink-input " + input[1].str() + " qf_other");

    std::error_code ec;
    const uintmax_t from = std::filesystem::file_size(recording, ec);
    TickUntil(ctx, ScaledSeconds(30),
              [&] { return std::filesystem::file_size(recording, ec) >= from + 4u * 48000u * 2u * sizeof(float); });
    play.server.StopRecording();
    EXPECT_EQ(ctx.message, "The sound server moved playback to \"Other\"");
    EXPECT_EQ(ctx.api, static_cast<int32_t>(RtAudio::LINUX_PULSE));
    std::smatch after;
    const std::string now = Pactl("list short sink-inputs");
    ASSERT_TRUE(std::regex_search(now, after, std::regex(R"((\d+)\s+\d+\s+\d+\s+protocol-native)"))) << now;
    EXPECT_EQ(after[1].str(), input[1].str()) << "the moved stream was closed and another opened in its place";

    // The recording in 10 ms windows: from the first that carries the tone,
    // the longest run of silent ones.
    const std::vector<float> left = ReadRecordingLeft(recording);
    constexpr size_t kWindow = 480;
    int longestGap = 0, gap = 0;
    bool arrived = false;
    for (size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
        double sum = 0.0;
        for (size_t i = at; i < at + kWindow; ++i)
            sum += static_cast<double>(left[i]) * left[i];
        const bool sounding = std::sqrt(sum / kWindow) > 0.05;
        arrived = arrived || sounding;
        gap = arrived && !sounding ? gap + 1 : 0;
        longestGap = std::max(longestGap, gap);
    }
    // A loaded machine may starve the stream for a few buffers; a stream
    // opened again there is silent for its whole start (a new stream's
    // first latency on the sink), far longer.
    ASSERT_TRUE(arrived) << "the tone never reached the sink it was moved to";
    EXPECT_LT(longestGap * 10, 300) << "the moved stream fell silent for " << longestGap * 10 << " ms";
}

// The program ends while an attempt to take the stream back waits on a
// server still held: the attempt ends at once, whatever the server does.
TEST(PulseDeviceLossTest, AnAttemptWaitingOnAHeldServerEndsAtOnceAtExit) {
    PulsePlay play;
    OpenOrSkip(play);
    if (IsSkipped() || HasFatalFailure())
        return;
    AudioDeviceContext& ctx = play.ctx;
    ASSERT_TRUE(play.Flowing(ScaledSeconds(20))) << "the stream does not play";
    play.server.Pause();
    ASSERT_TRUE(TickUntil(ctx, ScaledSeconds(30), [&] { return ctx.onNullDevice(); })) << ctx.message;
    ASSERT_TRUE(TickUntil(ctx, ScaledSeconds(10), [&] { return AudioRecoveryRunning(ctx); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside its wait on the server
    ASSERT_TRUE(AudioRecoveryRunning(ctx)) << "the attempt did not wait on the held server";
    const auto asked = Clock::now();
    StopAudioRecovery(ctx);
    ReleaseAudioBackend(ctx);
    EXPECT_LT(SecondsSince(asked), ScaledSeconds(0.5)) << "the end waited on the held server";
    EXPECT_FALSE(AudioRecoveryRunning(ctx));
}
