// CPU time of the program's fonts at start-up: LoadFonts bakes the rows of
// the start-up preset (regular and bold faces, icons merged) and the
// renderer converts the atlas to the RGBA pixels it uploads. The peer, in the
// same run, is every row of both tables baked at once, which is what
// start-up used to bake before only the rows in use were built; it is also
// what a session pays when it has switched through every preset.
#include "model/UIState.h"
#include "ui/Fonts.h"

#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* kFontFiles[][2] = {
    {"Roboto-Regular", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"},
    {"Roboto-Medium", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf"},
    {"Roboto-Bold", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"},
    {"fa-solid-900", "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf"},
};

// A program folder whose "Fonts" links the Debian font files; empty when
// one of them is not installed.
const BenchTempDir& ProgramFolder() {
    static BenchTempDir dir = [] {
        BenchTempDir made("qf-bench-fonts");
        std::error_code ec;
        fs::create_directories(made.path() / "Fonts", ec);
        for (const auto& file : kFontFiles)
            fs::create_symlink(file[1], made.path() / "Fonts" / (std::string(file[0]) + ".ttf"), ec);
        return made;
    }();
    return dir;
}

bool FontsInstalled(benchmark::State& state) {
    for (const auto& file : kFontFiles)
        if (!fs::exists(file[1])) {
            state.SkipWithError("fonts-roboto or fonts-font-awesome is not installed");
            return false;
        }
    return true;
}

void Counters(benchmark::State& state) {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    state.counters["fonts"] = atlas.Fonts.Size;
    state.counters["texels"] = static_cast<double>(atlas.TexWidth) * atlas.TexHeight;
}

void UploadPixels() {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    benchmark::DoNotOptimize(pixels);
}

void BM_FontsAtStartup(benchmark::State& state) {
    if (!FontsInstalled(state))
        return;
    const std::string folder = ProgramFolder().path().string();
    for (auto _ : state) {
        ImGui::CreateContext();
        UIState ui;
        ui.prefs.boldFonts = true;
        LoadFonts(folder, 1.0f, ui);
        UploadPixels();
        state.PauseTiming();
        Counters(state);
        ImGui::DestroyContext();
        gFonts = UIFonts{};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FontsAtStartup)->Unit(benchmark::kMillisecond);

void BM_FontsEveryRow(benchmark::State& state) {
    if (!FontsInstalled(state))
        return;
    const std::string folder = ProgramFolder().path().string();
    for (auto _ : state) {
        state.PauseTiming();
        ImGui::CreateContext();
        UIState ui;
        ui.prefs.boldFonts = true;
        LoadFonts(folder, 1.0f, ui);
        for (FontSizePreset p : {FontSizePreset::Small, FontSizePreset::Large, FontSizePreset::Medium})
            ApplyFontPreset(ui, p);
        state.ResumeTiming();
        BuildWantedFontRows(ui);
        UploadPixels();
        state.PauseTiming();
        Counters(state);
        ImGui::DestroyContext();
        gFonts = UIFonts{};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FontsEveryRow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
