// A real device: a private PulseAudio server with a null sink, a rendered
// project played through RtAudio's PulseAudio API by the device layer, the
// sink's monitor recorded with parec, and the rendered signal found in the
// recording by cross-correlation. Skipped, with the reason, where the
// server cannot start.
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "support/PlaybackFixtures.h"
#include "support/UserFolders.h"

#include <RtAudio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

// libpulse keeps a few small allocations of its client context until exit;
// they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

// A child process of ours, ended by its id.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& stdoutPath) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Started() const { return pid_ > 0; }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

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
    std::filesystem::create_directories(std::getenv("HOME"));
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    const std::string socket = runtime / "pulse/native";
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    Child server({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--load=module-null-sink sink_name=qf_null rate=48000",
                  "--load=module-native-protocol-unix auth-anonymous=1"},
                 runtime / "server.log");
    if (!server.Started()) GTEST_SKIP() << "pulseaudio could not be started";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!std::filesystem::exists(socket) && server.Running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(socket)) GTEST_SKIP() << "pulseaudio did not come up (see its log; root needs -n with a private runtime folder)";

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
    Child parec({"parec", "--device=qf_null.monitor", "--format=float32le", "--rate=48000", "--channels=2", "--raw"},
                recording);
    ASSERT_TRUE(parec.Started());
    // Play only once parec records: on a loaded machine it can take longer
    // to connect than the start of the noise lasts.
    const auto recordingBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code sizeError;
    while (std::chrono::steady_clock::now() < recordingBy &&
           !(std::filesystem::file_size(recording, sizeError) >= 48000u * 2u * 4u / 10u && !sizeError))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine->playing.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    parec.Stop();
    ReleaseAudioBackend(ctx);
    gAudioBackendFactory = nullptr;
    server.Stop();

    std::vector<float> left;
    {
        std::ifstream f(recording, std::ios::binary);
        float frame[2];
        while (f.read(reinterpret_cast<char*>(frame), sizeof frame)) left.push_back(frame[0]);
    }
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
