// The fill render: a fill layer's whole length made from one source. It
// finds the sustained part of the sound (no attack, no decay), then takes
// one excerpt when that part is long enough, loops it with a crossfade when
// it is short or the layer asks for a loop, and otherwise stitches a
// texture of chunks joined where the sound's features match, aligned by
// correlation and crossfaded at equal power. The chunk plan it records lets
// later renders replay the same fill. Every random choice comes from a seed
// of path, offset, duration and variation, so the render is deterministic.
#include "engine/AlloyFillEntry.h"

#include "engine/AlloyRender.h"
#include "engine/SourceReading.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace {

// The decoded source a fill draws from, as the decoded-audio cache holds it.
struct FillSource {
    // Holds the decoded buffers alive: left and right below are references into it, so a
    // FillSource must never outlive or lose its range.
    std::shared_ptr<const DecodedRange> range;
    const SampleBuffer& left;
    const SampleBuffer& right;  // read only when stereo
    int64_t len = 0;
    bool stereo = false;
};

// What one analysis window sounds like. rms and zcr end up relative to the loudest and the busiest
// window of the region, while bright and noise are 0 to 1 by themselves; 0.5 is the neutral value
// when they can't be measured.
struct Features {
    int64_t pos = 0;
    float rms = 0.0f, bright = 0.5f, noise = 0.5f, zcr = 0.0f;
};

// Weighted Euclidean distance, level counting most and zero crossings least. With every feature in
// 0 to 1 the result runs from 0 to 3; two windows that differ only by 0.1 in rms are 0.2 apart.
float FeatureDistance(const Features& a, const Features& b) {
    const float dr = a.rms - b.rms, db = a.bright - b.bright, dn = a.noise - b.noise, dz = a.zcr - b.zcr;
    return std::sqrt(4.0f * dr * dr + 2.0f * db * db + 2.0f * dn * dn + dz * dz);
}

// One step of a linear congruential generator, wrapping modulo 2^32. Callers use the upper 16 bits
// (>> 16), because the low bits of such a generator repeat with short periods; a draw is therefore
// 0 to 65535.
uint32_t Lcg(uint32_t x) { return x * 1103515245u + 12345u; }

// Records one plan entry: source frame s, length l, and the x frames at its head that cross the
// audio already laid down. A replay advances by l - x per entry, so x must be the crossfade really
// used.
void AddChunk(CacheBlock& block, int64_t s, int64_t l, int64_t x) {
    AddFillChunk(block, FillChunk{int32_t(s), int32_t(l), int32_t(x)});
}

// The sustained region [start, end) from the left channel's 50 ms envelope.
void SustainedRegion(const FillSource& src, int32_t rate, int64_t& start, int64_t& end) {
    const int64_t len = src.len;
    start = 0;
    end = len;
    // Windows of 50 ms, 2400 frames at 48000. A remainder shorter than a window is not measured,
    // and a source shorter than one window is measured as a single window.
    const int64_t W = std::max<int64_t>(int64_t(rate * 0.05), 256);
    const int64_t K = std::max<int64_t>(len / W, 1);
    SampleBuffer env(static_cast<size_t>(K));
    float peak = 0.0f;
    for (int64_t k = 0; k < K; ++k) {
        const int64_t a = k * W, b = std::min((k + 1) * W, len);
        double sum = 0.0;
        for (int64_t i = a; i < b; ++i) sum += double(src.left[size_t(i)]) * src.left[size_t(i)];
        env[size_t(k)] = float(std::sqrt(sum / double(std::max<int64_t>(b - a, 1))));
        peak = std::max(peak, env[size_t(k)]);
    }
    if (peak > 1e-8f) {
        for (float& e : env) e /= peak;
        // The threshold comes from the median of the middle three fifths of the windows (4 to 15
        // of 20), so neither attack nor decay pulls on it. A single window leaves hi at 0, and the
        // whole source stays the region.
        const int64_t lo = K / 5, hi = std::min(K, 4 * K / 5);
        if (hi > lo) {
            SampleBuffer mid(env.begin() + lo, env.begin() + hi);
            std::sort(mid.begin(), mid.end());
            const float thr = 0.7f * mid[mid.size() / 2];
            int run = 0;
            // Three windows in a row must reach the threshold, so a lone click doesn't start the
            // region. The run completes on its third window, hence k - 2: windows 4, 5 and 6 at
            // 2400 frames give a start of 9600.
            for (int64_t k = 0; k < K; ++k) {
                run = env[size_t(k)] >= thr ? run + 1 : 0;
                if (run == 3) {
                    start = std::max<int64_t>(k - 2, 0) * W;
                    break;
                }
            }
            run = 0;
            // The same search from the back. Here k is the earliest of the three windows, so k + 3
            // is the exclusive end of the last one.
            for (int64_t k = K - 1; k >= 0; --k) {
                run = env[size_t(k)] >= thr ? run + 1 : 0;
                if (run == 3) {
                    end = std::min((k + 3) * W, len);
                    break;
                }
            }
        }
    }
    // Under half a second there is too little to draw from, so the whole source is used, attack
    // and decay included.
    if (end - start < int64_t(rate * 0.5)) {
        start = 0;
        end = len;
    }
}

