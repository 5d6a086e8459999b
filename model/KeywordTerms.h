// Keyword text as typed on an event ("+door -wood creak") parsed into terms,
// the key that identifies a term list (the build's score memo compares it),
// and the word collector the naming of groups and recipes uses. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum KeywordTermKind : int32_t {
    KeywordPlain = 0,
    KeywordRequired = 1, // written with a leading "+": the sound must have it
    KeywordExcluded = 2, // written with a leading "-": the sound must not have it
};

// One parsed keyword: the word without its prefix, and its kind.
struct KeywordTerm {
    std::string text;
    int32_t kind = KeywordPlain;

    bool operator==(const KeywordTerm&) const = default;
};

// Splits at spaces, TABs, commas and semicolons (runs give no empty terms),
// case kept, order and duplicates kept. A lone "+" or "-" is a plain term.
// Null or empty text gives an empty list.
std::vector<KeywordTerm> ParseKeywordTerms(const char* text);

// Per term: '0' + kind, the text, then the unit separator (0x1F). Two lists
// have the same key exactly when they hold the same terms in the same order.
std::string KeywordTermsKey(const std::vector<KeywordTerm>& terms);

// Appends to words the lower-cased runs of ASCII letters and digits in
// source that have at least 2 characters and are not in words yet:
// "Glass_Break-02.wav" adds glass, break, 02, wav.
void NormalizeNameForGroup(std::vector<std::string>& words, const std::string& source);
