// Undo snapshots of a large project: 5,000 events (three curves each) and
// 20,000 layers (half with a 256-point intGain). Times PushUndo and reports
// the heap the history holds and the process's resident memory after 50
// pushes, for the usual edit (one event changed between pushes) and the
// worst case (every layer replaced between pushes, as a full rebuild does),
// once with the layers' curves kept and once with every curve made anew, as
// a Build makes them.
// The one-event edit is timed twice: unnamed (the push copies what the
// document's lists marked as written) and named the way the edit paths name
// it (PushUndoFor).
// A push after a Build is also timed once the history is full.
// Undo and redo are timed after a Build and after a one-event edit.
// The peers are a raw memcpy of the same record bytes per push and one full
// copy of the snapshot as values. QF_BENCH_QUICK=1
// shrinks the project to 50 events and 200 layers.

#include <benchmark/benchmark.h>

#include "model/UndoHistory.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"
#include "support/HeapCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPushes = 50;

size_t EventCount() { return BenchQuick() ? 50 : 5000; }
size_t LayerCount() { return BenchQuick() ? 200 : 20000; }

// Resident memory of this process, bytes (VmRSS).
double ResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0.0;
}

void LoadBenchProject() {
    gDocument = Document();
    gDocument.events = MakeBenchEvents(EventCount());
    gDocument.results = MakeBenchLayers(LayerCount(), EventCount());
    ClearUndoHistory();
}

void Report(benchmark::State& state, int64_t heapBefore, double rssBefore) {
    state.counters["historyMB"] = static_cast<double>(HeapLiveBytes() - heapBefore) / 1e6;
    state.counters["perPushMB"] = static_cast<double>(HeapLiveBytes() - heapBefore) / 1e6 / kPushes;
    state.counters["rssGrowthMB"] = (ResidentBytes() - rssBefore) / 1e6;
    state.counters["snapshotMB"] = static_cast<double>(EventCount() * sizeof(TimelineEvent) +
                                                       LayerCount() * sizeof(Result)) / 1e6;
}

// Times kPushes pushes a run, each after edit(i) (untimed), the history
// emptied between runs; then reports the history as one run leaves it. The
// first push of a run has nothing to share and copies everything, so the
// pushes after it are also timed apart (laterPushMs, their mean;
// laterPushMinMs, the fastest, which a busy machine disturbs least).
template <typename Edit, typename Push>
void TimePushes(benchmark::State& state, Edit edit, Push push) {
    LoadBenchProject();
    const int64_t heapBefore = HeapLiveBytes();
    const double rssBefore = ResidentBytes();
    int i = 0;
    double laterMs = 0.0;
    double laterMinMs = 0.0;
    int later = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (i == kPushes) {
            ClearUndoHistory();
            i = 0;
        }
        edit(i);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        push(i);
        if (i > 0) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            laterMinMs = later == 0 ? ms : std::min(laterMinMs, ms);
            laterMs += ms;
            ++later;
        }
        ++i;
    }
    state.counters["laterPushMs"] = later > 0 ? laterMs / later : 0.0;
    state.counters["laterPushMinMs"] = laterMinMs;
    ClearUndoHistory();
    for (int k = 0; k < kPushes; ++k) {
        edit(k);
        push(k);
    }
    Report(state, heapBefore, rssBefore);
    ClearUndoHistory();
}

size_t EditedEvent(int push) { return static_cast<size_t>(push * 37) % gDocument.events.size(); }

// One event moves between pushes, as most edits do.
void BM_PushUndoAfterOneEventEdit(benchmark::State& state) {
    TimePushes(
        state, [](int i) { gDocument.events[EditedEvent(i)].time += 0.5f; }, [](int) { PushUndo(); });
}

// The same edits, each named by the push before it, as the program's edit
// paths name theirs: the push copies the named event and its layers and
// shares the rest unread.
void BM_PushUndoAfterOneNamedEventEdit(benchmark::State& state) {
    TimePushes(
        state,
        [](int i) {
            if (i > 0) gDocument.events[EditedEvent(i - 1)].time += 0.5f;
        },
        [](int i) { PushUndoFor(UndoScope{{static_cast<int32_t>(EditedEvent(i))}, {}}); });
}

// Every layer is new between pushes (fresh serials): no record can be
// shared, only the curves the records point at.
void BM_PushUndoAfterFullRebuild(benchmark::State& state) {
    TimePushes(
        state,
        [](int) {
            for (Result& r : gDocument.results) r.serial = TakeLayerSerial();
        },
        [](int) { PushUndo(); });
}

