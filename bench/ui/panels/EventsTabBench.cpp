// CPU time of the events tab's inspector in one headless frame (no
// renderer), each beside a bare Dear ImGui frame (the peer) in the same run:
//   - a Bed of 200 layers (its layers card, curves and tool column) and a
//     Spot with 200 built layers, with a 10,000-word keyword vocabulary:
//     goal under 1 ms per frame;
//   - the batch section over 1,000 selected events of 10,000 and the same
//     vocabulary, beside the same tab with nothing selected (the list of
//     10,000 events alone): goal under 1 ms per frame more than that peer;
//   - a key typed into the keyword field with its list open, the vocabulary
//     built from 100,000 library sounds: goal within one frame (16.7 ms).
// Repeated, with the minimum and the median of the repetitions reported.
#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "library/Vocabulary.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/Selection.h"
#include "model/UIState.h"
#include "ui/UILayout.h"
#include "ui/panels/EventsTab.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/KeywordField.h"

#include "support/BenchImGui.h"
#include "support/BenchQuick.h"
#include "tests/support/LibraryFixtures.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

const UILayout kLayout = ComputeUILayout(1920, 1080, 13.0f, true, false, 0.0f);

// Word i of a made-up vocabulary: three syllables, 20 x 20 x 25 of them.
std::string MadeUpWord(int i) {
    static const char* const kSyllables[] = {"ra", "ko", "mi", "tu", "sel", "van", "dor", "pe", "lu", "qui",
                                             "zen", "ba", "fo", "ni", "gar", "wi", "sto", "ha", "cre", "ju",
                                             "mor", "tal", "ve", "xo", "ri"};
    return std::string(kSyllables[i % 20]) + kSyllables[(i / 20) % 20] + kSyllables[(i / 400) % 25];
}

// A library of `sounds` sounds whose keywords use `words` made-up words,
// and the vocabulary built from it.
void MakeLibrary(size_t sounds, int words) {
    SfxLibrary library = MakeSyntheticLibrary("bench", sounds, 7);
    for (size_t k = 0; k < library.files.size(); ++k) {
        const int i = static_cast<int>(k);
        library.files[k].keywords = MadeUpWord(i % words) + " " + MadeUpWord((i * 7 + 3) % words) + " " +
                                    MadeUpWord((i * 13 + 5) % words);
    }
    std::vector<SfxLibrary> libraries;
    libraries.push_back(std::move(library));
    SetLibraries(gLibraryManager, std::move(libraries));
    BuildKeywordVocabulary(gLibraryManager.keywordVocabulary, gLibraryManager);
}

void ClearProject() {
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        gAudioEngine.blocks.clear();
    }
    gDocument = Document{};
    gUIState.editing.selectedEvents.clear();
    gUIState.editing.primaryEvent = -1;
    gLibraryManager.libraries.clear();
    gLibraryManager.keywordVocabulary.clear();
}

// One event of `shape` selected, with `layers` built layers and blocks; a
// Bed also has that many files.
void MakeEvent(ShapeType shape, int layers) {
    const int32_t e = AddEvent(gDocument, 2.0f, shape, 0.5f);
    TimelineEvent& event = gDocument.events[static_cast<size_t>(e)];
    event.duration = 20.0f;
    SetFixedText(event.keywords, "rain heavy roof");
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    for (int i = 0; i < layers; ++i) {
        Result layer;
        layer.eventIdx = e;
        layer.startTime = 2.0f + 0.05f * static_cast<float>(i);
        layer.duration = 3.0f;
        gDocument.results.push_back(layer);
        CacheBlock block;
        block.eventIdx = e;
        block.resultIndex = i;
        gAudioEngine.blocks.push_back(std::move(block));
        if (shape == ShapeType::Bed) {
            event.pinnedFiles.push_back("/bench/beds/layer_" + std::to_string(i) + "_rain_on_tin_roof.wav");
            event.pinnedFileIds.emplace_back();
            event.bedLayerLoop.push_back(static_cast<uint8_t>(i % 2));
            event.bedLayerWeight.push_back(static_cast<float>(i % 10) / 10.0f);
        }
    }
    SelectEvent(gUIState, e);
}

// One frame of the main window with the events tab, or the bare frame (the
// peer) when tab is false.
void Frame(bool tab) {
    if (!tab) {
        BareImGuiFrame();
        return;
    }
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(kLayout.videoWidth, kLayout.titleBarHeight));
    DrawEventsTab(ImGui::GetWindowDrawList(), kLayout);
    ImGui::End();
    ImGui::Render();
}