// Mixes the four inputs into one seed: an offset of 1.5 contributes 15000 and a duration of 2
// contributes 2000. A non-finite product counts as 0, since converting it to an integer is
// undefined. Changing anything here changes the random choices of every fill made afresh.
uint32_t FillSeed(const std::string& path, float offset, float duration, int32_t variation) {
    const float o = offset * 10000.0f, d = duration * 1000.0f;
    const uint32_t a = static_cast<uint32_t>(std::isfinite(o) ? static_cast<int64_t>(o) : 0);
    const uint32_t b = static_cast<uint32_t>(std::isfinite(d) ? static_cast<int64_t>(d) : 0);
    return a ^ b ^ (static_cast<uint32_t>(variation) * 0x9E3779B1u) ^ Djb2(path);
}

// Copies N consecutive frames from a seeded position. Needs R > N: the modulo keeps the position
// below start + R - N, so the copy ends inside the region. The plan is one chunk without a
// crossfade.
void FillExcerpt(const FillSource& src, int64_t start, int64_t R, int64_t N, uint32_t seed, bool stereo,
                 CacheBlock& block) {
    const int64_t off = start + int64_t(Lcg(seed) >> 16) % std::max<int64_t>(R - N, 1);
    block.left.assign(src.left.begin() + off, src.left.begin() + off + N);
    if (stereo) {
        block.right.assign(src.right.begin() + off, src.right.begin() + off + N);
    }
    AddChunk(block, off, N, 0);
}

// Lays copies of the whole region one after another, each overlapping the one before by xf frames.
// Writes in place, so the block's buffers must already be N frames long.
void FillLoop(const FillSource& src, int32_t rate, int64_t start, int64_t R, int64_t N, bool loop, bool stereo,
              CacheBlock& block) {
    int64_t xf;
    // Without a loop request, or for a region under 0.3 s, the crossfade is at most 20 ms and at
    // most a quarter of the region.
    if (!loop || R < int64_t(rate * 0.3)) {
        xf = std::min(R / 4, int64_t(rate * 0.02));
    } else {
        // A requested loop crosses over 0.25 s, growing to an eighth of the region up to 2 s, and
        // never more than a third of it. At 48000 a region of 48000 frames gets 12000, one of
        // 480000 gets 60000.
        int64_t a = int64_t(rate * 0.25);
        if (R / 8 >= a) a = std::min(R / 8, std::max<int64_t>(2LL * rate, a));
        xf = std::min(R / 3, a);
    }
    xf = std::max<int64_t>(xf, 1);
    int64_t hop = R - xf;
    // A one-frame region is all crossfade; a hop of 0 would keep the loop below from ever ending.
    if (hop < 2) hop = 1;
    const float pi2 = std::numbers::pi_v<float> / 2.0f;
    bool firstCopy = true;
    // With R = 48000 and xf = 12000 the copies begin at 0, 36000 and 72000, and the second one
    // fades in over the last 12000 frames of the first.
    for (int64_t p = 0; p < N; p += hop) {
        // The last copy may be shorter than a crossfade: it fades in over
        // its whole length, as its chunk records it (a plan replayed from a
        // saved project gives the same samples).
        const int64_t l = std::min(N - p, R);
        const int64_t x = firstCopy ? 0 : std::min(l, xf);
        for (int64_t j = 0; j < l; ++j) {
            const size_t o = size_t(p + j), s = size_t(start + j);
            if (j >= x) {
                block.left[o] = src.left[s];
                if (stereo) block.right[o] = src.right[s];
            } else {
                // Sine and cosine gains have squares that sum to 1, so the power holds through the
                // join. At j = 0 the old audio stands alone, which makes the entry seamless.
                const float th = float(j) / float(x) * pi2;
                const float a = std::sin(th), c = std::cos(th);
                block.left[o] = a * src.left[s] + c * block.left[o];
                if (stereo) block.right[o] = a * src.right[s] + c * block.right[o];
            }
        }
        if (!firstCopy) AddSpliceMark(block, float(double(p) / double(N)), float(double(xf) / double(N)));
        // The plan gets x, not xf. For the numbers above a replay stands at 48000 after the first
        // entry and steps back 12000 for the second, landing on 36000 as here.
        AddChunk(block, start, l, x);
        firstCopy = false;
    }
}

