// Library summary (see LibrarySummary.h).
//
// The summary line is built in one pass over the sounds: band energies are
// averaged for the spectral word, durations sorted into three length words,
// and every name and description split into words that are tallied against
// the UCS synonym vocabulary. Name prefixes that are UCS CatIDs count their
// category. The most frequent categories and words close the line as tags.
#include "library/LibrarySummary.h"

#include "library/CategoryInference.h"
#include "library/ChannelMap.h"
#include "library/SoundFile.h"
#include "library/UcsTable.h"
#include "model/UIState.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <unordered_set>

namespace {

// Every word of 3 or more characters in the UCS synonyms. Views into the
// constant table; built once, then only read (from any thread). Never
// destroyed: a scan still running at exit summarises its library after the
// statics built later than its manager are gone.
const std::unordered_set<std::string_view>& UcsVocabulary() {
    // A function-local static is initialised once even when several threads arrive together, so
    // later lookups need no lock.
    static const std::unordered_set<std::string_view>& words = *new std::unordered_set<std::string_view>([] {
        std::unordered_set<std::string_view> set;
        set.reserve(8192);
        for (const UcsCategoryRow& row : kUcsCategoryRows) {
            std::string_view rest = row.synonyms;
            while (!rest.empty()) {
                const size_t bar = rest.find('|');
                const std::string_view word = rest.substr(0, bar);
                // Words are stored as the table spells them, while CountWord looks up lower-case
                // runs of letters. A synonym containing a space or a capital therefore never
                // matches.
                if (word.size() >= 3) set.insert(word);
                if (bar == std::string_view::npos) break;
                rest.remove_prefix(bar + 1);
            }
        }
        return set;
    }());
    return words;
}

// Entries must be lower case, because words are folded before the comparison. The array size must
// follow the list: a larger number would add empty entries, a smaller one does not compile.
constexpr std::array<std::string_view, 26> kSummaryStopWords = {
    "the",   "and",  "for",  "with", "from",   "out", "off",  "this", "that",
    "designed", "misc", "wav", "aiff", "aif",  "flac", "mono", "stereo", "mix",
    "final", "take", "master", "edit", "pse",  "boom", "sfx",  "fx",
};

// Indexed by band, in the order of AnalysedSound::bandEnergy.
constexpr const char* kBandWords[5] = {"sub-heavy", "low-end", "mid-range", "bright", "airy"};

bool IsStopWord(std::string_view word) {
    return std::find(kSummaryStopWords.begin(), kSummaryStopWords.end(), word) != kSummaryStopWords.end();
}

bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsAsciiLower(c) || IsAsciiUpper(c) || IsAsciiDigit(c); }
char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// One instance serves all the sounds of a library, so the counts add up across names and
// descriptions.
struct WordTallies {
    WordCountMap vocabularyCount;
    WordCountMap otherCount;
    std::string word; // reused buffer
};

// Tallies the word now in the buffer and leaves it there; CountWords clears it. Short words, stop
// words and words with a digit, such as "take2", are dropped. The rest go to exactly one of the
// two maps.
void CountWord(WordTallies& tallies) {
    const std::string& word = tallies.word;
    if (word.size() < 3 || IsStopWord(word)) return;
    if (std::any_of(word.begin(), word.end(), IsAsciiDigit)) return;
    if (UcsVocabulary().count(word))
        ++tallies.vocabularyCount[word];
    else
        ++tallies.otherCount[word];
}

// Words are runs of ASCII letters and digits; "RainHeavy" is two words.
void CountWords(std::string_view text, WordTallies& tallies) {
    tallies.word.clear();
    char previous = 0;
    for (char c : text) {
        if (!IsAsciiAlnum(c)) {
            if (!tallies.word.empty()) CountWord(tallies);
            tallies.word.clear();
            previous = 0;
            continue;
        }
        // A word splits only where a capital follows a small letter, so "RainHeavy" gives "rain"
        // and "heavy" but "UFOLanding" stays "ufolanding". previous holds the character before
        // folding, since the stored word has already lost its case.
        if (IsAsciiUpper(c) && IsAsciiLower(previous) && !tallies.word.empty()) {
            CountWord(tallies);
            tallies.word.clear();
        }
        tallies.word.push_back(AsciiLower(c));
        previous = c;
    }
    // The last word has no separator after it to trigger the count.
    if (!tallies.word.empty()) CountWord(tallies);
}

