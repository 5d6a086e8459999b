// A delivery's memory and time against the film's length: the film of the
// film benchmarks (BenchFilm.h) at one density, 1,000 events per two hours
// (second argument), 20, 40, 80 and 120 minutes long (first argument), built
// by a render pass that lets blocks go as they are rendered, then delivered
// as the export job delivers it: mixdown (with the room), stems with the
// reverb stem, tracks (films up to 40 minutes) and clips, one kind after
// another, at 24 and 48 kHz (third argument).
//
// Counters: "export_peak_MiB" (the process's peak resident size during the
// export alone, VmHWM reset before it), "above_project_MiB" (that peak less
// the resident size before the export: what the delivery itself holds) and
// "s" (the export's time). Its peer is the whole-buffer delivery, every file
// made in buffers as long as the film (fourth argument 1, the
// gExportWholeBuffers seam, run in the same binary before the sliced one of
// its size); the sliced row gives "vs whole s" and "vs whole peak".
// "MiB per film minute" on every row after the first of its rate is the
// growth of above_project_MiB per minute of film from the shortest film.
// Goals: the sliced peak at 80 minutes within 1.2x of that at 20 ("peak vs
// 20 min"); the sliced time within 1.25x of the whole-buffer one at 20
// minutes, growing no faster than the film ("s per minute vs 20 min").
// A fifth argument 2 delivers the stems alone (without the reverb stem) in
// 7.1.4 at 48 kHz, at 20 and 40 minutes: a 12-channel WAV passes the
// format's 4 GB at 41 minutes, so a 2-hour one is refused before anything
// is written; its whole-buffer peer is run at 20 minutes only.
//
// AafLengthBench: the same film at 48 kHz delivered as an AAF with two
// seconds of handles, every bus declaring two stereo tracks so that the
// fit folds what sounds together into comps (counter "comps"), as the
// export job delivers it: the fit (comps rendered; with the whole-buffer
// peer it keeps every comp's samples, else each is made again as it is
// written), then ExportAafSession. Same counters and peer as above, at 20
// and 40 minutes. Measured each row in a process of its own (a row after
// the peer in one process reuses the peer's freed heap): above_project 84
// and 100 MiB sliced against 230 and 481 MiB whole at 20 and 40 minutes,
// 0.8 against 12.5 MiB per film minute.
//
// VariationTakeLength: one variation take of the whole film (every event
// selected, stereo 24-bit with the reverb's tail) at 48 kHz, 10 and 40
// minutes long (first argument), made slice by slice or (second argument
// 1) rendered into buffers as long as the take, its peer; the same
// counters, above_project_MiB being what the take holds beyond the project.
// QF_BENCH_QUICK=1 runs 1 and 2 minutes at 24 kHz (a take of 1 minute).
#include "builder/BuildRandom.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "export/AafExport.h"
#include "export/DeliveryFit.h"
#include "export/ExportFailure.h"
#include "export/VariationTake.h"
#include "export/WavExport.h"
#include "model/ReverbParams.h"
#include "model/UIState.h"
#include "support/BenchFilm.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/ProcessMemory.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

uint32_t BenchSeed() { return 1234u; }

struct Run {
    double seconds = 0.0, peak = 0.0, above = 0.0;
};

// The film of `minutes` at `perTwoHours` events per two hours, built and
// rendered at `rate` by a pass that lets blocks go as they are rendered.
void BuildFilm(Document& doc, AudioEngine& engine, int minutes, int perTwoHours, int rate) {
    const FilmSources& sources = BenchFilmSources();
    QuietStdout quiet;
    SetBuildSeedSource(BenchSeed);
    gUIState.project.projectSampleRate = rate;
    gUIState.transport.playheadTime = 0.0f;
    engine.evictAsRendered = true;
    const int events = std::max(1, perTwoHours * minutes / 120);
    doc = MakeFilm(events, sources.files, static_cast<float>(minutes) * 60.0f);
    ClearDecodedAudioCache();
    RenderAll(engine, doc, sources.library, -1.0f, -1.0f);
    SetBuildSeedSource(nullptr);
}

// A sliced row beside its whole-buffer peer of the same size, in the same
// process; with `above`, also what each held beyond the project.
void PeerCounters(benchmark::State& state, const Run& run, const Run& peer, bool above) {
    state.counters["vs whole s"] = run.seconds / peer.seconds;
    state.counters["vs whole peak"] = run.peak / peer.peak;
    if (above) state.counters["vs whole above"] = run.above / peer.above;
}

