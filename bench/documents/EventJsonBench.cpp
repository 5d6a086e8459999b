// Event and layer serialisation at project size: 5,000 events (three curves
// each, pinned Bed lists) and 20,000 layers (half with a 256-point intGain),
// the lists every save writes and every open reads. Times writing the
// objects into one text and reading them back from a parsed tree; parsing
// itself is JsonBench's. QF_BENCH_QUICK=1 shrinks it to 50 and 200.

#include <benchmark/benchmark.h>

#include "documents/EventJson.h"
#include "documents/LayerJson.h"
#include "model/FixedText.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool Quick() {
    const char* q = std::getenv("QF_BENCH_QUICK");
    return q && q[0] == '1';
}

std::vector<TimelineEvent> MakeEvents(size_t count) {
    std::vector<TimelineEvent> events(count);
    for (size_t i = 0; i < count; ++i) {
        TimelineEvent& e = events[i];
        e.time = static_cast<float>(i) * 0.37f;
        e.duration = 2.0f + static_cast<float>(i % 7);
        e.shape = static_cast<ShapeType>(i % 7 == 4 ? 6 : i % 7);
        SetFixedText(e.keywords, "door slam wood heavy");
        if (e.shape == ShapeType::Bed) {
            // Valid ids, so reading does not try to identify missing files.
            e.pinnedFiles = {"/lib/ambience/room tone 01.wav", "/lib/ambience/air 02.wav"};
            e.pinnedFileIds = {"0123456789abcdef", "fedcba9876543210"};
            e.bedLayerLoop = {1, 0};
            e.bedLayerWeight = {0.5f, 0.25f};
            e.usePinned = true;
        }
        for (int k = 0; k < kCurvePoints; ++k) {
            e.weight[k] = static_cast<float>(k) / 255.0f;
            e.intensity[k] = 1.0f - static_cast<float>(k) / 255.0f;
            e.traceGain[k] = 0.5f;
        }
        e.hasTraceGain = true;
    }
    return events;
}

std::vector<Result> MakeLayers(size_t count) {
    std::vector<Result> layers(count);
    for (size_t i = 0; i < count; ++i) {
        Result& r = layers[i];
        r.name = "Door Slam Heavy " + std::to_string(i % 97);
        r.filepath = "/lib/foley/doors/door slam heavy " + std::to_string(i % 97) + ".wav";
        r.fileId = "0123456789abcdef";
        r.startTime = static_cast<float>(i) * 0.11f;
        r.duration = 1.5f;
        r.eventIdx = static_cast<int32_t>(i / 4);
        r.procMode = 2;
        r.fmt = 1;
        if (i % 2 == 0) {
            r.hasIntGain = true;
            for (int k = 0; k < 256; ++k) r.intGain[k] = static_cast<float>(k) / 255.0f;
        }
    }
    return layers;
}

std::string WriteEvents(const std::vector<TimelineEvent>& events) {
    JsonWriter w;
    BeginJsonDocument(w);
    w.Key("events");
    w.BeginArray();
    for (const TimelineEvent& e : events) {
        w.BeginObject();
        WriteEventJson(w, e);
        w.EndObject();
    }
    w.EndArray();
    EndJsonDocument(w);
    return std::move(w.out);
}

std::string WriteLayers(const std::vector<Result>& layers) {
    JsonWriter w;
    BeginJsonDocument(w);
    w.Key("results");
    w.BeginArray();
    for (const Result& r : layers) {
        w.BeginObject();
        WriteLayerJson(w, r);
        w.EndObject();
    }
    w.EndArray();
    EndJsonDocument(w);
    return std::move(w.out);
}

void BM_WriteEvents(benchmark::State& state) {
    std::vector<TimelineEvent> events = MakeEvents(Quick() ? 50 : 5000);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = WriteEvents(events);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteEvents)->Unit(benchmark::kMillisecond);

void BM_ReadEvents(benchmark::State& state) {
    std::vector<TimelineEvent> events = MakeEvents(Quick() ? 50 : 5000);
    std::string text = WriteEvents(events);
    JsonValue root = ParseJsonText(text);
    const JsonElements& elements = root["events"].elements();
    for (auto _ : state) {
        std::vector<TimelineEvent> back;
        back.reserve(elements.size());
        for (const JsonValue& element : elements) {
            back.emplace_back();
            ReadEventJson(back.back(), element);
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

void BM_WriteLayers(benchmark::State& state) {
    std::vector<Result> layers = MakeLayers(Quick() ? 200 : 20000);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = WriteLayers(layers);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * layers.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteLayers)->Unit(benchmark::kMillisecond);

void BM_ReadLayers(benchmark::State& state) {
    std::vector<Result> layers = MakeLayers(Quick() ? 200 : 20000);
    std::string text = WriteLayers(layers);
    JsonValue root = ParseJsonText(text);
    const JsonElements& elements = root["results"].elements();
    for (auto _ : state) {
        std::vector<Result> back;
        back.reserve(elements.size());
        for (const JsonValue& element : elements) {
            back.emplace_back();
            ReadLayerJson(back.back(), element);
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLayers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
