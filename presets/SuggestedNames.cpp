// Suggested names and event labels (see SuggestedNames.h).
#include "presets/SuggestedNames.h"

#include "library/CategoryInference.h"
#include "library/GroupWords.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "presets/Recipes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Builds the short texts shown or offered for events and selections. EventDisplayLabel condenses
// an event's keywords into a few capitalised words, while the Suggest functions gather words from
// gDocument, have a name inferred from them and fall back to a fixed word or a shape name when
// nothing comes back. Names meant for recipes are then checked against gSavedRecipes, so they are
// only as current as that list. The label buffers and their counter are shared without a lock.
constexpr int kLabelBuffers = 4;
constexpr size_t kLabelBufferBytes = 64;
// Two below the buffer size, so the terminator written at index 62 at the latest stays inside the
// 64 bytes.
constexpr size_t kLabelMaxChars = 62;
constexpr int kMaxLabelWords = 3;
constexpr int kMaxNameSuffix = 999;
constexpr size_t kRecipeNameCut = 95;

// The labels' rotating buffers; each call takes the next one.
using LabelBuffer = char[kLabelBufferBytes];
LabelBuffer gLabelBuffers[kLabelBuffers];
int gNextLabelBuffer = 0;

// A returned label survives the next three calls; the fourth reuses its buffer. Callers that keep
// a label longer must copy it.
LabelBuffer& NextLabelBuffer() {
    LabelBuffer& buffer = gLabelBuffers[gNextLabelBuffer];
    gNextLabelBuffer = (gNextLabelBuffer + 1) % kLabelBuffers;
    return buffer;
}

bool IsLabelSeparator(char c) {
    return c == ' ' || c == ',';
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares exactly, so "Door" and "door" count as different names, unlike in the list's sort
// order.
bool RecipeNameTaken(const std::string& name) {
    for (const EventPreset& recipe : gSavedRecipes) {
        if (FixedText(recipe.name) == name) return true;
    }
    return false;
}

// base when no saved recipe has it, else the first free "base k" (each cut
// to 95 characters) for k = 2 .. 999, else base.
std::string UniqueRecipeName(const std::string& base) {
    if (!RecipeNameTaken(base)) return base;
    for (int k = 2; k <= kMaxNameSuffix; ++k) {
        std::string candidate = base + " " + std::to_string(k);
        if (candidate.size() > kRecipeNameCut) candidate.resize(kRecipeNameCut);
        if (!RecipeNameTaken(candidate)) return candidate;
    }
    return base;
}

void WriteCut(const std::string& text, char* out, int32_t outSize) {
    // The size check must come before the cast below: outSize - 1 of a negative size would turn
    // into a huge size_t. outSize includes the terminator, so 32 allows 31 bytes of text.
    if (!out || outSize < 1) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(outSize - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The lowest selected index that names an event, or -1.
int32_t LowestSelectedEvent(const Document& document, const std::set<int32_t>& selection) {
    // A std::set iterates in ascending order, so the first index in range is the lowest. Negative
    // indexes and those past the last event are passed over.
    for (int32_t index : selection) {
        if (index >= 0 && static_cast<size_t>(index) < document.events.size()) return index;
    }
    return -1;
}

} // namespace

const char* EventDisplayLabel(const Document& document, const TimelineEvent& event) {
    const std::string_view keywords = FixedText(event.keywords);
    // The shape name, too, needs storage that outlives the call.
    LabelBuffer& label = NextLabelBuffer();
    if (keywords.empty()) {
        SetFixedText(label, ShapeName(document, event));
        return label;
    }
    size_t length = 0;
    int counted = 0;
    size_t at = 0;
    // Takes up to three words. For "metal, +door -wood hit" the label becomes "Metal Hit": the two
    // signed words are skipped and do not count towards the three.
    while (counted < kMaxLabelWords) {
        while (at < keywords.size() && IsLabelSeparator(keywords[at])) ++at;
        if (at >= keywords.size()) break;
        // Only a word's first character is tested, so a sign inside a word, as in "hi-hat", is
        // kept.
        if (keywords[at] == '+' || keywords[at] == '-') {
            while (at < keywords.size() && !IsLabelSeparator(keywords[at])) ++at;
            continue;
        }
        if (length >= 1 && length <= kLabelMaxChars - 1) label[length++] = ' ';
        bool firstChar = true;
        while (at < keywords.size() && !IsLabelSeparator(keywords[at])) {
            // Characters past the limit are dropped but still consumed, so the scan always reaches
            // the end of the word.
            if (length < kLabelMaxChars) label[length++] = firstChar ? UpperAscii(keywords[at]) : keywords[at];
            firstChar = false;
            ++at;
        }
        ++counted;
    }
    label[length] = '\0';
    // Reached with nothing stored when the keywords hold only separators or signed words.
    if (length == 0) SetFixedText(label, ShapeName(document, event));
    return label;
}

std::string SuggestGroupName(const std::set<int32_t>& selection, const std::set<std::string>& usedGroupNames) {
    std::vector<std::string> allWords, sharedWords;
    CollectGroupWords(gDocument, selection, allWords, sharedWords);
    std::string base = InferGroupName(allWords, sharedWords);
    if (base.empty()) base = "Group";
    // Uniqueness is judged against the caller's set, not the saved recipes. With "Group" in use
    // the result is "Group 2"; once every suffix up to 999 is taken, the plain base is returned
    // although it is in use.
    if (!usedGroupNames.count(base)) return base;
    for (int k = 2; k <= kMaxNameSuffix; ++k) {
        std::string candidate = base + " " + std::to_string(k);
        if (!usedGroupNames.count(candidate)) return candidate;
    }
    return base;
}

void SuggestName(const TimelineEvent& event, char* out, int32_t outSize, int32_t eventIndex) {
    const std::vector<std::string> words = CollectEventWords(gDocument, event, eventIndex);
    // With a single event every word is shared by the whole selection, so the same list serves as
    // both arguments.
    std::string base = InferGroupName(words, words);
    if (base.empty()) base = ShapeName(gDocument, event);
    WriteCut(UniqueRecipeName(base), out, outSize);
}

void SuggestNameForBounce(const std::set<int32_t>& selection, char* out, int32_t outSize) {
    std::vector<std::string> allWords, sharedWords;
    CollectGroupWords(gDocument, selection, allWords, sharedWords);
    std::string base = InferGroupName(allWords, sharedWords);
    if (base.empty()) {
        // If no selected index names an event, base stays empty and goes on like that.
        const int32_t lowest = LowestSelectedEvent(gDocument, selection);
        if (lowest >= 0) base = ShapeName(gDocument, gDocument.events[static_cast<size_t>(lowest)]);
    }
    WriteCut(UniqueRecipeName(base), out, outSize);
}

void SuggestNameForMenu(const std::set<int32_t>& selection, char* out, int32_t outSize) {
    std::vector<std::string> allWords, sharedWords;
    CollectGroupWords(gDocument, selection, allWords, sharedWords);
    // This name is not made unique: it goes out as inferred, even when a saved recipe already has
    // it.
    std::string name = InferUcsCategoryForName(allWords, sharedWords);
    if (name.empty()) {
        const int32_t lowest = LowestSelectedEvent(gDocument, selection);
        if (lowest >= 0) {
            name = ShapeName(gDocument, gDocument.events[static_cast<size_t>(lowest)]);
            // Only the shape name is lowered here, ASCII letters alone; an inferred category keeps
            // its case.
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    WriteCut(name, out, outSize);
}
