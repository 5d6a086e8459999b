// Keyword terms and name words (see KeywordTerms.h).
#include "model/KeywordTerms.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Only these four bytes split terms; a line break stays inside one.
bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

// Plain ranges, so the locale has no say and each byte of a multi-byte UTF-8 character ends a
// word.
bool IsWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Empties word even when it is too short or already listed, so the caller can collect the next run
// in the same string.
void AddWord(std::vector<std::string>& words, std::string& word) {
    if (word.size() >= 2 && std::find(words.begin(), words.end(), word) == words.end())
        words.push_back(word);
    word.clear();
}

} // namespace

std::vector<KeywordTerm> ParseKeywordTerms(const char* text) {
    std::vector<KeywordTerm> terms;
    if (text == nullptr)
        return terms;
    const size_t n = std::strlen(text);
    size_t i = 0;
    while (i < n) {
        while (i < n && IsSeparator(text[i]))
            ++i;
        const size_t begin = i;
        while (i < n && !IsSeparator(text[i]))
            ++i;
        // Reached when only separators were left, as after "door, "; without it an empty term
        // would be added.
        if (i == begin)
            break;
        std::string_view piece(text + begin, i - begin);
        KeywordTerm term;
        // The size test keeps a lone "+" as text. Just one sign is taken off: "+-wood" is the
        // required term "-wood".
        if (piece.size() >= 2 && piece[0] == '+') {
            term.kind = KeywordRequired;
            piece.remove_prefix(1);
        } else if (piece.size() >= 2 && piece[0] == '-') {
            term.kind = KeywordExcluded;
            piece.remove_prefix(1);
        }
        term.text.assign(piece);
        terms.push_back(std::move(term));
    }
    return terms;
}

std::string KeywordTermsKey(const std::vector<KeywordTerm>& terms) {
    std::string key;
    for (const KeywordTerm& term : terms) {
        key.push_back(static_cast<char>('0' + term.kind));
        key += term.text;
        // Without the separator, the terms "a" and "b" would give "0a0b", the same key as the
        // single term "a0b".
        key.push_back('\x1f');
    }
    return key;
}

void NormalizeNameForGroup(std::vector<std::string>& words, const std::string& source) {
    std::string word;
    for (char c : source) {
        if (IsWordByte(c))
            word.push_back(LowerAscii(c));
        else
            AddWord(words, word);
    }
    // A run that reaches the end of source has no byte after it to close it, so the "wav" of
    // "Break.wav" is added here.
    AddWord(words, word);
}
