// Fuzzes the keyword readers: ParseKeywordTerms (the text up to its first
// zero byte), KeywordTermsKey, NormalizeNameForGroup and the coarse category
// of the terms. Terms are never empty and hold no separator; the key tells
// different term lists apart.
#include "library/CategoryInference.h"
#include "model/KeywordTerms.h"

#include "FuzzScratch.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<KeywordTerm> terms = ParseKeywordTerms(text.c_str());
    size_t bytes = 0;
    for (const KeywordTerm& term : terms) {
        FUZZ_CHECK(!term.text.empty());
        FUZZ_CHECK(term.text.find_first_of(" \t,;") == std::string::npos);
        FUZZ_CHECK(term.kind >= KeywordPlain && term.kind <= KeywordExcluded);
        bytes += term.text.size();
    }
    FUZZ_CHECK(bytes <= std::strlen(text.c_str()));

    const std::string key = KeywordTermsKey(terms);
    if (!terms.empty()) {
        std::vector<KeywordTerm> fewer(terms.begin(), terms.end() - 1);
        FUZZ_CHECK(KeywordTermsKey(fewer) != key);
    }
    const std::string category = FindUcsCategory(terms);
    FUZZ_CHECK(!category.empty());

    std::vector<std::string> words;
    NormalizeNameForGroup(words, text);
    for (size_t i = 0; i < words.size(); ++i) {
        FUZZ_CHECK(words[i].size() >= 2);
        FUZZ_CHECK(std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i), words[i]) ==
                   words.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return 0;
}
