// Fuzzes category inference on fuzz words: tokenising, InferUcsCategory
// (checked against scoring every row with ScoreTokenSimilarity, which the
// word index must agree with), the name, export and group builders, title
// casing and the CatID lookup.
#include "library/CategoryInference.h"

#include "FuzzScratch.h"

#include <array>

namespace {

// Scores every row the slow way and picks as InferUcsCategory documents.
UcsInference SlowInference(const std::vector<std::string>& words) {
    // One running total per table row, indexed like kUcsCategoryRows, so every usable word adds
    // its score to every row.
    std::array<int32_t, kUcsCategoryRowCount> sums{};
    bool any = false;
    for (const std::string& raw : words) {
        std::string word;
        // Lowers ASCII letters only; other bytes pass unchanged, whatever the locale.
        for (char c : raw) word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        bool digit = false;
        for (char c : word) digit = digit || (c >= '0' && c <= '9');
        bool noise = false;
        for (std::string_view n : FileNameNoiseWords) noise = noise || n == word;
        // Words under two bytes, with a digit or on the noise list add nothing. If no word is
        // left, any stays false and the default result is returned.
        if (word.size() < 2 || digit || noise) continue;
        any = true;
        for (size_t r = 0; r < kUcsCategoryRowCount; ++r) sums[r] += ScoreTokenSimilarity(word, kUcsCategoryRows[r]);
    }
    if (!any) return {};
    // Keeps the top row and the runner-up sum within one catShort. row stays -1 until a row there
    // scores at least 1.
    struct Tally { int32_t best = 0, second = 0, row = -1; };
    std::vector<std::string_view> shorts;
    std::vector<Tally> tallies;
    for (size_t r = 0; r < kUcsCategoryRowCount; ++r) {
        size_t g = 0;
        while (g < shorts.size() && shorts[g] != kUcsCategoryRows[r].catShort) ++g;
        // shorts and tallies grow together, so g indexes the same group in both.
        if (g == shorts.size()) { shorts.push_back(kUcsCategoryRows[r].catShort); tallies.emplace_back(); }
        if (sums[r] < 1) continue;
        Tally& t = tallies[g];
        // The strict comparison keeps the earliest row on a tie, and the equal sum becomes second.
        // Sums 5, 7, 7 give best 7 from the second row and second 7, so the margin is 0.
        if (sums[r] > t.best) { t.second = t.best; t.best = sums[r]; t.row = static_cast<int32_t>(r); }
        else if (sums[r] > t.second) t.second = sums[r];
    }
    const Tally* winner = nullptr;
    int sharing = 0;
    for (const Tally& t : tallies) {
        if (t.row < 0) continue;
        // A higher best restarts the count. Group bests 4, 6, 6 end with sharing at 2, which the
        // next test turns into no match.
        if (!winner || t.best > winner->best) { winner = &t; sharing = 1; }
        else if (t.best == winner->best) ++sharing;
    }
    if (!winner || sharing > 1 || winner->best < 3) return {};
    const UcsCategoryRow& row = kUcsCategoryRows[winner->row];
    UcsInference result;
    result.catId = row.catId;
    result.catShort = row.catShort;
    result.category = row.category;
    result.subCategory = row.subCategory;
    result.matched = true;
    result.score = winner->best;
    // The margin is measured against the runner-up row of the same catShort, not against other
    // groups.
    result.margin = winner->best - winner->second;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    WriteSeed(dir, "door", "DOORWood_Door Creak-01 old barn.wav");
    WriteSeed(dir, "glass", "glass break bottles smash\nGlass_Break-02 big");
    WriteSeed(dir, "bars", "air|blow whoosh|es boxes animals bus");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [first, second] = SplitFuzzInput(data, size);
    std::vector<std::string> words;
    TokenizeLowerAlnum(first, words);
    for (const std::string& w : words) FUZZ_CHECK(w.size() >= 2);

    // Raw pieces too (any bytes, bars included), a few of them: the slow
    // reference walks every row per word.
    std::vector<std::string> raw;
    // Cuts at spaces and skips empty pieces: "a  b" gives "a" and "b". At the end of the text, end
    // + 1 passes the size and stops the loop.
    for (size_t start = 0; start < first.size() && raw.size() < 6;) {
        size_t end = first.find(' ', start);
        if (end == std::string_view::npos) end = first.size();
        if (end > start) raw.emplace_back(first.substr(start, end - start));
        start = end + 1;
    }
    if (words.size() <= 6) FUZZ_CHECK(InferUcsCategory(words) == SlowInference(words));
    FUZZ_CHECK(InferUcsCategory(raw) == SlowInference(raw));

    std::vector<std::string> description;
    TokenizeLowerAlnum(second, description);
    const UcsInference inference = InferUcsCategory(words);
    // The parity of the input size picks the flag, so both settings are reached without spending
    // an input byte.
    const auto tokens = NormalizeCategoryTokens(description, inference, size % 2 == 0, 3);
    FUZZ_CHECK(tokens.size() <= 3);
    // A name must come back even when nothing was inferred, for instance from an empty word list.
    FUZZ_CHECK(!InferUcsCategoryForName(words, description).empty());
    FUZZ_CHECK(!InferUcsCategoryForName(words, words).empty());
    FUZZ_CHECK(!InferUcsCategoryForExport(words, description, second, 4).empty());
    InferGroupName(words, description);
    TitleCaseWords(first, true);
    TitleCaseWords(second, false);
    // The hit must be as long as the text, so a lookup that accepted a mere prefix would fail
    // here.
    if (const UcsCategoryRow* row = FindUcsCatIdRow(first)) FUZZ_CHECK(row->catId.size() == first.size());
    for (const std::string& w : raw) {
        for (const std::string& v : raw) FUZZ_CHECK(WordsMatchPlural(w, v) == WordsMatchPlural(v, w));
    }
    return 0;
}
