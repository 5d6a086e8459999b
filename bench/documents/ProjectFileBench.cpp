// Saving and opening a large project file: 10,000 events (three curves each,
// Bed lists) and 40,000 layers (half with a 256-point intGain), plus a
// 3,000-frame picture trace. Times SaveProject (collect, build the text,
// write, sync, rename) and LoadProject with the settings block from the same
// parse, and reports the peak heap a load needs (a counting allocator:
// live bytes above those held before the load). As a peer, Python's json
// module loads the same file (wall time and its peak RSS, run via popen),
// and nlohmann-json writes it beside ours; saves and writes report their
// page faults.
// Also an older project that names one source file 40,000 times.
// QF_BENCH_QUICK=1 shrinks the project to 50 events and 200 layers.

#include <benchmark/benchmark.h>

#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/HeapCounter.h"
#include "support/PageFaults.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#ifdef QF_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

// [SECTION] The generated project

namespace {

struct BenchProject {
    BenchTempDir folder{"qf-projbench"};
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
    d.events = MakeBenchEvents(eventCount);
    d.results = MakeBenchLayers(layerCount, eventCount);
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

void ReportFaults(benchmark::State& state, int64_t faultsBefore) {
    state.counters["faults/iter"] =
        double(ProcessPageFaults() - faultsBefore) / double(std::max<int64_t>(1, state.iterations()));
}

void BM_SaveProject(benchmark::State& state) {
    ProjectSaveContext ctx = gProject->Context();
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        if (!SaveProject(gProject->path, ctx)) state.SkipWithError("save failed");
    }
    ReportFaults(state, faultsBefore);
    int64_t bytes = FileSize(gProject->path);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["fileMiB"] = double(bytes) / (1024.0 * 1024.0);
    // What the kept text held for the next save, handed back as a new or
    // another project would on closing this one.
    state.counters["keptMiB_released"] = double(ReleaseKeptSaveText()) / (1024.0 * 1024.0);
}

// The text alone, without collecting, writing or syncing, each time in a
// string of its own.
void BM_BuildProjectJson(benchmark::State& state) {
    ProjectSaveContext ctx = gProject->Context();
    ProjectPaths paths;
    size_t bytes = 0;
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        std::string text = BuildProjectJson(ctx, paths, "");
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    ReportFaults(state, faultsBefore);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

#ifdef QF_HAVE_NLOHMANN
// Peer of the two above: nlohmann-json writing the same document (parsed
// from the saved file once), pretty with two spaces as ours is.
void BM_NlohmannDumpProject(benchmark::State& state) {
    std::string text;
    if (FILE* f = std::fopen(gProject->path.c_str(), "rb")) {
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        state.SkipWithError("the saved project did not parse");
        return;
    }
    size_t bytes = 0;
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        std::string dumped = root.dump(2);
        bytes = dumped.size();
        benchmark::DoNotOptimize(dumped.data());
    }
    ReportFaults(state, faultsBefore);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
#endif

void BM_LoadProject(benchmark::State& state) {
    double peakMiB = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>();
        int64_t before = HeapLiveBytes();
        ResetHeapPeak();
        state.ResumeTiming();
        ProjectSettings settings;
        ProjectLoadResult result = LoadProject(gProject->path, *doc, &settings);
        if (!result.ok) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(doc->results.data());
        state.PauseTiming();
        peakMiB = double(HeapPeakBytes() - before) / (1024.0 * 1024.0);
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

// An older project (no file ids) whose 20,000 layers and banned files all
// name one 1 MiB source (200 when quick): each file is read for its id once
// per load, not once per mention.
void BM_LoadOlderProjectNamingOneFile(benchmark::State& state) {
    const size_t count = BenchQuick() ? 200 : 20000;
    const std::filesystem::path folder = gProject->folder.path() / "Older";
    std::filesystem::create_directories(folder);
    const std::string source = (folder / "Source.wav").string();
    const std::string path = (folder / "Older.qfproj").string();
    if (FILE* f = std::fopen(source.c_str(), "wb")) {
        std::string bytes(1 << 20, '\x5a');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string text = R"({"format": "Quillfen", "version": 3, "events": [{}], "bannedFiles": [)";
    for (size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + source + "\"";
    text += R"(], "results": [)";
    for (size_t i = 0; i < count; ++i) text += std::string(i ? "," : "") + R"({"filepath": ")" + source + "\"}";
    text += "]}";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        auto doc = std::make_unique<Document>();
        ProjectLoadResult result = LoadProject(path, *doc);
        if (!result.ok) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(doc->results.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * count * 2));
}

}  // namespace

BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildProjectJson)->Unit(benchmark::kMillisecond)->Iterations(3);
#ifdef QF_HAVE_NLOHMANN
BENCHMARK(BM_NlohmannDumpProject)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadOlderProjectNamingOneFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonJsonLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(BenchQuick() ? 1 : 3);

int main(int argc, char** argv) {
    auto project = std::make_unique<BenchProject>();
    if (project->folder.path().empty()) return 1;
    project->path = (project->folder.path() / "Bench/Bench.qfproj").string();
    if (BenchQuick()) Generate(*project, 50, 200, 100);
    else Generate(*project, 10000, 40000, 3000);
    gProject = project.get();
    // The file the load and the peer read; written once before timing.
    if (!SaveProject(project->path, project->Context())) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
