// The alloy render: the memoised entry, loading the four sounds to the
// layer's length, the band mosaic (algorithm 2), the shared band filter and
// the two output steps every algorithm ends with. The envelope-transfer
// kernels live in AlloyEnvelopeTransfer.cpp, the spectral merge in
// AlloyBandMerge.cpp.
#include "engine/AlloyRender.h"

#include "engine/AlloyFillEntry.h"
#include "engine/SourceReading.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// [SECTION] Loading

bool ReadAlloySource(const std::string& path, float offset, float duration, int32_t rate, bool stereo, int32_t n,
                     SampleBuffer& left, SampleBuffer& right) {
    // An empty path is how an unused partner appears; it counts as not loaded.
    if (path.empty()) return false;
    int32_t rateOut = 0;
    uint8_t stereoOut = 0;
    left.clear();
    right.clear();
    if (!ReadSourceCached(path, offset, duration, rate, stereo, left, right, rateOut, stereoOut)) return false;
    if (left.empty()) return false;
    LoopToLength(left, n, rate);
    if (stereo && stereoOut != 0 && !right.empty()) {
        LoopToLength(right, n, rate);
    } else {
        // A source without a second channel leaves right empty, and AlloyLoadSources later fills
        // it with a copy of left.
        right.clear();
    }
    return true;
}

// [SECTION] Output helpers

void CopyBlockToMemo(const CacheBlock& block, uint32_t serial) {
    // The samples are copied before the lock is taken, so other threads wait for no more than the
    // move into the map.
    ResultMemoEntry entry;
    entry.left = block.left;
    entry.right = block.right;
    entry.stereo = block.stereo != 0 ? 1 : 0;
    entry.frames = block.frames;
    std::lock_guard lock(gResultMemo.mutex);
    gResultMemo.entries[serial] = std::move(entry);
}

bool FinishAlloy(const Result& layer, int32_t rate, const AlloySourceSet& set, CacheBlock& block) {
    const int32_t n = set.frames;
    const bool stereo = set.stereo != 0;
    // Loudness is matched before the envelope, so the fades and the intensity curve neither enter
    // the measured level nor get evened out by the gain.
    AlloyMatchLoudness(set, block, n, stereo);
    AlloyEnvelope(layer, rate, block, n, stereo);
    // The caller's block may still hold a right channel from earlier use, which a mono result must
    // not keep.
    if (!stereo) block.right.clear();
    block.stereo = stereo ? 1 : 0;
    block.frames = n;
    return true;
}

}  // namespace

// [SECTION] Entry

bool LoadAlloySource(const Result& layer, int32_t rate, bool stereo, CacheBlock& block) {
    // The serial is read as signed, so 0 and values above 2147483647 bypass the memo for both
    // lookup and storing.
    const bool memoised = static_cast<int32_t>(layer.serial) >= 1;
    if (memoised) {
        // The lock covers the lookup alone and is released before rendering. Two threads asking
        // for the same new serial may both render it, and the later store replaces the earlier
        // one.
        std::lock_guard lock(gResultMemo.mutex);
        auto it = gResultMemo.entries.find(layer.serial);
        if (it != gResultMemo.entries.end()) {
            block.left = it->second.left;
            block.right = it->second.right;
            block.stereo = it->second.stereo != 0 ? 1 : 0;
            block.frames = it->second.frames;
            return block.frames > 0;
        }
    }
    bool ok = false;
    switch (layer.alloyAlgo) {
        case 1: ok = LoadAlloySourceTransfer(layer, rate, stereo, block); break;
        case 2: ok = LoadAlloySourceBands(layer, rate, stereo, block); break;
        case 3: ok = LoadAlloySourceInject(layer, rate, stereo, block); break;
        // Any algorithm number other than 1, 2 or 3 ends in the spectral merge.
        default: ok = LoadAlloySourceMerge(layer, rate, stereo, block); break;
    }
    // Failed and empty renders are not stored, so a later call tries them again.
    if (ok && memoised && block.frames >= 1) CopyBlockToMemo(block, layer.serial);
    return ok;
}

// [SECTION] Loading

