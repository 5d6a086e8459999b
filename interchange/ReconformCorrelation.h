// Audio comparisons of the re-conform: where a returned clip's audio sits in
// its original delivery. From strict to loose: a bit-exact search, a
// normalised cross-correlation (forward and on time-reversed audio), and the
// test whether a short piece the workstation rendered is a mix of the two
// clips around it. Every input is a file's first channel as signed 32-bit
// samples (full scale 2^31); indices are indices into those arrays. Any
// thread; nothing here keeps state between calls.
//
// Memory stays bounded whatever the original's length: the correlation runs
// in overlap-save blocks of about four times the query (one window spectrum
// per block serves both passes), and the peak search streams over the
// values instead of keeping them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

// Result of a correlation search. forwardPeak and reversedPeak keep the best
// value of each pass, accepted or not, for the report of a miss.
struct CorrelationMatch {
    bool found = false;
    bool reversed = false;
    int64_t lag = 0;
    double peak = 0.0;
    double forwardPeak = -2.0;
    double reversedPeak = -2.0;
};

// The 64-sample anchors of one original, indexed once so that many clips
// searched against it do not each scan it from the start. Only windows whose
// content hash falls in a fixed 1/64 of the hash range are indexed; a query
// picks its anchor by the same rule, so every true match is still found.
struct ExactAnchorIndex {
    std::vector<std::pair<uint64_t, int64_t>> anchors; // (window hash, position), sorted
};

ExactAnchorIndex BuildExactAnchorIndex(std::span<const int32_t> original);

// Whether returned [b, e) occurs bit for bit in original; offset is then L
// with original index = returned index + L, the candidate nearest to
// expected winning. An anchor window must hold no zero sample and span more
// than 262,144 in value; at most 64 anchor hits are verified. index, when
// given, must have been built from original.
bool ReconformExactOffset(std::span<const int32_t> returned, int64_t b, int64_t e, std::span<const int32_t> original,
                          int64_t expected, int64_t& offset, const ExactAnchorIndex* index = nullptr);

// The same search answered from the original's index and the few stretches
// of the original its candidates name, read on demand, so the original need
// not be decoded whole. read(from, count, out) fills out with the original's
// samples [from, from + count) as ReconformExactOffset would see them, false
// when they cannot be read. Undecided when the clip holds no indexed anchor
// (only a scan of the whole original could answer) or a read failed; then
// the caller searches the decoded original. Otherwise the answer
// ReconformExactOffset gives with the same index.
enum class ExactSearchAnswer { Found, NotFound, Undecided };
using OriginalSampleReader = std::function<bool(int64_t from, int64_t count, int32_t* out)>;
ExactSearchAnswer ReconformExactOffsetFromIndex(std::span<const int32_t> returned, int64_t b, int64_t e,
                                                int64_t originalLength, const OriginalSampleReader& read,
                                                int64_t expected, const ExactAnchorIndex& index, int64_t& offset);

// Pearson correlation of q with w at every lag 0..m-n (values in [-1, 1]);
// empty when n < 64, m < n, n + m > 268,435,456 or q is flat.
std::vector<float> ReconformSlidingCorrelation(std::span<const float> q, std::span<const float> w);

// Searches returned [b, e) (at most its first 480,000 samples) in original
// [w0, w1 + the returned length), forward and reversed. A pass is accepted
// with a peak of at least 0.5 that stands 0.15 above every value more than
// 96 lags away; the higher accepted pass wins, forward on a tie. lag is the
// offset of original to returned indices (forward), or the original index
// where the reversed query begins.
CorrelationMatch ReconformOffsetByCorrelation(std::span<const int32_t> returned, int64_t b, int64_t e,
                                              std::span<const int32_t> original, int64_t w0, int64_t w1);

// 1 when piece p is, block by block, a mix of a and c with no negative gain
// (median fit at least 0.95), 0 when not, -1 when fewer than two loud
// blocks can be judged.
int ReconformMixTest(std::span<const int32_t> p, std::span<const int32_t> a, std::span<const int32_t> c);
