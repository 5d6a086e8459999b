// JSON reader and writer on a project-sized document: 10,000 events of about
// 30 members and two 256-point curves each (about 45 MB), the shape every
// autosave writes and every open parses. Reports MB/s and the heap the
// parsed tree holds, beside nlohmann-json doing the same parse and dump.
// QF_BENCH_QUICK=1 shrinks the project to 50 events.

#include <benchmark/benchmark.h>

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "support/BenchQuick.h"
#include "support/HeapCounter.h"
#include "support/PageFaults.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#ifdef QF_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

// [SECTION] A synthetic project

struct BenchEvent {
    // Each number member here is written by WriteEvent and counted in Project(); adding one means
    // updating both, or B/number drifts.
    float time, duration, spread, weightCenter, intensityScale, weightOffset, syncOffset;
    int shape, intensityMode, userShapeIdx;
    bool locked, hero, alloy;
    int fmtOverride;
    float gain, alloyMorph, pitchVariation, reverbSend;
    int groupOverride, sceneLink, sceneCrossfade;
    std::string keywords, pinnedFile, pinnedFileId, folder, libFilter, presetName;
    float clipWeight, clipSourceOffset, clipSourceDuration, clipFadeIn, clipFadeOut;
    std::vector<float> eqGains;
    // Both must hold kJsonCurvePoints values before WriteEvent runs, since it passes
    // WriteCurveJson a bare pointer with no length.
    std::vector<float> weight, intensity;
};

static int EventCount() { return BenchQuick() ? 50 : 10000; }

// Every value comes from the index or is a constant, with no random source, so the same count
// gives the same project on each run and timings can be compared.
static std::vector<BenchEvent> MakeEvents(int count) {
    std::vector<BenchEvent> events(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        BenchEvent& e = events[static_cast<size_t>(i)];
        const float f = static_cast<float>(i);
        e.time = f * 1.37f + 0.125f;
        // Stays from 0.5 up to but not including 4.5: event 10 gives 0.5 + 1.73 = 2.23.
        e.duration = 0.5f + std::fmod(f * 0.173f, 4.0f);
        e.spread = 0.3f;
        e.weightCenter = std::fmod(f * 0.618f, 1.0f);
        e.intensityScale = 1.0f;
        e.weightOffset = -0.01f * std::fmod(f, 7.0f);
        e.syncOffset = 0.0f;
        e.shape = i % 5;
        e.intensityMode = i % 2;
        e.userShapeIdx = -1;
        e.locked = i % 3 == 0;
        e.hero = i % 11 == 0;
        e.alloy = i % 4 == 0;
        // Cycles through -1, 0 and 1, so the text holds negative integers as well as positive
        // ones.
        e.fmtOverride = i % 3 - 1;
        // Runs from -6 up to but not including 6: event 20 gives -6 + 7.4 = 1.4.
        e.gain = -6.0f + std::fmod(f * 0.37f, 12.0f);
        e.alloyMorph = 0.5f;
        e.pitchVariation = 0.05f;
        e.reverbSend = 0.2f;
        e.groupOverride = i % 8;
        e.sceneLink = i % 40;
        e.sceneCrossfade = 1;
        e.keywords = "impact metal heavy +door -glass " + std::to_string(i % 97);
        // The event index makes each path different, while the library number repeats every 13
        // events.
        e.pinnedFile = "/home/user/Sounds/Library " + std::to_string(i % 13) + "/METLImpt_Heavy Door Slam_" +
                       std::to_string(i) + ".wav";
        e.pinnedFileId = "0123456789abcdef";
        e.folder = "Doors/Metal";
        e.libFilter = "Foley, Doors";
        e.presetName = "Heavy door";
        e.clipWeight = 1.0f;
        e.clipSourceOffset = 0.25f;
        e.clipSourceDuration = 2.5f;
        e.clipFadeIn = 0.01f;
        e.clipFadeOut = 0.05f;
        // Three gains to an event; the 3 in the count in Project() stands for these.
        e.eqGains = {1.0f, 0.5f, 0.75f};
        e.weight.resize(kJsonCurvePoints);
        e.intensity.resize(kJsonCurvePoints);
        for (int k = 0; k < kJsonCurvePoints; ++k) {
            // Dividing by the number of points less one makes x reach both ends: 0 at the first
            // point and exactly 1 at the last.
            const float x = static_cast<float>(k) / (kJsonCurvePoints - 1);
            // One cosine period, lowest at the ends: event 0 goes from 0.05 up to about 0.95 in
            // the middle. The factor with f gives each event a different curve.
            e.weight[static_cast<size_t>(k)] = 0.5f - 0.5f * std::cos(6.2831853f * x) * (0.9f + 0.001f * f);
            // Decays from about 1 to about 0.05, with a ripple of at most one percent that differs
            // by event, so the digits vary from curve to curve.
            e.intensity[static_cast<size_t>(k)] = std::exp(-3.0f * x) * (1.0f + 0.01f * std::sin(f + x));
        }
    }
    return events;
}

