// Locating returned audio in an original: the exact search, the blocked
// correlation (forward and reversed) and the mix test, on seeded noise.
#include "interchange/ReconformCorrelation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

constexpr int64_t kRate = 48000;

std::vector<int32_t> Noise(int64_t count, uint32_t seed, double level = 0.25) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, level);
    std::vector<int32_t> out(static_cast<size_t>(count));
    for (int32_t& v : out) v = static_cast<int32_t>(std::clamp(dist(rng), -0.99, 0.99) * 2147483648.0);
    return out;
}

std::vector<int32_t> Slice(const std::vector<int32_t>& x, int64_t from, int64_t count) {
    return {x.begin() + from, x.begin() + from + count};
}

const std::vector<int32_t>& Original() {
    static const std::vector<int32_t> original = Noise(60 * kRate, 7);
    return original;
}

} // namespace

// One table: what each kind of returned audio gives from a 60 s original.
TEST(ReconformCorrelationTest, FindsEachKindOfReturnedAudio) {
    const std::vector<int32_t>& original = Original();
    const int64_t at = 23 * kRate + 123, count = 3 * kRate;
    const std::vector<int32_t> exact = Slice(original, at, count);

    std::vector<int32_t> processed = exact;
    const std::vector<int32_t> hiss = Noise(count, 99, 0.25 * std::pow(10.0, -30.0 / 20.0));
    for (size_t k = 0; k < processed.size(); ++k) processed[k] = processed[k] / 2 + hiss[k] / 2;

    std::vector<int32_t> reversed(exact.rbegin(), exact.rend());

    struct Case {
        const char* what;
        const std::vector<int32_t>* returned;
        int method; // 1 exact, 2 forward correlation, 3 reversed
        int64_t offset;
    } cases[] = {
        {"exact excerpt", &exact, 1, at},
        {"half gain with noise at -30 dB", &processed, 2, at},
        {"reversed", &reversed, 3, at},
    };
    const ExactAnchorIndex index = BuildExactAnchorIndex(original);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int32_t>& ret = *c.returned;
        const int64_t n = static_cast<int64_t>(ret.size());
        int64_t offset = 0, indexedOffset = 0;
        const bool exactFound = ReconformExactOffset(ret, 0, n, original, at, offset);
        EXPECT_EQ(ReconformExactOffset(ret, 0, n, original, at, indexedOffset, &index), exactFound);
        if (c.method == 1) {
            ASSERT_TRUE(exactFound);
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(indexedOffset, c.offset);
            continue;
        }
        EXPECT_FALSE(exactFound);
        const CorrelationMatch m = ReconformOffsetByCorrelation(ret, 0, n, original, at - 10 * kRate, at + 10 * kRate);
        ASSERT_TRUE(m.found);
        EXPECT_EQ(m.reversed, c.method == 3);
        EXPECT_GE(m.peak, 0.9);
        EXPECT_EQ(m.lag, c.offset);
    }
    // The exact excerpt also correlates perfectly, and the forward pass wins.
    const CorrelationMatch m = ReconformOffsetByCorrelation(exact, 0, count, original, 0, 60 * kRate);
    ASSERT_TRUE(m.found);
    EXPECT_FALSE(m.reversed);
    EXPECT_NEAR(m.peak, 1.0, 1e-3);
    EXPECT_EQ(m.lag, at);
}

