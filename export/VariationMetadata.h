// The library metadata of one variation take: a description and keywords in
// the Universal Category System manner, the take's CatID with its category
// and subcategory, and the tokens a UCS-style file name is formed from. All
// of it comes from what the take is made of: its sources' file names (which
// often begin with a CatID), the library's description of each source, and
// the keywords of the selected events.
#pragma once

#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct VariationMetadata {
    std::vector<std::string> tokens;  // lower-case alphanumeric, first-seen order, no repeats
    std::string dominantCatId;        // the CatID most source names begin with; "" on a tie or none
    std::string description;          // "Quillfen variation", the CatIDs, then the phrases
    std::string keywords;             // the CatIDs, then the title-cased words, ", " between
    std::string catId;
    std::string category;             // lower case, as the UCS table writes it
    std::string subCategory;
};

// The metadata of a take made of layers (those of the selected events that
// are not muted count, each source file once) and of the keywords of the
// selected events of `events`. Sources' descriptions come from the library
// (LookupFileText); an empty one falls back on the file name.
VariationMetadata FormatVariationMetadata(const std::vector<Result>& layers, const std::set<int32_t>& selection,
                                          const std::vector<TimelineEvent>& events);
