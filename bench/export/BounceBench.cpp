// Bounces and variation takes beside their peers in the same run (the goal
// for both: writing and recording add at most 15 %).
//
// - A 10-minute bounce of every event of a rendered tone session (60 layers
//   of 15 to 40 s): BounceSelectionToWav (with the fingerprint its writer
//   takes) and the print recorded with it, as the bounce command does,
//   beside RenderBounce of the same blocks alone into buffers of the same
//   length and kind (the engine's sample pool), and into zeroed heap
//   vectors as the bounce rendered before.
// - Eight 5-second takes of one event with reverb, made and written as the
//   variation export does (slice by slice, each take written while the next
//   is prepared: gain, 16-bit dither, file, and the fingerprint the export
//   records; "whole" 1: rendered whole, then written, the peer), beside
//   eight renders of the same blocks and reverb tail without writing.
//
// Each case also reports the CPU time of the whole process per iteration
// ("cpu_ms", every thread, user and system): the writer, the limiter and
// the fingerprint run beside the render, and hide in wall time only while
// cores stand idle.
//
// Five repetitions each, min and median reported; the repetitions of the
// four cases alternate through the run unless the command line says
// otherwise. QF_BENCH_QUICK=1 makes
// the bounce a 20-second session.
#include "engine/OfflineRender.h"
#include "engine/SampleBuffer.h"
#include "export/BextStamp.h"
#include "export/BounceClip.h"
#include "export/FileWritePipeline.h"
#include "export/VariationExport.h"
#include "export/VariationTake.h"
#include "ledger/PrintRecording.h"
#include "support/BenchInterleavedMain.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"
#include "support/BenchTempDir.h"
#include "support/BenchToneSession.h"
#include "support/ProcessCpu.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 48000;

const std::string& Folder() {
    static BenchTempDir dir("qf-bench-bounce");
    static const std::string path = [] {
        // The prints go into a ledger of the bench's own.
        setenv("APPDATA", (dir.path() / "AppData").c_str(), 1);
        return dir.path().string();
    }();
    return path;
}

BenchToneSession& LongSession() {
    static BenchToneSession session(Folder() + "/long", BenchQuick() ? 20.0f : 600.0f, BenchQuick() ? 6 : 60);
    return session;
}

// Events of 5-second layers; a take is the first of them.
BenchToneSession& TakeSession() {
    static BenchToneSession session(Folder() + "/take", 20.0f / 3.0f, 3);
    return session;
}

// The process's CPU time over the timed part of a case's iterations.
class CpuCounter {
public:
    void Start() { started_ = ProcessCpuSeconds(); }
    void Stop() { total_ += ProcessCpuSeconds() - started_; }
    void Report(benchmark::State& state) const {
        if (state.iterations() > 0)
            state.counters["cpu_ms"] = 1000.0 * total_ / static_cast<double>(state.iterations());
    }

private:
    double started_ = 0.0, total_ = 0.0;
};

std::set<int32_t> EveryEvent(const BenchToneSession& s) {
    std::set<int32_t> all;
    for (size_t i = 0; i < s.doc.events.size(); ++i) all.insert(static_cast<int32_t>(i));
    return all;
}