// A Build between pushes: every layer new, its curve new too, so the
// history holds each Build's curves for as long as it holds the step.
void RenewLayersAsABuild() {
    for (Result& r : gDocument.results) {
        r.serial = TakeLayerSerial();
        if (r.hasIntGain) r.intGain.Set(r.intGain.Copy());
    }
}

void BM_PushUndoAfterBuildWithNewCurves(benchmark::State& state) {
    TimePushes(
        state, [](int) { RenewLayersAsABuild(); }, [](int) { PushUndo(); });
}

// The same once the history is full, as in a long session of Builds: each
// push first drops the oldest step (a whole copy of the layers) and takes
// its own copy in the memory that frees, rather than in memory the process
// has never written.
void BM_PushUndoAfterBuildAtTheCap(benchmark::State& state) {
    LoadBenchProject();
    for (size_t k = 0; k < kMaxUndoSteps; ++k) {
        RenewLayersAsABuild();
        PushUndo();
    }
    const double rssBefore = ResidentBytes();
    for (auto _ : state) {
        state.PauseTiming();
        RenewLayersAsABuild();
        state.ResumeTiming();
        PushUndo();
    }
    state.counters["rssGrowthMB"] = (ResidentBytes() - rssBefore) / 1e6;
    ClearUndoHistory();
}

// Undo and redo themselves, each timed, after `edit` (one push before it):
// the pair leaves the document as the edit left it, so every run starts the
// same. redoMs is the mean redo.
template <typename Edit>
void TimeUndoRedo(benchmark::State& state, Edit edit) {
    LoadBenchProject();
    PushUndo();
    edit();
    double redoMs = 0.0;
    for (auto _ : state) {
        PerformUndo();
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        PerformRedo();
        redoMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["redoMs"] = state.iterations() > 0 ? redoMs / static_cast<double>(state.iterations()) : 0.0;
    ClearUndoHistory();
}

// Undo of a Build: every layer new since the push before it.
void BM_UndoAfterBuild(benchmark::State& state) {
    TimeUndoRedo(state, [] {
        for (Result& r : gDocument.results) r.serial = TakeLayerSerial();
    });
}

// Undo of the usual edit: one event moved.
void BM_UndoAfterOneEventEdit(benchmark::State& state) {
    TimeUndoRedo(state, [] { gDocument.events[EditedEvent(1)].time += 0.5f; });
}

// The peer: copying the same records' bytes once per push.
void BM_MemcpyOfTheRecords(benchmark::State& state) {
    LoadBenchProject();
    const size_t eventBytes = gDocument.events.size() * sizeof(TimelineEvent);
    const size_t layerBytes = gDocument.results.size() * sizeof(Result);
    std::unique_ptr<char[]> target(new char[eventBytes + layerBytes]);
    std::memset(target.get(), 0, eventBytes + layerBytes);
    for (auto _ : state) {
        std::memcpy(target.get(), static_cast<const void*>(gDocument.events.data()), eventBytes);
        std::memcpy(target.get() + eventBytes, static_cast<const void*>(gDocument.results.data()), layerBytes);
        benchmark::ClobberMemory();
    }
    state.counters["snapshotMB"] = static_cast<double>(eventBytes + layerBytes) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(eventBytes + layerBytes));
}

// The other peer: one full copy of the snapshot as values (what a push
// without any sharing would cost), the limit a Build's push must stay under.
void BM_FullCopyOfTheSnapshot(benchmark::State& state) {
    LoadBenchProject();
    for (auto _ : state) {
        EditState copy = CaptureEditState();
        benchmark::DoNotOptimize(copy.results.data());
    }
}

}  // namespace

BENCHMARK(BM_FullCopyOfTheSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushUndoAfterOneEventEdit)->Unit(benchmark::kMillisecond)->Iterations(kPushes);
BENCHMARK(BM_PushUndoAfterOneNamedEventEdit)->Unit(benchmark::kMillisecond)->Iterations(kPushes);
BENCHMARK(BM_PushUndoAfterFullRebuild)->Unit(benchmark::kMillisecond)->Iterations(kPushes);
BENCHMARK(BM_PushUndoAfterBuildWithNewCurves)->Unit(benchmark::kMillisecond)->Iterations(kPushes);
BENCHMARK(BM_PushUndoAfterBuildAtTheCap)->Unit(benchmark::kMillisecond)->Iterations(kPushes);
BENCHMARK(BM_UndoAfterBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoAfterOneEventEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfTheRecords)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
