// The AAF delivery: 2,000 clips with 64-point gain envelopes on 32 tracks
// (QF_BENCH_QUICK: 200 clips on 8), every clip a mono layer of 0.1 s read
// from one source with 0.05 s handles.
//
// - ExportSession: the whole delivery (ExportAafSession): the track plan,
//   2,000 essence files, the composition with its MetaDictionary, the moves
//   into place. Peak heap is reported.
// - WriteComposition: the composition alone (WriteAafSessionSharedMedia on
//   the clip table of such an export: envelopes, gains, fades). Goal: under
//   10 s and 1 GB peak heap (limit_s, limit_mb).
// - CopyWithCp: `cp -r` of the delivered folder (the .aaf and every
//   essence): the I/O limit of the whole export.
// The layer's own figure for the same clip count is WriteEnvelopes of
// bench/interchange/AafSessionBench (2,000 clips with envelopes on 64
// tracks, built with the layer's calls directly).
#include "export/AafExport.h"
#include "interchange/AafComposition.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"
#include "support/HeapCounter.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Three cases share one temporary folder, and the two that need a delivered folder also share one
// tone file and one session held for the whole run. HaveDelivery makes the source and a first
// export on demand, outside the timed loops, so ExportSession and CopyWithCp can run in either
// order. WriteComposition needs neither, since it times the writer on a clip table filled by hand
// with the same clip count, spacing and lengths. Heap figures are the peak above what is still
// live when a call returns.
constexpr uint32_t kRate = 48000;

struct Shape {
    int clips;
    int tracks;
};

Shape BenchShape() { return BenchQuick() ? Shape{200, 8} : Shape{2000, 32}; }

const BenchTempDir& Folder() {
    static BenchTempDir folder("qf-aaf-export-bench");
    return folder;
}

std::string SourcePath() { return (Folder().path() / "source.wav").string(); }

bool WriteSource() {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(SourcePath().c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::vector<float> samples(kRate * 4);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(static_cast<float>(i) * 0.05f);
    // A short write counts as failure, and the file is closed either way.
    const bool ok = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())) ==
                    static_cast<sf_count_t>(samples.size());
    sf_close(file);
    return ok;
}

// The fitted layers and their rendered blocks, as the engine leaves them.
struct Session {
    std::vector<Result> layers;
    AudioEngine engine;
    std::vector<TimelineEvent> events;
};

// Layer, block and event i describe the same clip, tied by eventIdx and resultIndex, so the three
// lists must grow together from empty.
void FillSession(Session& s) {
        const Shape shape = BenchShape();
        const int32_t frames = static_cast<int32_t>(kRate / 10);
        for (int i = 0; i < shape.clips; ++i) {
            Result layer;
            layer.name = "layer" + std::to_string(i);
            layer.filepath = SourcePath();
            layer.sourceOffset = 0.5f + 0.01f * static_cast<float>(i % 100);
            layer.sourceDuration = 0.1f;
            // Clips are dealt across the tracks in turn, then along time. With 32 tracks, clip 45
            // lands on track 13, which is group 1, groupTrack 5, and starts at 0.25 s (45 / 32 is
            // 1 in integers). Starts 0.25 s apart leave 0.15 s between the clips of a track.
            layer.track = i % shape.tracks;
            layer.group = layer.track / 8;
            layer.groupTrack = layer.track % 8;
            layer.startTime = 0.25f * static_cast<float>(i / shape.tracks);
            layer.duration = 0.1f;
            layer.eventIdx = i;
            layer.procMode = 2;
            layer.hasIntGain = true;
            LayerCurve<256>::Points gain;
            // The clip index shifts the phase, so neighbouring layers carry different curves;
            // values stay within 0 to 1.
            for (int k = 0; k < 256; ++k) gain[k] = 0.5f + 0.5f * std::sin(static_cast<float>(k + i) * 0.1f);
            layer.intGain.Set(gain);
            s.layers.push_back(layer);
            CacheBlock block;
            // Only the left side is filled. The 4,800 frames are the layer's 0.1 s at 48,000 Hz.
            block.left.assign(static_cast<size_t>(frames), 0.1f);
            block.frames = frames;
            block.gain = 0.8f;
            block.resultIndex = i;
            block.start = layer.startTime;
            block.duration = layer.duration;
            s.engine.blocks.push_back(std::move(block));
            TimelineEvent event;
            event.time = layer.startTime;
            event.duration = layer.duration;
            s.events.push_back(event);
        }
        // Set last, once every block is in place.
        s.engine.cacheReady = true;
}

Session& BenchSession() {
    static Session session;
    // The comma expression runs the fill once, at the first call, on the session where it will
    // stay.
    static const bool filled = (FillSession(session), true);
    (void)filled;
    return session;
}

