// Keyword vocabulary: every word that occurs in the names, folders,
// descriptions and keywords of the enabled libraries, with the form it is
// most often written in and how often it occurs. The events tab's keyword
// fields complete what the user types from it (CompleteKeyword runs on
// every keystroke, so it allocates nothing per entry).
#pragma once

#include "library/LibraryManager.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The running tallies of one vocabulary build: per lower-case word its
// count and the counts of the forms it was written in.
struct VocabularyCounter {
    struct Word {
        uint32_t count = 0;
        std::vector<std::pair<std::string, uint32_t>> forms; // written form -> count, first seen first
    };
    std::unordered_map<std::string, Word> words;
    std::string lower; // scratch for the lower-case key
};

// Counts the words of text[0..length) into counter. Words are separated by
// blank ( ) , - . / ; [ \ ] _ and NUL, and a new word begins where an
// upper-case letter follows a lower-case one ("DoorSlam" is Door and Slam).
// Other bytes, UTF-8 included, belong to words. A word counts when it has
// 2 to 30 bytes and is not all digits.
void NormalizeVocabularyWord(VocabularyCounter& counter, const char* text, size_t length);

// Rebuilds out (normally manager.keywordVocabulary) from every enabled
// library: per sound its name, the last three segments of its path that
// follow a '/', its description and its keywords. One entry per word, in
// ascending byte order of word. Clears manager.vocabularyStale. UI thread.
void BuildKeywordVocabulary(std::vector<VocabularyEntry>& out, LibraryManager& manager);

// Fills results with the written forms of at most maximum completions of
// query: words that begin with it (ignoring ASCII case), the query itself
// excepted, taken from the first 64 such words in order, most frequent
// first. Nothing for a null or empty query, an empty vocabulary, or a query
// of 64 bytes or more. The pointers stay valid until the vocabulary is next
// rebuilt.
void CompleteKeyword(const std::vector<VocabularyEntry>& vocabulary, const char* query,
                     std::vector<const char*>& results, int32_t maximum);
