// Opening a built project until it can play: 1,000 events with a layer each
// on twenty 2-second sound files. DoOpenProject reads the file, brings the
// editor and the engine in line and starts the "Loading audio…" rebuild; the
// time runs until that rebuild has closed and the cache is ready. Its peer,
// in the same run, is reading the same file alone (LoadProject with its
// settings block), which is all an open cost before the audio came back.
// QF_BENCH_QUICK=1 shrinks it to 50 events.

#include <benchmark/benchmark.h>

#include "documents/ProjectReader.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Playback.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/ProjectCommands.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/QuietStdout.h"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t EventCount() { return BenchQuick() ? 50 : 1000; }
constexpr int kSources = 20;

bool WriteTone(const std::string& path, double hz) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::vector<float> samples(96000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
    const bool ok = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())) ==
                    static_cast<sf_count_t>(samples.size());
    sf_close(file);
    return ok;
}

// The saved project, made once.
struct BuiltProject {
    BenchTempDir folder{"qf-openbench"};
    std::string path;
    bool ok = false;

    BuiltProject() {
        QuietStdout quiet;
        InstallEngineHooks();
        std::vector<std::string> sources;
        for (int s = 0; s < kSources; ++s) {
            sources.push_back((folder.path() / ("tone" + std::to_string(s) + ".wav")).string());
            if (!WriteTone(sources.back(), 110.0 * (s + 1))) return;
        }
        DoNewProject();
        Document& d = gDocument;
        const size_t n = EventCount();
        d.totalDuration = static_cast<float>(n) * 0.5f + 2.0f;
        for (size_t i = 0; i < n; ++i) {
            TimelineEvent e;
            e.time = static_cast<float>(i) * 0.5f;
            e.duration = 1.0f;
            e.locked = true;
            d.events.push_back(e);
            Result r;
            r.eventIdx = static_cast<int32_t>(i);
            r.filepath = sources[i % kSources];
            r.name = "tone";
            r.startTime = e.time;
            r.duration = 1.0f;
            r.sourceOffset = 0.25f * static_cast<float>(i % 4);
            r.sourceDuration = 1.0f;
            r.procMode = 2;
            d.results.push_back(r);
        }
        d.hasBuild = true;
        ok = DoSaveProject((folder.path() / "Film").string());
        path = gUIState.project.projectPath;
        DoNewProject();
    }
};

BuiltProject& Project() {
    static BuiltProject project;
    return project;
}

// The frames of the busy task until it has closed.
void RunBusyTask() {
    UIState& ui = gUIState;
    double now = 1000.0;
    while (ui.workers.busy.load()) {
        ui.workers.captureRequested = false;
        now += 1.0;
        UpdateBusyTask(now, false, ui);
        if (ui.workers.busy.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void BM_OpenBuiltProjectUntilPlayable(benchmark::State& state) {
    BuiltProject& project = Project();
    if (!project.ok) {
        state.SkipWithError("could not write the project");
        return;
    }
    QuietStdout quiet;
    bool ready = true;
    for (auto _ : state) {
        state.PauseTiming();
        DoNewProject();
        state.ResumeTiming();
        DoOpenProject(project.path);
        RunBusyTask();
        ready = ready && gAudioEngine.cacheReady.load();
    }
    state.counters["events"] = static_cast<double>(EventCount());
    state.counters["playable"] = ready ? 1.0 : 0.0;
    ShutdownWorkers(gUIState);
    DoNewProject();
}
BENCHMARK(BM_OpenBuiltProjectUntilPlayable)->Unit(benchmark::kMillisecond);

void BM_LoadSameProjectFileOnly(benchmark::State& state) {
    BuiltProject& project = Project();
    if (!project.ok) {
        state.SkipWithError("could not write the project");
        return;
    }
    QuietStdout quiet;
    for (auto _ : state) {
        Document doc;
        ProjectSettings settings;
        const ProjectLoadResult result = LoadProject(project.path, doc, &settings);
        benchmark::DoNotOptimize(result.ok);
    }
    state.counters["events"] = static_cast<double>(EventCount());
}
BENCHMARK(BM_LoadSameProjectFileOnly)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