void BM_ExportLength(benchmark::State& state) {
    static std::map<std::tuple<int, int, int, int>, Run> runs;  // (rate, layout, whole, minutes)
    static BenchTempDir folder("qf-bench-export-length");
    const int minutes = static_cast<int>(state.range(0));
    const int perTwoHours = static_cast<int>(state.range(1));
    const int rate = static_cast<int>(state.range(2));
    const bool whole = state.range(3) != 0;
    const int layout = static_cast<int>(state.range(4));
    Run run;
    int32_t files = 0;
    for (auto _ : state) {
        Document doc;
        AudioEngine engine;
        BuildFilm(doc, engine, minutes, perTwoHours, rate);
        const std::string out = (folder.path() / "Delivery").string();
        std::filesystem::remove_all(out);
        ReverbParams room;
        room.enabled = true;
        std::vector<WavExportRequest> requests;
        for (WavExportKind kind :
             {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips}) {
            // Every track of the film is a file as long as it: beyond 40
            // minutes they would take tens of GB of disk.
            if (kind == WavExportKind::Tracks && minutes > 40) continue;
            if (layout != 0 && kind != WavExportKind::Stems) continue;
            WavExportRequest request;
            request.kind = kind;
            request.exportName = "Film";
            request.reverb = &room;
            // The 7.1.4 row is the stems alone: at two hours each is a
            // file of 12 GB, and the room's would be one more.
            request.reverbStem = kind == WavExportKind::Stems && layout == 0;
            request.layout = layout;
            requests.push_back(request);
        }
        QuietStdout quiet;
        gExportWholeBuffers = whole;
        const double before = ProcessStatusBytes("VmRSS");
        ClearExportFailure();  // as the export job does at its start
        ResetPeakResidentSize();
        const auto start = std::chrono::steady_clock::now();
        files = 0;
        for (int32_t n : ExportWavKinds(out, doc.results, engine, engine.sampleRate.load(), doc.trackLayout,
                                        doc.totalDuration, requests, -1.0f, -1.0f, 1))
            files += n;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.peak = ProcessStatusBytes("VmHWM");
        run.above = run.peak - before;
        gExportWholeBuffers = false;
        state.SetIterationTime(run.seconds);
        std::filesystem::remove_all(out);
    }
    gUIState.project.projectSampleRate = 48000;
    if (files < (layout != 0 ? 1 : 3)) state.SkipWithError(("the export failed: " + gExportFailureReason).c_str());
    runs[{rate, layout, whole, minutes}] = run;
    state.counters["files"] = files;
    state.counters["s"] = run.seconds;
    state.counters["export_peak_MiB"] = run.peak / kMiB;
    state.counters["above_project_MiB"] = run.above / kMiB;
    const auto first = runs.lower_bound({rate, layout, whole, 0});
    if (first != runs.end() && std::get<0>(first->first) == rate && std::get<1>(first->first) == layout &&
        std::get<2>(first->first) == whole && std::get<3>(first->first) < minutes) {
        const int shortest = std::get<3>(first->first);
        const Run& base = first->second;
        state.counters["MiB per film minute"] = (run.above - base.above) / kMiB / (minutes - shortest);
        state.counters["peak vs 20 min"] = run.peak / base.peak;
        state.counters["s per minute vs 20 min"] = (run.seconds / minutes) / (base.seconds / shortest);
    }
    const auto peer = runs.find({rate, layout, 1, minutes});
    if (!whole && peer != runs.end()) {
        PeerCounters(state, run, peer->second, false);
    }
}

void BM_AafLength(benchmark::State& state) {
    static std::map<std::tuple<int, int>, Run> runs;  // (whole, minutes)
    static BenchTempDir folder("qf-bench-aaf-length");
    const int minutes = static_cast<int>(state.range(0));
    const int perTwoHours = static_cast<int>(state.range(1));
    const int rate = static_cast<int>(state.range(2));
    const bool whole = state.range(3) != 0;
    Run run;
    bool ok = false;
    size_t comps = 0;
    for (auto _ : state) {
        Document doc;
        AudioEngine engine;
        BuildFilm(doc, engine, minutes, perTwoHours, rate);
        {
            for (int32_t g = 0; g < doc.trackLayout.busCount; ++g) {
                TrackGroup& group = doc.trackLayout.groups[g];
                group.slotCount = 1;
                group.slots[0].n = 2;
                group.slots[0].fmt = 1;
            }
        }
        const std::string out = (folder.path() / "Delivery").string();
        std::filesystem::remove_all(out);
        QuietStdout quiet;
        gExportWholeBuffers = whole;
        const double before = ProcessStatusBytes("VmRSS");
        ClearExportFailure();  // as the export job does at its start
        ResetPeakResidentSize();
        const auto start = std::chrono::steady_clock::now();
        {
            DeliveryFit fit;
            DeliveryFitOptions fitOptions;
            fitOptions.renderComps = true;
            fitOptions.keepCompAudio = whole;
            FitDelivery(fit, doc.results, doc.events, doc.trackLayout, engine, rate, fitOptions);
            comps = fit.blocks.size();
            AafExportOptions o;
            o.outputFolder = out;
            o.sessionName = "Film";
            o.blocks = &fit.results;
            o.engine = &engine;
            o.foldComps = fit.blocks.empty() ? nullptr : &fit.blocks;
            o.compFit = &fit;
            o.sampleRate = static_cast<uint32_t>(rate);
            o.busNames = fit.groupNames;
            o.handles = true;
            o.handleSeconds = 2.0f;
            o.events = &doc.events.Items();
            o.sessionDuration = doc.totalDuration;
            o.declaredLayout = fit.conformed ? &fit.layout : nullptr;
            ok = ExportAafSession(o);
        }
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.peak = ProcessStatusBytes("VmHWM");
        run.above = run.peak - before;
        gExportWholeBuffers = false;
        state.SetIterationTime(run.seconds);
        std::filesystem::remove_all(out);
    }
    gUIState.project.projectSampleRate = 48000;
    if (!ok) state.SkipWithError(("the AAF export failed: " + gExportFailureReason).c_str());
    runs[{whole, minutes}] = run;
    state.counters["comps"] = static_cast<double>(comps);
    state.counters["s"] = run.seconds;
    state.counters["export_peak_MiB"] = run.peak / kMiB;
    state.counters["above_project_MiB"] = run.above / kMiB;
    const auto first = runs.lower_bound({whole, 0});
    if (first != runs.end() && std::get<0>(first->first) == whole && std::get<1>(first->first) < minutes) {
        const int shortest = std::get<1>(first->first);
        state.counters["MiB per film minute"] = (run.above - first->second.above) / kMiB / (minutes - shortest);
    }
    const auto peer = runs.find({1, minutes});
    if (!whole && peer != runs.end()) {
        PeerCounters(state, run, peer->second, true);
    }
}

