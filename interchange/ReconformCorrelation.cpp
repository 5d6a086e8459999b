// Audio comparisons of the re-conform (see ReconformCorrelation.h).
//
// The correlation, per pass (forward query, reversed query):
//
//   query   centred once, its energy E_q, its spectrum Q (size N)
//   blocks  lags L0 .. L0 + N - n of the window: the window's N samples
//           from L0 are transformed once (W) and serve both passes;
//           R = inverse(W * conj(Q)) / N holds the block's raw products
//           without wrap-around for the first N - n + 1 lags
//   norm    the window's sum and sum of squares over each lag's n samples
//           slide through the block in double; corr = R / sqrt(V * E_q)
//   peak    streamed: the best value, and the best more than 96 lags away
//           on either side of it (a delay line of 97 values holds what
//           may still turn out to be next to a later peak)
//
// N is the smaller of the whole search (one block) and twice the fast size
// of twice the query (about four times the query), so a 30-minute original
// costs blocks of a few MB instead of a transform of hundreds of MB.
#include "interchange/ReconformCorrelation.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Finds where a stretch of returned audio lies in an original, and tests whether a signal is a mix
// of two others. The exact road takes one distinctive 64-sample window as an anchor, finds it
// through a sorted hash index or a plain scan, and compares the whole range at the hits. The
// correlation road tolerates changed samples: CorrelateBlocks hands normalised values to a
// visitor, which stores them or tracks the peaks of a forward and a reversed reading.
// ReconformMixTest stands apart and fits two gains block by block.
constexpr int64_t kAnchorLength = 64;
constexpr int64_t kAnchorStride = 16;
constexpr int32_t kAnchorRange = 262144;
// Bounds the work on repetitive audio, where one window can match at very many places; places
// after the 64th match are not looked at.
constexpr int kMaxAnchorHits = 64;
constexpr int64_t kMaxQuery = 480000;
constexpr int64_t kMinQuery = 2048;
// Limits query and window together to 2^28 samples, which keeps the transform sizes within the int
// that kissfft takes.
constexpr int64_t kMaxSearch = 0x10000000;
constexpr int64_t kSideDistance = 96;
// 2^-31, which maps 32-bit samples to -1 up to just under 1.
constexpr double kScale = 1.0 / 2147483648.0;

//-----------------------------------------------------------------------------
// [SECTION] Exact search
//-----------------------------------------------------------------------------

constexpr uint64_t kHashBase = 0x100000001b3ull;

// The base to the power 63, modulo 2^64: the weight of a window's oldest sample, which RollHash
// needs to take that sample out again.
uint64_t HashBasePower() {
    uint64_t p = 1;
    for (int64_t k = 0; k < kAnchorLength - 1; ++k) p *= kHashBase;
    return p;
}

// A polynomial hash in which x[0] has the highest weight. Samples go through uint32_t here and in
// RollHash, so both treat negative values alike; x must have 64 readable samples.
uint64_t WindowHash(const int32_t* x) {
    uint64_t h = 0;
    for (int64_t k = 0; k < kAnchorLength; ++k) h = h * kHashBase + static_cast<uint32_t>(x[k]);
    return h;
}

// Moves the hash one sample on: the oldest term is subtracted, the rest move up one power, and the
// new sample enters with weight 1. The result equals WindowHash of the next window, with unsigned
// wrap-around included.
uint64_t RollHash(uint64_t h, int32_t out, int32_t in, uint64_t power) {
    return (h - static_cast<uint32_t>(out) * power) * kHashBase + static_cast<uint32_t>(in);
}

// One window in 64, by the mixed hash's top bits.
bool IsIndexedHash(uint64_t h) { return ((h * 0x9E3779B97F4A7C15ull) >> 58) == 0; }

// Accepts only windows distinctive enough to search for: a single zero sample or a small spread
// rejects them, since silence and near-constant audio would match in many places.
bool IsAnchorWindow(const int32_t* x) {
    int32_t lo = x[0], hi = x[0];
    for (int64_t k = 0; k < kAnchorLength; ++k) {
        if (x[k] == 0) return false;
        lo = std::min(lo, x[k]);
        hi = std::max(hi, x[k]);
    }
    // Widened first, because the difference of two 32-bit samples can exceed int32_t.
    return static_cast<int64_t>(hi) - lo > kAnchorRange;
}

