// Keyword vocabulary: word splitting and counting, the sources counted per
// sound, and keyword completion.
#include "library/Vocabulary.h"

#include <gtest/gtest.h>

namespace {

// Tests how the texts of sounds become a sorted keyword list and how a typed prefix picks
// completions from it. AddLibrary fills the manager, Build counts the words of its enabled
// libraries into the manager's own list, and Find or CompleteKeyword then reads that list.
// Spellings that differ only in case share one lower-case key, while the most frequent spelling is
// kept for display. Where a test needs lengths or counts that are awkward to build from sounds, it
// passes a hand-made list instead.
AnalysedSound Sound(const std::string& path, const std::string& name, const std::string& description = {},
                    const std::string& keywords = {}) {
    AnalysedSound s;
    s.path = path;
    s.name = name;
    s.description = description;
    s.keywords = keywords;
    return s;
}

// Returns a pointer into the given vector, so it must not be used after the list is rebuilt. Null
// means that the word was not counted.
const VocabularyEntry* Find(const std::vector<VocabularyEntry>& vocabulary, const std::string& word) {
    for (const VocabularyEntry& e : vocabulary)
        if (e.word == word) return &e;
    return nullptr;
}

class VocabularyTest : public ::testing::Test {
protected:
    LibraryManager manager;
    std::vector<VocabularyEntry>& Build() {
        BuildKeywordVocabulary(manager.keywordVocabulary, manager);
        return manager.keywordVocabulary;
    }
    void AddLibrary(std::vector<AnalysedSound> files, bool enabled = true) {
        SfxLibrary library;
        library.enabled = enabled;
        library.files = std::move(files);
        manager.libraries.push_back(std::move(library));
    }
};

TEST_F(VocabularyTest, SplitsOnSeparatorsAndCaseChanges) {
    VocabularyCounter counter;
    const std::string text = "DoorSlam_02 door slam";
    // The underscore and the spaces separate words, and the step from r to S splits DoorSlam. The
    // piece 02 is dropped as digits only, which leaves two keys with two occurrences each.
    NormalizeVocabularyWord(counter, text.data(), text.size());
    // The size is checked before the lookups, because operator[] on a map adds a missing key.
    ASSERT_EQ(counter.words.size(), 2u);
    EXPECT_EQ(counter.words["door"].count, 2u);
    EXPECT_EQ(counter.words["slam"].count, 2u);
    EXPECT_EQ(counter.words["door"].forms.size(), 2u); // Door and door, once each

    struct Case {
        std::string text;
        std::vector<std::string> words; // lower-case keys counted
    };
    const std::vector<Case> cases = {
        {"a b c", {}},                                      // single characters
        {"1234 56", {}},                                    // digits only
        {"abcdefghijklmnopqrstuvwxyzabcd", {"abcdefghijklmnopqrstuvwxyzabcd"}}, // 30
        {"abcdefghijklmnopqrstuvwxyzabcde", {}},            // 31
        {"x(rain)[wind];gust,sea.wav/pad\\hum-low", {"rain", "wind", "gust", "sea", "wav", "pad", "hum", "low"}},
        {"caf\xC3\xA9 it's 5th", {"caf\xC3\xA9", "it's", "5th"}}, // other bytes belong to words
        {std::string("ab\0cd", 5), {"ab", "cd"}},
        {"HTTPServer", {"httpserver"}},                     // no lower-to-upper change inside
    };
    for (const Case& c : cases) {
        VocabularyCounter one;
        // The length is passed along with the pointer, so a zero byte inside the text separates
        // words instead of ending it.
        NormalizeVocabularyWord(one, c.text.data(), c.text.size());
        std::vector<std::string> got;
        for (const auto& [word, entry] : one.words) got.push_back(word);
        std::vector<std::string> want = c.words;
        // Both sides are sorted, so the test does not depend on the order in which the counter
        // holds its words.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.text;
    }
}

TEST_F(VocabularyTest, CountsNamePathSegmentsDescriptionAndKeywords) {
    // The last three segments are Bar, Baz and Gust.wav, so Foo falls just outside.
    AddLibrary({Sound("/root/Foo/Bar/Baz/Gust.wav", "Gust", "Strong Wind", "Weather"),
                Sound("C:\\sfx\\Hidden\\Gust.wav", "Gust")});
    AddLibrary({Sound("/x/Secret/Quiet.wav", "Quiet")}, /*enabled=*/false);
    // Set beforehand so that the check after Build shows that building clears it.
    manager.vocabularyStale = true;
    const std::vector<VocabularyEntry>& v = Build();
    EXPECT_FALSE(manager.vocabularyStale);
    for (const char* word : {"gust", "wav", "baz", "bar", "strong", "wind", "weather"})
        EXPECT_NE(Find(v, word), nullptr) << word;
    // Only three trailing segments; backslashes do not separate segments;
    // a disabled library counts nothing.
    for (const char* word : {"foo", "root", "hidden", "sfx", "secret", "quiet"})
        EXPECT_EQ(Find(v, word), nullptr) << word;
    // Gust: two names and one path segment; the backslash path is no segment.
    EXPECT_EQ(Find(v, "gust")->count, 3u);
    EXPECT_EQ(Find(v, "gust")->writtenForm, "Gust");
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(),
                               [](const VocabularyEntry& a, const VocabularyEntry& b) { return a.word < b.word; }));
}

