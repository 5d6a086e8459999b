// Category inference over the compiled-in UCS table.
//
// Scoring: every word that takes part scores each row 6 (it names the row's
// category, plural allowed), 3 (its subcategory), 1 (one of its synonyms) or
// 0; a row's sum is over all words. Rows are then grouped by short code, and
// the short code with the single highest row sum wins with that row; a tie
// between short codes, or a best sum below 3, means "no idea" and gives the
// DSGNMisc default rather than a guess.
//
// Speed: this runs for every scanned file, so the table is not walked word by
// word. A word index built once (thread-safe function-local static) maps each
// table word to the rows that hold it as a category, subcategory or synonym
// word; a plural match is found by looking up the few spellings that can
// match (word, word+s, word+es, word-s, word-es). The result is the same as
// scoring every row with ScoreTokenSimilarity.
#include "library/CategoryInference.h"

#include "model/TextCase.h"

#include <algorithm>
#include <array>
#include <unordered_map>

const SimpleCategoryRow kSimpleCategoryRows[kSimpleCategoryRowCount] = {
    {"AMBExt", "Ambience", "ambience|ambient|atmos|room|space|outdoor|indoor|city|nature|bg"},
    {"CRASH", "Crash", "crash|smash|shatter|break|glass|ceramic|collapse"},
    {"DSGN", "Designed", "design|synth|processed|morph|texture|pad|drone|tone|abstract"},
    {"EXPL", "Explosion", "explosion|explode|boom|blast|detonate|bomb"},
    {"FIRE", "Fire", "fire|flame|burn|torch|ignite|ember"},
    {"FOL", "Foley", "foley|footstep|cloth|body|movement|rustle"},
    {"GUN", "Gunshot", "gun|shot|rifle|pistol|shotgun|bullet|muzzle|firearm"},
    {"HIT", "Impact", "hit|impact|punch|slam|thud|thump|knock|strike|stomp|kick"},
    {"MECH", "Mechanical", "mechanical|machine|motor|engine|gear|hydraulic|servo|robot"},
    {"META", "Metal", "metal|clang|ring|scrape|grind|chain|iron|steel"},
    {"MVMT", "Movement", "whoosh|swoosh|swish|flyby|passby|rush|wind|gust|sweep"},
    {"SCI", "SciFi", "scifi|sci-fi|laser|zap|beam|plasma|energy|electric|spark"},
    {"STRN", "Strain", "strain|creak|stress|tension|bend|warp"},
    {"WATR", "Water", "water|splash|drip|rain|ocean|wave|stream|pour|bubble"},
    {"WOOD", "Wood", "wood|timber|branch|crack|snap|plank"},
};

