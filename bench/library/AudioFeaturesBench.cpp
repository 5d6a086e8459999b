// Audio features run on every analysed file of a folder scan: one 2048-point
// FFT per full block and included channel over the first 30 s, and the pitch
// estimator once. Reported as a real-time factor (seconds of audio measured
// per second of CPU) for a 30-s stereo file and a 2-s mono effect, with the
// down-mix included and decoding excluded.
#include "library/AudioFeatures.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;

// A decaying tone over noise, so every stage (pitch block, envelope onsets,
// flatness) has real work.
std::vector<float> MakeSignal(double seconds, int32_t channels) {
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> x(frames * channels);
    uint32_t seed = 1;
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / kRate;
        double tone = 0.4 * std::sin(2 * M_PI * 330 * t) * std::exp(-2.0 * std::fmod(t, 1.0));
        for (int32_t c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            double noise = ((seed >> 8) / 16777216.0 - 0.5) * 0.05;
            x[i * channels + c] = static_cast<float>(tone + noise);
        }
    }
    return x;
}

void AnalyseOnce(const std::vector<float>& x, int32_t channels, FeatureAccumulator& acc, kiss_fftr_cfg plan,
                 const float* window, std::vector<float>& mono, SoundFeatures& out) {
    const int64_t frames = static_cast<int64_t>(x.size()) / channels;
    const int64_t limit = std::min<int64_t>(static_cast<int64_t>(kRate * 30.0), frames);
    std::vector<uint8_t> include(channels, 1);
    acc.Reset();
    for (int64_t done = 0; done < limit;) {
        int32_t length = static_cast<int32_t>(std::min<int64_t>(kFeatureBlockFrames, limit - done));
        const float* block = x.data() + done * channels;
        for (int32_t i = 0; i < kFeatureBlockFrames; ++i) {
            float sum = 0;
            if (i < length) {
                for (int32_t c = 0; c < channels; ++c) sum += block[static_cast<size_t>(i) * channels + c];
            }
            mono[i] = sum / static_cast<float>(channels);
        }
        AccumulateFeatureBlock(acc, mono.data(), length, block, channels, include.data(), done, plan, window);
        done += length;
    }
    FinishFeatures(acc, limit, limit, kRate, out);
}

void BM_Features(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0)) / 1000.0;
    const int32_t channels = static_cast<int32_t>(state.range(1));
    std::vector<float> x = MakeSignal(seconds, channels);
    FeatureFftPlan plan = MakeFeatureFftPlan();
    std::vector<float> window = MakeFeatureWindow();
    FeatureAccumulator acc;
    std::vector<float> mono(kFeatureBlockFrames);
    for (auto _ : state) {
        SoundFeatures features;
        AnalyseOnce(x, channels, acc, plan.get(), window.data(), mono, features);
        benchmark::DoNotOptimize(features);
    }
    state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_DetectPitch(benchmark::State& state) {
    std::vector<float> x = MakeSignal(0.1, 1);
    for (auto _ : state) {
        float confidence = 0;
        benchmark::DoNotOptimize(DetectPitch(x.data(), kFeatureBlockFrames, kRate, confidence, 8192));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = BenchQuick();
    // Args: milliseconds of audio, channels.
    benchmark::RegisterBenchmark("Features", BM_Features)
        ->Args({quick ? 2000 : 30000, 2})
        ->Args({2000, 1})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DetectPitch2048", BM_DetectPitch)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
