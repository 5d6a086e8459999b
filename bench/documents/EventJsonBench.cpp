// Event and layer serialisation at project size: 5,000 events (three curves
// each, pinned Bed lists) and 20,000 layers (half with a 256-point intGain),
// the lists every save writes and every open reads. Times writing the
// objects into one text and reading them back from a parsed tree; parsing
// itself is JsonBench's. QF_BENCH_QUICK=1 shrinks it to 50 and 200.

#include <benchmark/benchmark.h>

#include "documents/EventJson.h"
#include "documents/LayerJson.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"

#include <string>
#include <vector>

namespace {

// ProjectFileBench's project size: four layers to an event.
size_t EventCount() { return BenchQuick() ? 50 : 5000; }
// Keeps the ratio of four layers to an event in both sizes: 200 to 50 when quick, 20,000 to 5,000
// otherwise. Change it together with EventCount.
size_t LayerCount() { return BenchQuick() ? 200 : 20000; }

// Puts every event into one document under the key "events", which BM_ReadEvents looks up again,
// so the two must agree on that name. WriteEventJson is called between BeginObject and EndObject
// here, one object to an event.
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
    // The explicit move matters: out is a member of w, not a local variable, so a plain return
    // would copy the whole text and add that copy to the timed write.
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
    std::vector<TimelineEvent> events = MakeBenchEvents(EventCount());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = WriteEvents(events);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Items are events, so the rate reads as events per second: 10 iterations over 5,000 events
    // count as 50,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteEvents)->Unit(benchmark::kMillisecond);

void BM_ReadEvents(benchmark::State& state) {
    std::vector<TimelineEvent> events = MakeBenchEvents(EventCount());
    std::string text = WriteEvents(events);
    // Writing and parsing happen once, before the loop, so only the step from tree to objects is
    // timed. Keep root alive for as long as elements is used.
    JsonValue root = ParseJsonText(text);
    const JsonElements& elements = root["events"].elements();
    for (auto _ : state) {
        // A new vector each pass means its allocation and the destruction of the events read are
        // part of the time.
        std::vector<TimelineEvent> back;
        // Sized up front so that growth never moves events already read, which would blur the cost
        // of ReadEventJson.
        back.reserve(elements.size());
        for (const JsonValue& element : elements) {
            // The event is default-constructed in its final place and then filled there, so no
            // finished event is copied or moved.
            back.emplace_back();
            ReadEventJson(back.back(), element);
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements.size()));
    // Nothing is parsed in the loop; the text length only serves as a yardstick, so this rate can
    // be set beside that of BM_WriteEvents.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

void BM_WriteLayers(benchmark::State& state) {
    std::vector<Result> layers = MakeBenchLayers(LayerCount(), EventCount());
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
    std::vector<Result> layers = MakeBenchLayers(LayerCount(), EventCount());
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