void BM_BounceWrittenAndRecorded(benchmark::State& state) {
    BenchToneSession& s = LongSession();
    if (!s.ok) {
        state.SkipWithError("the session could not be rendered");
        return;
    }
    const std::set<int32_t> all = EveryEvent(s);
    const std::string folder = Folder() + "/Bounces";
    fs::create_directories(folder);
    CpuCounter cpu;
    for (auto _ : state) {
        cpu.Start();
        QuietStdout quiet;
        const PrintIdentity identity = MintPrintIdentity();
        SetCodingHistory(identity, "bounce", "bench", kRate, 2);
        float start = 0.0f, duration = 0.0f;
        uint64_t pcmHash = 0;
        const std::string path =
            BounceSelectionToWav(s.engine, all, folder, "Bench", start, duration, "", nullptr, nullptr, &pcmHash);
        ClearBwfOverrides();
        if (path.empty()) {
            state.SkipWithError("the bounce was not written");
            break;
        }
        RecordOutputPrint(identity, path, "bounce", s.doc.events, s.doc.results, TakePrintJobValues(s.doc), kRate,
                          2, 24, duration, "", pcmHash);
        cpu.Stop();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    cpu.Report(state);
}

// RenderBounce of every block of the long session alone, into two buffers
// of the bounce's length, each made by zeros(frames).
template <class Zeros>
void RenderAlone(benchmark::State& state, Zeros zeros) {
    BenchToneSession& s = LongSession();
    if (!s.ok) {
        state.SkipWithError("the session could not be rendered");
        return;
    }
    const std::set<int32_t> all = EveryEvent(s);
    float start = 0.0f, end = 0.0f;
    BounceTimeRange(s.engine.blocks, all, start, end);
    const size_t frames = static_cast<size_t>(std::ceil((end - start) * static_cast<double>(kRate))) + 1;
    CpuCounter cpu;
    for (auto _ : state) {
        cpu.Start();
        auto left = zeros(frames), right = zeros(frames);
        for (size_t i = 0; i < s.engine.blocks.size(); ++i)
            RenderBounce(s.engine.blocks[i], static_cast<int32_t>(i), s.engine, left.data(), right.data(),
                         static_cast<int64_t>(frames), kRate, 1.0f, start);
        benchmark::DoNotOptimize(left.data());
        cpu.Stop();
    }
    cpu.Report(state);
}

// Into buffers of the kind the bounce renders into.
void BM_BounceRenderAlone(benchmark::State& state) {
    RenderAlone(state, [](size_t frames) {
        SampleBuffer buffer;
        buffer.AssignZeros(frames);
        return buffer;
    });
}

// Into zeroed std::vector buffers, as the bounce rendered before its buffers
// came from the pool: the peer of earlier runs, kept so their figures can
// be read beside these.
void BM_BounceRenderAloneInHeapVectors(benchmark::State& state) {
    RenderAlone(state, [](size_t frames) { return std::vector<float>(frames, 0.0f); });
}

ReverbParams TakeReverb() {
    ReverbParams reverb;
    reverb.decay = 0.3f;
    return reverb;
}

void BM_VariationTakesWritten(benchmark::State& state) {
    BenchToneSession& s = TakeSession();
    if (!s.ok) {
        state.SkipWithError("the take could not be rendered");
        return;
    }
    const ReverbParams reverb = TakeReverb();
    const std::string folder = Folder() + "/Variations";
    fs::create_directories(folder);
    const std::set<int32_t> all = {0};
    const bool whole = state.range(0) != 0;
    CpuCounter cpu;
    for (auto _ : state) {
        cpu.Start();
        // As the variation export does: each take written while the next renders.
        FileWritePipeline pipeline(gVariationTakesInFlight);
        for (int k = 1; k <= 8; ++k) {
            const VariationTakeFile file{folder + "/take_0" + std::to_string(k) + ".wav", "Quillfen variation, Bench",
                                         "", 2, 16, -1.0f, true};
            // The fingerprint taken as the variation export takes it, for the take's print.
            std::function<bool()> write = [&s, &all, &reverb, file] {
                uint64_t pcmHash = 0;
                return SaveVariationTake(s.engine, all, true, &reverb, file, &pcmHash);
            };
            if (whole) {
                auto audio = std::make_shared<VariationTakeAudio>();
                if (!RenderVariationTake(s.engine, all, true, &reverb, *audio)) {
                    state.SkipWithError("a take was not rendered");
                    return;
                }
                write = [audio, file] {
                    uint64_t pcmHash = 0;
                    return WriteVariationTake(*audio, file, &pcmHash);
                };
            }
            if (!pipeline.Submit(write, nullptr)) break;
        }
        if (!pipeline.Wait()) {
            state.SkipWithError("a take was not written");
            return;
        }
        cpu.Stop();
    }
    cpu.Report(state);
}

void BM_VariationTakesRenderedOnly(benchmark::State& state) {
    BenchToneSession& s = TakeSession();
    if (!s.ok) {
        state.SkipWithError("the take could not be rendered");
        return;
    }
    const ReverbParams reverb = TakeReverb();
    const std::set<int32_t> all = {0};
    float start = 0.0f, end = 0.0f;
    BounceTimeRange(s.engine.blocks, all, start, end);
    const double tail = VariationReverbTail(true, &reverb);
    const int64_t frames = static_cast<int64_t>(std::ceil((tail + end - start) * kRate)) + 1;
    CpuCounter cpu;
    for (auto _ : state) {
        cpu.Start();
        for (int k = 1; k <= 8; ++k) {
            std::vector<float> left(static_cast<size_t>(frames), 0.0f), right(static_cast<size_t>(frames), 0.0f);
            for (size_t i = 0; i < s.engine.blocks.size(); ++i)
                if (all.count(s.engine.blocks[i].eventIdx))
                    RenderBounce(s.engine.blocks[i], static_cast<int32_t>(i), s.engine, left.data(), right.data(),
                                 frames, kRate, 1.0f, start);
            SampleBuffer wetL, wetR;
            RenderReverbStem(s.engine, reverb, kRate, static_cast<float>(tail), start, wetL, wetR, nullptr);
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(wetL.data());
        }
        cpu.Stop();
    }
    cpu.Report(state);
}

void Repeat(benchmark::internal::Benchmark* b) { RepeatWithMinimum(b->Iterations(1)); }

} // namespace

BENCHMARK(BM_BounceWrittenAndRecorded)->Apply(Repeat);
BENCHMARK(BM_BounceRenderAlone)->Apply(Repeat);
BENCHMARK(BM_BounceRenderAloneInHeapVectors)->Apply(Repeat);
BENCHMARK(BM_VariationTakesWritten)->ArgName("whole")->Arg(0)->Arg(1)->Apply(Repeat);
BENCHMARK(BM_VariationTakesRenderedOnly)->Apply(Repeat);

int main(int argc, char** argv) { return RunInterleavedBenchmarks(argc, argv); }
