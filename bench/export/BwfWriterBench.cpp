// Speed of the Broadcast Wave writers beside their peer, in the same run:
// a 10-minute 12-channel (7.1.4) file, a 10-minute stereo file and a
// 10-minute mono file, each written and then flushed with fdatasync, beside
// `dd if=/dev/zero bs=1M conv=fdatasync` of the same byte count. The goal is
// at least 80 % of dd's rate. Five repetitions each; min and median are
// reported (counter "MB/s": megabytes of data per wall-clock second).
// QF_BENCH_QUICK=1 writes 10 seconds instead of 10 minutes.
#include "export/BwfWriters.h"
#include "support/BenchQuick.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int32_t kRate = 48000;

int64_t Frames() { return int64_t(BenchQuick() ? 10 : 600) * kRate; }

// One buffer per channel of a few tones, made once.
const std::vector<std::vector<float>>& Channels(int count) {
    static std::vector<std::vector<float>> channels;
    if (int(channels.size()) < count) {
        const int64_t frames = Frames();
        channels.resize(size_t(count));
        for (int c = 0; c < count; ++c) {
            std::vector<float>& ch = channels[size_t(c)];
            if (!ch.empty()) continue;
            ch.resize(size_t(frames));
            const float w = 0.01f * float(c + 1);
            for (int64_t i = 0; i < frames; ++i) ch[size_t(i)] = 0.4f * std::sin(w * float(i % 100000));
        }
    }
    return channels;
}

const std::string& Folder() {
    static BenchTempDir dir("qf-bench-bwf");
    static const std::string path = dir.path().string();
    return path;
}

bool SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = fdatasync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Megabytes of audio data per wall-clock second of the last iteration (one
// iteration per repetition, so the repetitions' min and median apply).
void Report(benchmark::State& state, uint64_t bytes, double seconds) {
    state.counters["MB"] = double(bytes) / 1e6;
    state.counters["MB/s"] = seconds > 0.0 ? double(bytes) / 1e6 / seconds : 0.0;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WriteBwf(benchmark::State& state) {
    const int channels = int(state.range(0));
    const auto& source = Channels(channels);
    const int64_t frames = Frames();
    std::vector<const float*> pointers;
    for (int c = 0; c < channels; ++c) pointers.push_back(source[size_t(c)].data());
    const std::string path = Folder() + "/bwf.wav";
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        {
            QuietStdout quiet;
            if (channels == 1) ok = WriteBWFClipMono(path, pointers[0], frames, kRate, 3600.0, "bench");
            else if (channels == 2)
                ok = WriteBWFStereo(path, pointers[0], pointers[1], frames, kRate, 3600.0, "bench", {});
            else
                ok = WriteBWFMulti(path, pointers.data(), channels, frames, 0, kRate, 3600.0, "bench", false, false, {});
        }
        if (!ok || !SyncFile(path)) {
            state.SkipWithError("the write failed");
            break;
        }
        seconds = Since(start);
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    Report(state, uint64_t(frames) * 3u * uint64_t(channels), seconds);
}

// The peer: dd writing the same number of bytes (in whole MiB) and flushing.
void BM_DdSameBytes(benchmark::State& state) {
    const uint64_t bytes = uint64_t(Frames()) * 3u * uint64_t(state.range(0));
    const uint64_t mib = std::max<uint64_t>(1, bytes >> 20);
    const double seconds = TimeDdWrite(state, Folder() + "/dd.raw", mib);
    Report(state, mib << 20, seconds);
}

double Min(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_WriteBwf)->Arg(12)->Arg(2)->Arg(1)->Iterations(1)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdSameBytes)->Arg(12)->Arg(2)->Arg(1)->Iterations(1)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
