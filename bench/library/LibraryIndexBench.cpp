// The start-up load of a large library: reading a 100,000-row ".qflib"
// (about 40 MB), its summary and the keyword vocabulary, beside a plain read
// of the same file into a string (the floor any parser sits on). Also the
// index write, each load step on its own, keyword completion, and the header
// read over a damaged index of zeros.
// QF_BENCH_QUICK=1 uses 500 rows.
#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"
#include "library/LibrarySummary.h"
#include "library/PaletteModes.h"
#include "library/Vocabulary.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The benchmarks time each stage between an index file on disk and completed keywords, all over
// one synthetic library. main settles gRows first, because the index's file name and size follow
// from it. PrepareIndex then writes that library to disk or finds it there and leaves its path in
// gIndexPath. Most benchmarks load that file, inside the timed loop where loading is measured and
// before it where a later step is.
size_t gRows = 100000;
// Empty until PrepareIndex runs, so no benchmark may start before it.
std::string gIndexPath;

// Rows take these in turn by row number, so row 12 is DOORWood again.
const char* const kCategories[] = {"DOORWood", "DOORCreak", "METLImpt", "GLASBrk", "WATRDrip", "RAINHvy",
                                   "WINDGust", "FOLYCloth", "DSGNWhsh", "AMBForst", "FIREBurn", "VEHCar"};
// Names, descriptions and keywords draw from this small pool, so adding rows repeats words rather
// than adding new ones.
const char* const kWords[] = {"Slam",  "Heavy", "Light", "Creak", "Wood", "Metal", "Glass", "Rain",
                              "Close", "Far",   "Small", "Big",   "Old",  "Barn", "Hinge", "Scrape",
                              "Drip",  "Gust",  "Roar",  "Soft",  "Hard", "Long", "Short", "Debris"};

// Builds the rows in memory from a fixed seed, so the sequence of random draws is the same on each
// call. Sizes, levels and pitches are drawn independently of each other and describe no real
// sound.
SfxLibrary MakeLibrary(size_t rows) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto word = [&] { return kWords[rng() % std::size(kWords)]; };
    SfxLibrary library;
    library.folder = "/home/user/Sounds/Big Library";
    library.scanned = 1700000000;
    library.files.reserve(rows);
    for (size_t i = 0; i < rows; ++i) {
        AnalysedSound s;
        const char* category = kCategories[i % std::size(kCategories)];
        s.name = std::string(category) + "_" + word() + "_" + word() + "_" + word() + "_" + std::to_string(i % 97);
        // Paths stay unique although names can repeat. Two rows of one set differ by less than
        // 250, while sharing both the category (i % 12) and the trailing number (i % 97) takes a
        // difference of 1164.
        s.path = library.folder + "/" + category + "/Set " + std::to_string(i / 250) + "/" + s.name + ".wav";
        s.description = std::string(word()) + " " + word() + " recorded with a " + word() + " " + word() +
                        " microphone, " + word() + " room";
        s.keywords = std::string(category) + " " + word() + " " + word() + " " + word() + " " + word();
        // Sixteen hex digits and the terminating null. The multiplier is odd, so the product
        // modulo 2^64 differs for every row; row 0 gets 9e3779b97f4a7c15.
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(0x9e3779b97f4a7c15ull * (i + 1)));
        s.fileId = id;
        s.hash = 0x9e3779b97f4a7c15ull * (i + 7);
        s.size = 100000 + (rng() % 50000000);
        s.modifiedTime = 1600000000 + static_cast<int64_t>(rng() % 100000000);
        s.duration = 0.1f + unit(rng) * 30.0f;
        // The three moduli mix the formats: row 0 is 44.1 kHz mono 16 bit, row 1 is 48 kHz stereo
        // 24 bit.
        s.sampleRate = (i % 3) ? 48000.0f : 44100.0f;
        s.channels = (i % 5) ? 2 : 1;
        s.bitDepth = (i % 2) ? 24 : 16;
        s.channelLayout = s.channels == 1 ? 1 : 2;
        for (float& band : s.bandEnergy) band = unit(rng);
        for (float* f : {&s.brightness, &s.highFreqRatio, &s.bandTilt, &s.peakPosition, &s.zeroCrossingRate,
                         &s.temporalCentroid, &s.spectralFlux, &s.pitchConfidence, &s.spectralFlatness,
                         &s.harmonicity, &s.inharmonicity, &s.attackPosition, &s.attackTime})
            *f = unit(rng);
        s.dynamicRangeDb = unit(rng) * 40.0f;
        s.crestDb = unit(rng) * 20.0f;
        // Spans -60 to -5 dB.
        s.levelDb = -60.0f + unit(rng) * 55.0f;
        s.pitchHz = 50.0f + unit(rng) * 2000.0f;
        s.midiNote = 30 + static_cast<int32_t>(rng() % 60);
        s.pitchCents = unit(rng) * 100.0f - 50.0f;
        library.files.push_back(std::move(s));
    }
    return library;
}