// Lower groups are padded with zeros, so 1240005 reads "1,240,005" and not "1,240,5".
std::string FileCountText(size_t n) {
    char buffer[32];
    const unsigned long long v = n;
    if (v >= 1000000)
        std::snprintf(buffer, sizeof buffer, "%llu,%03llu,%03llu", v / 1000000, (v / 1000) % 1000, v % 1000);
    else if (v >= 1000)
        std::snprintf(buffer, sizeof buffer, "%llu,%03llu", v / 1000, v % 1000);
    else
        std::snprintf(buffer, sizeof buffer, "%llu", v);
    return buffer;
}

// Appends one or two band words from the average energies. The library must have sounds, because
// the sums are divided by their number; BuildLibrarySummary returns before this call when there
// are none.
void AppendSpectralCharacter(const SfxLibrary& library, std::string& summary) {
    float average[5] = {};
    for (const AnalysedSound& sound : library.files)
        for (int b = 0; b < 5; ++b) average[b] += sound.bandEnergy[b];
    const float n = static_cast<float>(library.files.size());
    float m = 0.0f;
    for (int b = 0; b < 5; ++b) {
        average[b] /= n;
        m = std::max(m, average[b]);
    }
    // With practically no energy in any band there is nothing to scale by, and the summary gets no
    // spectral word.
    if (!(m > 1e-6f)) return;
    float smallest = 1.0f;
    int top = 0;
    for (int b = 0; b < 5; ++b) {
        // Scaling makes the strongest band 1, so the limits below are relative to it and do not
        // depend on loudness. top never runs ahead of b, so the comparison uses values already
        // scaled; on a tie the lower band stays.
        average[b] /= m;
        smallest = std::min(smallest, average[b]);
        if (average[b] > average[top]) top = b;
    }
    // Even the weakest band reaches more than 70% of the strongest, so no single word would
    // describe the library.
    if (smallest > 0.7f) {
        summary += ", balanced";
        return;
    }
    summary += ", ";
    summary += kBandWords[top];
    for (int j = 0; j < 5; ++j) {
        // A second word must be at least two bands away, since a neighbour says little new. Scaled
        // averages 0.3, 1, 0.9, 0.7, 0.2 give "low-end and bright": mid-range is adjacent, and
        // bright is the first distant band above 0.6.
        if (j != top && average[j] > 0.6f && std::abs(j - top) >= 2) {
            summary += " and ";
            summary += kBandWords[j];
            break;
        }
    }
}

void AppendLength(const SfxLibrary& library, std::string& summary) {
    struct Pair {
        const char* word;
        size_t count;
    };
    Pair pairs[3] = {{"transient", 0}, {"medium", 0}, {"sustained", 0}};
    for (const AnalysedSound& sound : library.files) {
        // The limits belong to the longer class: exactly 0.5 s is medium and exactly 3 s is
        // sustained.
        if (sound.duration < 0.5f)
            ++pairs[0].count;
        else if (sound.duration < 3.0f)
            ++pairs[1].count;
        else
            ++pairs[2].count;
    }
    // Sorts the three pairs by count, highest first, so the tests below need only the first two.
    for (int i = 0; i < 2; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (pairs[j].count > pairs[i].count) std::swap(pairs[i], pairs[j]);
    const double n = static_cast<double>(library.files.size());
    if (pairs[0].count > 0) {
        summary += ", ";
        // Of 100 sounds, 70 transient, 26 medium and 4 sustained give "mostly transient, medium":
        // 0.70 exceeds 0.65 and 0.26 exceeds 0.25.
        if (pairs[0].count / n > 0.65) summary += "mostly ";
        summary += pairs[0].word;
        if (pairs[1].count / n > 0.25) {
            summary += ", ";
            summary += pairs[1].word;
        }
    }
}

} // namespace

std::vector<WordCount> CountNameWords(const WordCountMap& counts, int32_t n) {
    std::vector<WordCount> entries;
    entries.reserve(counts.size());
    for (const auto& [word, count] : counts) entries.push_back({word, count});
    std::sort(entries.begin(), entries.end(), [](const WordCount& a, const WordCount& b) {
        return a.count != b.count ? a.count > b.count : a.word < b.word;
    });
    // A negative n must become 0 before the cast, which would otherwise turn it into a huge limit
    // and return everything.
    if (n < 0) n = 0;
    if (entries.size() > static_cast<size_t>(n)) entries.resize(static_cast<size_t>(n));
    return entries;
}