// Measures windows of A frames every hop frames across the region, at least one of them. At 48000
// with R = 96000, hop = 2400 and A = 9600 that makes 37 windows. Only the left channel is
// measured.
std::vector<Features> AnalyseWindows(const FillSource& src, int64_t start, int64_t end, int64_t hop, int64_t A) {
    const int64_t R = end - start;
    const int64_t NW = std::max<int64_t>((R - A) / hop + 1, 1);
    std::vector<Features> f(static_cast<size_t>(NW));
    std::unique_ptr<kiss_fftr_state, decltype(&kiss_fftr_free)> plan(kiss_fftr_alloc(512, 0, nullptr, nullptr),
                                                                    &kiss_fftr_free);
    SampleBuffer frame(512);
    std::vector<kiss_fft_cpx> spec(257);
    // Starting just above zero keeps the division at the end defined for a silent region.
    float maxRms = 1e-12f, maxZcr = 1e-12f;
    for (int64_t w = 0; w < NW; ++w) {
        Features& ft = f[size_t(w)];
        ft.pos = start + w * hop;
        const int64_t a = ft.pos, b = std::min(ft.pos + A, end);
        const int64_t length = std::max<int64_t>(b - a, 0);
        const float* x = src.left.data() + a;
        double sq = 0.0;
        int64_t crossings = 0;
        for (int64_t i = 0; i < length; ++i) {
            sq += double(x[i]) * x[i];
            if (i > 0 && ((x[i] >= 0.0f) != (x[i - 1] >= 0.0f))) ++crossings;
        }
        ft.rms = float(std::sqrt(sq / double(std::max<int64_t>(length, 1))));
        ft.zcr = float(double(crossings) / double(std::max<int64_t>(length - 1, 1)));
        // Brightness is the magnitude-weighted mean bin of a Hann-windowed 512-frame spectrum from
        // the window's middle, over 256 and without the DC bin: all the sound in bin 64 gives
        // 0.25. A short window, or a plan that could not be allocated, falls back to an estimate
        // from the crossings.
        if (length >= 512 && plan) {
            const float* m = x + (length - 512) / 2;
            for (int i = 0; i < 512; ++i)
                frame[size_t(i)] = m[i] * float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 511.0));
            kiss_fftr(plan.get(), frame.data(), spec.data());
            double num = 0.0, den = 0.0;
            for (int k = 1; k <= 256; ++k) {
                const double mag = std::hypot(spec[size_t(k)].r, spec[size_t(k)].i);
                num += k * mag;
                den += mag;
            }
            ft.bright = den > 1e-12 ? float(std::clamp(num / (256.0 * den), 0.0, 1.0)) : 0.5f;
        } else {
            ft.bright = std::clamp(5.0f * ft.zcr, 0.0f, 1.0f);
        }
        if (length > 0) {
            // A one-pole smoother follows the signal; noise is the share of energy it fails to
            // follow, near 0 for slow waves and near 1 for fast ones. Starting it at the first
            // sample avoids a false burst at the window's head.
            double y = x[0], e = 0.0, s = 0.0;
            for (int64_t i = 0; i < length; ++i) {
                y = y + (x[i] - y) * 0.05;
                e += (x[i] - y) * (x[i] - y);
                s += y * y;
            }
            ft.noise = e + s > 1e-12 ? float(e / (e + s)) : 0.5f;
        }
        maxRms = std::max(maxRms, ft.rms);
        maxZcr = std::max(maxZcr, ft.zcr);
    }
    // Must come after the loop: the maxima are known only now, and the brightness fallback needs
    // zcr before it is scaled.
    for (Features& ft : f) {
        ft.rms /= maxRms;
        ft.zcr /= maxZcr;
    }
    return f;
}

