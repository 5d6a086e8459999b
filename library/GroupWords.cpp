// Group word lists (see GroupWords.h).
#include "library/GroupWords.h"

#include "model/FixedText.h"
#include "model/KeywordTerms.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

// Only layers that pass the event and mute checks count toward this limit, so skipped ones do not
// use it up.
constexpr int kMaxLayersNamed = 4;

// The last element of a path without its last extension; both separators
// count (paths may come from another system).
std::string StemOf(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    size_t dot = name.rfind('.');
    // A dot in first place is not an extension: "a.b.wav" gives "a.b", but ".wav" stays whole.
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

} // namespace

std::vector<std::string> CollectEventWords(Document& document, const TimelineEvent& event, int32_t eventIndex) {
    std::vector<std::string> words;
    for (const KeywordTerm& term : ParseKeywordTerms(event.keywords)) {
        if (term.kind != KeywordExcluded) NormalizeNameForGroup(words, term.text);
    }
    // Keywords win outright once they yield a single word. An event whose terms are all excluded,
    // or yield nothing, goes on to the file names.
    if (!words.empty()) return words;

    if (event.shape == ShapeType::Bed) {
        for (const std::string& path : event.pinnedFiles) NormalizeNameForGroup(words, StemOf(path));
        return words;
    }
    const std::string_view pinned = FixedText(event.pinnedFile);
    if (event.shape == ShapeType::Clip && !pinned.empty()) {
        NormalizeNameForGroup(words, StemOf(pinned));
        return words;
    }
    if (eventIndex < 0) return words;

    // Held for the whole loop because the names are read in place. The mutex is recursive, so a
    // caller on this thread may already hold it.
    std::lock_guard<std::recursive_mutex> lock(document.layersMutex);
    int used = 0;
    for (const Result& layer : document.results) {
        if (used >= kMaxLayersNamed) break;
        if (layer.eventIdx != eventIndex || layer.muted) continue;
        // Counted before the name is split, so a layer that adds no new word still takes one of
        // the places.
        ++used;
        NormalizeNameForGroup(words, StemOf(layer.name.empty() ? layer.filepath : layer.name));
    }
    return words;
}

std::vector<std::string> CollectEventWords(const TimelineEvent& event, int32_t eventIndex) {
    return CollectEventWords(gDocument, event, eventIndex);
}

void CollectGroupWords(Document& document, const std::set<int32_t>& selection, std::vector<std::string>& allWords,
                       std::vector<std::string>& sharedWords) {
    allWords.clear();
    sharedWords.clear();
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    std::vector<int32_t> used;
    for (int32_t index : selection) {
        if (index >= 0 && index < eventCount && document.events[static_cast<size_t>(index)].hero) used.push_back(index);
    }
    // Reached with valid indices too, when none of them is a hero, so the range check has to be
    // repeated here.
    if (used.empty()) {
        for (int32_t index : selection) {
            if (index >= 0 && index < eventCount) used.push_back(index);
        }
    }

    // A word's count is the number of events using it: each event lists a
    // word once.
    std::vector<std::pair<std::string, int32_t>> tally;
    // Maps a word to its place in tally. The vector keeps the order of first use, which the map
    // alone would lose, and places stay valid when the vector grows.
    std::unordered_map<std::string, size_t> position;
    for (int32_t index : used) {
        for (std::string& word : CollectEventWords(document, document.events[static_cast<size_t>(index)], index)) {
            // The map copies the word as its key, so moving it into tally afterwards is fine. The
            // size passed is the place the new entry will get. Events with {rain, wind} and {wind}
            // leave rain at 1 and wind at 2, so only wind is shared.
            auto [it, inserted] = position.try_emplace(word, tally.size());
            if (inserted) tally.emplace_back(std::move(word), 1);
            else ++tally[it->second].second;
        }
    }
    for (const auto& [word, count] : tally) {
        allWords.push_back(word);
        if (count >= 2 || used.size() == 1) sharedWords.push_back(word);
    }
}

void CollectGroupWords(const std::set<int32_t>& selection, std::vector<std::string>& allWords,
                       std::vector<std::string>& sharedWords) {
    CollectGroupWords(gDocument, selection, allWords, sharedWords);
}