namespace {

constexpr std::string_view kFallbackCode = "DSGNMisc";

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool HasDigit(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <size_t N>
bool IsInList(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// A lower-cased word that may inform the category: 2+ characters, no digits
// (take numbers, sample rates), not a file-name noise word.
bool TakesPart(std::string_view lowerWord) {
    return lowerWord.size() >= 2 && !HasDigit(lowerWord) && !IsInList(FileNameNoiseWords, lowerWord);
}

// Calls fn(view) for each word of text, where the table's own texts are
// already lower case, so views into the constant strings serve as words.
template <typename Fn>
void ForEachTableWord(std::string_view text, Fn fn) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !IsAsciiAlnum(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && IsAsciiAlnum(text[i]))
            ++i;
        if (i - start >= 2)
            fn(text.substr(start, i - start));
    }
}

struct WordRows {
    std::vector<uint16_t> categoryRows;    // rows with this word in their category
    std::vector<uint16_t> subCategoryRows; // ... in their subcategory
    std::vector<uint16_t> synonymRows;     // ... framed by bars in their synonyms
};

struct UcsIndex {
    std::unordered_map<std::string_view, WordRows> words;
    std::unordered_map<std::string, uint16_t> rowByLowerCatId; // first row per CatID
    std::array<uint8_t, kUcsCategoryRowCount> rowGroup{};      // short-code group of each row
    size_t groupCount = 0;
};

void AddRow(std::vector<uint16_t>& rows, uint16_t row) {
    if (rows.empty() || rows.back() != row)
        rows.push_back(row);
}

UcsIndex BuildUcsIndex() {
    UcsIndex index;
    index.words.reserve(8192);
    std::unordered_map<std::string_view, uint8_t> groupByShort;
    for (size_t r = 0; r < kUcsCategoryRowCount; ++r) {
        const UcsCategoryRow& row = kUcsCategoryRows[r];
        const auto rowId = static_cast<uint16_t>(r);
        ForEachTableWord(row.category, [&](std::string_view w) { AddRow(index.words[w].categoryRows, rowId); });
        ForEachTableWord(row.subCategory, [&](std::string_view w) { AddRow(index.words[w].subCategoryRows, rowId); });
        // Synonym matching is exact between bars, so the bar-separated pieces
        // are the keys, whatever they hold.
        size_t pos = 0;
        while (pos < row.synonyms.size()) {
            size_t end = row.synonyms.find('|', pos);
            if (end == std::string_view::npos)
                end = row.synonyms.size();
            if (end > pos)
                AddRow(index.words[row.synonyms.substr(pos, end - pos)].synonymRows, rowId);
            pos = end + 1;
        }

        auto [it, added] = groupByShort.try_emplace(row.catShort, static_cast<uint8_t>(groupByShort.size()));
        index.rowGroup[r] = it->second;

        std::string lowerId;
        for (char c : row.catId)
            lowerId.push_back(AsciiLower(c));
        index.rowByLowerCatId.try_emplace(std::move(lowerId), rowId);
    }
    index.groupCount = groupByShort.size();
    return index;
}

// Built on first use and never destroyed: a scan still running at exit
// infers categories after the statics built later than its manager are gone.
const UcsIndex& GetUcsIndex() {
    static const UcsIndex& index = *new UcsIndex(BuildUcsIndex());
    return index;
}

// Adds, for one lower-case word, its score against every row to sums.
void AddWordScores(const UcsIndex& index, const std::string& word,
                   std::array<int32_t, kUcsCategoryRowCount>& sums) {
    if (word.find('|') != std::string::npos) {
        // A bar inside the word could match across synonym boundaries; rare
        // enough to take the plain path.
        for (size_t r = 0; r < kUcsCategoryRowCount; ++r)
            sums[r] += ScoreTokenSimilarity(word, kUcsCategoryRows[r]);
        return;
    }

    std::array<uint8_t, kUcsCategoryRowCount> rowScore{};
    auto mark = [&](const std::vector<uint16_t>& rows, uint8_t score) {
        for (uint16_t r : rows)
            rowScore[r] = std::max(rowScore[r], score);
    };

    // Every spelling c for which WordsMatchPlural(word, c) can hold.
    std::array<std::string, 5> spellings;
    size_t count = 0;
    spellings[count++] = word;
    if (word.size() >= 3) {
        spellings[count++] = word + "s";
        spellings[count++] = word + "es";
    }
    if (word.size() >= 4 && word.back() == 's')
        spellings[count++] = word.substr(0, word.size() - 1);
    if (word.size() >= 5 && word.ends_with("es"))
        spellings[count++] = word.substr(0, word.size() - 2);

    for (size_t i = 0; i < count; ++i) {
        auto it = index.words.find(spellings[i]);
        if (it == index.words.end())
            continue;
        mark(it->second.categoryRows, 6);
        mark(it->second.subCategoryRows, 3);
    }
    if (auto it = index.words.find(word); it != index.words.end())
        mark(it->second.synonymRows, 1);

    for (size_t r = 0; r < kUcsCategoryRowCount; ++r)
        sums[r] += rowScore[r];
}

UcsInference InferenceFromRow(const UcsCategoryRow& row) {
    UcsInference result;
    result.catId = row.catId;
    result.catShort = row.catShort;
    result.category = row.category;
    result.subCategory = row.subCategory;
    result.matched = true;
    return result;
}

std::string JoinWithUnderscores(std::string prefix, const std::vector<std::string>& words, bool titleCase) {
    for (const std::string& w : words) {
        prefix += '_';
        prefix += titleCase ? TitleCase(w) : w;
    }
    return prefix;
}

} // namespace

void TokenizeLowerAlnum(std::string_view text, std::vector<std::string>& out) {
    std::string word;
    for (char c : text) {
        if (IsAsciiAlnum(c)) {
            word.push_back(AsciiLower(c));
            continue;
        }
        if (word.size() >= 2)
            out.push_back(word);
        word.clear();
    }
    if (word.size() >= 2)
        out.push_back(std::move(word));
}