void BuildFileTag(SfxLibrary& library) {
    library.formatSummary.clear();
    size_t byCode[11] = {};
    size_t multi = 0;
    // A layout code from the channel count alone depends only on the count,
    // so each count is resolved once per call.
    const int32_t fallback = gUIState.prefs.channelOrderFallback.load();
    int32_t classified[65];
    // -2 marks a count not resolved yet. The 65 slots cover the clamped channel counts 0 to 64.
    std::fill(std::begin(classified), std::end(classified), -2);
    for (const AnalysedSound& sound : library.files) {
        int32_t code = sound.channelLayout;
        if (code == -1) {
            const int32_t channels = std::clamp(sound.channels, 0, 64);
            if (classified[channels] == -2) {
                const ClipChannelMap map = ResolveChannelMap(nullptr, channels, fallback, 0);
                classified[channels] = ClassifyChannelLayout(channels, map);
            }
            code = classified[channels];
        }
        // Codes 1 to 10 have their own counters. Code 0 goes to "multi" above two channels and
        // otherwise joins code 1; any other code is left out of the text.
        if (code >= 1 && code <= 10)
            ++byCode[code];
        else if (code == 0)
            ++(sound.channels > 2 ? multi : byCode[1]);
    }
    std::string& text = library.formatSummary;
    // Walking the codes in order makes the text independent of the order of the sounds.
    for (int32_t code = 1; code <= 10; ++code) {
        if (byCode[code] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(byCode[code]) + " " + LayoutName(code, 0);
    }
    if (multi >= 1) {
        if (!text.empty()) text += ", ";
        text += std::to_string(multi) + " multi";
    }
}

void BuildLibrarySummary(SfxLibrary& library) {
    library.summary.clear();
    // Runs before the empty check so that a library without sounds also loses its old format
    // summary.
    BuildFileTag(library);
    if (library.files.empty()) return;
    const size_t n = library.files.size();
    std::string summary = FileCountText(n) + " files";
    AppendSpectralCharacter(library, summary);
    AppendLength(library, summary);

    WordCountMap codeCount;
    std::unordered_map<std::string, std::string> codeName;
    WordTallies tallies;
    for (const AnalysedSound& sound : library.files) {
        // The prefix ends at the first separator: "DOORWood_Slam" yields "DOORWood". Without a
        // separator the whole name is tried.
        const size_t end = sound.name.find_first_of("_ -.");
        const std::string_view prefix = std::string_view(sound.name).substr(0, end);
        if (prefix.size() >= 3) {
            const UcsCategoryRow* row = FindUcsCatIdRow(prefix);
            if (row && row->catShort != "DSGN") {
                const std::string code(row->catShort);
                ++codeCount[code];
                auto it = codeName.find(code);
                // The category name is converted once for each code. Every counted code gets an
                // entry here, so the lookup in the tag loop finds a name.
                if (it == codeName.end()) codeName.emplace(code, TitleCaseWords(row->category, true));
            }
        }
        CountWords(sound.name, tallies);
        if (!sound.description.empty()) CountWords(sound.description, tallies);
    }

    std::vector<std::string> tags;
    std::unordered_set<std::string> used;
    // A category needs 5% of the sounds and at least two: 10 of 200, but 2 of 30, where the
    // division gives 1.
    const uint32_t categoryThreshold = static_cast<uint32_t>(std::max<size_t>(n / 20, 2));
    for (const WordCount& entry : CountNameWords(codeCount, 3)) {
        if (entry.count < categoryThreshold) continue;
        const std::string& name = codeName[entry.word];
        std::string lower = name;
        for (char& c : lower) c = AsciiLower(c);
        // used holds lower-case names, so a category tagged "Door" keeps the word "door" from
        // becoming a second tag.
        if (used.insert(lower).second) tags.push_back(name);
    }
    const uint32_t wordThreshold = static_cast<uint32_t>(std::max<size_t>(n / 25, 2));
    // Other words serve only when not a single vocabulary word was found; the two maps are never
    // mixed.
    const WordCountMap& source = tallies.vocabularyCount.empty() ? tallies.otherCount : tallies.vocabularyCount;
    for (const WordCount& entry : CountNameWords(source, 6)) {
        if (tags.size() >= 6) break;
        // Words need 4% of the sounds and at least two, 8 of 200 for example. Candidates are the
        // six most frequent, so one skipped here is not replaced by the seventh.
        if (entry.count < wordThreshold || used.count(entry.word)) continue;
        used.insert(entry.word);
        std::string tag = entry.word;
        if (IsAsciiLower(tag[0])) tag[0] = static_cast<char>(tag[0] - 'a' + 'A');
        tags.push_back(std::move(tag));
    }
    std::string joined;
    for (const std::string& tag : tags) {
        if (!joined.empty()) joined += ", ";
        joined += tag;
    }
    library.tags = joined;
    if (!joined.empty()) summary += ", " + joined;
    library.summary = std::move(summary);
}