// Writes members only; the caller must have opened the object and must close it, as WriteProject
// does.
static void WriteEvent(JsonWriter& w, const BenchEvent& e) {
    JsonFloat(w, "time", e.time);
    JsonFloat(w, "duration", e.duration);
    JsonFloat(w, "spread", e.spread);
    JsonFloat(w, "weightCenter", e.weightCenter);
    JsonFloat(w, "intensityScale", e.intensityScale);
    JsonFloat(w, "weightOffset", e.weightOffset);
    JsonFloat(w, "syncOffset", e.syncOffset);
    JsonInt(w, "shape", e.shape);
    JsonInt(w, "intensityMode", e.intensityMode);
    JsonInt(w, "userShapeIdx", e.userShapeIdx);
    JsonBool(w, "locked", e.locked);
    JsonBool(w, "hero", e.hero);
    JsonInt(w, "fmtOverride", e.fmtOverride);
    JsonFloat(w, "gain", e.gain);
    JsonBool(w, "alloy", e.alloy);
    JsonFloat(w, "alloyMorph", e.alloyMorph);
    JsonFloat(w, "pitchVariation", e.pitchVariation);
    JsonFloat(w, "reverbSend", e.reverbSend);
    JsonInt(w, "groupOverride", e.groupOverride);
    JsonInt(w, "sceneLink", e.sceneLink);
    JsonInt(w, "sceneCrossfade", e.sceneCrossfade);
    JsonString(w, "keywords", e.keywords);
    JsonString(w, "pinnedFile", e.pinnedFile);
    JsonString(w, "pinnedFileId", e.pinnedFileId);
    JsonFloat(w, "clipWeight", e.clipWeight);
    JsonFloat(w, "clipSourceOffset", e.clipSourceOffset);
    JsonFloat(w, "clipSourceDuration", e.clipSourceDuration);
    JsonFloat(w, "clipFadeIn", e.clipFadeIn);
    JsonFloat(w, "clipFadeOut", e.clipFadeOut);
    w.Key("eqGains");
    w.BeginArray();
    for (float g : e.eqGains) JsonFloatElement(w, g);
    w.EndArray();
    JsonString(w, "folder", e.folder);
    JsonString(w, "libFilter", e.libFilter);
    JsonString(w, "presetName", e.presetName);
    WriteCurveJson(w, "weight", e.weight.data());
    WriteCurveJson(w, "intensity", e.intensity.data());
}

// Writes into the writer as it stands and never clears it, so a writer given an old string must
// have it emptied first, as BM_QuillfenWriteReusedText does.
static void WriteProject(JsonWriter& w, const std::vector<BenchEvent>& events) {
    BeginJsonDocument(w);
    JsonString(w, "format", "QuillfenProject");
    JsonInt(w, "version", 12);
    w.Key("events");
    w.BeginArray();
    for (const BenchEvent& e : events) {
        w.BeginObject();
        WriteEvent(w, e);
        w.EndObject();
    }
    w.EndArray();
    EndJsonDocument(w);
}

struct BenchProject {
    std::vector<BenchEvent> events;
    std::string text;
    int64_t numbers = 0;  // numbers in text, for per-number memory
};

// Built on the first call and shared from then on. Each benchmark that measures calls it before
// its loop and before taking its fault or heap baseline, so generating the project is not counted.
static const BenchProject& Project() {
    static const BenchProject project = [] {
        BenchProject p;
        p.events = MakeEvents(EventCount());
        JsonWriter w;
        WriteProject(w, p.events);
        p.text = std::move(w.out);
        // Per event: two curves, three EQ gains and 23 single numbers (16 floats and 7 integers).
        // With 256-point curves that is 538, or 5,380,000 for 10,000 events. Booleans, strings and
        // the one version number are not counted.
        p.numbers = static_cast<int64_t>(p.events.size()) * (2 * kJsonCurvePoints + 3 + 23);
        return p;
    }();
    return project;
}

