// Dropping a long sound file on a new project: the longest stretch the
// window's thread spends on it, frame by frame, until the Clip is complete
// (its recipe looked up in the file and the print ledger, its overview
// built, its layer rendered into the cache, its weight measured and the
// layer rendered again with it), beside the 50 ms a frame may take. Beside it, in the same run, the
// same drop with all of it on the window's thread in the drop's frame (the
// recipe lookup, the overview, the placing and the layer's render), as the
// drop did before that work moved to workers.
//
// The file: QF_BENCH_LONG_FILE names one (a 900 s, 96 kHz, 24-bit stereo
// file of 518 MB is what sound editors drop: `sox -n -r 96000 -c 2 -b 24
// big.wav synth 900 pinknoise`); without it a 120 s file of that format is
// written (20 s with QF_BENCH_QUICK=1). The page cache is warmed first, so
// both measure the reading, not the disk.

#include <benchmark/benchmark.h>

#include "engine/CacheUpkeep.h"
#include "ledger/DeliveredProvenance.h"
#include "library/BrightnessQueue.h"
#include "library/DecodedAudioCache.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/ClipSoundReads.h"
#include "session/EventUpkeep.h"
#include "session/Placing.h"
#include "session/ProjectCommands.h"
#include "session/RenderQueue.h"
#include "session/WorkerShutdown.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/QuietStdout.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool WriteLongFile(const std::string& path, double seconds) {
    SF_INFO info{};
    info.samplerate = 96000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::minstd_rand random(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> block(96000 * 2);
    bool ok = true;
    for (int64_t second = 0; ok && second < static_cast<int64_t>(seconds); ++second) {
        for (float& v : block) v = noise(random);
        ok = sf_writef_float(file, block.data(), 96000) == 96000;
    }
    sf_close(file);
    return ok;
}

// The file and the user folders the ledger lives in, made once.
struct LongFile {
    BenchTempDir folder{"qf-dropbench"};
    std::string path;
    double megabytes = 0.0;
    bool ok = false;

    LongFile() {
        setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
        setenv("HOME", folder.path().c_str(), 1);
        unsetenv("APPDATA");
        InstallEngineHooks();
        const char* given = std::getenv("QF_BENCH_LONG_FILE");
        if (given && *given) {
            path = given;
        } else {
            path = (folder.path() / "long.wav").string();
            if (!WriteLongFile(path, BenchQuick() ? 20.0 : 120.0)) return;
        }
        // Warm the page cache: both drops then measure the reading alone.
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        size_t bytes = 0;
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            bytes += static_cast<size_t>(in.gcount());
        megabytes = static_cast<double>(bytes) / 1e6;
        ok = bytes > 0;
    }
};

LongFile& File() {
    static LongFile file;
    return file;
}

void NewProject() {
    ShutdownWorkers(gUIState);
    DoNewProject();
    ClearRenderQueue();
    gBrightnessQueue.cache.clear();
    gBrightnessQueue.requested.clear();
    gBrightnessQueue.nextRequestTime = 0.0;
    gUIState.project.projectSampleRate = 48000;
    gUIState.transport.playheadTime = 1.0f;
}

// The drop as the window takes it now, then the frames until the Clip is
// complete, each frame's share of the window thread measured.
void BM_DropLongFile_ReadOnWorkers(benchmark::State& state) {
    LongFile& file = File();
    if (!file.ok) {
        state.SkipWithError("could not write or read the long file");
        return;
    }
    QuietStdout quiet;
    double longest = 0.0, dropFrame = 0.0, untilComplete = 0.0;
    int frames = 0, weightFollowed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NewProject();
        state.ResumeTiming();
        const Clock::time_point dropped = Clock::now();
        Clock::time_point frame = dropped;
        PlaceClipFiles({file.path});
        dropFrame = longest = MillisecondsSince(frame);
        frames = 1;
        UIState& ui = gUIState;
        double now = 1000.0;
        // Complete: read, rendered, and rendered again with its measured
        // weight.
        auto measuring = [] {
            return gDocument.events.empty() || gDocument.events[0].clipWeight < 0.0f ||
                   gBrightnessQueue.workerRunning.load();
        };
        weightFollowed = 0;
        while ((!gDocument.events.empty() && ClipSoundBeingRead(gDocument.events[0])) || ui.workers.busy.load() ||
               QueuedClipRenders() > 0 || measuring()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            frame = Clock::now();
            // The frame driver's share: the busy task's step, the render
            // queue and what the workers read.
            ui.workers.captureRequested = false;
            now += 0.016;
            ui.shell.uiClock = now;
            UpdateBusyTask(now, false, ui);
            weightFollowed += FollowMeasuredWeights(gDocument, ui).empty() ? 0 : 1;
            ApplyClipSoundReads(gDocument, ui);
            ServeRenderQueue(ui);
            longest = std::max(longest, MillisecondsSince(frame));
            ++frames;
        }
        untilComplete = MillisecondsSince(dropped);
    }
    state.counters["longestFrameMs"] = longest;
    state.counters["goalMs"] = 50.0;
    // Frames in which the measured weight reached the layer and its render
    // was started (0: it came back before the first render read the layer).
    state.counters["weightFollowed"] = weightFollowed;
    state.counters["dropFrameMs"] = dropFrame;
    state.counters["completeMs"] = untilComplete;
    state.counters["frames"] = frames;
    state.counters["fileMB"] = file.megabytes;
    NewProject();
}
BENCHMARK(BM_DropLongFile_ReadOnWorkers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer: the recipe lookup and the overview on the window thread, then
// the placing, all in the drop's one frame.
void BM_DropLongFile_ReadOnWindowThread(benchmark::State& state) {
    LongFile& file = File();
    if (!file.ok) {
        state.SkipWithError("could not write or read the long file");
        return;
    }
    QuietStdout quiet;
    double longest = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        NewProject();
        state.ResumeTiming();
        const Clock::time_point frame = Clock::now();
        TimelineEvent scratch;
        TryReadRecipeFromFile(scratch, file.path);
        CacheFileWaveform(file.path);
        PlaceClipFiles({file.path});
        if (QueuedClipRenders() > 0) {
            ClearRenderQueue();
            RenderEventNow(0);
        }
        longest = MillisecondsSince(frame);
    }
    state.counters["longestFrameMs"] = longest;
    state.counters["fileMB"] = file.megabytes;
    NewProject();
}
BENCHMARK(BM_DropLongFile_ReadOnWindowThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
