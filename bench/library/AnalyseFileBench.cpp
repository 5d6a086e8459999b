// Speed of the full per-file analysis (open, metadata, file id, decode of at
// most 30 s, features) on typical sound effects, as a real-time factor per
// core: seconds of audio analysed per wall-clock second on one thread.
// QF_BENCH_QUICK=1 uses tiny files.
#include "library/SoundFile.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A sound effect: a decaying tone over noise, the kind of material a library holds.
std::string MakeSoundEffect(const std::string& name, double seconds, int channels) {
    // One folder for the run, removed at exit.
    static const BenchTempDir dir("qf-bench");
    if (dir.path().empty()) return {};
    std::string path = (dir.path() / name).string();
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return {};
    const int64_t frames = static_cast<int64_t>(seconds * info.samplerate);
    std::vector<float> buffer(static_cast<size_t>(4096 * channels));
    uint32_t rng = 12345;
    for (int64_t start = 0; start < frames; start += 4096) {
        int64_t n = std::min<int64_t>(4096, frames - start);
        for (int64_t i = 0; i < n; ++i) {
            double t = static_cast<double>(start + i) / info.samplerate;
            rng = rng * 1664525u + 1013904223u;
            float noise = static_cast<float>(rng >> 8) / 8388608.0f - 1.0f;
            float v = static_cast<float>(0.5 * std::exp(-t * 2.0) * std::sin(2.0 * M_PI * 220.0 * t)) + 0.1f * noise;
            for (int c = 0; c < channels; ++c) buffer[static_cast<size_t>(i * channels + c)] = v;
        }
        sf_writef_float(file, buffer.data(), n);
    }
    sf_close(file);
    return path;
}

void RunAnalyse(benchmark::State& state, double seconds, int channels, const char* name) {
    std::string path = MakeSoundEffect(name, seconds, channels);
    if (path.empty()) {
        state.SkipWithError("could not write the sound file");
        return;
    }
    AnalysisScratch scratch; // as a scan worker keeps one
    double audioSeconds = 0;
    for (auto _ : state) {
        AnalysedSound sound;
        if (!AnalyseFile(path, sound, &scratch)) {
            state.SkipWithError("analysis failed");
            return;
        }
        benchmark::DoNotOptimize(sound.brightness);
        audioSeconds += std::min(static_cast<double>(sound.duration), 30.0);
    }
    state.counters["audio_s_per_wall_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["ms_per_file"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
}

void BM_AnalyseFile_Mono2s(benchmark::State& state) {
    RunAnalyse(state, BenchQuick() ? 0.1 : 2.0, 1, "sfx_mono.wav");
}
void BM_AnalyseFile_Stereo30s(benchmark::State& state) {
    RunAnalyse(state, BenchQuick() ? 0.2 : 30.0, 2, "sfx_stereo.wav");
}

} // namespace

BENCHMARK(BM_AnalyseFile_Mono2s)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyseFile_Stereo30s)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