void BM_VariationTakeLength(benchmark::State& state) {
    static std::map<std::pair<int, int>, Run> runs;  // (whole, minutes)
    static BenchTempDir folder("qf-bench-variation-length");
    const int minutes = static_cast<int>(state.range(0));
    const bool whole = state.range(1) != 0;
    const int rate = static_cast<int>(state.range(2));
    Run run;
    bool written = false;
    for (auto _ : state) {
        Document doc;
        AudioEngine engine;
        BuildFilm(doc, engine, minutes, 1000, rate);
        std::set<int32_t> selection;
        for (int32_t e = 0; e < static_cast<int32_t>(doc.events.size()); ++e) selection.insert(e);
        ReverbParams room;
        room.enabled = true;
        const VariationTakeFile file{(folder.path() / "take.wav").string(), "take", "", 2, 24, -1.0f, true};
        const std::vector<Result>& layers = doc.results;
        uint64_t hash = 0;
        QuietStdout quiet;
        ClearExportFailure();  // as the export job does at its start
        ResetPeakResidentSize();
        const double before = ProcessStatusBytes("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        if (whole) {
            VariationTakeAudio take;
            written = RenderVariationTake(engine, selection, true, &room, take, &layers) &&
                      WriteVariationTake(take, file, &hash);
        } else {
            written = SaveVariationTake(engine, selection, true, &room, file, &hash, &layers);
        }
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.peak = ProcessStatusBytes("VmHWM");
        run.above = run.peak - before;
        state.SetIterationTime(run.seconds);
        std::filesystem::remove(file.path);
    }
    gUIState.project.projectSampleRate = 48000;
    if (!written) state.SkipWithError("the take was not written");
    runs[{whole, minutes}] = run;
    state.counters["s"] = run.seconds;
    state.counters["export_peak_MiB"] = run.peak / kMiB;
    state.counters["above_project_MiB"] = run.above / kMiB;
    const auto peer = runs.find({1, minutes});
    if (!whole && peer != runs.end()) {
        PeerCounters(state, run, peer->second, true);
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = BenchQuick();
    const std::vector<int64_t> lengths = quick ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{20, 40, 80, 120};
    const std::vector<int64_t> rates = quick ? std::vector<int64_t>{24000} : std::vector<int64_t>{24000, 48000};
    const auto add = [](int64_t minutes, int64_t rate, int64_t whole, int64_t layout) {
        benchmark::RegisterBenchmark("ExportLengthBench", BM_ExportLength)
            ->Args({minutes, 1000, rate, whole, layout})
            ->ArgNames({"MINUTES", "EVENTS", "rate", "whole", "layout"})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    };
    for (int64_t rate : rates)
        for (int64_t minutes : lengths)
            for (int64_t whole : {1, 0}) add(minutes, rate, whole, 0);
    // The 7.1.4 stems: the peer at the shortest length, sliced at the
    // shortest and at 40 minutes, the longest a 12-channel file at 48 kHz
    // can be within the WAV's 4 GB (41 minutes; a longer one is refused
    // before anything is written).
    add(lengths.front(), rates.back(), 1, 2);
    add(lengths.front(), rates.back(), 0, 2);
    if (!quick) add(40, rates.back(), 0, 2);
    const std::vector<int64_t> aafLengths = quick ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{20, 40};
    for (int64_t minutes : aafLengths)
        for (int64_t whole : {1, 0})
            benchmark::RegisterBenchmark("AafLengthBench", BM_AafLength)
                ->Args({minutes, 1000, quick ? 24000 : 48000, whole})
                ->ArgNames({"MINUTES", "EVENTS", "rate", "whole"})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
    for (int64_t minutes : quick ? std::vector<int64_t>{1} : std::vector<int64_t>{10, 40})
        for (int64_t whole : {1, 0})
            benchmark::RegisterBenchmark("VariationTakeLength", BM_VariationTakeLength)
                ->Args({minutes, whole, quick ? 24000 : 48000})
                ->ArgNames({"MINUTES", "whole", "rate"})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