void BM_Inspector200Layers(benchmark::State& state, ShapeType shape, bool tab) {
    BenchImGuiContext context;
    MakeLibrary(BenchQuick() ? 2000 : 20000, BenchQuick() ? 1000 : 10000);
    MakeEvent(shape, 200);
    for (int i = 0; i < 3; ++i)
        Frame(tab);
    for (auto _ : state)
        Frame(tab);
    state.counters["vocabulary"] = static_cast<double>(gLibraryManager.keywordVocabulary.size());
    if (tab)
        state.counters["goal_ms"] = 1.0;
    ClearProject();
}

// 10,000 Spots a second apart, every tenth of them selected: the inspector
// column shows the batch section (open or with the shared panner); with
// select false nothing is selected (the peer).
void BM_Batch1000Selected(benchmark::State& state, bool select, bool panner) {
    BenchImGuiContext context;
    MakeLibrary(BenchQuick() ? 2000 : 20000, BenchQuick() ? 1000 : 10000);
    for (int i = 0; i < 10000; ++i) {
        const int32_t e = AddEvent(gDocument, static_cast<float>(i), ShapeType::Spot, 0.5f);
        gDocument.events[static_cast<size_t>(e)].scaleTuneOverride = i % 3 == 0 ? 2 : 0;
        if (select && i % 10 == 0)
            gUIState.editing.selectedEvents.insert(e);
    }
    gUIState.editing.primaryEvent = select ? 0 : -1;
    gEventsTab.pannerOpen = panner;
    for (int i = 0; i < 3; ++i)
        Frame(true);
    for (auto _ : state)
        Frame(true);
    state.counters["selected"] = static_cast<double>(gUIState.editing.selectedEvents.size());
    state.counters["goal_ms"] = 1.0;
    gEventsTab.pannerOpen = false;
    ClearProject();
}

// The keyword field alone in a window, active, its text alternating between
// "ra" and "r" + the next letter: every frame a key reaches it and the
// completions are looked up again.
void BM_KeywordKeystroke(benchmark::State& state, bool field) {
    BenchImGuiContext context;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Backspace] = 259;
    MakeLibrary(BenchQuick() ? 10000 : 100000, 10000);
    char buf[256] = "r";
    int count = 0;
    auto frame = [&]() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
        KeywordInputAutocomplete("##evkeywords", "keywords", buf, sizeof buf, &gLibraryManager.keywordVocabulary,
                                 300, 0);
        count = AutocompleteStateFor("##evkeywords").count;
        ImGui::End();
        ImGui::Render();
        TakeKeyboardNavSuppression();
    };
    if (field) {
        // A click into the field makes it active.
        io.MousePos = ImVec2(50, 15);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }
    static const char kLetters[] = "aaaaaa"; // "ra": 500 words begin with it
    int n = 0;
    size_t listed = 0;
    for (auto _ : state) {
        if (!field) {
            BareImGuiFrame();
            continue;
        }
        // Odd frames type a letter, even frames take it back.
        if (n % 2 == 0) {
            io.AddInputCharacter(static_cast<unsigned>(kLetters[(n / 2) % 6]));
        } else {
            io.KeysDown[259] = true;
        }
        frame();
        io.KeysDown[259] = false;
        listed += static_cast<size_t>(count);
        ++n;
    }
    state.counters["vocabulary"] = static_cast<double>(gLibraryManager.keywordVocabulary.size());
    if (field) {
        state.counters["mean_listed"] = static_cast<double>(listed) / std::max(1, n);
        state.counters["goal_ms"] = 16.7;
    }
    ClearProject();
}

double Minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

} // namespace

#define QF_INSPECTOR_BENCH(fn, name, ...)                                                                          \
    BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)                                                                       \
        ->Unit(benchmark::kMicrosecond)                                                                            \
        ->Repetitions(BenchQuick() ? 2 : 10)                                                                       \
        ->ComputeStatistics("min", Minimum)

QF_INSPECTOR_BENCH(BM_Inspector200Layers, bed_200_files, ShapeType::Bed, true);
QF_INSPECTOR_BENCH(BM_Inspector200Layers, spot_200_layers, ShapeType::Spot, true);
QF_INSPECTOR_BENCH(BM_Inspector200Layers, peer_bare_frame, ShapeType::Spot, false);
QF_INSPECTOR_BENCH(BM_Batch1000Selected, batch_1000_selected, true, false);
QF_INSPECTOR_BENCH(BM_Batch1000Selected, batch_1000_selected_panner, true, true);
QF_INSPECTOR_BENCH(BM_Batch1000Selected, peer_none_selected, false, false);
QF_INSPECTOR_BENCH(BM_KeywordKeystroke, key_typed_100k_sounds, true);
QF_INSPECTOR_BENCH(BM_KeywordKeystroke, peer_bare_frame, false);

BENCHMARK_MAIN();