void LoopToLength(SampleBuffer& channel, int32_t n, int32_t rate) {
    const int64_t m = static_cast<int64_t>(channel.size());
    if (n < 0) n = 0;
    if (m >= n) {
        channel.resize(static_cast<size_t>(n));
        return;
    }
    // An empty sound has nothing to repeat and stays empty, so a caller must check the size
    // afterwards, as AlloyLoadSources does.
    if (m < 1) return;
    // The crossfade never takes more than half the sound, so the period
    // P = m - L keeps at least half of it unblended.
    int64_t L = std::max<int64_t>(std::min<int64_t>(rate / 20, m / 4), 64);
    // At 48000 Hz a sound of 10000 samples gets L = 2400 and repeats every 7600. One of 100
    // samples would get the minimum of 64, which this line cuts to 50.
    L = std::min(L, m / 2);
    const SampleBuffer src = std::move(channel);
    channel.assign(static_cast<size_t>(n), 0.0f);
    // This is reached for a single sample, where m / 2 is 0: it is repeated plainly, and the
    // division by L below is avoided.
    if (L < 1) {
        for (int64_t i = 0; i < n; ++i) channel[static_cast<size_t>(i)] = src[static_cast<size_t>(i % m)];
        return;
    }
    const int64_t P = m - L;
    for (int64_t i = 0; i < n; ++i) {
        // The first pass plays the start of the sound as it is; blending begins with the first
        // repeat.
        if (i < P) {
            channel[static_cast<size_t>(i)] = src[static_cast<size_t>(i)];
            continue;
        }
        const int64_t q = i % P;
        if (q < L) {
            // Repeats run src[q + P] -> src[q] over the crossfade: at q = 0
            // the output continues with the sample after src[P - 1].
            const float t = static_cast<float>(q) / static_cast<float>(L);
            channel[static_cast<size_t>(i)] =
                t * src[static_cast<size_t>(q)] + (1.0f - t) * src[static_cast<size_t>(q + P)];
        } else {
            channel[static_cast<size_t>(i)] = src[static_cast<size_t>(q)];
        }
    }
}

bool AlloyLoadSources(const Result& layer, int32_t rate, bool stereo, AlloySourceSet& set) {
    const double wanted = static_cast<double>(rate) * layer.duration;
    // The negated comparison also rejects a NaN duration, and the upper bound keeps the cast to
    // int32_t defined. A layer shorter than one frame fails here.
    if (!(wanted >= 1.0) || wanted > 2147483647.0) return false;
    const int32_t n = static_cast<int32_t>(wanted);
    set.frames = n;
    set.stereo = stereo ? 1 : 0;
    set.loaded[0] = ReadAlloySource(layer.filepath, layer.sourceOffset, layer.sourceDuration, rate, stereo, n,
                                    set.left[0], set.right[0]);
    const AlloySource* partners[3] = {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv};
    for (int s = 1; s < 4; ++s) {
        const AlloySource& p = *partners[s - 1];
        set.loaded[s] = ReadAlloySource(p.filepath, p.offset, p.duration, rate, stereo, n, set.left[s], set.right[s]);
    }
    // The envelope sound, index 3, does not count: it shapes the level of another sound and cannot
    // carry a layer alone.
    if (!set.loaded[0] && !set.loaded[1] && !set.loaded[2]) return false;
    for (int s = 0; s < 4; ++s) {
        // Sounds that did not load become silence of n frames, so a kernel can index any slot up
        // to n without a size check. The loaded flag still tells them apart from real sounds.
        if (!set.loaded[s] || set.left[s].size() != static_cast<size_t>(n)) {
            set.loaded[s] = set.loaded[s] && set.left[s].size() == static_cast<size_t>(n);
            set.left[s].assign(static_cast<size_t>(n), 0.0f);
        }
        // In a stereo render a mono source plays alike on both sides. Left must have its final
        // length by now, so this follows the fill above.
        if (stereo && set.right[s].size() != static_cast<size_t>(n)) set.right[s] = set.left[s];
        if (!stereo) set.right[s].clear();
    }
    return true;
}

