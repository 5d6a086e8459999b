// Candidate search and the weighted draw.
//
// A pick runs: BuildCandidateFilter (once per pass per bus, or per library
// filter) -> FindCandidates (keyword values from the memo, one score per
// sound, the top n kept in a bounded heap) -> DrawCandidate (re-use penalty,
// weighted draw). FindCandidates is the hot loop of a build: it touches every
// candidate of the pool for every layer, so it hoists everything that does
// not depend on the sound out of the loop and looks bans up in hash sets
// only for the few sounds that would be kept.
#include "builder/CandidateSearch.h"

#include "builder/BuildRandom.h"
#include "library/LibrarySearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

// [SECTION] Use lists and bans

void UsedSoundList::Add(UsedSound use) {
    // The index entry is written before the push, when uses.size() is still the slot the new use
    // will take. The path and group id are also read here, before std::move empties the argument.
    byPath[use.path].push_back(static_cast<uint32_t>(uses.size()));
    if (use.groupId != 0) groupIds.insert(use.groupId);
    uses.push_back(std::move(use));
}

// Finds the use through the path index, then fills its slot with the last use, so only one other
// index entry has to change. Region and start are compared as exact floats, so the caller must
// pass the same stored values, not recomputed ones.
bool UsedSoundList::Remove(const UsedSound& use) {
    const auto same = [&use](const UsedSound& u) {
        return u.sourceOffset == use.sourceOffset && u.sourceDuration == use.sourceDuration &&
               u.startTime == use.startTime;
    };
    auto at = byPath.find(use.path);
    if (at == byPath.end()) return false;
    std::vector<uint32_t>& positions = at->second;
    auto found = std::find_if(positions.begin(), positions.end(), [&](uint32_t i) { return same(uses[i]); });
    if (found == positions.end()) return false;
    const uint32_t gone = *found;
    positions.erase(found);
    // An empty position list is dropped because SeenRecentlyFactor treats the mere presence of a
    // path in byPath as a use by the event.
    if (positions.empty()) byPath.erase(at);
    const uint32_t last = static_cast<uint32_t>(uses.size() - 1);
    // With four uses and slot 1 removed, the index entry holding 3 is rewritten to 1, then uses[3]
    // moves into slot 1. The entry must be found before the move, since the lookup needs the path
    // still stored in uses[last].
    if (gone != last) {
        std::vector<uint32_t>& moved = byPath[uses[last].path];
        *std::find(moved.begin(), moved.end(), last) = gone;
        uses[gone] = std::move(uses[last]);
    }
    uses.pop_back();
    return true;
}

// All three containers go together: byPath holds positions into uses, so clearing one alone would
// leave indexes to entries that no longer exist.
void UsedSoundList::Clear() {
    uses.clear();
    byPath.clear();
    groupIds.clear();
}

// Either a matching file id or a matching path bans the sound. A sound without a file id is judged
// by its path alone.
bool BannedSounds::Contains(const AnalysedSound& sound) const {
    if (!fileIds.empty() && !sound.fileId.empty() && fileIds.count(sound.fileId)) return true;
    return !paths.empty() && paths.count(sound.path) != 0;
}

BannedSounds MakeBannedSounds(const Document& document) {
    BannedSounds banned;
    for (const std::string& p : document.bannedFiles) banned.paths.insert(p);
    for (const std::string& id : document.bannedFileIds)
        if (!id.empty()) banned.fileIds.insert(id);
    return banned;
}

// [SECTION] Candidate filter

namespace {

// The filter's tokens: split at commas, trimmed of spaces, empties dropped.
std::vector<std::string> FilterTokens(const char* filter) {
    // For example " A, ,B C " gives "A" and "B C": inner spaces stay, and only the space character
    // is trimmed, so a tab remains part of a token.
    std::vector<std::string> tokens;
    std::string current;
    auto flush = [&] {
        size_t a = current.find_first_not_of(' ');
        size_t b = current.find_last_not_of(' ');
        if (a != std::string::npos) tokens.push_back(current.substr(a, b - a + 1));
        current.clear();
    };
    for (const char* p = filter; *p; ++p) {
        if (*p == ',')
            flush();
        else
            current.push_back(*p);
    }
    // The last token has no comma after it, so it is flushed here.
    flush();
    return tokens;
}

} // namespace

