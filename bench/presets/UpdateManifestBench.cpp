// The update manifest read at the size of a long release history: 100
// releases of four platforms and five notes each (about 40 KB). Times the
// whole reading (parse, field rules, choice, cleaning) beside the JSON
// reader alone on the same text; the reading should stay well under 1 ms.

#include <benchmark/benchmark.h>

#include "documents/Json.h"
#include "presets/UpdateCheck.h"

#include <string>

namespace {

std::string HundredReleases() {
    std::string text = "{\"schemaVersion\":1,\"changelogUrl\":\"https://quillfen.app/changelog\",\"releases\":[";
    for (int i = 0; i < 100; ++i) {
        const std::string v = "2026." + std::to_string(i / 10) + "." + std::to_string(i % 10);
        if (i)
            text += ",";
        text += "{\"version\":\"" + v + "\",\"date\":\"2026-01-01\",\"files\":{";
        for (const char* platform : {"windows", "linux", "macos", "other"})
            text += std::string("\"") + platform + "\":{\"url\":\"https://quillfen.app/r/" + v + "/" + platform +
                    "\"},";
        text.pop_back();
        text += "},\"notes\":[\"Faster builds\",\"Fixed the mixer\",\"New recipes\",\"Smaller files\",\"Notes\"]}";
    }
    return text + "]}";
}

void BM_ReadUpdateManifest(benchmark::State& state) {
    const std::string text = HundredReleases();
    for (auto _ : state) {
        ManifestReading r = ReadUpdateManifest(text, "2026.1.0");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadUpdateManifest)->Unit(benchmark::kMicrosecond);

void BM_JsonReaderAlone(benchmark::State& state) {
    const std::string text = HundredReleases();
    for (auto _ : state) {
        JsonValue root = ParseJsonText(text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReaderAlone)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
