// Manifest blocks of an export's clips: building (JSON, deflate at level 9,
// base64) and reading back (inflate, parse, events and layers). Peers, over
// the same JSON in the same run: zlib compress2 alone (the floor of
// building) and the JSON parse alone (the floor of reading). Input: one clip
// of 8 events with their curves and 24 layers (2 in a quick run).
#include "documents/Json.h"
#include "ledger/ManifestBlock.h"
#include "model/Base64.h"
#include "model/FixedText.h"
#include "support/BenchQuick.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>

namespace {

// One fixed input shared by the four benchmarks. json is the plain text the two peers work on;
// block is the packed form built from the same events and layers, which the reading benchmark
// parses.
struct Clip {
    std::vector<TimelineEvent> events;
    std::vector<Result> layers;
    std::vector<int32_t> indices;
    std::string json;
    std::string block;
};

// Built on the first call and then shared as const. Each benchmark calls this before its timing
// loop, so building the clip is not measured.
const Clip& GetClip() {
    static const Clip clip = [] {
        Clip c;
        const int events = BenchQuick() ? 2 : 8;
        for (int e = 0; e < events; ++e) {
            TimelineEvent event;
            event.time = 10.0f + static_cast<float>(e);
            event.duration = 4.0f;
            SetFixedText(event.keywords, "rain, heavy, roof");
            for (int i = 0; i < kCurvePoints; ++i) {
                // Stays within 0 to 1, and the sine runs faster for each later event: at i = 10,
                // event 0 takes sin(0.5) and event 1 sin(1.0), giving about 0.74 and 0.92. The
                // weight curves therefore differ between events, while the intensity ramp below
                // repeats.
                event.weight[i] = 0.5f + 0.5f * std::sin(static_cast<float>(i * (e + 1)) * 0.05f);
                event.intensity[i] = static_cast<float>(i) / 255.0f;
            }
            c.events.push_back(event);
            c.indices.push_back(e);
            for (int l = 0; l < 3; ++l) {
                Result layer;
                // Ties the layer to its event by position in events, so the two lists must keep
                // their order.
                layer.eventIdx = e;
                layer.startTime = event.time + 0.1f * static_cast<float>(l);
                layer.duration = 3.5f;
                layer.filepath = "/lib/Rain/Rain_" + std::to_string(e * 3 + l) + ".wav";
                // Room for 16 hex digits and the terminator. Numbering runs on across events:
                // event 7, layer 2 gives 7 * 3 + 2 + 1 = 24, written as 18 in hex after 14 zeros.
                char id[17];
                std::snprintf(id, sizeof id, "%016x", e * 3 + l + 1);
                layer.fileId = id;
                layer.hasIntGain = true;
                LayerCurve<256>::Points gain;
                for (int i = 0; i < 256; ++i) gain[i] = std::cos(static_cast<float>(i + l) * 0.03f);
                layer.intGain.Set(gain);
                c.layers.push_back(layer);
            }
        }
        // Takes the same events, layers and 10.0f offset as the block below; the peers' figures
        // compare only while the two calls agree.
        c.json = BuildManifestJson(c.events, c.layers, {}, 10.0f, "");
        QuietStdout quiet;
        c.block = BuildManifestBlock(c.events, c.layers, {}, 10.0f, "", c.indices);
        return c;
    }();
    return clip;
}

void BM_BuildManifestBlock(benchmark::State& state) {
    const Clip& c = GetClip();
    QuietStdout quiet;  // one "[Manifest]" line per block
    for (auto _ : state) benchmark::DoNotOptimize(BuildManifestBlock(c.events, c.layers, {}, 10.0f, "", c.indices));
    // Counts JSON bytes, not block bytes, so the rate can be set directly against the zlib peer's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.json.size()));
    state.counters["jsonBytes"] = static_cast<double>(c.json.size());
    state.counters["blockBytes"] = static_cast<double>(c.block.size());
}
BENCHMARK(BM_BuildManifestBlock)->Unit(benchmark::kMillisecond);

void BM_Compress2Peer(benchmark::State& state) {
    const Clip& c = GetClip();
    // compressBound is zlib's worst case for this input length, so the output always fits.
    // Allocating once out here keeps the allocation out of the timing.
    std::string packed(compressBound(c.json.size()), '\0');
    for (auto _ : state) {
        // compress2 reads this as the buffer's capacity and overwrites it with the packed length,
        // so each pass has to start from the full capacity again.
        uLongf size = packed.size();
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(c.json.data()),
                  c.json.size(), 9);
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.json.size()));
}
BENCHMARK(BM_Compress2Peer)->Unit(benchmark::kMillisecond);

void BM_ParseManifest(benchmark::State& state) {
    const Clip& c = GetClip();
    // The wrapping is done once, ahead of the loop, so only the parse is timed.
    const std::string ixml = "<BWFXML>\n  " + c.block + "\n</BWFXML>\n";
    for (auto _ : state) {
        // A new Manifest for each pass keeps earlier results from piling up; creating and
        // destroying it is part of the measured time.
        Manifest m;
        benchmark::DoNotOptimize(ParseManifest(ixml, m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.json.size()));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_JsonParsePeer(benchmark::State& state) {
    const Clip& c = GetClip();
    for (auto _ : state) benchmark::DoNotOptimize(ParseJsonText(c.json));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.json.size()));
}
BENCHMARK(BM_JsonParsePeer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