// The result points straight into each library's files, so it holds only while those vectors are
// neither resized nor reallocated. Order is library order, then file order, which later decides
// ties.
CandidateList BuildCandidateFilter(const std::vector<SfxLibrary>& libraries, int32_t bus, const char* filter) {
    CandidateList list;
    if (filter && std::strcmp(filter, "~none~") == 0) return list;
    const bool anyName = !filter || !*filter;
    // Tokens serve only the previous-name test below, which needs a whole, case-sensitive match. A
    // null filter never reaches FilterTokens.
    const std::vector<std::string> tokens = anyName ? std::vector<std::string>() : FilterTokens(filter);
    size_t total = 0;
    for (const SfxLibrary& lib : libraries) total += lib.files.size();
    list.reserve(total);
    for (const SfxLibrary& lib : libraries) {
        if (!lib.enabled) continue;
        // A library is left out only when both its tag and the requested bus are set and differ; a
        // negative value on either side lets it through.
        if (lib.userTag >= 0 && bus >= 0 && lib.userTag != bus) continue;
        bool included = anyName || LibraryFilterMatches(lib.name, filter);
        for (size_t i = 0; !included && i < lib.previousName.size(); ++i)
            included = std::find(tokens.begin(), tokens.end(), lib.previousName[i]) != tokens.end();
        if (!included) continue;
        for (const AnalysedSound& s : lib.files) list.push_back(&s);
    }
    return list;
}

// [SECTION] Keyword values

void ScoreCandidatesChunk(const CandidateList& list, const std::vector<KeywordTerm>& terms, size_t begin, size_t end,
                          float* values) {
    // Writes only values[begin] to values[end - 1], which is what lets several threads share one
    // output array without a lock.
    for (size_t c = begin; c < end; ++c) {
        const AnalysedSound& sound = *list[c];
        int32_t sum = 0;
        int32_t counted = 0;
        bool excluded = false;
        for (const KeywordTerm& term : terms) {
            const bool longEnough = term.text.size() >= 2;
            const int32_t match = longEnough ? MatchScore(sound, term.text) : 0;
            // One failed term settles the sound, whatever the other terms scored, so the remaining
            // terms are not matched.
            if ((term.kind == KeywordRequired && match == 0) || (term.kind == KeywordExcluded && match > 0)) {
                excluded = true;
                break;
            }
            // Excluded terms and texts under two characters stay out of the average, so they do
            // not dilute the value of the terms that can match.
            if (term.kind != KeywordExcluded && longEnough) {
                ++counted;
                sum += match;
            }
        }
        // Matches of 2 and 1 over two counted terms give 3 / (3 x 2) = 0.5, so a value of 25. An
        // average match of 3 or more reaches the cap of 50. Testing counted first also keeps the
        // division away from zero.
        if (excluded)
            values[c] = -1.0f;
        else if (counted >= 1 && sum >= 1)
            values[c] = std::min(static_cast<float>(sum) / (3.0f * static_cast<float>(counted)), 1.0f) * 50.0f;
        else
            values[c] = 0.0f;
    }
}

void InvalidateKeywordMemo(Document& document) {
    document.scoreMemoValid = false;
    document.scoreMemoList = 0;
    document.scoreMemoCount = 0;
}