// The channel holds pointers into set, so set must outlive it and its buffers must not be replaced
// meanwhile. The entries keep set as a local until their kernels are done.
AlloyChannel AlloyLeftChannel(const AlloySourceSet& set) {
    AlloyChannel c;
    for (int s = 0; s < 4; ++s) c.sound[s] = &set.left[s];
    c.loaded = set.loaded;
    c.frames = set.frames;
    return c;
}

AlloyChannel AlloyRightChannel(const AlloySourceSet& set) {
    AlloyChannel c;
    for (int s = 0; s < 4; ++s) c.sound[s] = &set.right[s];
    c.loaded = set.loaded;
    c.frames = set.frames;
    return c;
}

// [SECTION] Curves and hashes

float AlloyCurveAt(const float curve[32], float t) {
    const float u = t * 31.0f;
    int i = static_cast<int>(u);
    // At t = 1, u is 31 and the index is held at 30 with f = 1, which yields curve[31] without
    // reading past the array. At t = 0.5 the result is the mean of points 15 and 16.
    i = std::clamp(i, 0, 30);
    const float f = u - static_cast<float>(i);
    return (1.0f - f) * curve[i] + f * curve[i + 1];
}

float AlloyWeightAt(const Result& layer, float t) {
    // Without curves the weight is 0.5, the value at which the band tilts have a gain of 1.
    return layer.hasAlloyCurves ? AlloyCurveAt(layer.alloyWeightCurve, t) : 0.5f;
}

float AlloyIntensityAt(const Result& layer, float t) {
    return layer.hasAlloyCurves ? AlloyCurveAt(layer.alloyIntensityCurve, t) : 1.0f;
}

uint32_t Djb2(const std::string& text) {
    uint32_t h = 5381u;
    // Reading bytes as unsigned keeps the hash equal whether char is signed or not, and the sum
    // wraps modulo 2^32. The text "a" gives 5381 * 33 + 97 = 177670.
    for (unsigned char c : text) h = h * 33u + c;
    return h;
}

// [SECTION] Band filter

namespace {

// Coefficients of one second-order section, already divided by a0, so RunSection needs no a0.
struct Biquad {
    double b0, b1, b2, a1, a2;
};

Biquad Butterworth(double f, int32_t rate, bool highPass) {
    const double w = 2.0 * std::numbers::pi * f / rate;
    // Dividing by 1.4142 sets the quality factor to about 0.707, the flat Butterworth response,
    // with a level of about -3 dB at f.
    const double alpha = std::sin(w) / 1.4142;
    const double a0 = 1.0 + alpha;
    const double cw = std::cos(w);
    Biquad q{};
    if (highPass) {
        q.b0 = q.b2 = (1.0 + cw) / 2.0 / a0;
        q.b1 = -(1.0 + cw) / a0;
    } else {
        q.b0 = q.b2 = (1.0 - cw) / 2.0 / a0;
        q.b1 = (1.0 - cw) / a0;
    }
    q.a1 = -2.0 * cw / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
}

void RunSection(const Biquad& q, SampleBuffer& x) {
    // The state starts at zero on each call, so a channel must be filtered in one piece; splitting
    // it would restart the filter at the cut. The state stays in double although the samples are
    // float.
    double z1 = 0.0, z2 = 0.0;
    for (float& s : x) {
        const double in = s;
        const double y = q.b0 * in + z1;
        z1 = q.b1 * in - q.a1 * y + z2;
        z2 = q.b2 * in - q.a2 * y;
        s = static_cast<float>(y);
    }
}

}  // namespace

void FilterBand(const float* in, int32_t n, int32_t b, int32_t bands, double lo, double hi, int32_t rate,
                SampleBuffer& out) {
    // The filters work in place on this copy, so in must not point into out.
    out.assign(in, in + std::max(n, 0));
    if (b == 0) {
        // Running a section twice doubles the slope and puts the level at the edge at about -6 dB,
        // where the neighbouring band has the same level. The lowest band ignores lo and the
        // highest ignores hi.
        const Biquad lp = Butterworth(hi, rate, false);
        RunSection(lp, out);
        RunSection(lp, out);
    } else if (b == bands - 1) {
        const Biquad hp = Butterworth(lo, rate, true);
        RunSection(hp, out);
        RunSection(hp, out);
    } else {
        const Biquad hp = Butterworth(lo, rate, true);
        const Biquad lp = Butterworth(hi, rate, false);
        RunSection(hp, out);
        RunSection(hp, out);
        RunSection(lp, out);
        RunSection(lp, out);
    }
}