// The options point into the static session instead of owning anything, so they stay valid for
// every export of the run.
AafExportOptions Options(const std::string& output) {
    Session& s = BenchSession();
    AafExportOptions options;
    options.outputFolder = output;
    options.sessionName = "Bench";
    options.blocks = &s.layers;
    options.engine = &s.engine;
    options.sampleRate = kRate;
    // The full shape's 32 tracks make groups 0 to 3, as many as the names here; the quick shape
    // has group 0 alone.
    options.busNames = {"FX A", "FX B", "FX C", "FX D"};
    options.handleSeconds = 0.05f;
    options.frameRate = 24.0f;
    options.events = &s.events;
    options.startTimecode = 3600.0f;
    options.appVersion = "bench";
    return options;
}

std::string DeliveryFolder() { return (Folder().path() / "out").string(); }

// On false the state already carries the error, and the caller must return without running its
// loop.
bool HaveDelivery(benchmark::State& state) {
    if (std::filesystem::exists(DeliveryFolder() + "/Bench/Bench.aaf")) return true;
    if (!std::filesystem::exists(SourcePath()) && !WriteSource()) {
        state.SkipWithError("could not write the source");
        return false;
    }
    QuietStdout quiet;
    if (!ExportAafSession(Options(DeliveryFolder()))) {
        state.SkipWithError("the export failed");
        return false;
    }
    return true;
}

void BM_ExportSession(benchmark::State& state) {
    if (!HaveDelivery(state)) return;
    int64_t peak = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        ResetHeapPeak();
        AafExportResult result;
        if (!ExportAafSession(Options(DeliveryFolder()), &result)) state.SkipWithError("the export failed");
        // Subtracting what is live now leaves out the session and the result still held, so only
        // the export's temporary memory counts.
        peak = std::max(peak, HeapPeakBytes() - HeapLiveBytes());
        benchmark::DoNotOptimize(result.clipCount);
    }
    state.counters["clips"] = BenchShape().clips;
    state.counters["peak_heap_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

// The clip table an export of the bench session records.
AafClipTable BenchTable() {
    const Shape shape = BenchShape();
    // Each turn adds one entry to every column, so index i is the same clip throughout.
    AafClipTable table;
    for (int i = 0; i < shape.clips; ++i) {
        const std::string name = "FX A1_" + std::to_string(i) + "_layer ~QF00000000-t000000000.wav";
        table.essencePaths.push_back((Folder().path() / "media" / name).string());
        table.essenceNames.push_back(name);
        // Positions and lengths are in samples: 12,000 is the 0.25 s spacing, and an essence of
        // 9,600 is 2,400 of handle, 4,800 of clip and 2,400 of handle. The fades, 480 and 2,400,
        // fit within the clip without meeting.
        table.positions.push_back(static_cast<int64_t>(i / shape.tracks) * 12000);
        table.lengths.push_back(4800);
        table.sourceInPoints.push_back(2400);
        table.essenceLengths.push_back(9600);
        table.tracks.push_back(i % shape.tracks);
        table.fadeIns.push_back(480);
        table.fadeOuts.push_back(2400);
        ClipGainEnvelope envelope;
        envelope.present = true;
        for (int k = 0; k < 64; ++k) envelope.points[k] = 0.5f + 0.5f * std::sin(static_cast<float>(k + i) * 0.1f);
        table.envelopes.push_back(envelope);
        table.gains.push_back(0.8);
    }
    return table;
}

void BM_WriteComposition(benchmark::State& state) {
    // Built before the loop, so filling it is not timed, and being live throughout it drops out of
    // the peak.
    const AafClipTable table = BenchTable();
    const std::string path = (Folder().path() / "composition.aaf").string();
    AafSessionValues session;
    session.timecodeRate = 24.0f;
    session.startSeconds = 3600.0f;
    int64_t peak = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        ResetHeapPeak();
        if (!WriteAafSessionSharedMedia(path, table, {}, session, {}, nullptr)) state.SkipWithError("write failed");
        peak = std::max(peak, HeapPeakBytes() - HeapLiveBytes());
    }
    state.counters["clips"] = BenchShape().clips;
    state.counters["peak_heap_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    // The limits are only reported beside the figures; nothing here compares them.
    state.counters["limit_s"] = 10;
    state.counters["limit_mb"] = 1024;
}

void BM_CopyWithCp(benchmark::State& state) {
    if (!HaveDelivery(state)) return;
    const std::string target = (Folder().path() / "copy").string();
    for (auto _ : state) {
        // If the target were left standing, cp -r would put the next copy inside it, as copy/out,
        // instead of replacing it.
        std::filesystem::remove_all(target);
        if (!RunPeerProgram({"cp", "-r", DeliveryFolder(), target})) state.SkipWithError("cp failed");
    }
    state.counters["clips"] = BenchShape().clips;
}

} // namespace

int main(int argc, char** argv) {
    // Cases must be registered before the run starts. One iteration makes each repetition a single
    // whole export, write or copy.
    RepeatWithMinimum(benchmark::RegisterBenchmark("ExportSession", BM_ExportSession), 3)->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("WriteComposition", BM_WriteComposition), 3)->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("CopyWithCp", BM_CopyWithCp), 3)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