// Recomputes the values only when list address, length or term key differs from the last call. The
// memo is written without a lock, so calls on the same Document must not overlap.
const std::vector<float>& ScoreCandidatesParallel(Document& document, const CandidateList& list,
                                                  const std::vector<KeywordTerm>& terms) {
    const std::string key = KeywordTermsKey(terms);
    // The address stands for the list's contents, which are not compared. A list changed in place,
    // or another of equal length at the same address, would pass as the old one, so
    // InvalidateKeywordMemo has to run first.
    const uint64_t identity = reinterpret_cast<uint64_t>(list.data());
    if (document.scoreMemoValid && document.scoreMemoList == identity && document.scoreMemoCount == list.size() &&
        document.scoreMemoQuery == key)
        return document.scoreMemoScores;

    std::vector<float>& values = document.scoreMemoScores;
    values.assign(list.size(), 0.0f);
    const size_t count = list.size();
    // hardware_concurrency may return 0 when the count is unknown; that case takes the
    // single-threaded path too.
    const unsigned hardware = std::thread::hardware_concurrency();
    if (count < 4000 || hardware < 2) {
        ScoreCandidatesChunk(list, terms, 0, count, values.data());
    } else {
        const size_t threads = std::min<size_t>(hardware, 16);
        // Rounded up so the chunks cover the whole list: 4001 sounds on 16 threads give chunks of
        // 251, the last one holding 236.
        const size_t chunk = (count + threads - 1) / threads;
        std::vector<std::thread> workers;
        workers.reserve(threads - 1);
        for (size_t k = 1; k < threads; ++k) {
            const size_t begin = k * chunk;
            const size_t end = std::min(count, (k + 1) * chunk);
            if (begin >= end) continue;
            workers.emplace_back(ScoreCandidatesChunk, std::cref(list), std::cref(terms), begin, end, values.data());
        }
        // The calling thread works through the first chunk itself, hence one worker fewer than
        // threads. The joins must come before the return, as the workers hold references to list
        // and terms and write into values.
        ScoreCandidatesChunk(list, terms, 0, std::min(chunk, count), values.data());
        for (std::thread& w : workers) w.join();
    }
    document.scoreMemoList = identity;
    document.scoreMemoCount = count;
    document.scoreMemoQuery = key;
    document.scoreMemoValid = true;
    return values;
}

// [SECTION] Scoring and top-n

namespace {
// The standard heap functions put the greatest element in front; with this reversed comparison
// that is the lowest score, the one to evict next.
bool Weaker(const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; }
} // namespace

void TopScores::Offer(const AnalysedSound* sound, float score) {
    // Once the heap is full, a score equal to the weakest kept is refused, so among ties the sound
    // offered earlier stays. This test also covers n_ == 0, where the heap has no front to read.
    if (!WouldKeep(score)) return;
    if (heap_.size() == n_) {
        std::pop_heap(heap_.begin(), heap_.end(), Weaker);
        heap_.back() = {sound, score};
    } else {
        heap_.push_back({sound, score});
    }
    std::push_heap(heap_.begin(), heap_.end(), Weaker);
}

std::vector<ScoredCandidate> TopScores::TakeSorted() {
    std::sort_heap(heap_.begin(), heap_.end(), Weaker);  // ascending by Weaker: best first
    return std::move(heap_);
}

CandidatePool MakeCandidatePool(CandidateList sounds) {
    CandidatePool pool;
    // Packing has to come before the move, which leaves the parameter without its sounds. Both
    // keep the same order, so position i means the same sound in each.
    PackSounds(sounds, pool.packed);
    pool.sounds = std::move(sounds);
    return pool;
}

std::vector<ScoredCandidate> FindCandidates(Document& document, const BannedSounds& banned, const CandidatePool& pool,
                                            const PickInputs& pickIn, const std::vector<KeywordTerm>& terms,
                                            int32_t maxCount) {
    const CandidateList& list = pool.sounds;
    if (maxCount <= 0 || list.empty()) return {};
    PickInputs pick = pickIn;
    // Overrides whatever the caller set, so the flag always agrees with whether keywordValues is
    // null.
    pick.hasTerms = !terms.empty();
    const float* keywordValues = pick.hasTerms ? ScoreCandidatesParallel(document, list, terms).data() : nullptr;
    const bool anyBans = !banned.paths.empty() || !banned.fileIds.empty();
    const PreparedPick prepared = PreparePick(pick);

    // A ban is looked up only for a sound that would be kept: bans are
    // rare, hashing every path is not.
    TopScores top(static_cast<size_t>(maxCount));
    const AnalysedSound* best = nullptr;
    float bestScore = 0.0f;
    // Below gate a score changes nothing: while nothing has entered the top,
    // the best score so far (the fallback); afterwards the top's threshold.
    // The common sound costs this one comparison.
    float gate = 0.0f;
    const size_t count = list.size();
    // Scored in blocks into a small buffer, so the scoring loop runs on its
    // own (vectorised, no other work between sounds) and the selection after it.
    constexpr size_t kBlock = 256;
    float scores[kBlock];
    for (size_t begin = 0; begin < count; begin += kBlock) {
        const size_t n = std::min(kBlock, count - begin);
        ScorePackedBatch(pool.packed, begin, n, prepared, keywordValues, scores);
        for (size_t i = 0; i < n; ++i) {
            const float s = scores[i];
            // Written as a negated test so that a NaN score is skipped as well.
            if (!(s > gate)) continue;
            const AnalysedSound* sound = list[begin + i];
            // Skipping here, before best and gate are touched, keeps a banned sound from raising
            // the bar for the allowed ones.
            if (anyBans && banned.Contains(*sound)) continue;
            if (s > bestScore) {
                bestScore = s;
                best = sound;
            }
            if (s > 5.0f) top.Offer(sound, s);
            // With maxCount 2 and scores 3, 8, 12, 6 the gate goes 3, 5, 8, and the 6 is then
            // skipped. Until the top is full its threshold is 0, so the 5 holds the gate up.
            gate = top.Empty() ? bestScore : std::max(5.0f, top.Threshold());
        }
    }
    if (top.Empty() && best) top.Offer(best, std::max(0.01f, bestScore));
    return top.TakeSorted();
}

