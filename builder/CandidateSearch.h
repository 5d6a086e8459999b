// Candidate search and the weighted draw: which library sounds a pick may
// use (bus and library filter), their keyword values (memoised in the
// Document per list and term key, fanned out over threads for big lists),
// the trimmed, scored list of the best of them, the re-use penalty, and the
// draw in proportion to score with the build's generator.
#pragma once

#include "builder/CandidateScoring.h"
#include "model/Document.h"
#include "model/KeywordTerms.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The sounds a pick may use: pointers into the libraries, never owned here.
using CandidateList = std::vector<const AnalysedSound*>;

// A candidate list with each sound's packed score inputs beside it, made once
// per list (per bus, or per library filter) and read by every pick.
struct CandidatePool {
    CandidateList sounds;
    PackedSounds packed; // the sounds' score inputs, in the same order

    size_t size() const { return sounds.size(); }
    bool empty() const { return sounds.empty(); }
};
CandidatePool MakeCandidatePool(CandidateList sounds);

// One entry of a scored list.
struct ScoredCandidate {
    const AnalysedSound* sound = nullptr;
    float score = 0.0f;
};

// One earlier pick.
struct UsedSound {
    std::string path;
    float sourceOffset = 0.0f;   // seconds into the sound the layer plays
    float sourceDuration = 0.0f; // seconds
    float startTime = 0.0f;      // timeline start of the layer that used it
    uint64_t groupId = 0;        // multi-mono group id, 0 none
};

// An ordered list of picks with an index by path, so the re-use penalty and
// the region choice look a sound's earlier uses up without walking every
// layer of the project.
struct UsedSoundList {
    std::vector<UsedSound> uses;
    std::unordered_map<std::string, std::vector<uint32_t>> byPath; // -> positions in uses
    std::unordered_set<uint64_t> groupIds;                         // non-zero group ids in uses

    void Add(UsedSound use);
    // Takes out one use equal to `use` (path, region and start; a group id
    // is not compared); false when there is none. The last use takes its
    // place, so the order of the others changes (nothing reads it).
    bool Remove(const UsedSound& use);
    void Clear();
    bool Empty() const { return uses.empty(); }
};

// The project's banned paths and file ids as hash sets, made once per build
// pass from the Document's lists.
struct BannedSounds {
    std::unordered_set<std::string> paths;
    std::unordered_set<std::string> fileIds;

    bool Contains(const AnalysedSound& sound) const;
};
BannedSounds MakeBannedSounds(const Document& document);

// The sounds of every enabled library whose bus binding (its userTag; -1 any
// bus) allows bus (-1 no restriction) and whose name, or one of its previous
// names, passes filter (null or empty: every library; "~none~": none).
CandidateList BuildCandidateFilter(const std::vector<SfxLibrary>& libraries, int32_t bus, const char* filter);

// The keyword values of list for terms (one per candidate, -1 excluded, 0 no
// match, up to 50), from the Document's memo when it was made for the same
// list and terms. The returned reference lives until the next call or the
// next clearing of the memo. Runs on up to 16 threads from 4000 candidates.
const std::vector<float>& ScoreCandidatesParallel(Document& document, const CandidateList& list,
                                                  const std::vector<KeywordTerm>& terms);

// The worker body: keyword values of list[begin, end) into values.
void ScoreCandidatesChunk(const CandidateList& list, const std::vector<KeywordTerm>& terms, size_t begin,
                          size_t end, float* values);

// Clears the memo's valid flag and list identity.
void InvalidateKeywordMemo(Document& document);

// The n highest scores offered, kept in a min-heap whose front is the
// weakest kept: a score that cannot enter costs one comparison.
class TopScores {
public:
    explicit TopScores(size_t n) : n_(n) { heap_.reserve(n); }
    bool WouldKeep(float score) const { return n_ > 0 && (heap_.size() < n_ || score > heap_.front().score); }
    // The score an offer must beat to be kept: the weakest kept once full,
    // else 0 (a larger heap keeps anything offered).
    float Threshold() const { return heap_.size() < n_ ? 0.0f : heap_.front().score; }
    void Offer(const AnalysedSound* sound, float score);
    bool Empty() const { return heap_.empty(); }
    // The kept entries, best first; the object is empty afterwards.
    std::vector<ScoredCandidate> TakeSorted();

private:
    size_t n_;
    std::vector<ScoredCandidate> heap_;
};

// The best candidates for a pick, best first, at most maxCount long: banned
// and excluded sounds skipped, only scores above 5 kept (or, when none is,
// the single best above 0 raised to at least 0.01).
std::vector<ScoredCandidate> FindCandidates(Document& document, const BannedSounds& banned, const CandidatePool& pool,
                                            const PickInputs& pick, const std::vector<KeywordTerm>& terms,
                                            int32_t maxCount);

// Re-use penalty 0..1 of sound for a layer at time seconds: 0 when the event
// already uses the sound (or its multi-mono group), less the nearer and more
// often other events used it.
float SeenRecentlyFactor(const AnalysedSound& sound, const UsedSoundList& eventUses, const UsedSoundList& otherUses,
                         float time);

// Multiplies every score by SeenRecentlyFactor, then draws (DrawFromScored).
const AnalysedSound* DrawCandidate(std::vector<ScoredCandidate>& list, const UsedSoundList& eventUses,
                                   const UsedSoundList& otherUses, float time, uint32_t& rng);

// The draw steps without the re-use factor: scores <= 0 removed, sorted by
// descending score, then one entry drawn in proportion to score. One entry
// is taken without advancing rng; none gives nullptr.
const AnalysedSound* DrawFromScored(std::vector<ScoredCandidate>& list, uint32_t& rng);

// Removes scores <= 0 and sorts by descending score (ties by list position).
void SortScoredDescending(std::vector<ScoredCandidate>& list);