TEST_F(VocabularyTest, WrittenFormIsTheMostFrequent) {
    // RAIN and rain occur once each, Rain three times through name, description and keywords,
    // which makes 5. The winning form comes last, so taking the first one seen would fail.
    AddLibrary({Sound("", "RAIN"), Sound("", "rain"), Sound("", "Rain", "Rain", "Rain")});
    const VocabularyEntry* rain = Find(Build(), "rain");
    ASSERT_NE(rain, nullptr);
    EXPECT_EQ(rain->count, 5u);
    EXPECT_EQ(rain->writtenForm, "Rain");
}

TEST_F(VocabularyTest, CompletesFromThePrefixRangeByCount) {
    AddLibrary({Sound("", "do"), Sound("", "Dog"), Sound("", "Door Door Door"), Sound("", "dot dot"),
                Sound("", "cat")});
    const std::vector<VocabularyEntry>& v = Build();
    std::vector<const char*> results;
    // An upper-case query finds the lower-case keys. Results go by falling count, Door 3, dot 2,
    // Dog 1, and not by word order, which would put Dog first.
    CompleteKeyword(v, "DO", results, 8);
    ASSERT_EQ(results.size(), 3u); // "do" itself is no completion
    EXPECT_STREQ(results[0], "Door");
    EXPECT_STREQ(results[1], "dot");
    EXPECT_STREQ(results[2], "Dog");

    // The limit applies after ranking: Door is returned although dog is the first match in the
    // list.
    CompleteKeyword(v, "do", results, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_STREQ(results[0], "Door");

    // The results still hold Door from the call before, so these checks also show that the vector
    // is emptied when nothing matches.
    for (const char* none : {"", "x", "dogs"}) {
        CompleteKeyword(v, none, results, 8);
        EXPECT_TRUE(results.empty()) << none;
    }
    CompleteKeyword(v, nullptr, results, 8);
    EXPECT_TRUE(results.empty());
    CompleteKeyword({}, "do", results, 8);
    EXPECT_TRUE(results.empty());
}

TEST_F(VocabularyTest, QueryLengthLimit) {
    // Words of up to 30 characters are counted, so 29 is the longest query that still leaves
    // something to complete.
    const std::string word(30, 'q');
    AddLibrary({Sound("", word)});
    const std::vector<VocabularyEntry>& v = Build();
    std::vector<const char*> results;
    CompleteKeyword(v, std::string(29, 'q').c_str(), results, 8);
    EXPECT_EQ(results.size(), 1u);
    // A query of 64 characters or more is never searched; 63 is.
    std::vector<VocabularyEntry> longWords = {{std::string(70, 'a'), std::string(70, 'a'), 1}};
    // The 70-character entry is hand-made because counting drops words of more than 30 characters.
    CompleteKeyword(longWords, std::string(63, 'a').c_str(), results, 8);
    EXPECT_EQ(results.size(), 1u);
    // This query is a prefix of the entry as well, so only the length limit can explain the empty
    // result.
    CompleteKeyword(longWords, std::string(64, 'a').c_str(), results, 8);
    EXPECT_TRUE(results.empty());
}

TEST_F(VocabularyTest, OnlyTheFirstSixtyFourMatchesAreCandidates) {
    std::vector<VocabularyEntry> v;
    // Three-digit numbers keep the entries in word order, the order that Build produces.
    for (int i = 0; i < 100; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "ab%03d", i);
        // The later a word, the more frequent: the best ones lie beyond 64.
        v.push_back({word, word, static_cast<uint32_t>(i + 1)});
    }
    std::vector<const char*> results;
    CompleteKeyword(v, "ab", results, 8);
    ASSERT_EQ(results.size(), 8u);
    // The candidates are ab000 to ab063 with counts 1 to 64. The best eight run from ab063 with 64
    // down to ab056 with 57, while ab099 with 100 is not considered.
    EXPECT_STREQ(results[0], "ab063");
    EXPECT_STREQ(results[7], "ab056");
}

} // namespace