bool SameSamples(const int32_t* a, const int32_t* b, int64_t count) {
    return std::memcmp(a, b, static_cast<size_t>(count) * sizeof(int32_t)) == 0;
}

// Verifies candidate L and keeps the first verified, replaced only by one
// strictly nearer to expected. same(at, x, count): whether the original's
// count samples from at equal x.
template <class Same>
void TakeCandidate(std::span<const int32_t> ret, int64_t s, int64_t e, int64_t length, const Same& same, int64_t L,
                   int64_t expected, bool& found, int64_t& best) {
    // L is original position minus returned position, so [s, e) lands on [s + L, e + L). The check
    // comes before same, which reads the original without a bounds test of its own.
    if (s + L < 0 || e + L > length) return;
    if (!same(s + L, ret.data() + s, e - s)) return;
    // On equal distance the earlier candidate stays: with expected 100, a best of 90 is not
    // replaced by 110.
    if (!found || std::llabs(L - expected) < std::llabs(best - expected)) {
        found = true;
        best = L;
    }
}

// The indexed road: the first window of [s, e) that is both an anchor and
// indexed. False when there is none (the caller scans instead).
template <class Same>
bool IndexedSearch(std::span<const int32_t> ret, int64_t s, int64_t e, int64_t length, const Same& same,
                   int64_t expected, const ExactAnchorIndex& index, bool& found, int64_t& best) {
    const uint64_t power = HashBasePower();
    // Reads 64 samples at once, so callers must have made sure that e - s is at least
    // kAnchorLength.
    uint64_t h = WindowHash(ret.data() + s);
    for (int64_t a = s; a + kAnchorLength <= e; ++a) {
        if (a > s) h = RollHash(h, ret[static_cast<size_t>(a - 1)], ret[static_cast<size_t>(a + kAnchorLength - 1)], power);
        if (!IsIndexedHash(h) || !IsAnchorWindow(ret.data() + a)) continue;
        // INT64_MIN sorts before any position, so this lands on the first entry with hash h; equal
        // hashes follow in rising position.
        auto it = std::lower_bound(index.anchors.begin(), index.anchors.end(), std::make_pair(h, INT64_MIN));
        int hits = 0;
        for (; it != index.anchors.end() && it->first == h && hits < kMaxAnchorHits; ++it) {
            // Equal hashes do not prove equal samples, so the window itself is compared. A mere
            // collision does not count towards the hit limit.
            if (it->second + kAnchorLength > length || !same(it->second, ret.data() + a, kAnchorLength)) continue;
            ++hits;
            TakeCandidate(ret, s, e, length, same, it->second - a, expected, found, best);
        }
        // True means the index could answer, even when no candidate held. The index has all
        // windows whose hash passes IsIndexedHash, so a second anchor is not tried.
        return true;
    }
    return false;
}

//-----------------------------------------------------------------------------
// [SECTION] Correlation in blocks
//-----------------------------------------------------------------------------

struct FftFree {
    // Lets unique_ptr release plans through kissfft's own function on each return path.
    void operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }
};
using FftPlan = std::unique_ptr<kiss_fftr_state, FftFree>;

// The best value and the best more than 96 lags from it, over values that
// arrive in lag order.
struct PeakTracker {
    double best = -std::numeric_limits<double>::infinity();
    int64_t bestLag = -1;
    double before = -std::numeric_limits<double>::infinity(); // lags <= bestLag - 97
    double after = -std::numeric_limits<double>::infinity();  // lags >= bestLag + 97
    double delayedMax = -std::numeric_limits<double>::infinity(); // lags <= current - 97
    // A ring of 97 values: when a lag arrives, its slot still holds the value from 97 lags
    // earlier. This relies on lags that start at 0 and rise by one.
    std::array<double, kSideDistance + 1> delay{};

    void Add(int64_t lag, double value) {
        const size_t slot = static_cast<size_t>(lag % (kSideDistance + 1));
        // Up to lag 96 the slot has not been written, and its initial 0 would pass for a real
        // value.
        if (lag > kSideDistance) delayedMax = std::max(delayedMax, delay[slot]);
        if (value > best) {
            best = value;
            bestLag = lag;
            // delayedMax covers the lags up to 97 before the new best; for a new best at 300 that
            // is 0 to 203. Values gathered in after belonged to the old best, so after starts
            // again.
            before = delayedMax;
            after = -std::numeric_limits<double>::infinity();
        } else if (lag - bestLag > kSideDistance) {
            after = std::max(after, value);
        }
        delay[slot] = value;
    }
    double Side() const {
        const double side = std::max(before, after);
        // With no value that far from the peak the answer is -2, below any correlation.
        return std::isfinite(side) ? side : -2.0;
    }
};

