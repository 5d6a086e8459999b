// Saving and opening a large project file: 5,000 events (three curves each,
// Bed lists) and 20,000 layers (half with a 256-point intGain), plus a
// 3,000-frame picture trace. Times SaveProject (collect, build the text,
// write, sync, rename) and LoadProject with the settings block from the same
// parse, and reports the peak heap a load needs (a counting allocator:
// live bytes above those held before the load). As a peer, Python's json
// module loads the same file (wall time and its peak RSS, run via popen).
// QF_BENCH_QUICK=1 shrinks the project to 50 events and 200 layers.

#include <benchmark/benchmark.h>

#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/FixedText.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>

#include <malloc.h>
#include <unistd.h>

// [SECTION] Counting allocator

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

void CountAlloc(void* p) {
    int64_t live = gLiveBytes.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                   int64_t(malloc_usable_size(p));
    int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
    while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void* CountedAlloc(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    CountAlloc(p);
    return p;
}

void* CountedAlignedAlloc(size_t n, std::align_val_t align) {
    size_t a = static_cast<size_t>(align);
    void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    CountAlloc(p);
    return p;
}

void CountedFree(void* p) noexcept {
    if (!p) return;
    gLiveBytes.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void* operator new(size_t n, std::align_val_t a) { return CountedAlignedAlloc(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return CountedAlignedAlloc(n, a); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }

// [SECTION] The generated project

namespace {

bool Quick() {
    const char* q = std::getenv("QF_BENCH_QUICK");
    return q && q[0] == '1';
}

struct BenchProject {
    std::string folder;
    std::string path;
    Document doc;
    std::vector<std::string> libraries = {"/lib/Foley", "/lib/Ambience"};
    std::string description = "Generated project";
    ReverbParams reverb;
    TraceResult trace;
    std::set<std::string> linkedGroups = {"Doors"};

    ProjectSaveContext Context() const {
        ProjectSaveContext ctx;
        ctx.document = &doc;
        ctx.libraryPaths = &libraries;
        ctx.projectDescription = &description;
        ctx.reverb = &reverb;
        ctx.scenes = &doc.scenes;
        ctx.trace = &trace;
        ctx.linkedGroups = &linkedGroups;
        return ctx;
    }
};

void Generate(BenchProject& p, size_t eventCount, size_t layerCount, size_t frameCount) {
    Document& d = p.doc;
    d.totalDuration = 1800.0f;
    d.events.resize(eventCount);
    for (size_t i = 0; i < eventCount; ++i) {
        TimelineEvent& e = d.events[i];
        e.time = float(i) * 0.37f;
        e.duration = 2.0f + float(i % 7);
        e.spread = 0.3f;
        e.weightCenter = 0.4f;
        e.shape = static_cast<ShapeType>(i % 7 == 4 ? 6 : i % 7);
        SetFixedText(e.keywords, "door slam wood heavy");
        if (e.shape == ShapeType::Bed) {
            e.pinnedFiles = {"/lib/ambience/room tone 01.wav", "/lib/ambience/air 02.wav"};
            e.pinnedFileIds = {"0123456789abcdef", "fedcba9876543210"};
            e.bedLayerLoop = {1, 0};
            e.bedLayerWeight = {0.7f, 0.25f};
            e.usePinned = true;
        }
        for (int k = 0; k < kCurvePoints; ++k) {
            e.weight[k] = float(k) / 255.0f;
            e.intensity[k] = 1.0f - float(k) / 255.0f;
            e.traceGain[k] = 0.5f + 0.25f * float(k % 3);
        }
        e.hasTraceGain = true;
    }
    d.results.resize(layerCount);
    for (size_t i = 0; i < layerCount; ++i) {
        Result& r = d.results[i];
        r.name = "Door Slam Heavy " + std::to_string(i % 97);
        r.filepath = "/lib/foley/doors/door slam heavy " + std::to_string(i % 97) + ".wav";
        char id[17];
        std::snprintf(id, sizeof id, "%016zx", 0x1000 + i % 97);
        r.fileId = id;
        r.startTime = float(i) * 0.11f;
        r.duration = 1.5f;
        r.weight = 0.5f;
        r.eventIdx = int32_t(i % (eventCount ? eventCount : 1));
        r.track = int32_t(i % 12);
        r.group = int32_t(i % 3);
        r.procMode = 2;
        r.fmt = 1;
        if (i % 2 == 0) {
            r.hasIntGain = true;
            for (int k = 0; k < 256; ++k) r.intGain[k] = float(k) / 255.0f;
        }
    }
    d.hasBuild = layerCount > 0;
    p.trace.valid = frameCount > 0;
    p.trace.fps = 10.0f;
    p.trace.numFrames = int32_t(frameCount);
    p.trace.frames.resize(frameCount);
    for (size_t k = 0; k < frameCount; ++k) {
        TraceFrame& f = p.trace.frames[k];
        f.time = float(k) * 0.1f;
        f.brightness = 0.5f;
        f.motion = 0.01f * float(k % 50);
        f.composite = 0.02f * float(k % 37);
    }
}

BenchProject* gProject = nullptr;

int64_t FileSize(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : int64_t(size);
}

// [SECTION] Benchmarks

void BM_SaveProject(benchmark::State& state) {
    ProjectSaveContext ctx = gProject->Context();
    for (auto _ : state) {
        if (!SaveProject(gProject->path, ctx)) state.SkipWithError("save failed");
    }
    int64_t bytes = FileSize(gProject->path);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["fileMiB"] = double(bytes) / (1024.0 * 1024.0);
}

// The text alone, without collecting, writing or syncing.
void BM_BuildProjectJson(benchmark::State& state) {
    ProjectSaveContext ctx = gProject->Context();
    ProjectPaths paths;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = BuildProjectJson(ctx, paths, "");
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_LoadProject(benchmark::State& state) {
    double peakMiB = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>();
        int64_t before = gLiveBytes.load();
        gPeakBytes.store(before);
        state.ResumeTiming();
        ProjectSettings settings;
        ProjectLoadResult result = LoadProject(gProject->path, *doc, &settings);
        if (!result.ok) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(doc->results.data());
        state.PauseTiming();
        peakMiB = double(gPeakBytes.load() - before) / (1024.0 * 1024.0);
        doc.reset();
        state.ResumeTiming();
    }
    int64_t bytes = FileSize(gProject->path);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["peakHeapMiB"] = peakMiB;
    state.counters["fileMiB"] = double(bytes) / (1024.0 * 1024.0);
}

// Peer: Python's json module on the same file, timed around the child
// process (interpreter start-up included, about 15 ms); the child reports
// its own peak RSS.
void BM_PythonJsonLoad(benchmark::State& state) {
    std::string command = "python3 -c \"import json,resource,sys; json.load(open(sys.argv[1])); "
                          "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\" '" +
                          gProject->path + "'";
    double rssMiB = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("python3 not available");
            break;
        }
        long rssKiB = 0;
        if (std::fscanf(pipe, "%ld", &rssKiB) != 1) rssKiB = 0;
        int status = pclose(pipe);
        auto end = std::chrono::steady_clock::now();
        if (status != 0 || rssKiB == 0) {
            state.SkipWithError("python3 json.load failed");
            break;
        }
        rssMiB = double(rssKiB) / 1024.0;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["peakRssMiB"] = rssMiB;
}

}  // namespace

BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildProjectJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonJsonLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(Quick() ? 1 : 3);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    auto project = std::make_unique<BenchProject>();
    project->folder = (fs::temp_directory_path() / ("qf-projbench-" + std::to_string(::getpid()))).string();
    project->path = project->folder + "/Bench/Bench.qfproj";
    if (Quick()) Generate(*project, 50, 200, 100);
    else Generate(*project, 5000, 20000, 3000);
    gProject = project.get();
    // The file the load and the peer read; written once before timing.
    if (!SaveProject(project->path, project->Context())) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(project->folder, ec);
    return 0;
}