// The index is generated once per row count into the temporary folder.
void PrepareIndex() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qf-bench-libindex";
    std::filesystem::create_directories(folder);
    // The row count in the name keeps quick and full indexes apart, as in "Big Library 500.qflib".
    gIndexPath = (folder / ("Big Library " + std::to_string(gRows) + ".qflib")).string();
    // Only the file's existence is checked, so a change to MakeLibrary shows in the results once
    // the old file has been deleted.
    if (std::filesystem::exists(gIndexPath)) return;
    if (!SaveLibraryIndex(MakeLibrary(gRows), gIndexPath)) {
        // Without an index the loading benchmarks have nothing to measure, so the program ends
        // here.
        std::fprintf(stderr, "could not write %s\n", gIndexPath.c_str());
        std::exit(1);
    }
}

// Call this after the timed loop, when iterations() holds the final count. Rates use the index's
// size on disk, which makes the load, save and plain read figures directly comparable.
void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(gIndexPath)));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gRows));
}

// What the first frame does for this library: load, summarise, build the
// vocabulary and publish the palette modes.
void BM_StartupLoad(benchmark::State& state) {
    for (auto _ : state) {
        // Both objects are created inside the loop, so each iteration starts empty and their
        // destruction is timed too.
        LibraryManager manager;
        SfxLibrary library;
        if (!LoadLibraryIndex(gIndexPath, library)) state.SkipWithError("load failed");
        library.name = "Big Library";
        BuildLibrarySummary(library);
        // The vocabulary is built from the manager's libraries, so the loaded one has to be moved
        // in first.
        manager.libraries.push_back(std::move(library));
        BuildKeywordVocabulary(manager.keywordVocabulary, manager);
        PublishPaletteModes(manager);
        benchmark::DoNotOptimize(manager.keywordVocabulary.data());
    }
    SetBytes(state);
}