// [SECTION] Band mosaic

void BandMosaicKernel(const Result& layer, int32_t rate, const AlloyChannel& channel, SampleBuffer& out) {
    const int32_t n = channel.frames;
    out.assign(static_cast<size_t>(std::max(n, 0)), 0.0f);
    if (n < 1) return;
    const int32_t B = std::clamp(layer.alloyFilterBands, 4, 24);
    const double nyq = rate * 0.5;
    const double top = std::min(0.9 * nyq, 16000.0);
    std::vector<double> edge(static_cast<size_t>(B - 1));
    // B - 1 inner edges divide the range geometrically from 200 Hz. Four bands at 48000 Hz give
    // about 598, 1789 and 5350 Hz.
    for (int k = 1; k <= B - 1; ++k) edge[static_cast<size_t>(k - 1)] = 200.0 * std::pow(top / 200.0, double(k) / B);

    const int32_t seg = std::max(rate / 20, 64);
    // Rounding up gives the tail a segment of its own: 100000 frames in segments of 2400 make 42,
    // the last one holding 1600.
    const int32_t K = (n + seg - 1) / seg;
    // The fade is 240 samples at 48000 Hz and stays shorter than a segment for any rate, so one
    // fade has ended before the next change of sound can come.
    const int32_t xf = std::max(std::min(n / 8, rate / 200), 32);

    SampleBuffer w(static_cast<size_t>(n));
    const float tScale = 1.0f / static_cast<float>(std::max(n - 1, 1));
    for (int32_t i = 0; i < n; ++i) w[static_cast<size_t>(i)] = AlloyWeightAt(layer, static_cast<float>(i) * tScale);

    // The loaded sounds are packed into consecutive places. The values in choice, and the indices
    // of band, count within this list and are not slots of the channel.
    int sounds[3];
    int count = 0;
    for (int s = 0; s < 3; ++s)
        if (channel.loaded[s]) sounds[count++] = s;
    if (count == 0) return;

    SampleBuffer band[3];
    std::vector<int> choice(static_cast<size_t>(K));
    for (int32_t b = 0; b < B; ++b) {
        const double lo = b == 0 ? 0.0 : edge[static_cast<size_t>(b - 1)];
        const double hi = b == B - 1 ? nyq : edge[static_cast<size_t>(b)];
        for (int c = 0; c < count; ++c)
            FilterBand(channel.sound[sounds[c]]->data(), n, b, B, lo, hi, rate, band[c]);

        for (int32_t k = 0; k < K; ++k) {
            const int32_t a = k * seg;
            const int32_t e = std::min((k + 1) * seg, n);
            int best = 0;
            double bestRms = -1.0;
            for (int c = 0; c < count; ++c) {
                double sum = 0.0;
                for (int32_t i = a; i < e; ++i) sum += double(band[c][size_t(i)]) * band[c][size_t(i)];
                double rms = std::sqrt(sum / std::max(e - a, 1));
                // The sound of the previous segment gets a bonus of 1.4 against rapid switching:
                // if it measures 0.1, another must exceed 0.14 to take over.
                if (k >= 1 && c == choice[size_t(k - 1)]) rms *= 1.4;
                // The strict comparison gives ties to the earlier sound in the list, and starting
                // from -1 lets even a silent segment make a choice.
                if (rms > bestRms) {
                    bestRms = rms;
                    best = c;
                }
            }
            choice[size_t(k)] = best;
        }

        const float tiltSlope = 1.5f * (2.0f * b / std::max(B - 1, 1) - 1.0f);
        // Starting on the first segment's choice avoids a fade at the beginning of the layer.
        int cur = choice[0], prev = cur, fade = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int wanted = choice[size_t(std::min(i / seg, K - 1))];
            if (wanted != cur && fade == 0) {
                prev = cur;
                cur = wanted;
                fade = xf;
            }
            float v;
            if (fade > 0) {
                // As fade counts down from xf, p climbs from 0 towards pi / 2. The old and new
                // sounds cross at equal power, without a dip in the middle.
                const float p = (1.0f - float(fade) / float(xf)) * std::numbers::pi_v<float> / 2.0f;
                v = std::cos(p) * band[prev][size_t(i)] + std::sin(p) * band[cur][size_t(i)];
                --fade;
            } else {
                v = band[cur][size_t(i)];
            }
            // The weight curve tilts the mosaic: 0.5 leaves all bands at 1, while weight 1 takes
            // the lowest band to 0.25 and the highest to 1.75.
            const float g = std::clamp((w[size_t(i)] - 0.5f) * tiltSlope + 1.0f, 0.15f, 2.5f);
            out[size_t(i)] += g * v;
        }
    }
}