// The same audio twice in the original: the occurrence nearer the expected
// offset wins, through the scan and through the anchor index alike.
TEST(ReconformCorrelationTest, ExactSearchPrefersTheNearerOccurrence) {
    std::vector<int32_t> original = Noise(20 * kRate, 3);
    const std::vector<int32_t> piece = Slice(original, 2 * kRate, kRate);
    std::copy(piece.begin(), piece.end(), original.begin() + 15 * kRate);
    const ExactAnchorIndex index = BuildExactAnchorIndex(original);
    for (int64_t expected : {int64_t{0}, 14 * kRate}) {
        int64_t scanned = -1, indexed = -1;
        ASSERT_TRUE(ReconformExactOffset(piece, 0, kRate, original, expected, scanned));
        ASSERT_TRUE(ReconformExactOffset(piece, 0, kRate, original, expected, indexed, &index));
        EXPECT_EQ(scanned, expected == 0 ? 2 * kRate : 15 * kRate);
        EXPECT_EQ(indexed, scanned);
    }
    // Silence never anchors.
    const std::vector<int32_t> quiet(4096, 1000);
    int64_t offset = 0;
    EXPECT_FALSE(ReconformExactOffset(quiet, 0, 4096, original, 0, offset, &index));
}

// The search from the index with the original read in stretches answers as
// the search of the decoded original does, or leaves the question open.
TEST(ReconformCorrelationTest, SearchFromTheIndexAnswersAsTheDecodedSearch) {
    std::vector<int32_t> original = Noise(20 * kRate, 5);
    const std::vector<int32_t> twice = Slice(original, 3 * kRate, kRate);
    std::copy(twice.begin(), twice.end(), original.begin() + 12 * kRate);
    const ExactAnchorIndex index = BuildExactAnchorIndex(original);
    const int64_t length = static_cast<int64_t>(original.size());
    int reads = 0;
    int64_t samplesRead = 0;
    const OriginalSampleReader read = [&](int64_t from, int64_t count, int32_t* out) {
        ++reads;
        samplesRead += count;
        if (from < 0 || from + count > length) return false;
        std::copy(original.begin() + from, original.begin() + from + count, out);
        return true;
    };
    std::vector<int32_t> changed = Slice(original, 7 * kRate, kRate);
    changed[kRate / 2] ^= 1;  // one bit off in the middle
    const std::vector<int32_t> quiet(4096, 1000);
    const std::vector<int32_t> foreign = Noise(kRate, 77);
    const struct {
        const char* what;
        std::vector<int32_t> returned;
        int64_t expected;
        ExactSearchAnswer answer;
    } cases[] = {
        {"an excerpt", Slice(original, 9 * kRate + 17, kRate / 2), 9 * kRate, ExactSearchAnswer::Found},
        {"twice, nearer the first", twice, 0, ExactSearchAnswer::Found},
        {"twice, nearer the second", twice, 11 * kRate, ExactSearchAnswer::Found},
        {"the original's last samples", Slice(original, length - 5000, 5000), 0, ExactSearchAnswer::Found},
        {"one bit changed", changed, 7 * kRate, ExactSearchAnswer::NotFound},
        {"audio from elsewhere", foreign, 0, ExactSearchAnswer::NotFound},
        {"nothing to anchor on", quiet, 0, ExactSearchAnswer::Undecided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t n = static_cast<int64_t>(c.returned.size());
        int64_t decoded = -1, stretched = -1;
        const bool found = ReconformExactOffset(c.returned, 0, n, original, c.expected, decoded, &index);
        reads = 0;
        samplesRead = 0;
        EXPECT_EQ(ReconformExactOffsetFromIndex(c.returned, 0, n, length, read, c.expected, index, stretched),
                  c.answer);
        EXPECT_EQ(found, c.answer == ExactSearchAnswer::Found);
        if (found) {
            EXPECT_EQ(stretched, decoded);
        }
        // Only the candidates are read: a few stretches, never the original.
        EXPECT_LE(samplesRead, 4 * (n + 64));
    }
    // A read that fails leaves the question to the decoded search.
    const std::vector<int32_t> excerpt = Slice(original, 4 * kRate, kRate);
    int64_t offset = -1;
    EXPECT_EQ(ReconformExactOffsetFromIndex(
                  excerpt, 0, kRate, length, [](int64_t, int64_t, int32_t*) { return false; }, 0, index, offset),
              ExactSearchAnswer::Undecided);
}

// Refusals: a periodic signal has side peaks as high as its main one; a
// query must hold 2,048 samples; a flat query has nothing to correlate.
TEST(ReconformCorrelationTest, RefusesWhatItCannotPlace) {
    std::vector<int32_t> sine(static_cast<size_t>(20 * kRate));
    for (size_t k = 0; k < sine.size(); ++k)
        sine[k] = static_cast<int32_t>(0.5 * 2147483648.0 * std::sin(2.0 * M_PI * 440.0 * k / kRate));
    const std::vector<int32_t> sineQuery = Slice(sine, 5 * kRate, kRate);
    const CorrelationMatch periodic = ReconformOffsetByCorrelation(sineQuery, 0, kRate, sine, 0, 20 * kRate);
    EXPECT_FALSE(periodic.found);
    EXPECT_GT(periodic.forwardPeak, 0.99); // it did correlate; the side peak refused it

    const std::vector<int32_t>& original = Original();
    const int64_t at = 40 * kRate;
    for (int64_t length : {int64_t{2047}, int64_t{2048}}) {
        const std::vector<int32_t> q = Slice(original, at, length);
        const CorrelationMatch m = ReconformOffsetByCorrelation(q, 0, length, original, at - kRate, at + kRate);
        EXPECT_EQ(m.found, length == 2048) << length;
        if (m.found) {
            EXPECT_EQ(m.lag, at);
        }
    }
    const std::vector<float> flat(1000, 0.25f), window(5000, 0.1f);
    EXPECT_TRUE(ReconformSlidingCorrelation(flat, window).empty());
}

// The blocked correlation gives the plain Pearson correlation at every lag,
// also where a lag's values come from two blocks.
TEST(ReconformCorrelationTest, BlocksAgreeWithTheDirectSum) {
    const std::vector<int32_t> source = Noise(9000, 11);
    std::vector<float> w(source.size());
    for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<float>(source[k] / 2147483648.0);
    const std::vector<float> q(w.begin() + 1000, w.begin() + 1300);
    const std::vector<float> corr = ReconformSlidingCorrelation(q, w);
    ASSERT_EQ(corr.size(), w.size() - q.size() + 1);
    const size_t n = q.size();
    double qm = 0;
    for (float v : q) qm += v;
    qm /= n;
    for (size_t L : {size_t{0}, size_t{700}, size_t{1000}, size_t{1500}, size_t{4321}, corr.size() - 1}) {
        double wm = 0;
        for (size_t k = 0; k < n; ++k) wm += w[L + k];
        wm /= n;
        double sxy = 0, sxx = 0, syy = 0;
        for (size_t k = 0; k < n; ++k) {
            sxy += (q[k] - qm) * (w[L + k] - wm);
            sxx += (q[k] - qm) * (q[k] - qm);
            syy += (w[L + k] - wm) * (w[L + k] - wm);
        }
        EXPECT_NEAR(corr[L], sxy / std::sqrt(sxx * syy), 2e-3) << L;
    }
    EXPECT_NEAR(corr[1000], 1.0, 1e-3);
}

TEST(ReconformCorrelationTest, MixTestJudgesBlocks) {
    const std::vector<int32_t> a = Noise(4096, 21), c = Noise(4096, 22);
    std::vector<int32_t> mix(4096), negative(4096);
    for (size_t k = 0; k < mix.size(); ++k) {
        mix[k] = a[k] / 2 + c[k] / 3;
        negative[k] = a[k] / 2 - c[k] / 2;
    }
    EXPECT_EQ(ReconformMixTest(mix, a, c), 1);
    EXPECT_EQ(ReconformMixTest(negative, a, c), 0);
    EXPECT_EQ(ReconformMixTest(Noise(4096, 23), a, c), 0);
    EXPECT_EQ(ReconformMixTest(Slice(mix, 0, 200), a, c), -1); // one loud block only
}