void BM_PlainRead(benchmark::State& state) {
    for (auto _ : state) {
        std::ifstream in(gIndexPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // str() copies the buffer, so the plain read includes one in-memory copy besides the file
        // read.
        std::string s = text.str();
        benchmark::DoNotOptimize(s.data());
    }
    SetBytes(state);
}

void BM_LoadIndexOnly(benchmark::State& state) {
    for (auto _ : state) {
        SfxLibrary library;
        LoadLibraryIndex(gIndexPath, library);
        benchmark::DoNotOptimize(library.files.data());
    }
    SetBytes(state);
}

// Loading stays outside the timed loop. The same library is summarised again each time, so later
// iterations start with a summary already present, unlike in BM_StartupLoad.
void BM_SummaryOnly(benchmark::State& state) {
    SfxLibrary library;
    LoadLibraryIndex(gIndexPath, library);
    for (auto _ : state) {
        BuildLibrarySummary(library);
        benchmark::DoNotOptimize(library.summary.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gRows));
}

void BM_VocabularyOnly(benchmark::State& state) {
    LibraryManager manager;
    // The rows are loaded straight into the manager's only library, where BuildKeywordVocabulary
    // looks for them.
    manager.libraries.emplace_back();
    LoadLibraryIndex(gIndexPath, manager.libraries[0]);
    for (auto _ : state) {
        BuildKeywordVocabulary(manager.keywordVocabulary, manager);
        benchmark::DoNotOptimize(manager.keywordVocabulary.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gRows));
}

void BM_SaveIndex(benchmark::State& state) {
    SfxLibrary library;
    LoadLibraryIndex(gIndexPath, library);
    // A separate target leaves the shared index untouched for the other benchmarks. From the
    // second iteration on, the save meets an existing file.
    const std::string target = gIndexPath + ".write-test";
    for (auto _ : state) {
        if (!SaveLibraryIndex(library, target)) state.SkipWithError("save failed");
    }
    std::filesystem::remove(target);
    // The size comes from gIndexPath, not from the target just removed.
    SetBytes(state);
}

void BM_CompleteKeyword(benchmark::State& state) {
    LibraryManager manager;
    manager.libraries.emplace_back();
    LoadLibraryIndex(gIndexPath, manager.libraries[0]);
    BuildKeywordVocabulary(manager.keywordVocabulary, manager);
    const char* queries[] = {"do", "sl", "he", "gla", "ra", "wi", "cr", "me"};
    std::vector<const char*> results;
    size_t i = 0;
    for (auto _ : state) {
        // The prefixes are used in rotation, so the reported time is an average over them; the
        // ninth call asks for "do" again.
        CompleteKeyword(manager.keywordVocabulary, queries[i++ % std::size(queries)], results, 8);
        benchmark::DoNotOptimize(results.data());
    }
}

// Completion over a vocabulary of 100,000 distinct words (500 when quick),
// with 1,000 random prefixes of 2 to 4 letters: what one keystroke costs.
void BM_CompleteKeywordLargeVocabulary(benchmark::State& state) {
    std::mt19937 rng(7);
    const size_t words = gRows;
    std::vector<VocabularyEntry> vocabulary;
    vocabulary.reserve(words);
    for (size_t i = 0; i < words; ++i) {
        std::string w;
        const size_t length = 3 + rng() % 8;
        for (size_t k = 0; k < length; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
        vocabulary.push_back({w, w, static_cast<uint32_t>(1 + rng() % 1000)});
    }
    // The words were drawn in random order. Sorting by word puts those sharing a prefix next to
    // each other before the first completion.
    std::sort(vocabulary.begin(), vocabulary.end(),
              [](const VocabularyEntry& a, const VocabularyEntry& b) { return a.word < b.word; });
    // Prefixes are made up front to keep their cost out of the timing. Many match nothing: there
    // are 456,976 possible four-letter prefixes and at most 100,000 words, so the average includes
    // empty results.
    std::vector<std::string> queries;
    for (int i = 0; i < 1000; ++i) {
        std::string q;
        const size_t length = 2 + rng() % 3;
        for (size_t k = 0; k < length; ++k) q.push_back(static_cast<char>('a' + rng() % 26));
        queries.push_back(q);
    }
    std::vector<const char*> results;
    size_t i = 0;
    for (auto _ : state) {
        CompleteKeyword(vocabulary, queries[i++ % queries.size()].c_str(), results, 8);
        benchmark::DoNotOptimize(results.data());
    }
}

// The header read the folder scan makes of every index, over a damaged index
// of the same size that holds only zeros: one line with no end, which must
// cost one pass over the file (40 MB, 200 KB when quick).
void BM_ReadFolderOfZeroIndex(benchmark::State& state) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "qf-bench-libindex" / ("Zeros " + std::to_string(gRows) + ".qflib");
    const size_t bytes = gRows * 400;
    // The existence test must come first, because file_size throws for a missing file. Comparing
    // sizes also replaces a file that was only partly written.
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != bytes) {
        // The stream's scope ends before the loop, so the zeros are flushed and the file closed
        // before it is read.
        std::ofstream out(path, std::ios::binary);
        out << std::string(bytes, '\0');
    }
    std::string folder;
    for (auto _ : state) benchmark::DoNotOptimize(ReadLibraryIndexFolder(path.string(), folder));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

} // namespace

int main(int argc, char** argv) {
    // Must precede PrepareIndex, which builds the file name from gRows.
    if (BenchQuick()) gRows = 500;
    PrepareIndex();
    benchmark::RegisterBenchmark("StartupLoad (index+summary+vocabulary)", BM_StartupLoad)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PlainRead (ifstream into string)", BM_PlainRead)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LoadLibraryIndex", BM_LoadIndexOnly)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BuildLibrarySummary", BM_SummaryOnly)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BuildKeywordVocabulary", BM_VocabularyOnly)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SaveLibraryIndex", BM_SaveIndex)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadLibraryIndexFolder (index of zeros)", BM_ReadFolderOfZeroIndex)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CompleteKeyword", BM_CompleteKeyword)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("CompleteKeyword (100k-word vocabulary)", BM_CompleteKeywordLargeVocabulary)
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
