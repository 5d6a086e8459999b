// A full WAV delivery beside its peer in the same run: a 10-minute session
// (60 layers of 15 to 40 s on three busses, rendered by the real cache
// rebuild from generated tones) exported as clips, tracks, stems and
// mixdown, every file flushed with fdatasync, beside `dd if=/dev/zero bs=1M
// conv=fdatasync` of the same number of bytes. The goal is at least 60 % of
// dd's rate. The delivery runs as the export job runs it (ExportWavKinds,
// the kinds side by side: argument 0) and with the kinds one after another
// (argument 1: one lane). Five repetitions each; min and median are
// reported (counter "MB/s": megabytes written per wall-clock second). The
// removal of the previous repetition's files is not timed, as dd's is not.
// QF_BENCH_QUICK=1 makes it a 20-second session.
#include "export/WavExport.h"
#include "support/BenchQuick.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"
#include "support/BenchToneSession.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 48000;

float SessionSeconds() { return BenchQuick() ? 20.0f : 600.0f; }

const std::string& Folder() {
    static BenchTempDir dir("qf-bench-wavexport");
    static const std::string path = dir.path().string();
    return path;
}

// The session, built and rendered once.
using Session = BenchToneSession;

Session& TheSession() {
    static Session session(Folder(), SessionSeconds(), BenchQuick() ? 6 : 60);
    return session;
}

bool SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = fdatasync(fd) == 0;
    return close(fd) == 0 && ok;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(benchmark::State& state, uint64_t bytes, double seconds) {
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["MB/s"] = seconds > 0.0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

uint64_t gDeliveryBytes = 0;  // the last delivery's size, for dd

void BM_WavExportDelivery(benchmark::State& state) {
    Session& s = TheSession();
    if (!s.ok) {
        state.SkipWithError("the session could not be rendered");
        return;
    }
    const std::string out = Folder() + "/delivery";
    double seconds = 0.0;
    uint64_t bytes = 0;
    const int32_t lanes = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<WrittenFileRecord> written;
        int32_t files = 0;
        {
            QuietStdout quiet;
            std::vector<WavExportRequest> requests;
            for (WavExportKind kind : {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks,
                                       WavExportKind::Clips}) {
                WavExportRequest request;
                request.kind = kind;
                request.exportName = "Bench";
                request.writtenFiles = &written;
                requests.push_back(request);
            }
            for (int32_t n : ExportWavKinds(out, s.doc.results, s.engine, kRate, s.doc.trackLayout,
                                            s.doc.totalDuration, requests, -1.0f, -1.0f, lanes))
                files += n;
        }
        bytes = 0;
        for (const WrittenFileRecord& r : written) {
            if (!SyncFile(r.path)) state.SkipWithError("a file could not be flushed");
            bytes += fs::file_size(r.path);
        }
        seconds = Since(start);
        if (files < 4) state.SkipWithError("the delivery failed");
        state.counters["files"] = files;
    }
    gDeliveryBytes = bytes;
    Report(state, bytes, seconds);
}

void BM_DdSameBytes(benchmark::State& state) {
    const uint64_t mib = std::max<uint64_t>(1, gDeliveryBytes >> 20);
    const double seconds = TimeDdWrite(state, Folder() + "/dd.raw", mib);
    Report(state, mib << 20, seconds);
}

double Min(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

} // namespace

BENCHMARK(BM_WavExportDelivery)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdSameBytes)->Iterations(1)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
