// Speed of the alloy and fill renders. The spectral merge runs beside a
// plain KISS FFT pass over the same frames (three forward transforms and
// one inverse per frame, windowed, overlap-added): the FFT work the merge
// cannot avoid, so the ratio of the two is the merge's own overhead. The
// fill render of 60 s from a 4 s source is reported as a real-time factor
// (seconds of output per wall-clock second). QF_BENCH_QUICK=1 shrinks both.
#include "engine/AlloyFillEntry.h"
#include "engine/AlloyRender.h"
#include "engine/SourceReading.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

SampleBuffer Texture(size_t n, uint32_t seed, double hz) {
    SampleBuffer v(n);
    uint32_t rng = seed;
    for (size_t i = 0; i < n; ++i) {
        rng = rng * 1664525u + 1013904223u;
        const float noise = static_cast<float>(rng >> 8) / 8388608.0f - 1.0f;
        v[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(i) / 48000.0)) + 0.1f * noise;
    }
    return v;
}

int32_t MergeFrames() { return BenchQuick() ? 48000 : 48000 * 10; }

void BM_SpectralMerge(benchmark::State& state) {
    const int32_t n = MergeFrames();
    const SampleBuffer a = Texture(size_t(n), 1, 120.0), b = Texture(size_t(n), 2, 900.0),
                             c = Texture(size_t(n), 3, 5000.0), e(size_t(n), 0.0f);
    uint8_t loaded[4] = {1, 1, 1, 0};
    AlloyChannel channel{{&a, &b, &c, &e}, loaded, n};
    Result layer;
    SpectralMergeParams params;
    params.morph = 0.6f;
    AlloyFftPlan fwd = MakeAlloyFftPlan(false), inv = MakeAlloyFftPlan(true);
    // The caller keeps the buffers, as the render's workers do.
    SpectralMergeScratch scratch;
    SampleBuffer out;
    for (auto _ : state) {
        SpectralMergeKernel(layer, 48000, params, channel, fwd.get(), inv.get(), scratch, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The build for wide vectors must give the portable build's samples to
    // the bit, here where both are compiled with optimisation.
    const bool wide = gSpectralMergeWide && SpectralMergeWideAvailable();
    if (wide) {
        SampleBuffer portable;
        gSpectralMergeWide = false;
        SpectralMergeKernel(layer, 48000, params, channel, fwd.get(), inv.get(), portable);
        gSpectralMergeWide = true;
        if (portable.size() != out.size() || std::memcmp(portable.data(), out.data(), out.size() * sizeof(float)) != 0)
            state.SkipWithError("the wide build's samples differ from the portable build's");
    }
    state.counters["wide"] = wide ? 1 : 0;
    state.counters["rtf"] = benchmark::Counter(double(n) / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpectralMerge)->Unit(benchmark::kMillisecond);

// The limit: the same frames through three forward transforms and one
// inverse with the window and the overlap-add, nothing else.
void BM_PlainFftSameFrames(benchmark::State& state) {
    const int32_t n = MergeFrames();
    const SampleBuffer a = Texture(size_t(n), 1, 120.0), b = Texture(size_t(n), 2, 900.0),
                             c = Texture(size_t(n), 3, 5000.0);
    const SampleBuffer* sounds[3] = {&a, &b, &c};
    AlloyFftPlan fwd = MakeAlloyFftPlan(false), inv = MakeAlloyFftPlan(true);
    SampleBuffer window(kAlloyFftSize), frame(kAlloyFftSize), y(kAlloyFftSize);
    for (int j = 0; j < kAlloyFftSize; ++j)
        window[size_t(j)] = float((1.0 - std::cos(2.0 * std::numbers::pi * j / kAlloyFftSize)) / 2.0);
    std::vector<kiss_fft_cpx> X[3], Y(kAlloyBins);
    for (auto& x : X) x.resize(kAlloyBins);
    std::vector<double> acc(static_cast<size_t>(n));
    for (auto _ : state) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int64_t start = -(kAlloyFftSize - 512); start < n; start += 512) {
            for (int s = 0; s < 3; ++s) {
                for (int j = 0; j < kAlloyFftSize; ++j) {
                    const int64_t i = start + j;
                    frame[size_t(j)] = i >= 0 && i < n ? (*sounds[s])[size_t(i)] * window[size_t(j)] : 0.0f;
                }
                kiss_fftr(fwd.get(), frame.data(), X[s].data());
            }
            for (int k = 0; k < kAlloyBins; ++k) {
                Y[size_t(k)].r = X[0][size_t(k)].r + X[1][size_t(k)].r + X[2][size_t(k)].r;
                Y[size_t(k)].i = X[0][size_t(k)].i + X[1][size_t(k)].i + X[2][size_t(k)].i;
            }
            kiss_fftri(inv.get(), Y.data(), y.data());
            for (int j = 0; j < kAlloyFftSize; ++j) {
                const int64_t i = start + j;
                if (i >= 0 && i < n) acc[size_t(i)] += y[size_t(j)] * window[size_t(j)];
            }
        }
        benchmark::DoNotOptimize(acc.data());
    }
    state.counters["rtf"] = benchmark::Counter(double(n) / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainFftSameFrames)->Unit(benchmark::kMillisecond);

std::string FillSource() {
    static const BenchTempDir dir("qf-bench-fill");
    static std::string path;
    if (!path.empty() || dir.path().empty()) return path;
    const std::string p = (dir.path() / "rain.wav").string();
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return path;
    const SampleBuffer l = Texture(4 * 48000, 7, 300.0), r = Texture(4 * 48000, 8, 310.0);
    SampleBuffer inter(l.size() * 2);
    for (size_t i = 0; i < l.size(); ++i) {
        // A slow swell so the texture path sees varying features.
        const float swell = 0.6f + 0.4f * float(std::sin(double(i) / 48000.0 * 1.3));
        inter[2 * i] = l[i] * swell;
        inter[2 * i + 1] = r[i] * swell;
    }
    sf_writef_float(f, inter.data(), sf_count_t(l.size()));
    sf_close(f);
    path = p;
    return path;
}

void BM_FillRender60s(benchmark::State& state) {
    const std::string path = FillSource();
    if (path.empty()) {
        state.SkipWithError("no source");
        return;
    }
    const float seconds = BenchQuick() ? 6.0f : 60.0f;
    int32_t variation = 0;
    for (auto _ : state) {
        CacheBlock block;
        LoadAudioFill(path, 0.0f, seconds, 48000, true, block, variation++ % 4, false);
        benchmark::DoNotOptimize(block.left.data());
    }
    state.counters["rtf"] = benchmark::Counter(double(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillRender60s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
