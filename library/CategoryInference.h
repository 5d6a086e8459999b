// Category inference: turns words (from file names, keywords, metadata) into a
// Universal Category System subcategory, and a category into a name for a
// menu, an export file or a group. Also the coarse fallback category of a
// generated layer and CatID lookup. Pure functions over constant tables:
// safe from any thread (UI, scan workers, brightness worker) at once.
#pragma once

#include "library/UcsTable.h"
#include "model/KeywordTerms.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Words that say nothing about a sound's content; never used to infer or name.
inline constexpr std::array<std::string_view, 31> FileNameNoiseWords = {
    "loop",   "lp",     "st",       "mono",   "stereo", "mix",    "final", "take",
    "takes",  "edit",   "master",   "wav",    "aiff",   "aif",    "flac",  "seamless",
    "bounce", "render", "export",   "sfx",    "fx",     "sound",  "sounds", "audio",
    "the",    "and",    "layer",    "comp",   "raw",    "designed", "design",
};

// Size, weight, distance and tone words: they describe how a sound is, not
// what it is, so names leave them out.
inline constexpr std::array<std::string_view, 40> DescriptorWords = {
    "sub",  "deep",  "heavy", "body",  "bright", "air",  "light", "big",   "small", "large",
    "huge", "tiny",  "soft",  "hard",  "loud",   "quiet", "high", "low",   "long",  "short",
    "fast", "slow",  "thick", "thin",  "wet",    "dry",  "warm",  "dark",  "full",  "wide",
    "near", "far",   "close", "distant", "mid",  "mids", "hi",    "lo",    "med",   "medium",
};

// One row of the coarse fallback table used for generated layers' names.
struct SimpleCategoryRow {
    std::string_view code;     // "HIT"
    std::string_view name;     // "Impact"
    std::string_view keywords; // "hit|impact|punch": no bar at either end
};

inline constexpr size_t kSimpleCategoryRowCount = 15;
extern const SimpleCategoryRow kSimpleCategoryRows[kSimpleCategoryRowCount];

// The outcome of InferUcsCategory. The defaults are the "nothing matched"
// answer, so an unmatched result still names a usable category.
struct UcsInference {
    std::string catId = "DSGNMisc";
    std::string catShort = "DSGN";
    std::string category = "designed";
    std::string subCategory = "misc";
    int32_t score = 0;  // the chosen row's summed word score
    int32_t margin = 0; // score minus the runner-up among rows of the same short code
    bool matched = false;

    bool operator==(const UcsInference&) const = default;
};

// Appends the words of text: runs of ASCII letters and digits, lower-cased,
// of at least 2 characters. Any other byte (0x80 and above too) ends a word:
// "Door_Creak-01 b.wav" gives door, creak, 01, wav.
void TokenizeLowerAlnum(std::string_view text, std::vector<std::string>& out);

// Equal words, or the longer is the shorter (3+ characters) plus "s" or "es".
// Case-sensitive; callers pass lower case.
bool WordsMatchPlural(std::string_view a, std::string_view b);

// 6 when word matches (plural allowed) a word of row.category, else 3 for a
// word of row.subCategory, else 1 when "|word|" occurs in row.synonyms, else 0.
int32_t ScoreTokenSimilarity(std::string_view word, const UcsCategoryRow& row);

// The best UCS row for the words: rows are scored by summed similarity,
// grouped by short code; the result is unmatched (defaults) when no word takes
// part, the best sum is below 3, or two short codes share the best sum.
// Words shorter than 2, with a digit, or noise words do not take part.
UcsInference InferUcsCategory(const std::vector<std::string>& words);

// The descriptive words among words, lower-cased, in order, at most maxCount
// (at least one is taken when any qualifies): noise and descriptor words,
// words with digits, repeats, and words matching the inference's category
// (and subcategory when includeSubCategory) are dropped.
std::vector<std::string> NormalizeCategoryTokens(const std::vector<std::string>& words,
                                                 const UcsInference& inference,
                                                 bool includeSubCategory, int32_t maxCount);

// Title-case words of text joined by single spaces ("dirt & sand" -> "Dirt
// Sand"); with singular set, plural endings go first ("animals" -> "Animal",
// "boxes" -> "Box"; "glass", "bus" and words of 3 characters stay).
std::string TitleCaseWords(std::string_view text, bool singular);

// Lower-case menu name: the CatID (when its margin is at least 3) or the short
// code, then up to 2 descriptive words, each after "_": "glas_break_bottle";
// "dsgn" when nothing matched. The two vectors may be the same object.
std::string InferUcsCategoryForName(const std::vector<std::string>& categoryWords,
                                    const std::vector<std::string>& descriptionWords);

// Export file-name stem: a CatID, then up to maxWords title-cased words, each
// after "_": "DOORCreak_Creak_Wood_Old_Barn". givenCatId, when it names a row
// (any case), takes the place of the inferred CatID. "DSGNMisc" alone when
// nothing matched and no words qualify.
std::string InferUcsCategoryForExport(const std::vector<std::string>& categoryWords,
                                      const std::vector<std::string>& descriptionWords,
                                      std::string_view givenCatId, int32_t maxWords);

// Title-case group name: the singular category (unless it is "designed") and
// up to 2 descriptive words: "Glass Break Bottle", "Metal Hits". Empty when
// nothing matched and no words qualify.
std::string InferGroupName(const std::vector<std::string>& categoryWords,
                           const std::vector<std::string>& descriptionWords);

// Coarse category code of the fallback table for an event's keyword terms
// ("HIT", "WOOD"); excluded terms are ignored, required terms weigh more.
// "DSGNMisc" for no terms or no match.
std::string FindUcsCategory(const std::vector<KeywordTerm>& terms);

// The row whose catId equals text ignoring ASCII case; null for texts shorter
// than 3 characters or unknown CatIDs. The pointer is into the constant table.
const UcsCategoryRow* FindUcsCatIdRow(std::string_view text);