bool WordsMatchPlural(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    if (a.size() == b.size())
        return false;
    std::string_view s = a.size() < b.size() ? a : b;
    std::string_view l = a.size() < b.size() ? b : a;
    if (s.size() < 3 || !l.starts_with(s))
        return false;
    std::string_view rest = l.substr(s.size());
    return rest == "s" || rest == "es";
}

int32_t ScoreTokenSimilarity(std::string_view word, const UcsCategoryRow& row) {
    // One reused buffer instead of a word list: this is the per-row inner step
    // of the plain scoring path, and the table's words fit the small-string
    // buffer, so it does not allocate.
    std::string run;
    auto anyWordMatches = [&](std::string_view text) {
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && IsAsciiAlnum(text[i])) {
                run.push_back(AsciiLower(text[i]));
                continue;
            }
            if (run.size() >= 2 && WordsMatchPlural(word, run))
                return true;
            run.clear();
        }
        return false;
    };
    if (anyWordMatches(row.category))
        return 6;
    run.clear();
    if (anyWordMatches(row.subCategory))
        return 3;
    for (size_t pos = row.synonyms.find(word); pos != std::string_view::npos; pos = row.synonyms.find(word, pos + 1)) {
        const size_t end = pos + word.size();
        if (pos > 0 && row.synonyms[pos - 1] == '|' && end < row.synonyms.size() && row.synonyms[end] == '|')
            return 1;
    }
    return 0;
}

UcsInference InferUcsCategory(const std::vector<std::string>& words) {
    const UcsIndex& index = GetUcsIndex();
    std::array<int32_t, kUcsCategoryRowCount> sums{};
    bool anyTakesPart = false;
    for (const std::string& raw : words) {
        std::string word = ToLowerCopy(raw);
        if (!TakesPart(word))
            continue;
        anyTakesPart = true;
        AddWordScores(index, word, sums);
    }
    if (!anyTakesPart)
        return {};

    // Rows in table order, so among equal sums of one short code the first
    // row stays best and the later one raises the runner-up to the same sum.
    struct Tally {
        int32_t best = 0;
        int32_t second = 0;
        int32_t bestRow = -1;
    };
    std::vector<Tally> tallies(index.groupCount);
    for (size_t r = 0; r < kUcsCategoryRowCount; ++r) {
        int32_t sum = sums[r];
        if (sum < 1)
            continue;
        Tally& t = tallies[index.rowGroup[r]];
        if (sum > t.best) {
            t.second = t.best;
            t.best = sum;
            t.bestRow = static_cast<int32_t>(r);
        } else if (sum > t.second) {
            t.second = sum;
        }
    }

    const Tally* winner = nullptr;
    int sharing = 0;
    for (const Tally& t : tallies) {
        if (t.bestRow < 0)
            continue;
        if (!winner || t.best > winner->best) {
            winner = &t;
            sharing = 1;
        } else if (t.best == winner->best) {
            ++sharing;
        }
    }
    if (!winner || sharing > 1 || winner->best < 3)
        return {};

    UcsInference result = InferenceFromRow(kUcsCategoryRows[winner->bestRow]);
    result.score = winner->best;
    result.margin = winner->best - winner->second;
    return result;
}

std::vector<std::string> NormalizeCategoryTokens(const std::vector<std::string>& words,
                                                 const UcsInference& inference,
                                                 bool includeSubCategory, int32_t maxCount) {
    std::vector<std::string> categoryWords;
    TokenizeLowerAlnum(inference.category, categoryWords);
    if (includeSubCategory)
        TokenizeLowerAlnum(inference.subCategory, categoryWords);

    const size_t limit = static_cast<size_t>(std::max(maxCount, 1));
    std::vector<std::string> taken;
    for (const std::string& raw : words) {
        std::string word = ToLowerCopy(raw);
        if (word.size() < 2 || HasDigit(word) || IsInList(FileNameNoiseWords, word) ||
            IsInList(DescriptorWords, word))
            continue;
        if (std::any_of(categoryWords.begin(), categoryWords.end(),
                        [&](const std::string& c) { return WordsMatchPlural(word, c); }))
            continue;
        if (std::find(taken.begin(), taken.end(), word) != taken.end())
            continue;
        taken.push_back(std::move(word));
        if (taken.size() >= limit)
            break;
    }
    return taken;
}

