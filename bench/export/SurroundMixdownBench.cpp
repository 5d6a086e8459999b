// The 5.1 mixdown beside the stereo mixdown of the same session, in the same
// run: both written by ExportWav as the export job writes them (reverb off,
// no loudness pass). The session mixes sources of every kind a delivery
// meets: mono and stereo at 44.1, 48 and 96 kHz, 5.1 files at 44.1 and
// 48 kHz (placed on the speakers by their own channels) and a first-order
// B-format file in the ".amb" convention; 48 layers of 4 to 8 s over two
// minutes, rendered by the real cache rebuild. Five runs each; counters
// "min ms" and "median ms", and on the 5.1 row "x stereo", its median over
// the stereo row's. QF_BENCH_QUICK=1 uses 12 layers over 30 seconds.
#include "export/WavExport.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "model/UIState.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;

// A noise-and-tone source of `seconds` at `rate`, each channel its own mix.
bool WriteSource(const std::string& path, int rate, int channels, int format, bool bFormat) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    if (bFormat) sf_command(file, SFC_WAVEX_SET_AMBISONIC, nullptr, SF_AMBISONIC_B_FORMAT);
    const int64_t frames = int64_t(12.0 * rate);
    std::vector<float> buffer(size_t(frames * channels));
    std::mt19937 rng(uint32_t(rate + channels));
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buffer[size_t(i * channels + c)] =
                noise(rng) + 0.2f * float(std::sin(2.0 * M_PI * (220.0 + 95.0 * c) * double(i) / rate));
    const bool ok = sf_writef_float(file, buffer.data(), frames) == frames;
    sf_close(file);
    return ok;
}

struct Session {
    BenchTempDir dir{"qf-bench-surround"};
    Document doc;
    AudioEngine engine;
    bool ok = false;
};

Session& TheSession() {
    static std::unique_ptr<Session> session;
    if (session) return *session;
    session = std::make_unique<Session>();
    Session& s = *session;
    const struct {
        const char* name;
        int rate, channels;
        bool bFormat;
    } sources[] = {{"mono441.wav", 44100, 1, false}, {"pair48.wav", 48000, 2, false},
                   {"mono96.wav", 96000, 1, false},  {"pair441.wav", 44100, 2, false},
                   {"surround48.wav", 48000, 6, false}, {"surround441.wav", 44100, 6, false},
                   {"field.amb", 48000, 4, true}};
    std::vector<std::string> paths;
    for (const auto& src : sources) {
        paths.push_back((s.dir.path() / src.name).string());
        const int format = (src.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
        if (!WriteSource(paths.back(), src.rate, src.channels, format, src.bFormat)) return s;
    }
    const bool quick = BenchQuick();
    const int layers = quick ? 12 : 48;
    const float seconds = quick ? 30.0f : 120.0f;
    gUIState.project.projectSampleRate = kRate;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < layers; ++i) {
        const float length = 4.0f + 4.0f * unit(rng);
        TimelineEvent event;
        event.time = unit(rng) * (seconds - length);
        event.duration = length;
        event.shape = ShapeType::Spot;
        s.doc.events.push_back(event);
        Result layer;
        layer.name = "layer " + std::to_string(i);
        const size_t k = size_t(i) % paths.size();
        layer.filepath = paths[k];
        layer.sourceOffset = unit(rng) * (11.0f - length);
        layer.sourceDuration = length;
        layer.startTime = event.time;
        layer.duration = length;
        layer.weight = 0.5f;
        layer.eventIdx = i;
        layer.group = i % 4;
        layer.track = i;
        layer.procMode = 2;
        layer.fmt = sources[k].channels > 1 ? 1 : 0;
        s.doc.results.push_back(layer);
    }
    s.doc.totalDuration = seconds;
    s.doc.layerCount.store(layers);
    QuietStdout quiet;
    RebuildCache(s.engine, s.doc, false);
    s.ok = s.engine.cacheReady.load() && s.engine.blocks.size() == s.doc.results.size();
    return s;
}

double gStereoMedianMs = 0.0;

void RunMixdown(benchmark::State& state, int32_t layout) {
    Session& s = TheSession();
    if (!s.ok) {
        state.SkipWithError("the session could not be rendered");
        return;
    }
    const std::string out = (s.dir.path() / ("out" + std::to_string(layout))).string();
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        ClearDecodedAudioCache();  // as after a fresh start: no range decoded yet
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        WavExportRequest request;
        request.kind = WavExportKind::Mixdown;
        request.layout = layout;
        request.exportName = "Mix";
        request.spatialAmount = 1.0f;
        int32_t files = 0;
        {
            QuietStdout quiet;
            files = ExportWav(out, s.doc.results, s.engine, kRate, s.doc.trackLayout, s.doc.totalDuration, request,
                              -1.0f, -1.0f);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (files != 1) state.SkipWithError("the mixdown failed");
    }
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? 0.0 : times[times.size() / 2];
    state.counters["median ms"] = median;
    state.counters["min ms"] = times.empty() ? 0.0 : times.front();
    if (layout == 0) gStereoMedianMs = median;
    else if (gStereoMedianMs > 0.0) state.counters["x stereo"] = median / gStereoMedianMs;
    state.counters["layers"] = double(s.engine.blocks.size());
}

void BM_StereoMixdown(benchmark::State& state) { RunMixdown(state, 0); }
void BM_Surround51Mixdown(benchmark::State& state) { RunMixdown(state, 1); }

}  // namespace

// One registration each with five iterations inside, so the 5.1 row can
// compare its median with the stereo row's that ran just before it.
BENCHMARK(BM_StereoMixdown)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Surround51Mixdown)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