bool LoadAlloySourceBands(const Result& layer, int32_t rate, bool stereo, CacheBlock& block) {
    AlloySourceSet set;
    if (!AlloyLoadSources(layer, rate, stereo, set)) return false;
    // The channels are decided separately, so the same band and segment may come from different
    // sounds on the left and the right.
    BandMosaicKernel(layer, rate, AlloyLeftChannel(set), block.left);
    if (stereo) BandMosaicKernel(layer, rate, AlloyRightChannel(set), block.right);
    return FinishAlloy(layer, rate, set, block);
}

// [SECTION] Envelope-transfer entries

namespace {

TransferParams TransferParamsFor(const Result& layer, int32_t rate, int32_t n, float depthPerMorph) {
    TransferParams p;
    p.morph = std::clamp(layer.alloyMorph, 0.0f, 1.0f);
    p.depth = layer.alloyTransferDepth + depthPerMorph * p.morph;
    const double graft = static_cast<double>(rate) * layer.alloyAttackGraft;
    // The graft covers at most a quarter of the layer: 0.25 s at 48000 Hz is 12000 frames, but a
    // layer of 24000 frames gets 6000. Negative and NaN lengths become 0, and the inner limit
    // keeps the cast in range.
    p.graft = std::min(graft > 0.0 ? static_cast<int32_t>(std::min(graft, 2147483647.0)) : 0, n / 4);
    p.micro = layer.alloyMicroPitch + 0.02f * p.morph;
    p.injection = 0.15f + 0.2f * p.morph;
    return p;
}

}  // namespace

bool LoadAlloySourceTransfer(const Result& layer, int32_t rate, bool stereo, CacheBlock& block) {
    AlloySourceSet set;
    if (!AlloyLoadSources(layer, rate, stereo, set)) return false;
    const TransferParams p = TransferParamsFor(layer, rate, set.frames, 0.2f);
    TransferKernel(layer, rate, p, AlloyLeftChannel(set), block.left);
    if (stereo) TransferKernel(layer, rate, p, AlloyRightChannel(set), block.right);
    return FinishAlloy(layer, rate, set, block);
}

bool LoadAlloySourceInject(const Result& layer, int32_t rate, bool stereo, CacheBlock& block) {
    AlloySourceSet set;
    if (!AlloyLoadSources(layer, rate, stereo, set)) return false;
    const TransferParams p = TransferParamsFor(layer, rate, set.frames, 0.15f);
    TransferBandsKernel(layer, rate, p, AlloyLeftChannel(set), block.left);
    if (stereo) TransferBandsKernel(layer, rate, p, AlloyRightChannel(set), block.right);
    return FinishAlloy(layer, rate, set, block);
}

bool LoadAlloySourceMerge(const Result& layer, int32_t rate, bool stereo, CacheBlock& block) {
    AlloySourceSet set;
    if (!AlloyLoadSources(layer, rate, stereo, set)) return false;
    // The parameters are prepared once from the whole set, so both channels are merged with the
    // same ones.
    const SpectralMergeParams params = PrepareSpectralMerge(layer, set);
    AlloyFftPlan forward = MakeAlloyFftPlan(false);
    AlloyFftPlan inverse = MakeAlloyFftPlan(true);
    if (!forward || !inverse) return false;
    // One set of buffers per render worker, reused layer after layer.
    thread_local SpectralMergeScratch scratch;
    SpectralMergeKernel(layer, rate, params, AlloyLeftChannel(set), forward.get(), inverse.get(), scratch,
                        block.left);
    if (stereo)
        SpectralMergeKernel(layer, rate, params, AlloyRightChannel(set), forward.get(), inverse.get(), scratch,
                            block.right);
    scratch.Trim();
    return FinishAlloy(layer, rate, set, block);
}

