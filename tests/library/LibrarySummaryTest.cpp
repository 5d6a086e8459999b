// Library summary: file count, spectral and length words, category and word
// tags, and the format summary by channel layout.
#include "library/LibrarySummary.h"

#include <gtest/gtest.h>

namespace {

AnalysedSound Sound(const std::string& name, float duration = 1.0f, std::string description = {}) {
    AnalysedSound s;
    s.path = "/sfx/" + name + ".wav";
    s.name = name;
    s.duration = duration;
    s.description = std::move(description);
    s.channels = 1;
    s.channelLayout = 1;
    return s;
}

SfxLibrary LibraryOf(size_t n, const std::string& name = "x") {
    SfxLibrary library;
    for (size_t i = 0; i < n; ++i) library.files.push_back(Sound(name));
    return library;
}

// The summary with the file count cut off, for tests of what follows it.
std::string AfterCount(const SfxLibrary& library) {
    const size_t files = library.summary.find(" files");
    return files == std::string::npos ? library.summary : library.summary.substr(files + 6);
}

TEST(LibrarySummary, FileCountIsGroupedByThousands) {
    const std::pair<size_t, const char*> cases[] = {{1, "1 files"}, {999, "999 files"}, {1000, "1,000 files"},
                                                    {12345, "12,345 files"}};
    for (const auto& [n, text] : cases) {
        SfxLibrary library = LibraryOf(n);
        BuildLibrarySummary(library);
        EXPECT_EQ(library.summary.rfind(text, 0), 0u) << library.summary;
    }
}

TEST(LibrarySummary, SpectralCharacterFromAverageBands) {
    struct Case {
        std::vector<float> bands;
        const char* text;
    };
    const Case cases[] = {
        {{0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, ", balanced"},
        {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, ""},
        // top 0; band 1 is too near; band 3 is above 0.6 and 3 away.
        {{1.0f, 0.9f, 0.2f, 0.65f, 0.1f}, ", sub-heavy and bright"},
        {{0.1f, 0.2f, 0.5f, 0.2f, 0.1f}, ", mid-range"},
        // The first of two equal tops wins; at most one second band.
        {{0.2f, 0.1f, 0.8f, 0.1f, 0.8f}, ", mid-range and airy"},
        {{0.8f, 0.1f, 0.7f, 0.7f, 0.1f}, ", sub-heavy and mid-range"},
    };
    for (const Case& c : cases) {
        SfxLibrary library = LibraryOf(2);
        for (AnalysedSound& s : library.files) std::copy(c.bands.begin(), c.bands.end(), s.bandEnergy);
        // Two sounds of 1 s: the length part is always ", medium".
        BuildLibrarySummary(library);
        EXPECT_EQ(AfterCount(library), std::string(c.text) + ", mostly medium") << c.text;
    }
}

TEST(LibrarySummary, LengthWords) {
    struct Case {
        int transient, medium, sustained;
        const char* text;
    };
    const Case cases[] = {
        {5, 5, 7, ", sustained, medium"}, // 7/17 not above 0.65; 5/17 above 0.25
        {10, 1, 1, ", mostly transient"},
        {7, 3, 0, ", mostly transient, medium"},
        {3, 3, 3, ", transient, medium"}, // ties keep their order
        {1, 0, 4, ", mostly sustained"},
    };
    for (const Case& c : cases) {
        SfxLibrary library;
        for (int i = 0; i < c.transient; ++i) library.files.push_back(Sound("x", 0.2f));
        for (int i = 0; i < c.medium; ++i) library.files.push_back(Sound("x", 0.5f));
        for (int i = 0; i < c.sustained; ++i) library.files.push_back(Sound("x", 3.0f));
        BuildLibrarySummary(library);
        EXPECT_EQ(AfterCount(library), c.text);
    }
}

TEST(LibrarySummary, CategoryAndWordTags) {
    SfxLibrary library;
    // 30 sounds: both thresholds are 2.
    for (int i = 0; i < 4; ++i) library.files.push_back(Sound("DOORWood_Door_Slam"));
    for (int i = 0; i < 3; ++i) library.files.push_back(Sound("doorcreak_x_Creak"));   // CatID in another case
    for (int i = 0; i < 5; ++i) library.files.push_back(Sound("DSGNWhsh_Big"));          // DSGN: no category
    library.files.push_back(Sound("METLImpt_Hinge"));                                    // one use: no tag
    for (int i = 0; i < 17; ++i) library.files.push_back(Sound("Take_01", 1.0f, "the final mix"));
    BuildLibrarySummary(library);
    // Door is counted 7 times as a category and once more as a word; it is
    // listed once. Slam (4), Creak (3) follow; "big" is a vocabulary word
    // used 5 times. "dsgnwhsh" is one word (no lower-to-upper change).
    EXPECT_EQ(library.tags, "Door, Big, Slam, Creak");
    EXPECT_EQ(AfterCount(library), ", mostly medium, Door, Big, Slam, Creak");
}

TEST(LibrarySummary, WordsOutsideTheVocabularyOnlyWhenNoVocabularyWordCounts) {
    SfxLibrary library;
    for (int i = 0; i < 3; ++i) library.files.push_back(Sound("BlorpTek squonk"));
    library.files.push_back(Sound("Zzyzx"));
    BuildLibrarySummary(library);
    EXPECT_EQ(library.tags, "Blorp, Squonk, Tek");

    library.files.push_back(Sound("rain"));
    library.files.push_back(Sound("rain"));
    BuildLibrarySummary(library);
    EXPECT_EQ(library.tags, "Rain");
}

TEST(LibrarySummary, EmptyLibraryKeepsItsTags) {
    SfxLibrary library;
    library.summary = "old";
    library.formatSummary = "old";
    library.tags = "Old";
    BuildLibrarySummary(library);
    EXPECT_EQ(library.summary, "");
    EXPECT_EQ(library.formatSummary, "");
    EXPECT_EQ(library.tags, "Old");
}

TEST(LibrarySummary, FormatSummaryCountsLayouts) {
    SfxLibrary library;
    auto add = [&](int count, int channels, int layout) {
        for (int i = 0; i < count; ++i) {
            AnalysedSound s = Sound("x");
            s.channels = channels;
            s.channelLayout = layout;
            library.files.push_back(s);
        }
    };
    add(10, 1, 1);
    add(2, 2, 0);  // code 0 with two channels counts as mono
    add(39, 2, 2);
    add(1, 2, -1); // unclassified stereo is classified from its channel count
    add(3, 6, 0);  // unclassifiable six channels
    BuildFileTag(library);
    EXPECT_EQ(library.formatSummary, "12 mono, 40 stereo, 3 multi");

    SfxLibrary surround;
    for (int code : {6, 6, 10, 5}) {
        AnalysedSound s = Sound("x");
        s.channels = 6;
        s.channelLayout = code;
        surround.files.push_back(s);
    }
    BuildFileTag(surround);
    EXPECT_EQ(surround.formatSummary, "1 5.0, 2 5.1, 1 ambisonic");

    SfxLibrary onlyMulti;
    AnalysedSound s = Sound("x");
    s.channels = 3;
    s.channelLayout = 0;
    onlyMulti.files.push_back(s);
    BuildFileTag(onlyMulti);
    EXPECT_EQ(onlyMulti.formatSummary, "1 multi");
}

TEST(LibrarySummary, CountNameWordsOrdersAndCuts) {
    const WordCountMap counts = {{"b", 2}, {"a", 2}, {"c", 9}, {"d", 1}};
    const std::vector<WordCount> top = CountNameWords(counts, 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].word, "c");
    EXPECT_EQ(top[0].count, 9u);
    EXPECT_EQ(top[1].count, 2u);
    EXPECT_EQ(top[2].count, 2u);
    EXPECT_EQ(CountNameWords(counts, 10).size(), 4u);
    EXPECT_TRUE(CountNameWords(counts, 0).empty());
}

} // namespace
