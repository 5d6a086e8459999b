// The recipe list rebuild the first frame runs: RefreshRecipes over a folder
// of recipes (each with two pinned Bed sounds that are hashed and checked),
// beside its peer, reading and parsing the same files with nothing else;
// and writing the preferences file beside writing the same bytes raw.
// QF_BENCH_QUICK=1 uses 20 recipes instead of 500.

#include <benchmark/benchmark.h>

#include "documents/Json.h"
#include "model/AtomicWrite.h"
#include "model/FixedText.h"
#include "presets/PresetFileRead.h"
#include "presets/Preferences.h"
#include "presets/RecipeFiles.h"
#include "presets/Recipes.h"
#include "presets/PresetFolders.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

int RecipeCount() { return BenchQuick() ? 20 : 500; }

// Documents folder with the recipes and their pinned sounds, made once.
const std::string& RecipeFolder() {
    static BenchTempDir root("qf-bench-recipes");
    static const std::string folder = [] {
        setenv("USERPROFILE", root.path().c_str(), 1);
        const std::string recipes = GetRecipesDir();
        std::filesystem::create_directories(recipes);
        for (int s = 0; s < 20; ++s) {
            std::ofstream(root.path() / ("sound" + std::to_string(s) + ".wav"), std::ios::binary)
                << std::string(200000 + s, static_cast<char>('a' + s));
        }
        for (int i = 0; i < RecipeCount(); ++i) {
            EventPreset r;
            SetFixedText(r.name, "Recipe " + std::to_string(i));
            r.shape = 6;
            r.pinnedFiles = {(root.path() / ("sound" + std::to_string(i % 20) + ".wav")).string(),
                             (root.path() / ("sound" + std::to_string((i + 7) % 20) + ".wav")).string()};
            r.pinnedFileIds = {"", ""};
            for (int k = 0; k < kCurvePoints; ++k) r.weight[k] = static_cast<float>(k) / 255.0f;
            AtomicWriteFile(recipes + "/Recipe " + std::to_string(i) + ".qfrecipe", RecipeJsonText(r));
        }
        return recipes;
    }();
    return folder;
}

void BM_RefreshRecipes(benchmark::State& state) {
    RecipeFolder();
    for (auto _ : state) {
        RefreshRecipes();
        benchmark::DoNotOptimize(gSavedRecipes.data());
    }
    state.counters["recipes"] = static_cast<double>(gSavedRecipes.size());
}
BENCHMARK(BM_RefreshRecipes)->Unit(benchmark::kMillisecond);

// Peer: the same files read and parsed, nothing looked up or hashed.
void BM_ReadAndParseOnly(benchmark::State& state) {
    const std::string& folder = RecipeFolder();
    size_t files = 0;
    for (auto _ : state) {
        files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".qfrecipe") continue;
            std::string text;
            ReadPresetFile(entry.path().string(), text);
            JsonValue root = ParseJsonText(text);
            benchmark::DoNotOptimize(root.kind());
            ++files;
        }
    }
    state.counters["recipes"] = static_cast<double>(files);
}
BENCHMARK(BM_ReadAndParseOnly)->Unit(benchmark::kMillisecond);

void BM_FormatAndWritePrefs(benchmark::State& state) {
    static BenchTempDir dir("qf-bench-prefs");
    UIState ui;
    Document doc;
    for (int i = 0; i < 10; ++i) ui.project.recentProjects.push_back("/projects/p" + std::to_string(i) + ".qfproj");
    std::vector<SfxLibrary> libraries(20);
    for (size_t i = 0; i < libraries.size(); ++i) libraries[i].folder = "/sfx/library" + std::to_string(i);
    const std::string path = (dir.path() / "com.quillfen.prefs").string();
    for (auto _ : state)
        benchmark::DoNotOptimize(AtomicWriteFile(path, PrefsFileText(FormatPrefsText(ui, doc, libraries))));
}
BENCHMARK(BM_FormatAndWritePrefs)->Unit(benchmark::kMicrosecond);

// Peer: the same bytes written through the same atomic replace.
void BM_WritePrefsBytesOnly(benchmark::State& state) {
    static BenchTempDir dir("qf-bench-prefs-raw");
    UIState ui;
    Document doc;
    const std::string text = FormatPrefsText(ui, doc, {});
    const std::string path = (dir.path() / "raw.prefs").string();
    for (auto _ : state) benchmark::DoNotOptimize(AtomicWriteFile(path, text));
}
BENCHMARK(BM_WritePrefsBytesOnly)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