// [SECTION] Re-use penalty and draw

float SeenRecentlyFactor(const AnalysedSound& sound, const UsedSoundList& eventUses, const UsedSoundList& otherUses,
                         float time) {
    // Checked before the early return for an empty otherUses, so a repeat within the event scores
    // 0 even when no other event has picks.
    if (eventUses.byPath.count(sound.path)) return 0.0f;
    if (sound.groupId != 0 && eventUses.groupIds.count(sound.groupId)) return 0.0f;
    if (otherUses.Empty()) return 1.0f;
    int c = 0;
    float dmin = 1e9f;
    auto it = otherUses.byPath.find(sound.path);
    if (it != otherUses.byPath.end()) {
        for (uint32_t i : it->second) {
            ++c;
            // Distance counts the same before and after time, and only the nearest use matters.
            dmin = std::min(dmin, std::fabs(time - otherUses.uses[i].startTime));
        }
    }
    float f = 1.0f;
    if (c >= 1 && dmin < 3.0f)
        f = 0.1f;
    else if (c >= 1 && dmin < 5.0f)
        f = 0.2f;
    else if (c >= 1 && dmin < 12.0f)
        f = 0.5f;
    // The count factor multiplies the distance factor: one use 4 s away gives 0.2 x 0.75 = 0.15,
    // while four uses all 12 s or more away give 0.3.
    if (c >= 4) return f * 0.3f;
    if (c >= 2) return f * 0.5f;
    if (c == 1) return f * 0.75f;
    return f;
}

void SortScoredDescending(std::vector<ScoredCandidate>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const ScoredCandidate& e) { return !(e.score > 0.0f); }),
               list.end());
    // The stable sort keeps ties in a fixed order, so the same list and generator state draw the
    // same sound.
    std::stable_sort(list.begin(), list.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
}

const AnalysedSound* DrawFromScored(std::vector<ScoredCandidate>& list, uint32_t& rng) {
    SortScoredDescending(list);
    if (list.empty()) return nullptr;
    if (list.size() == 1) return list[0].sound;
    double total = 0.0;
    for (const ScoredCandidate& e : list) total += e.score;
    if (!(total > 0.0)) return list[0].sound;
    // Scores 30 and 10 total 40; if the generator yields 0.8, r is 32, the running sum passes 30
    // and stops at 40, so the second sound is drawn.
    const double r = LcgNext(rng) * total;
    double running = 0.0;
    for (const ScoredCandidate& e : list) {
        running += e.score;
        if (running >= r) return e.sound;
    }
    return list[0].sound;
}

const AnalysedSound* DrawCandidate(std::vector<ScoredCandidate>& list, const UsedSoundList& eventUses,
                                   const UsedSoundList& otherUses, float time, uint32_t& rng) {
    // Scales the caller's scores in place, so a second call with the same list would apply the
    // penalty twice. When every factor is 0 the list ends up empty and the result is null.
    for (ScoredCandidate& e : list) e.score *= SeenRecentlyFactor(*e.sound, eventUses, otherUses, time);
    return DrawFromScored(list, rng);
}
