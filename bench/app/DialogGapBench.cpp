// The sound while a file dialog is up, in the real program: under a private
// Xvfb and a private PulseAudio null sink a session plays one tone, and a
// stand-in zenity holds the "Open Quillfen Project" dialog (Ctrl+O) up for
// three seconds. The figure is the longest stretch of digital silence in the
// sink's recording while the dialog was up (gap_dialog_ms), beside its peer
// in the same run: the longest over the three seconds of the same playback
// before the dialog opened (gap_before_ms), which a busy machine's underruns
// alone make. A dialog that held the sound would show as a gap as long as
// the dialog. Each run is one program start; the window test
// (FileDialogXvfbTest) checks only that the sound goes on.
//
// Skipped, with the reason, where Xvfb, xdotool or pulseaudio is missing.
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/HeldDialogSession.h"
#include "support/PulseServer.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSpanSeconds = 3.0;

// Frames recorded so far (float32 stereo).
uint64_t RecordedFrames(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size) / 8;
}

// Waits up to seconds for pred.
template <class Pred>
bool WaitUntil(Pred pred, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The recording has sound (a sample above 0.01) in its last 100 ms: the
// sink hears the tone, past the output's start-up latency.
bool RecordingTailSounds(const std::string& path) {
    const uint64_t frames = RecordedFrames(path);
    if (frames < 4800)
        return false;
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>((frames - 4800) * 8));
    float frame[2];
    while (f.read(reinterpret_cast<char*>(frame), sizeof frame))
        if (std::fabs(frame[0]) > 0.01f)
            return true;
    return false;
}

// The longest run of digital silence in left[from, to), in milliseconds.
double LongestGapMs(const std::vector<float>& left, uint64_t from, uint64_t to) {
    to = std::min<uint64_t>(to, left.size());
    uint64_t longest = 0, run = 0;
    for (uint64_t i = from; i < to; ++i) {
        run = std::fabs(left[i]) < 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 48.0;
}

// One program run: the two gaps, or an error text.
struct GapRun {
    double before = -1.0, dialog = -1.0;
    std::string error;
};

GapRun RunOnce() {
    GapRun result;
    XvfbServer server;
    if (server.display().empty())
        return result.error = "no X server: " + server.error(), result;
    BenchTempDir home("qf-dialog-gap");
    const std::string root = home.path().string();
    std::filesystem::create_directories(root + "/pulse-run");
    PulseServer pulse(root + "/pulse-run");
    if (!pulse.started())
        return result.error = pulse.error(), result;
    HeldDialogSession session;
    if (!MakeHeldDialogSession(root, 120.0, session))
        return result.error = "the session could not be written", result;
    const std::string recording = root + "/rec.raw";
    if (!pulse.StartRecording(recording))
        return result.error = "parec did not record", result;
    SeedTestPrefs(root + "/appdata", "showLauncherOnStartup=0\naudioApi=Pulse\n");
    std::vector<std::string> env = ProgramEnvironment(root, server, session.bin);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    const std::string report = root + "/window.txt";
    int rc = -2;
    std::string output;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), session.projectPath, "--play-when-ready", "--report-timeline", report}, env,
                         output, 180);
    });
    {
        JoinAtExit joinProgram(program, server.display());
        WindowDriver driver(server.display(), report);
        // Playing: the output sounds in the program's own report, and the
        // sink's recording has reached the sound.
        if (!driver.WaitFor([](const WindowReport& r) { return ReportNumber(r, "outputPeak") > 0.01f; }, 60) ||
            !WaitUntil([&] { return RecordingTailSounds(recording); }, 30)) {
            result.error = "playback never sounded";
        } else {
            const uint64_t beforeFrom = RecordedFrames(recording);
            std::this_thread::sleep_for(std::chrono::duration<double>(kSpanSeconds));
            const uint64_t beforeTo = RecordedFrames(recording);
            driver.MoveOverTimeline();
            driver.Key("ctrl+o");
            if (!WaitUntil([&] { return std::filesystem::exists(session.up); }, 30)) {
                result.error = "Ctrl+O opened no dialog";
            } else {
                const uint64_t dialogFrom = RecordedFrames(recording);
                std::this_thread::sleep_for(std::chrono::duration<double>(kSpanSeconds));
                const uint64_t dialogTo = RecordedFrames(recording);
                std::ofstream(session.release) << "go";
                pulse.StopRecording();
                const std::vector<float> left = ReadRecordingLeft(recording);
                result.before = LongestGapMs(left, beforeFrom, beforeTo);
                result.dialog = LongestGapMs(left, dialogFrom, dialogTo);
            }
        }
        std::ofstream(session.release) << "go";
        driver.PressCloseButton();
    }
    (void)rc;
    return result;
}

void BM_SoundGapWhileADialogIsUp(benchmark::State& state) {
    if (access("/usr/bin/xdotool", X_OK) != 0)
        return state.SkipWithError("xdotool is not installed");
    double before = 0.0, dialog = 0.0;
    for (auto _ : state) {
        const GapRun run = RunOnce();
        if (!run.error.empty())
            return state.SkipWithError(run.error.c_str());
        before = std::max(before, run.before);
        dialog = std::max(dialog, run.dialog);
    }
    state.counters["gap_before_ms"] = before;
    state.counters["gap_dialog_ms"] = dialog;
    state.counters["span_s"] = kSpanSeconds;
}
// One program start per run; a quick run makes one, a real run three.
BENCHMARK(BM_SoundGapWhileADialogIsUp)->Iterations(1)->Repetitions(BenchRepetitions(3))->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