std::string TitleCaseWords(std::string_view text, bool singular) {
    std::vector<std::string> words;
    TokenizeLowerAlnum(text, words);
    std::string result;
    for (std::string& w : words) {
        if (singular) {
            const size_t n = w.size();
            if (n > 4 && w.ends_with("es") && std::string_view("hsxz").find(w[n - 3]) != std::string_view::npos)
                w.resize(n - 2);
            else if (n >= 4 && w.back() == 's' && std::string_view("sui").find(w[n - 2]) == std::string_view::npos)
                w.resize(n - 1);
        }
        if (!result.empty())
            result += ' ';
        result += TitleCase(std::move(w));
    }
    return result;
}

std::string InferUcsCategoryForName(const std::vector<std::string>& categoryWords,
                                    const std::vector<std::string>& descriptionWords) {
    UcsInference inference = InferUcsCategory(categoryWords);
    // Only a clear winner inside its short code earns the full CatID; a close
    // call names just the short code and keeps the subcategory word free.
    const bool sure = inference.margin >= 3;
    std::string prefix = ToLowerMove(sure ? inference.catId : inference.catShort);
    return JoinWithUnderscores(std::move(prefix),
                               NormalizeCategoryTokens(descriptionWords, inference, sure, 2), false);
}

std::string InferUcsCategoryForExport(const std::vector<std::string>& categoryWords,
                                      const std::vector<std::string>& descriptionWords,
                                      std::string_view givenCatId, int32_t maxWords) {
    UcsInference inference = InferUcsCategory(categoryWords);
    if (!givenCatId.empty()) {
        if (const UcsCategoryRow* row = FindUcsCatIdRow(givenCatId))
            inference = InferenceFromRow(*row);
    }
    std::string prefix = inference.catId;
    return JoinWithUnderscores(std::move(prefix),
                               NormalizeCategoryTokens(descriptionWords, inference, false, maxWords), true);
}

std::string InferGroupName(const std::vector<std::string>& categoryWords,
                           const std::vector<std::string>& descriptionWords) {
    UcsInference inference = InferUcsCategory(categoryWords);
    std::vector<std::string> parts;
    if (inference.matched && inference.category != "designed")
        parts.push_back(TitleCaseWords(inference.category, true));
    for (std::string& w : NormalizeCategoryTokens(descriptionWords, inference, false, 2))
        parts.push_back(TitleCase(std::move(w)));

    if (parts.empty())
        return inference.matched ? TitleCaseWords(inference.category, true) : std::string();
    std::string result;
    for (const std::string& p : parts) {
        if (!result.empty())
            result += ' ';
        result += p;
    }
    return result;
}

std::string FindUcsCategory(const std::vector<KeywordTerm>& terms) {
    if (terms.empty())
        return std::string(kFallbackCode);

    std::vector<std::pair<std::string, int32_t>> weighted; // lower-case text, points per match
    for (const KeywordTerm& t : terms) {
        if (t.kind == KeywordExcluded)
            continue;
        weighted.emplace_back(ToLowerCopy(t.text), t.kind == KeywordRequired ? 3 : 2);
    }

    int32_t best = 0;
    std::string_view result = kFallbackCode;
    for (const SimpleCategoryRow& row : kSimpleCategoryRows) {
        int32_t score = 0;
        size_t pos = 0;
        while (pos <= row.keywords.size()) {
            size_t end = std::min(row.keywords.find('|', pos), row.keywords.size());
            std::string_view k = row.keywords.substr(pos, end - pos);
            for (const auto& [text, points] : weighted) {
                std::string_view t = text;
                if (k.find(t) != std::string_view::npos || t.find(k) != std::string_view::npos)
                    score += points;
            }
            pos = end + 1;
        }
        if (score > best) {
            best = score;
            result = row.code;
        }
    }
    return std::string(result);
}

const UcsCategoryRow* FindUcsCatIdRow(std::string_view text) {
    if (text.size() < 3)
        return nullptr;
    std::string lower;
    lower.reserve(text.size());
    for (char c : text)
        lower.push_back(AsciiLower(c));
    const UcsIndex& index = GetUcsIndex();
    auto it = index.rowByLowerCatId.find(lower);
    return it == index.rowByLowerCatId.end() ? nullptr : &kUcsCategoryRows[it->second];
}