// [SECTION] Output steps

double AlloyReferenceRms(const AlloySourceSet& set) {
    double sum = 0.0;
    int64_t count = 0;
    // The reference pools the samples of the loaded sounds among the first three, left channel
    // only. Levels of 0.3 and 0.1 at equal length give the root of 0.05, about 0.224, and not
    // their mean.
    for (int s = 0; s < 3; ++s) {
        if (!set.loaded[s]) continue;
        for (float v : set.left[s]) sum += double(v) * v;
        count += static_cast<int64_t>(set.left[s].size());
    }
    return count > 0 ? std::sqrt(sum / double(count)) : 0.1;
}

void AlloyMatchLoudness(double reference, CacheBlock& block, int32_t n, bool stereo) {
    const size_t count = static_cast<size_t>(std::max(n, 0));
    double sum = 0.0;
    int64_t samples = 0;
    float peak = 0.0f;
    auto scan = [&](const SampleBuffer& ch) {
        const size_t m = std::min(count, ch.size());
        for (size_t i = 0; i < m; ++i) {
            sum += double(ch[i]) * ch[i];
            peak = std::max(peak, std::fabs(ch[i]));
        }
        samples += static_cast<int64_t>(m);
    };
    // Both channels feed one sum and one peak, and the single gain drawn from them keeps the
    // stereo balance.
    scan(block.left);
    if (stereo) scan(block.right);
    const double out = samples > 0 ? std::sqrt(sum / double(samples)) : 0.0;
    // With silence on either side there is no useful ratio, so the block keeps its level.
    if (reference <= 1e-8 || out <= 1e-8) return;
    double g = std::min(reference / out, 10.0);
    // The peak limit overrides the loudness match. For reference 0.2, output 0.05 and peak 0.4,
    // the gain of 4 would push the peak to 1.6, so it drops to 2.45.
    if (peak * g > 0.98) g = 0.98 / peak;
    const float gf = static_cast<float>(g);
    for (float& v : block.left) v *= gf;
    if (stereo)
        for (float& v : block.right) v *= gf;
}

void AlloyMatchLoudness(const AlloySourceSet& set, CacheBlock& block, int32_t n, bool stereo) {
    AlloyMatchLoudness(AlloyReferenceRms(set), block, n, stereo);
}

void AlloyEnvelope(const Result& layer, int32_t rate, CacheBlock& block, int32_t n, bool stereo) {
    // Fades last 10 ms or a quarter of a short layer, so the two cannot meet; below four frames L
    // is 0 and there are none.
    const int32_t L = std::min(n / 4, rate / 100);
    const float tScale = 1.0f / static_cast<float>(std::max(n - 1, 1));
    const float pi = std::numbers::pi_v<float>;
    for (int32_t i = 0; i < n; ++i) {
        float edge = 1.0f;
        if (L > 0 && i < L) {
            edge = (1.0f - std::cos(float(i) / float(L) * pi)) / 2.0f;
        } else if (L > 0 && i > n - L - 1) {
            // Counting back from n - 1 mirrors the fade-in, so the first and the last sample are
            // both exactly 0.
            edge = (1.0f - std::cos(float(n - 1 - i) / float(L) * pi)) / 2.0f;
        }
        float g = edge;
        if (layer.hasAlloyCurves) {
            // Clamping comes before the square root, which would give NaN for a negative
            // intensity. The root makes the curve a measure of power: an intensity of 0.25 halves
            // the amplitude.
            const float e = std::clamp(AlloyIntensityAt(layer, float(i) * tScale), 0.0f, 1.0f);
            g = std::sqrt(e) * edge;
        }
        if (size_t(i) < block.left.size()) block.left[size_t(i)] *= g;
        if (stereo && size_t(i) < block.right.size()) block.right[size_t(i)] *= g;
    }
}
