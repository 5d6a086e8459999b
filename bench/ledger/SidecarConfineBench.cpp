// Confining a record taken from a sidecar (every path judged by where it
// leads, the record written back) at users' sizes: 500 events with 1,000 layers
// and four times that, each beside its peer in the same run, the JSON parse
// of the same record, which the import makes anyway. Both should grow with
// the record, not its square. Half the pinned files and alloy partners lie
// outside the allowed folders. Quick runs take a tenth.
#include "documents/Json.h"
#include "ledger/ManifestBlock.h"
#include "ledger/SidecarConfine.h"
#include "model/FixedText.h"
#include "model/HexId.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <map>

namespace {

const std::string kLibrary = "/bench-confine/Library";

// The record text of events and 2 layers per event, as a manifest holds them.
const std::string& RecordText(int events) {
    static std::map<int, std::string> texts;
    std::string& text = texts[events];
    if (!text.empty()) return text;
    std::vector<TimelineEvent> list;
    std::vector<Result> layers;
    for (int e = 0; e < events; ++e) {
        TimelineEvent event;
        event.time = static_cast<float>(e);
        event.shape = ShapeType::Bed;
        SetFixedText(event.keywords, "rain, heavy, roof");
        for (int i = 0; i < kCurvePoints; ++i) event.weight[i] = static_cast<float>(i) / 255.0f;
        event.usePinned = true;
        event.pinnedFiles = {kLibrary + "/Rain/" + std::to_string(e) + ".wav",
                             "/elsewhere/Private/" + std::to_string(e) + ".wav"};
        event.pinnedFileIds = {HexId64(0x1000 + e), HexId64(0x2000 + e)};
        list.push_back(event);
        for (int l = 0; l < 2; ++l) {
            Result layer;
            layer.eventIdx = e;
            layer.startTime = static_cast<float>(e) + 0.5f * static_cast<float>(l);
            layer.filepath = kLibrary + "/Foley/Sub " + std::to_string(e % 40) + "/" + std::to_string(l) + ".wav";
            layer.fileId = HexId64(0x3000 + 2 * e + l);
            layer.procMode = 3;
            layer.alloyMid = {"/elsewhere/Private/Mid.wav", HexId64(0x9000 + e), 0.0f, 1.0f, "Mid"};
            layers.push_back(layer);
        }
    }
    text = BuildManifestJson(list, layers, {}, 0.0f, std::string(32, 'a'));
    return text;
}

int EventsOf(const benchmark::State& state) {
    return static_cast<int>(state.range(0)) / (BenchQuick() ? 10 : 1);
}

void BM_ConfineRecord(benchmark::State& state) {
    const std::string& text = RecordText(EventsOf(state));
    const JsonValue record = ParseJsonText(text);
    for (auto _ : state) {
        ConfineFolders folders = MakeConfineFolders({kLibrary});
        benchmark::DoNotOptimize(JsonObjectText(ConfineRecordJson(record, folders)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConfineRecord)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ParseRecordPeer(benchmark::State& state) {
    const std::string& text = RecordText(EventsOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(ParseJsonText(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseRecordPeer)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