// Both byte counts come from the last iteration, not an average. B/number spreads the whole tree
// over the numbers, keys and strings included: 86,080,000 bytes over 5,380,000 numbers would show
// 16.
static void ReportTreeMemory(benchmark::State& state, int64_t treeBytes, int64_t peakBytes) {
    const BenchProject& p = Project();
    state.counters["tree_MB"] = static_cast<double>(treeBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["text_MB"] = static_cast<double>(p.text.size()) / 1e6;
    state.counters["B/number"] = static_cast<double>(treeBytes) / static_cast<double>(p.numbers);
}

// [SECTION] Quillfen reader and writer

static void BM_QuillfenParse(benchmark::State& state) {
    const BenchProject& p = Project();
    int64_t treeBytes = 0, peakBytes = 0;
    for (auto _ : state) {
        // Taken anew each pass, after the previous root has been destroyed, so the shared events
        // and text cancel out. The order is fixed: baseline, reset the peak, parse, then read both
        // counts while root is still alive.
        const int64_t before = HeapLiveBytes();
        ResetHeapPeak();
        JsonValue root = ParseJsonText(p.text);
        treeBytes = HeapLiveBytes() - before;
        peakBytes = HeapPeakBytes() - before;
        benchmark::DoNotOptimize(root.kind());
        // Reports a parse that dropped events as an error instead of letting it pass for a fast
        // one.
        if (root["events"].elements().size() != p.events.size()) state.SkipWithError("events lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.text.size()));
    ReportTreeMemory(state, treeBytes, peakBytes);
}
BENCHMARK(BM_QuillfenParse)->Unit(benchmark::kMillisecond);

// Parse plus the tolerant reads every event reader performs.
static void BM_QuillfenParseAndRead(benchmark::State& state) {
    const BenchProject& p = Project();
    for (auto _ : state) {
        JsonValue root = ParseJsonText(p.text);
        // Everything read ends up in this sum, which DoNotOptimize then uses, so the compiler
        // cannot discard the reads.
        double sum = 0.0;
        for (const JsonValue& e : root["events"].elements()) {
            sum += GetJsonFloat(e, "time", 0.0f) + GetJsonFloat(e, "clipFadeOut", 0.0f);
            sum += GetJsonInt(e, "sceneLink", -1) + (GetJsonBool(e, "hero", false) ? 1 : 0);
            sum += static_cast<double>(GetJsonString(e, "presetName").size());
            // Curve points make up the bulk of the reads: 512 to an event against five named
            // members.
            for (const JsonValue& v : e["weight"].elements()) sum += GetJsonFloat(v, 0.0f);
            for (const JsonValue& v : e["intensity"].elements()) sum += GetJsonFloat(v, 0.0f);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.text.size()));
}
BENCHMARK(BM_QuillfenParseAndRead)->Unit(benchmark::kMillisecond);

static void ReportWrite(benchmark::State& state, size_t bytes, int64_t faultsBefore) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
    // The counter covers the whole process, so the baseline must be taken right before the loop.
    // Dividing by at least 1 avoids a division by zero when no iteration ran.
    state.counters["faults/write"] = static_cast<double>(ProcessPageFaults() - faultsBefore) /
                                     static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

// A fresh writer every time: the text grows from nothing in fresh memory.
static void BM_QuillfenWrite(benchmark::State& state) {
    const BenchProject& p = Project();
    size_t bytes = 0;
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        JsonWriter w;
        WriteProject(w, p.events);
        bytes = w.out.size();
        benchmark::DoNotOptimize(w.out.data());
    }
    ReportWrite(state, bytes, faultsBefore);
}
BENCHMARK(BM_QuillfenWrite)->Unit(benchmark::kMillisecond);

// The writer's text kept from one write to the next, as the project writer
// keeps it between saves: the same pages are written again. The first
// write, which takes them, is made before timing.
static void BM_QuillfenWriteReusedText(benchmark::State& state) {
    const BenchProject& p = Project();
    size_t bytes = 0;
    std::string kept;
    {
        // The block destroys this writer before the fault baseline is taken; only its text lives
        // on in kept.
        JsonWriter first;
        WriteProject(first, p.events);
        kept = std::move(first.out);
    }
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        JsonWriter w;
        w.out = std::move(kept);
        // Without this the new document would follow the old one. Clearing resets the length while
        // the buffer stays with the string, which is what this benchmark relies on.
        w.out.clear();
        WriteProject(w, p.events);
        bytes = w.out.size();
        benchmark::DoNotOptimize(w.out.data());
        // Hands the buffer back for the next pass. It has to come last, since the size and data
        // above are read from w.out.
        kept = std::move(w.out);
    }
    ReportWrite(state, bytes, faultsBefore);
}
BENCHMARK(BM_QuillfenWriteReusedText)->Unit(benchmark::kMillisecond);

// [SECTION] nlohmann-json on the same text

#ifdef QF_HAVE_NLOHMANN
static void BM_NlohmannParse(benchmark::State& state) {
    const BenchProject& p = Project();
    int64_t treeBytes = 0, peakBytes = 0;
    for (auto _ : state) {
        const int64_t before = HeapLiveBytes();
        ResetHeapPeak();
        nlohmann::json root = nlohmann::json::parse(p.text);
        treeBytes = HeapLiveBytes() - before;
        peakBytes = HeapPeakBytes() - before;
        // On a non-const object, operator[] inserts a null for a missing key, whose size is 0, so
        // a lost "events" member is also caught here.
        if (root["events"].size() != p.events.size()) state.SkipWithError("events lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.text.size()));
    ReportTreeMemory(state, treeBytes, peakBytes);
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Pretty dump with two spaces, the nearest match to our layout.
static void BM_NlohmannDump(benchmark::State& state) {
    // Parsed once outside the loop. The dump walks this tree, whereas our writer starts from
    // BenchEvent structs, so the two differ in source as well as in formatting.
    const nlohmann::json root = nlohmann::json::parse(Project().text);
    size_t bytes = 0;
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        std::string text = root.dump(2);
        // Measured from its own output, as its layout and length need not equal ours.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    ReportWrite(state, bytes, faultsBefore);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