// A possible start for the next chunk; a lower cost means a closer match.
struct Candidate {
    int64_t pos;
    float cost;
};

// Each round fixes the current chunk's length, picks where the next one starts by comparing
// features at this chunk's end, then aligns and writes the current chunk. The block's buffers must
// already hold N frames.
void FillTexture(const FillSource& src, int32_t rate, int64_t start, int64_t end, int64_t N, uint32_t seed,
                 int32_t variation, bool stereo, CacheBlock& block) {
    const int64_t R = end - start;
    const int64_t hop = std::max<int64_t>(int64_t(rate * 0.05), 64);
    const int64_t A = std::min(4 * hop, R);
    const std::vector<Features> feat = AnalyseWindows(src, start, end, hop, A);
    const int64_t NW = int64_t(feat.size());
    double meanDist = 0.0;
    if (NW >= 3) {
        for (int64_t w = 1; w < NW; ++w) meanDist += FeatureDistance(feat[size_t(w - 1)], feat[size_t(w)]);
        meanDist /= double(NW - 1);
    }
    // A source whose neighbouring windows differ this much on average gets longer crossfades, a
    // choice among 2 candidates instead of 4, and matching of its trends as well as its levels.
    const bool variable = meanDist > 0.12;

    // Lengths lie within about 10% of an even split of the fill, inside the region. At 48000 with
    // R = 96000 and N = 480000: 5 chunks, c = 96000, minLen = 86400, maxLen = 96000. A steady
    // source then crosses over 14400 to 24000 frames.
    const int64_t chunks = std::max<int64_t>((N - 1 + R) / R, 1);
    const int64_t base = std::min(R, N / chunks);
    const int64_t c = std::max(base, int64_t(rate * 0.3));
    const int64_t minLen = std::min(R, std::max(int64_t(0.9 * double(c)), 2 * hop));
    const int64_t maxLen = std::max(std::min(std::max(int64_t(1.1 * double(c)), hop + minLen), R), minLen);
    const int64_t xfHigh = std::min(minLen / 3, int64_t(rate * (variable ? 2.0 : 0.5)));
    const int64_t xfLow = std::max(std::min(xfHigh, int64_t(rate * (variable ? 0.5 : 0.3))), int64_t(64));
    // The least distance a jump must cover, 19200 frames in that example; it keeps the next chunk
    // from merely playing on or repeating what was just heard.
    const int64_t jumpMin = std::min(std::max(int64_t(double(R) * 0.2), int64_t(rate * 0.3)), R / 3);

    int64_t outPos = 0, prevEnd = -1;
    // The variation moves the first chunk by quarters of the region, as far as minLen frames still
    // fit after it.
    int64_t next = start + std::max<int64_t>(std::min(std::max<int64_t>(R - minLen, 0), (R / 4) * (variation % 4)), 0);
    const float pi2 = std::numbers::pi_v<float> / 2.0f;
    std::vector<Candidate> cands;
    while (outPos < N) {
        const int64_t cur = std::max(start, std::min(next, std::max(start, end - minLen)));
        // Peeks one generator step ahead without storing it. The seed then moves two steps further
        // down, so no step serves for both a length and a pick.
        int64_t len = int64_t(Lcg(seed) >> 16) % std::max<int64_t>(maxLen - minLen, 1) + minLen;
        len = std::max(std::min(end - cur, len), std::min(end - cur, minLen));

        // The last window whose centre lies at or before the chunk's end, held to the valid range:
        // this is the sound the next chunk has to match.
        const int64_t wi = std::clamp<int64_t>(std::max<int64_t>((cur + len - start - A / 2) / hop, 0), 0, NW - 1);
        float trendRms = 0.0f, trendNoise = 0.0f;
        if (variable && wi >= 1) {
            trendRms = feat[size_t(wi)].rms - feat[size_t(wi - 1)].rms;
            trendNoise = feat[size_t(wi)].noise - feat[size_t(wi - 1)].noise;
        }
        cands.clear();
        for (int64_t j = 0; j < NW; ++j) {
            const int64_t pj = feat[size_t(j)].pos;
            // Drops starts too near this chunk's end, its start or the previous chunk's end, and
            // those without minLen frames left before the region's end.
            if (std::llabs(pj - (cur + len)) < jumpMin) continue;
            if (std::llabs(pj - cur) < jumpMin / 2) continue;
            if (prevEnd >= 0 && std::llabs(pj - prevEnd) < jumpMin / 2) continue;
            if (pj + minLen > end) continue;
            float cost = FeatureDistance(feat[size_t(wi)], feat[size_t(j)]);
            if (variable && j >= 1) {
                cost += 2.0f * std::fabs(trendRms - (feat[size_t(j)].rms - feat[size_t(j - 1)].rms)) +
                        1.5f * std::fabs(trendNoise - (feat[size_t(j)].noise - feat[size_t(j - 1)].noise));
            }
            cands.push_back({pj, cost});
        }
        // Stable, so equal costs keep their order in the region and the pick stays deterministic.
        std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
        seed = Lcg(Lcg(seed));
        const uint32_t r = seed >> 16;
        float cost = 1.0f;
        if (cands.empty()) {
            next = start + int64_t(r) % std::max<int64_t>(std::max(start, end - minLen) - start, 1);
        } else {
            // Draws among the best few with weights of 1 / cost: costs of 0.099 and 0.199 weigh 10
            // and 5, so the first wins two times in three. The 0.001 keeps a perfect match finite.
            const size_t K = std::min(cands.size(), size_t(variable ? 2 : 4));
            double total = 0.0;
            for (size_t k = 0; k < K; ++k) total += 1.0 / (cands[k].cost + 0.001);
            const double u = double(r) / 65535.0 * total;
            size_t pick = 0;
            double run = 0.0;
            for (size_t k = 0; k < K; ++k) {
                run += 1.0 / (cands[k].cost + 0.001);
                if (run >= u) {
                    pick = k;
                    break;
                }
            }
            next = cands[pick].pos;
            cost = cands[pick].cost;
        }
        // A cost of 0.15 or less takes 30% of the way from xfLow to xfHigh, 0.5 or more all of it:
        // between 14400 and 24000, a cost of 0.4 gives 22080.
        const int64_t xf = xfLow + int64_t(double(xfHigh - xfLow) * std::clamp(2.0f * cost, 0.3f, 1.0f));
        const int64_t chunkLen = std::min(end - cur, std::min(N - outPos + xf, len));
        // The crossfade can't exceed the chunk or what is already written; the first chunk has
        // none.
        const int64_t xfUse = outPos >= 1 ? std::min({chunkLen, outPos, xf}) : 0;

        int64_t shift = 0;
        if (xfUse > 0 && outPos > 128) {
            // The new chunk's head crosses the last xfUse frames written, so
            // its head is matched against the start of that stretch. The
            // search covers the same span wherever the chunk sits: where the
            // region's start (or its end) leaves no room on one side, the
            // span moves to the other, so a chunk at either edge is still
            // brought into phase.
            const int64_t span = 2 * std::min<int64_t>(xfUse / 4, 128);
            // With a span of 256, a chunk well inside the region is tried from -128 to 128, one at
            // the region's start from 0 to 256, and one with 20 frames ahead from -236 to 20.
            const int64_t back = cur - start;
            const int64_t ahead = std::max<int64_t>(end - cur - xfUse - 1, 0);
            int64_t lo = -std::min(span / 2, back);
            const int64_t hi = std::min(span + lo, ahead);
            lo = std::max(-back, hi - span);
            const int64_t win = std::min<int64_t>(xfUse / 2, 256);
            if (hi - lo > 8 && win > 16) {
                double best = -1e30;
                for (int64_t s = lo; s <= hi; ++s) {
                    if (cur + s < start || cur + s + win >= end) continue;
                    double ab = 0.0, aa = 0.0, bb = 0.0;
                    for (int64_t i = 0; i < win; i += 2) {
                        const double a = block.left[size_t(outPos - xfUse + i)];
                        const double b = src.left[size_t(cur + s + i)];
                        ab += a * b;
                        aa += a * a;
                        bb += b * b;
                    }
                    // Dividing by both energies makes the score independent of level; silence
                    // scores 0. The left channel decides, and the right takes the same shift, so
                    // the channels stay aligned with each other.
                    const double root = std::sqrt(aa * bb);
                    const double corr = root > 1e-12 ? ab / root : 0.0;
                    if (corr > best) {
                        best = corr;
                        shift = s;
                    }
                }
            }
        }
        // A forward shift of a chunk that runs to the region's end shortens it.
        const int64_t curA = std::clamp(cur + shift, start, std::max(start, end - 1));
        const int64_t useLen = std::min(chunkLen, end - curA);
        if (xfUse > 0) {
            // Marks the middle of the crossfade, as a fraction of the fill's length.
            const float t = float(double(outPos - xfUse / 2) / double(N));
            if (t > 0.0f && t < 1.0f) AddSpliceMark(block, t, float(double(xfUse) / double(N)));
        }
        // The chunk begins xfUse frames before outPos. With outPos = 90000, xfUse = 20000 and
        // useLen = 90000 it covers 70000 to 160000, and outPos becomes 160000.
        for (int64_t i = 0; i < useLen; ++i) {
            const int64_t o = outPos - xfUse + i, s = curA + i;
            if (o < 0 || o >= N || s < 0 || s >= src.len) continue;
            if (i < xfUse) {
                const float th = float(i) / float(xfUse) * pi2;
                const float a = std::sin(th), cc = std::cos(th);
                block.left[size_t(o)] = a * src.left[size_t(s)] + cc * block.left[size_t(o)];
                if (stereo) block.right[size_t(o)] = a * src.right[size_t(s)] + cc * block.right[size_t(o)];
            } else {
                block.left[size_t(o)] = src.left[size_t(s)];
                if (stereo) block.right[size_t(o)] = src.right[size_t(s)];
            }
        }
        // The plan records what lands inside the fill: a last chunk drawn
        // longer than the fill's end is recorded to that end, so the plan's
        // length is the fill's and a replay takes it as it is.
        AddChunk(block, curA, std::min(useLen, N - (outPos - xfUse)), xfUse);
        // A chunk that adds nothing (a region shorter than its crossfade)
        // would never finish the fill; it still moves on by one frame.
        outPos += std::max<int64_t>(useLen - xfUse, 1);
        prevEnd = curA + useLen;
    }
}

}  // namespace

