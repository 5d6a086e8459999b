// Library summary: the one-line description of a library shown in the
// library tab ("1,240 files, low-end, mostly transient, Door, Creak"), its
// closing tags, and the count of its sounds by channel layout. Derived from
// the sounds on every load, scan and palette; never stored in the index.
#pragma once

#include "library/SfxLibrary.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A tally of lower-case words (or UCS short codes) to their counts.
using WordCountMap = std::unordered_map<std::string, uint32_t>;

struct WordCount {
    std::string word;
    uint32_t count = 0;
};

// Rebuilds summary, tags and formatSummary from the library's sounds. A
// library without sounds gets an empty summary and format summary and keeps
// its tags. Any thread, on a library no other thread uses meanwhile (the UI
// thread's own libraries, or the one a scan is building).
void BuildLibrarySummary(SfxLibrary& library);

// Rebuilds formatSummary only: "12 mono, 40 stereo, 3 multi". Sounds without
// a layout code are classified again from their channel count and the
// "channelOrderFallback" preference.
void BuildFileTag(SfxLibrary& library);

// The entries of counts ordered by count, highest first, at most n of them.
// Equal counts are ordered by word, so the result does not depend on the
// map's internal order.
std::vector<WordCount> CountNameWords(const WordCountMap& counts, int32_t n);