// One query's transform and energy, kept across the blocks. A flat query stays unusable and is not
// visited.
struct CorrelationPass {
    std::vector<kiss_fft_cpx> spectrum;
    double energy = 0.0;
    bool usable = false;
};

// Calls visit(pass, lag, value) for every lag 0..m-n of every usable query.
// False (nothing visited) when the sizes are out of range or a plan cannot
// be made. window(i) gives window sample i as a float.
template <class Window, class Visit>
bool CorrelateBlocks(const std::vector<std::vector<float>>& queries, int64_t m, Window window, Visit visit) {
    if (queries.empty()) return false;
    // The first query sets the length for all, so the queries must be equally long.
    const int64_t n = static_cast<int64_t>(queries.front().size());
    if (n < 64 || m < n || n + m > kMaxSearch) return false;
    // kissfft's real transforms need an even length, hence twice a fast half size, rounded up to
    // cover n + m samples.
    const int64_t whole = 2 * static_cast<int64_t>(kiss_fft_next_fast_size(static_cast<int>((n + m + 1) / 2)));
    const int64_t blocked = 2 * static_cast<int64_t>(kiss_fft_next_fast_size(static_cast<int>(2 * n)));
    const int64_t N = std::min(whole, blocked);
    FftPlan forward(kiss_fftr_alloc(static_cast<int>(N), 0, nullptr, nullptr));
    FftPlan inverse(kiss_fftr_alloc(static_cast<int>(N), 1, nullptr, nullptr));
    if (!forward || !inverse) return false;

    const size_t bins = static_cast<size_t>(N / 2 + 1);
    std::vector<float> buffer(static_cast<size_t>(N));
    std::vector<CorrelationPass> passes(queries.size());
    bool any = false;
    for (size_t p = 0; p < queries.size(); ++p) {
        const std::vector<float>& q = queries[p];
        // Removing the query's mean is enough: the centred query sums to zero, so a constant
        // offset in the window adds nothing to the products.
        double mean = 0.0;
        for (float v : q) mean += v;
        mean /= static_cast<double>(n);
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        double energy = 0.0;
        for (int64_t k = 0; k < n; ++k) {
            const double c = q[static_cast<size_t>(k)] - mean;
            buffer[static_cast<size_t>(k)] = static_cast<float>(c);
            energy += c * c;
        }
        // A constant query has no energy to divide by, so its pass is left out.
        if (energy <= 1e-20) continue;
        passes[p].energy = energy;
        passes[p].usable = true;
        passes[p].spectrum.resize(bins);
        kiss_fftr(forward.get(), buffer.data(), passes[p].spectrum.data());
        any = true;
    }
    if (!any) return false;

    const int64_t lastLag = m - n;
    // The number of lags in a block that are free of wrap-around. With n = 48000 and N = 192000 it
    // is 144001; a window of 480000 samples has 432001 lags and takes three blocks, the last with
    // 143999 lags.
    const int64_t step = N - n + 1;
    std::vector<kiss_fft_cpx> windowSpectrum(bins), product(bins);
    std::vector<float> raw(static_cast<size_t>(N));
    std::vector<double> variance(static_cast<size_t>(step));
    for (int64_t L0 = 0; L0 <= lastLag; L0 += step) {
        const int64_t lags = std::min(step, lastLag - L0 + 1);
        // Past the window's end the block is filled with zeros; the lags visited do not reach into
        // them.
        for (int64_t j = 0; j < N; ++j)
            buffer[static_cast<size_t>(j)] = L0 + j < m ? window(L0 + j) : 0.0f;
        // Summed afresh for each block, so rounding errors of the sliding update do not build up
        // over a long window.
        double s1 = 0.0, s2 = 0.0;
        for (int64_t k = 0; k < n; ++k) {
            const double v = buffer[static_cast<size_t>(k)];
            s1 += v;
            s2 += v * v;
        }
        for (int64_t j = 0; j < lags; ++j) {
            if (j > 0) {
                // Lag j covers buffer samples j to j + n - 1: the sample before it leaves and the
                // last one enters. The largest index is N - 1, because step is N - n + 1.
                const double out = buffer[static_cast<size_t>(j - 1)], in = buffer[static_cast<size_t>(j + n - 1)];
                s1 += in - out;
                s2 += in * in - out * out;
            }
            // The sum of squared deviations from the mean, not divided by n, to match the query's
            // energy. Rounding can push it slightly below zero, which the threshold at the visit
            // catches.
            variance[static_cast<size_t>(j)] = s2 - s1 * s1 / static_cast<double>(n);
        }
        kiss_fftr(forward.get(), buffer.data(), windowSpectrum.data());
        // Blocks rise in lag and each pass walks its block upwards, so a pass gets its lags in the
        // order PeakTracker needs, although passes alternate between blocks.
        for (size_t p = 0; p < passes.size(); ++p) {
            if (!passes[p].usable) continue;
            const std::vector<kiss_fft_cpx>& q = passes[p].spectrum;
            for (size_t k = 0; k < bins; ++k) {
                const kiss_fft_cpx& a = windowSpectrum[k];
                // Multiplying by the conjugate of the query's spectrum gives correlation; without
                // the conjugate it would be convolution.
                product[k].r = a.r * q[k].r + a.i * q[k].i;
                product[k].i = a.i * q[k].r - a.r * q[k].i;
            }
            kiss_fftri(inverse.get(), product.data(), raw.data());
            for (int64_t j = 0; j < lags; ++j) {
                const double V = variance[static_cast<size_t>(j)];
                // kissfft's inverse is not scaled, so the factor N is taken out here.
                const double R = static_cast<double>(raw[static_cast<size_t>(j)]) / static_cast<double>(N);
                // A flat stretch of the window has no defined correlation and is reported as 0, so
                // each lag still gets a value.
                visit(p, L0 + j, V > 1e-20 ? R / std::sqrt(V * passes[p].energy) : 0.0);
            }
        }
    }
    return true;
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Public operations
//-----------------------------------------------------------------------------

ExactAnchorIndex BuildExactAnchorIndex(std::span<const int32_t> original) {
    ExactAnchorIndex index;
    const int64_t length = static_cast<int64_t>(original.size());
    if (length < kAnchorLength) return index;
    const uint64_t power = HashBasePower();
    uint64_t h = WindowHash(original.data());
    for (int64_t p = 0; p + kAnchorLength <= length; ++p) {
        if (p > 0)
            h = RollHash(h, original[static_cast<size_t>(p - 1)], original[static_cast<size_t>(p + kAnchorLength - 1)],
                         power);
        // Only the hash decides here. Whether a window is distinctive is checked on the returned
        // side, which is enough because matching windows have the same samples.
        if (IsIndexedHash(h)) index.anchors.emplace_back(h, p);
    }
    // Orders by hash, then position, as the binary search in IndexedSearch requires.
    std::sort(index.anchors.begin(), index.anchors.end());
    return index;
}

bool ReconformExactOffset(std::span<const int32_t> returned, int64_t b, int64_t e, std::span<const int32_t> original,
                          int64_t expected, int64_t& offset, const ExactAnchorIndex* index) {
    const int64_t s = std::max<int64_t>(b, 0);
    e = std::min<int64_t>(e, static_cast<int64_t>(returned.size()));
    // Too short to hold an anchor. On this and the other false returns offset keeps the caller's
    // value.
    if (e - s < kAnchorLength) return false;
    bool found = false;
    int64_t best = 0;
    const int64_t length = static_cast<int64_t>(original.size());
    const auto same = [&](int64_t at, const int32_t* x, int64_t count) {
        return SameSamples(original.data() + at, x, count);
    };
    // The scan runs without an index, or when the range has no window that is both indexed and an
    // anchor. An index that answered "not there" is taken at its word.
    if (!index || !IndexedSearch(returned, s, e, length, same, expected, *index, found, best)) {
        int64_t anchor = -1;
        // Steps of 16 merely choose the anchor in the returned audio; the original is then scanned
        // at each position, so the offset need not be a multiple of 16.
        for (int64_t a = s; a + kAnchorLength <= e; a += kAnchorStride)
            if (IsAnchorWindow(returned.data() + a)) {
                anchor = a;
                break;
            }
        if (anchor < 0) return false;
        const int32_t* pattern = returned.data() + anchor;
        int hits = 0;
        for (int64_t p = 0; p + kAnchorLength <= length && hits < kMaxAnchorHits; ++p) {
            // Comparing the first sample alone rejects most positions before the 64-sample compare
            // is called.
            if (original[static_cast<size_t>(p)] != pattern[0] || !SameSamples(original.data() + p, pattern, kAnchorLength))
                continue;
            ++hits;
            TakeCandidate(returned, s, e, length, same, p - anchor, expected, found, best);
        }
    }
    if (found) offset = best;
    return found;
}

ExactSearchAnswer ReconformExactOffsetFromIndex(std::span<const int32_t> returned, int64_t b, int64_t e,
                                                int64_t originalLength, const OriginalSampleReader& read,
                                                int64_t expected, const ExactAnchorIndex& index, int64_t& offset) {
    const int64_t s = std::max<int64_t>(b, 0);
    e = std::min<int64_t>(e, static_cast<int64_t>(returned.size()));
    if (e - s < kAnchorLength) return ExactSearchAnswer::NotFound;
    std::vector<int32_t> window;
    bool readFailed = false;
    // Compares through read instead of a span in memory. A failed read looks like a mismatch to
    // the search, so readFailed keeps it from being reported as NotFound.
    const auto same = [&](int64_t at, const int32_t* x, int64_t count) {
        window.resize(static_cast<size_t>(count));
        if (!read(at, count, window.data())) {
            readFailed = true;
            return false;
        }
        return SameSamples(window.data(), x, count);
    };
    bool found = false;
    int64_t best = 0;
    // One failed read makes the answer Undecided even if another candidate held, because the
    // unread one might have been nearer to expected.
    if (!IndexedSearch(returned, s, e, originalLength, same, expected, index, found, best) || readFailed)
        return ExactSearchAnswer::Undecided;
    if (!found) return ExactSearchAnswer::NotFound;
    offset = best;
    return ExactSearchAnswer::Found;
}

// Element k compares q with the n samples of w from k, so 1000 against 5000 samples gives 4001
// values. The result is empty when the sizes are out of range, q is flat or no plan can be made.
std::vector<float> ReconformSlidingCorrelation(std::span<const float> q, std::span<const float> w) {
    const int64_t n = static_cast<int64_t>(q.size()), m = static_cast<int64_t>(w.size());
    std::vector<float> out;
    if (n < 64 || m < n || n + m > kMaxSearch) return out;
    out.assign(static_cast<size_t>(m - n + 1), 0.0f);
    const std::vector<std::vector<float>> queries{std::vector<float>(q.begin(), q.end())};
    const bool ran = CorrelateBlocks(queries, m, [&](int64_t i) { return w[static_cast<size_t>(i)]; },
                                     [&](size_t, int64_t lag, double value) {
                                         out[static_cast<size_t>(lag)] = static_cast<float>(value);
                                     });
    if (!ran) out.clear();
    return out;
}

CorrelationMatch ReconformOffsetByCorrelation(std::span<const int32_t> returned, int64_t b, int64_t e,
                                              std::span<const int32_t> original, int64_t w0, int64_t w1) {
    CorrelationMatch match;
    const int64_t s = std::max<int64_t>(b, 0);
    const int64_t eR = std::min<int64_t>(e, static_cast<int64_t>(returned.size()));
    if (eR <= s) return match;
    // At most 480000 samples are compared, however long the range is; under 2048 the search
    // returns no match.
    const int64_t g = std::min(s + kMaxQuery, eR) - s;
    if (g < kMinQuery) return match;
    const int64_t ws = std::max<int64_t>(w0, 0);
    // w1 is widened by the length of the whole range, so a range that starts at w1 still fits in
    // the window, as far as the original reaches.
    const int64_t we = std::min<int64_t>(w1 + (eR - s), static_cast<int64_t>(original.size()));
    if (we - ws < g) return match;

    std::vector<std::vector<float>> queries(2, std::vector<float>(static_cast<size_t>(g)));
    for (int64_t k = 0; k < g; ++k) {
        queries[0][static_cast<size_t>(k)] = static_cast<float>(returned[static_cast<size_t>(s + k)] * kScale);
        // Reads backwards from the end of the range, so a return that was reversed lines up with
        // the original running forwards.
        queries[1][static_cast<size_t>(k)] = static_cast<float>(returned[static_cast<size_t>(eR - 1 - k)] * kScale);
    }
    PeakTracker trackers[2];
    const bool ran = CorrelateBlocks(
        queries, we - ws, [&](int64_t i) { return static_cast<float>(original[static_cast<size_t>(ws + i)] * kScale); },
        [&](size_t pass, int64_t lag, double value) { trackers[pass].Add(lag, value); });
    if (!ran) return match;

    for (int pass = 0; pass < 2; ++pass) {
        const PeakTracker& t = trackers[pass];
        // No lag was visited for this pass, as with a flat query, so its peak is left as it was.
        if (t.bestLag < 0) continue;
        (pass == 0 ? match.forwardPeak : match.reversedPeak) = t.best;
        // The peak must also stand out from distant lags, since repeating material gives several
        // alike. With a peak of 0.80, a side value of 0.60 passes and 0.70 does not. Negative side
        // values count as 0.
        const bool accepted = t.best >= 0.5 && t.best - std::max(t.Side(), 0.0) >= 0.15;
        if (accepted && (!match.found || t.best > match.peak)) {
            match.found = true;
            match.reversed = pass == 1;
            match.peak = t.best;
            // Forward, lag is the offset to add to a returned position: s = 1000, ws = 5000 and
            // bestLag = 200 give 4200. Reversed, it is the original position, here 5200, that
            // pairs with the last returned sample, eR - 1.
            match.lag = pass == 0 ? ws + t.bestLag - s : ws + t.bestLag;
        }
    }
    return match;
}

// Tests whether p is a mix of a and c with gains that may change between blocks of 128 samples: 1
// for yes, 0 for no, -1 when there is too little to judge. Samples after the last full block are
// ignored.
int ReconformMixTest(std::span<const int32_t> p, std::span<const int32_t> a, std::span<const int32_t> c) {
    const size_t n = std::min({p.size(), a.size(), c.size()});
    if (n < 128) return -1;
    std::vector<double> fits;
    for (size_t block = 0; block + 128 <= n; block += 128) {
        double Epp = 0, Eaa = 0, Ecc = 0, Eac = 0, Eap = 0, Ecp = 0;
        for (size_t k = block; k < block + 128; ++k) {
            const double pv = p[k] * kScale, av = a[k] * kScale, cv = c[k] * kScale;
            Epp += pv * pv;
            Eaa += av * av;
            Ecc += cv * cv;
            Eac += av * cv;
            Eap += av * pv;
            Ecp += cv * pv;
        }
        // A mean square under 1e-9 over 128 samples is too quiet for a meaningful fit, so the
        // block has no vote.
        if (Epp < 1.28e-7) continue;
        double ga = 0, gc = 0;
        const double det = Eaa * Ecc - Eac * Eac;
        if (std::fabs(det) > 1e-18) {
            // The least-squares gains, solved from the two normal equations by Cramer's rule.
            ga = (Eap * Ecc - Ecp * Eac) / det;
            gc = (Ecp * Eaa - Eap * Eac) / det;
        } else if (Eaa > 1e-18) {
            ga = Eap / Eaa;
        } else if (Ecc > 1e-18) {
            gc = Ecp / Ecc;
        } else {
            continue;
        }
        // A clearly negative gain is not taken as a mix and counts as a fit of 0; the small margin
        // allows for rounding.
        if (ga < -0.001 || gc < -0.001) {
            fits.push_back(0.0);
            continue;
        }
        // The energy of p - ga * a - gc * c, expanded into the sums at hand, so the samples are
        // not read again. Rounding can make it slightly negative, hence the clamp below.
        const double residual =
            Epp - 2 * (ga * Eap + gc * Ecp) + ga * ga * Eaa + 2 * ga * gc * Eac + gc * gc * Ecc;
        fits.push_back(1.0 - std::max(residual, 0.0) / Epp);
    }
    if (fits.size() < 2) return -1;
    std::sort(fits.begin(), fits.end());
    // The median, the upper one for an even count: index 2 for 4 fits as for 5. A few bad blocks
    // therefore do not overturn the result.
    return fits[(fits.size() & ~size_t{1}) / 2] >= 0.95 ? 1 : 0;
}