// False only when the source can't be read or is empty, with the block untouched. The offset
// doesn't move the reading position; it only feeds the seed.
bool LoadAudioFill(const std::string& path, float offset, float duration, int32_t rate, bool stereo,
                   CacheBlock& block, int32_t variation, bool loop) {
    std::shared_ptr<const DecodedRange> range = ReadSourceShared(path, 0.0f, 600.0f, rate, stereo);
    if (!range || range->left.empty()) return false;
    FillSource src{range, range->left, range->right};
    src.len = int64_t(src.left.size());
    // The writers index both channels by the left one's length, so a shorter right channel makes
    // the fill mono.
    src.stereo = range->stereo != 0 && src.right.size() >= src.left.size();
    block.stereo = src.stereo ? 1 : 0;
    ClearSpliceMarks(block);
    ClearFillChunks(block);

    const double wanted = double(rate) * duration;
    // Written so that a NaN duration fails the comparison and gives 0 frames; the upper bound
    // keeps N within the int32_t of block.frames. Fewer than one frame is a success with an empty
    // block.
    const int64_t N = wanted >= 1.0 && wanted < 2147483647.0 ? int64_t(wanted) : 0;
    block.frames = int32_t(N);
    block.left.assign(size_t(N), 0.0f);
    if (src.stereo) {
        block.right.assign(size_t(N), 0.0f);
    }
    else block.right.clear();
    if (N < 1) return true;

    int64_t start = 0, end = src.len;
    SustainedRegion(src, rate, start, end);
    const int64_t R = end - start;
    const uint32_t seed = FillSeed(path, offset, duration, variation);
    // A region twice the fill's length gives an excerpt even when a loop is asked for. At 48000, a
    // 10 s region serves a 4 s fill as an excerpt and an 8 s fill as a texture, or as a loop on
    // request.
    if (R >= 2 * N) {
        FillExcerpt(src, start, R, N, seed, src.stereo, block);
    } else if (loop || R < int64_t(rate * 0.3)) {
        FillLoop(src, rate, start, R, N, loop, src.stereo, block);
    } else {
        FillTexture(src, rate, start, end, N, seed, variation, src.stereo, block);
    }
    return true;
}
