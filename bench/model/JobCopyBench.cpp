// A job's copy of the document beside one undo snapshot of the same
// project: 10,000 events (three curves each) and 40,000 layers (half with a
// 256-point intGain), as an export, a bounce or a variation render takes it
// when it starts (CopyDocumentForJob) and as an edit's PushUndo takes a
// snapshot with nothing to share (the first push after a Build). Each run
// times one of each, alternately, and reports their means (copyMs,
// snapshotMs), their ratio (copyPerSnapshot; the goal is at most 1) and the
// heap each holds (copyMB, snapshotMB); once with memory fresh from the
// system for each, once with what the allocator kept. QF_BENCH_QUICK=1 shrinks the project
// to 100 events and 400 layers.

#include <benchmark/benchmark.h>

#include "model/JobCopy.h"
#include "model/UndoHistory.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"
#include "support/HeapCounter.h"

#include <malloc.h>

#include <chrono>

namespace {

size_t EventCount() { return BenchQuick() ? 100 : 10000; }
size_t LayerCount() { return BenchQuick() ? 400 : 40000; }

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One copy and one snapshot a run, each with its heap bytes. `fresh`: the
// allocator hands each its memory fresh from the system (malloc_trim
// before each), as the first job or edit of a session gets it; else each
// takes memory the allocator kept from the runs before, where the
// snapshot's many small blocks are reused and the copy's few large ones
// (mapped anew above the allocator's threshold) are not.
void TimeCopyAndSnapshot(benchmark::State& state, bool fresh) {
    gDocument = Document();
    gDocument.events = MakeBenchEvents(EventCount());
    gDocument.results = MakeBenchLayers(LayerCount(), EventCount());
    ClearUndoHistory();
    double copyMs = 0.0, snapshotMs = 0.0;
    int64_t copyBytes = 0, snapshotBytes = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            malloc_trim(0);
            state.ResumeTiming();
        }
        int64_t before = HeapLiveBytes();
        auto start = std::chrono::steady_clock::now();
        {
            Document copy = CopyDocumentForJob(gDocument);
            copyMs += MsSince(start);
            copyBytes = HeapLiveBytes() - before;
            benchmark::DoNotOptimize(copy.events.size());
        }
        // The snapshot has nothing to share: every layer is new, as after a
        // Build.
        state.PauseTiming();
        for (Result& r : gDocument.results) r.serial = TakeLayerSerial();
        ClearUndoHistory();
        gDocument.events.Mutable();
        if (fresh) malloc_trim(0);
        state.ResumeTiming();
        before = HeapLiveBytes();
        start = std::chrono::steady_clock::now();
        PushUndo();
        snapshotMs += MsSince(start);
        snapshotBytes = HeapLiveBytes() - before;
        state.PauseTiming();
        ClearUndoHistory();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["copyMs"] = copyMs / runs;
    state.counters["snapshotMs"] = snapshotMs / runs;
    state.counters["copyPerSnapshot"] = snapshotMs > 0.0 ? copyMs / snapshotMs : 0.0;
    state.counters["copyMB"] = static_cast<double>(copyBytes) / 1e6;
    state.counters["snapshotMB"] = static_cast<double>(snapshotBytes) / 1e6;
    ClearUndoHistory();
    gDocument = Document();
}

void BM_JobCopyBesideUndoSnapshotFreshMemory(benchmark::State& state) { TimeCopyAndSnapshot(state, true); }
void BM_JobCopyBesideUndoSnapshotKeptMemory(benchmark::State& state) { TimeCopyAndSnapshot(state, false); }
BENCHMARK(BM_JobCopyBesideUndoSnapshotFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_JobCopyBesideUndoSnapshotKeptMemory)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
