// Keyword vocabulary (see Vocabulary.h).
#include "library/Vocabulary.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

bool IsVocabularySeparator(char c) {
    switch (c) {
    case ' ': case '(': case ')': case ',': case '-': case '.': case '/':
    case ';': case '[': case '\\': case ']': case '_': case '\0':
        return true;
    default:
        return false;
    }
}

// Plain ASCII ranges, independent of the locale. Bytes of a multi-byte UTF-8 character fall
// outside both, so accented letters keep their case in the key.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Tallies one word under its lower-case key and under its exact spelling. After Door, door, Door
// the entry "door" has count 3 and the forms Door 2, door 1.
void CountOne(VocabularyCounter& counter, std::string_view word) {
    // The limits are in bytes, so a single two-byte UTF-8 letter passes.
    if (word.size() < 2 || word.size() > 30) return;
    // "44100" is dropped, while "24bit" is kept.
    if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    counter.lower.assign(word);
    for (char& c : counter.lower) c = ToLower(c);
    // Look up before inserting: most words are already known, and a lookup
    // with the scratch key allocates nothing.
    auto it = counter.words.find(counter.lower);
    // The map gets its own copy of the key, because the scratch string is overwritten by the next
    // word.
    if (it == counter.words.end()) it = counter.words.emplace(counter.lower, VocabularyCounter::Word{}).first;
    VocabularyCounter::Word& entry = it->second;
    ++entry.count;
    for (auto& [form, count] : entry.forms) {
        if (form == word) {
            ++count;
            return;
        }
    }
    entry.forms.emplace_back(std::string(word), 1u);
}

void CountText(VocabularyCounter& counter, const std::string& text) {
    if (!text.empty()) NormalizeVocabularyWord(counter, text.data(), text.size());
}

} // namespace

// Cuts the text in one pass, with start marking where the current word begins. "DoorSlam_01" gives
// Door at the S, Slam at the underscore and 01 at the end, which CountOne then drops as all
// digits. "USBMic" stays whole, since its M follows an upper-case letter.
void NormalizeVocabularyWord(VocabularyCounter& counter, const char* text, size_t length) {
    if (!text) return;
    size_t start = 0;
    // The loop runs one step past the text so that the last word is closed too. The length is
    // tested before text[i] is read, so no terminating NUL is needed.
    for (size_t i = 0; i <= length; ++i) {
        const bool end = i == length || IsVocabularySeparator(text[i]);
        if (end) {
            if (i > start) CountOne(counter, std::string_view(text + start, i - start));
            start = i + 1;
            continue;
        }
        // With i above start, text[i - 1] is in range and part of the current word. The capital
        // itself opens the next word, so start becomes i, not i + 1.
        if (i > start && IsUpper(text[i]) && IsLower(text[i - 1])) {
            CountOne(counter, std::string_view(text + start, i - start));
            start = i;
        }
    }
}

void BuildKeywordVocabulary(std::vector<VocabularyEntry>& out, LibraryManager& manager) {
    VocabularyCounter counter;
    counter.words.reserve(32768);
    for (const SfxLibrary& library : manager.libraries) {
        if (!library.enabled) continue;
        for (const AnalysedSound& sound : library.files) {
            CountText(counter, sound.name);
            // The file name, its folder and that folder's parent, each only
            // when a '/' comes before it.
            const std::string& path = sound.path;
            size_t end = path.size();
            // Walks the path from its end: "/sfx/doors/wood/slam.wav" gives "slam.wav", "wood" and
            // "doors", and never reaches "sfx". The test end > 0 keeps end - 1 from wrapping
            // around.
            for (int segment = 0; segment < 3 && end > 0; ++segment) {
                const size_t slash = path.rfind('/', end - 1);
                if (slash == std::string::npos) break;
                // An empty segment, as in "a//b", adds no word but still uses up one of the three
                // turns.
                if (end > slash + 1) NormalizeVocabularyWord(counter, path.data() + slash + 1, end - slash - 1);
                end = slash;
            }
            CountText(counter, sound.description);
            CountText(counter, sound.keywords);
        }
    }
    out.clear();
    out.reserve(counter.words.size());
    for (auto& [word, entry] : counter.words) {
        // CountOne stores a form with each new entry, so index 0 exists. The strict comparison
        // below lets the form seen first win a tie.
        size_t best = 0;
        for (size_t i = 1; i < entry.forms.size(); ++i)
            if (entry.forms[i].second > entry.forms[best].second) best = i;
        VocabularyEntry v;
        v.word = word;
        // The form can be moved out because the counter is local and this entry is not read again.
        v.writtenForm = std::move(entry.forms[best].first);
        v.count = entry.count;
        out.push_back(std::move(v));
    }
    // The map has no useful order, and CompleteKeyword depends on this one: its binary search
    // needs it, and it puts words with a common prefix side by side.
    std::sort(out.begin(), out.end(),
              [](const VocabularyEntry& a, const VocabularyEntry& b) { return a.word < b.word; });
    manager.vocabularyStale = false;
}

void CompleteKeyword(const std::vector<VocabularyEntry>& vocabulary, const char* query,
                     std::vector<const char*>& results, int32_t maximum) {
    results.clear();
    if (!query || !query[0] || vocabulary.empty()) return;
    const size_t length = std::strlen(query);
    // Keeps the key within the buffer below. Counted words have at most 30 bytes, so a longer
    // query could match none of them anyway.
    if (length >= 64) return;
    char lower[64];
    for (size_t i = 0; i < length; ++i) lower[i] = ToLower(query[i]);
    const std::string_view key(lower, length);

    // Finds the first word not below the key; words that begin with the key follow from there in
    // one unbroken run, so "Do" starts at "do" or the first word after it.
    auto it = std::lower_bound(vocabulary.begin(), vocabulary.end(), key,
                               [](const VocabularyEntry& e, std::string_view k) { return std::string_view(e.word) < k; });
    struct Candidate {
        const char* form;
        uint32_t count;
    };
    Candidate candidates[64];
    size_t found = 0;
    for (; it != vocabulary.end() && found < 64; ++it) {
        const std::string_view word(it->word);
        // In sorted order the first word without the prefix ends the run.
        if (word.size() < key.size() || word.compare(0, key.size(), key) != 0) break;
        if (word.size() == key.size()) continue; // the query itself is no completion
        candidates[found++] = {it->writtenForm.c_str(), it->count};
    }
    // A negative maximum counts as 0, and k never exceeds found, so the sort stays within the
    // filled slots.
    const size_t k = std::min(found, static_cast<size_t>(std::max(maximum, 0)));
    // Only the first k places are put in order; words with equal counts may come out in either
    // order.
    std::partial_sort(candidates, candidates + k, candidates + found,
                      [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
    for (size_t i = 0; i < k; ++i) results.push_back(candidates[i].form);
}
