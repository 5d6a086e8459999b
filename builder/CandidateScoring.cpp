// Candidate scoring. A score is worked out once per sound of the candidate
// list of every pick (100,000 sounds x hundreds of picks in a large build):
// PreparePick hoists what depends on the pick alone, PackSounds what depends
// on the sound alone (once per pool), and ScoreColumns combines the two in a
// loop the compiler vectorises. The string work (keywords) is done once per
// list by the candidate search. ScoreCandidate scores one sound through the
// same loop, so a single score and a pool's scan always agree.
#include "builder/CandidateScoring.h"

#include "library/SoundFile.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace {

constexpr float kBandPos[kBandCount] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};

float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The sound's bands as shares of their sum, or five equal shares.
void BandShares(const SoundFeatures& s, float out[kBandCount]) {
    float sum = 0.0f;
    for (int i = 0; i < kBandCount; ++i) sum += s.bandEnergy[i];
    for (int i = 0; i < kBandCount; ++i) out[i] = sum > 0.01f ? s.bandEnergy[i] / sum : 0.2f;
}

} // namespace

void GaussianBandWeights(float x, float out[kBandCount]) {
    const float c = x * 0.8f + 0.1f;
    float sum = 0.0f;
    for (int i = 0; i < kBandCount; ++i) {
        const float d = c - kBandPos[i];
        out[i] = std::exp(-d * d * 16.0f) * 0.97f + 0.03f;
        sum += out[i];
    }
    if (sum > 0.0f)
        for (int i = 0; i < kBandCount; ++i) out[i] /= sum;
}

PreparedPick PreparePick(const PickInputs& pick) {
    PreparedPick p;
    p.pick = pick;
    GaussianBandWeights(pick.target, p.bandTarget);
    p.centre = pick.target * 0.8f + 0.1f;
    p.W = pick.hasTerms ? 30.0f : 50.0f;
    p.floor = pick.hasTerms ? 0.1f : 0.01f;
    p.gateK = pick.hasTerms ? 3.0f : 4.0f;
    p.level = Clamp01(pick.level);
    p.stretchShort = pick.shape == 1 || pick.shape == 2;
    p.isSpot = pick.shape == 0 ? 1.0f : 0.0f;
    p.isWash = p.stretchShort ? 1.0f : 0.0f;
    p.isFill = pick.shape == 3 ? 1.0f : 0.0f;
    p.isScatter = pick.shape == 4 ? 1.0f : 0.0f;
    p.flatShape = (pick.shape < 0 || pick.shape > 4) ? 7.5f : 0.0f;
    p.halfInvD = pick.wantedDuration > 0.0f ? 1.0f / (2.0f * pick.wantedDuration) : 0.0f;
    p.invFillD = 1.0f / std::max(1.0f, pick.wantedDuration);
    p.invD = pick.wantedDuration > 0.0f ? 1.0f / pick.wantedDuration : 0.0f;
    p.contrast = pick.noiseTarget >= 0.0f && pick.chosenCount >= 1;
    p.contrastDamp = pick.chosenCount >= 2;
    if (pick.occupancy) {
        float M = 0.0f;
        for (int i = 0; i < kBandCount; ++i) M = std::max(M, pick.occupancy[i]);
        if (M > 0.01f) {
            p.useOccupancy = true;
            constexpr float kPenalty[kBandCount] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
            for (int i = 0; i < kBandCount; ++i) {
                const float r = pick.occupancy[i] / M;
                p.freeShare[i] = 1.0f - Clamp01(r);
                const float over = 2.0f * (r - 0.5f);
                p.fullPenalty[i] = r > 0.5f ? over * over * kPenalty[i] : 0.0f;
            }
        }
    }
    return p;
}

float ScoreCandidate(const AnalysedSound& sound, const PickInputs& pick, float keywordValue) {
    return ScorePrepared(sound, PreparePick(pick), keywordValue);
}

void PackSound(const AnalysedSound& sound, float out[kPackedColumnCount]) {
    BandShares(sound, out + kColShare0);
    for (int i = 0; i < kBandCount; ++i) out[kColBand0 + i] = sound.bandEnergy[i];
    out[kColTilt] = sound.bandTilt;
    out[kColDuration] = sound.duration;
    out[kColInvDuration] = sound.duration > 0.0f ? 1.0f / sound.duration : 0.0f;
    const float flux = sound.spectralFlux;
    const float crest = sound.crestDb;
    out[kColSoft] = 0.3f * Clamp01(1.0f - 2.5f * flux) + 0.4f * Clamp01(1.0f - crest / 18.0f) +
                    0.3f * (1.0f - 2.0f * std::fabs(sound.temporalCentroid - 0.5f));
    out[kColHard] = 0.3f * Clamp01(1.0f - 5.0f * sound.attackTime) + 0.4f * Clamp01(crest / 18.0f) + 0.3f * Clamp01(2.5f * flux);
    // The centroid terms are deliberately unclamped: a sound whose energy
    // sits in its first or last sixth loses points.
    const float centroidTerm = 1.0f - 3.0f * std::fabs(sound.temporalCentroid - 0.5f);
    out[kColSpotAttack] = 5.0f * Clamp01(1.0f - 3.0f * sound.attackTime);
    out[kColWash] = 5.0f * Clamp01(2.0f * sound.zeroCrossingRate) + 5.0f * Clamp01(1.0f - crest / 20.0f) + 5.0f * centroidTerm;
    out[kColFill] = 3.0f * Clamp01(1.0f - crest / 20.0f) + 3.0f * Clamp01(1.0f - 3.0f * flux) +
                    2.0f * Clamp01(2.0f * sound.zeroCrossingRate) + 2.0f * centroidTerm;
    out[kColScatter] = 10.0f * Clamp01(2.0f * flux) + 5.0f * Clamp01(crest / 15.0f);
    out[kColNoise] = SpectralNoiseScore(sound);
}

void PackSounds(const std::vector<const AnalysedSound*>& sounds, PackedSounds& out) {
    out.count = sounds.size();
    out.values.assign(out.count * kPackedColumnCount, 0.0f);
    float row[kPackedColumnCount];
    for (size_t i = 0; i < out.count; ++i) {
        PackSound(*sounds[i], row);
        for (int32_t c = 0; c < kPackedColumnCount; ++c) out.values[static_cast<size_t>(c) * out.count + i] = row[c];
    }
}

namespace {

// The score of n sounds whose values sit in columns (col[c][i]). Written
// without a jump inside the loop: every term is worked out and the gates
// select (a gate a pick switches off gets a limit no value reaches), so the
// compiler runs the loop several sounds at a time. The file is built
// without errno from sqrt for the same reason.
// Value selects the vectoriser can turn into min, max and blend instructions
// (std::clamp and friends return references, which keep it from doing so).
inline float Max(float a, float b) { return a > b ? a : b; }
inline float Min(float a, float b) { return a < b ? a : b; }
inline float Sat(float v) { return Min(Max(v, 0.0f), 1.0f); }

template <bool kTerms>
void ScoreColumns(const float* const* col, size_t n, const PreparedPick& p, const float* __restrict kw,
                  float* __restrict out) {
    const PickInputs& pick = p.pick;
    constexpr float kNever = 3.0e38f;
    const float W = p.W, centre = p.centre, gateK = p.gateK, floor = p.floor;
    const float T0 = p.bandTarget[0], T1 = p.bandTarget[1], T2 = p.bandTarget[2], T3 = p.bandTarget[3], T4 = p.bandTarget[4];
    const float F0 = p.freeShare[0], F1 = p.freeShare[1], F2 = p.freeShare[2], F3 = p.freeShare[3], F4 = p.freeShare[4];
    const float P0 = p.fullPenalty[0], P1 = p.fullPenalty[1], P2 = p.fullPenalty[2], P3 = p.fullPenalty[3], P4 = p.fullPenalty[4];
    const float roomMin = p.useOccupancy ? 0.1f : kNever;       // m above it: band room applies
    const float stretchBelow = p.stretchShort ? 0.85f : -kNever; // ratio below it scales a short sound
    const float contrastW = p.contrast ? 12.0f : 0.0f;
    const float dampBelow = (p.contrast && p.contrastDamp) ? 0.15f : -kNever;
    const float D = pick.wantedDuration, invD = p.invD, halfInvD = p.halfInvD, invFillD = p.invFillD;
    const float spotFrom = D > 0.0f ? 0.8f * D : kNever;
    const float L = p.level, notL = 1.0f - p.level;
    const float isSpot = p.isSpot, isWash = p.isWash, isFill = p.isFill, isScatter = p.isScatter, flat = p.flatShape;
    const float noiseTarget = pick.noiseTarget;
    const float *__restrict s0 = col[kColShare0], *__restrict s1 = col[kColShare0 + 1], *__restrict s2 = col[kColShare0 + 2], *__restrict s3 = col[kColShare0 + 3],
                *__restrict s4 = col[kColShare0 + 4];
    const float *__restrict b0 = col[kColBand0], *__restrict b1 = col[kColBand0 + 1], *__restrict b2 = col[kColBand0 + 2], *__restrict b3 = col[kColBand0 + 3],
                *__restrict b4 = col[kColBand0 + 4];
    const float *__restrict tilt = col[kColTilt], *__restrict durs = col[kColDuration], *__restrict invDur = col[kColInvDuration], *__restrict soft = col[kColSoft],
                *__restrict hard = col[kColHard], *__restrict spot = col[kColSpotAttack], *__restrict wash = col[kColWash], *__restrict fill = col[kColFill],
                *__restrict scatter = col[kColScatter], *__restrict noise = col[kColNoise];

    for (size_t i = 0; i < n; ++i) {
        // 3. Centre gate (selected at the end).
        const float e = std::fabs(tilt[i] - centre);
        // 2. Band match.
        const float d0 = s0[i] - T0, d1 = s1[i] - T1, dd2 = s2[i] - T2, d3 = s3[i] - T3, d4 = s4[i] - T4;
        const float d2 = 1.4f * d0 * d0 + 0.8f * d1 * d1 + 0.6f * dd2 * dd2 + 1.0f * d3 * d3 + 1.4f * d4 * d4;
        const float m = Max(0.0f, 1.0f - 2.5f * std::sqrt(d2));
        // 4-5.
        const float g = Max(0.02f, 1.0f - gateK * e);
        float S = 0.5f * W * m * g + 0.3f * W * g + 0.2f * W * m;
        // 6. Band room.
        const float F = F0 * b0[i] + F1 * b1[i] + F2 * b2[i] + F3 * b3[i] + F4 * b4[i];
        const float P = P0 * b0[i] + P1 * b1[i] + P2 * b2[i] + P3 * b3[i] + P4 * b4[i];
        const float roomy = Max(1.0f, S + 15.0f * m * Sat(2.0f * F) - 10.0f * m * Sat(P));
        S = m > roomMin ? roomy : S;
        // 7. Duration fit.
        const float dur = durs[i];
        const float inverse = invDur[i];  // loaded whatever the branch: a conditional load keeps the loop scalar
        const float longFit = S + 15.0f * Sat(dur > 0.0f ? 2.0f * D * inverse : 1.0f);
        const float ratio = dur * invD;
        const float shortFit = (S + 7.5f * ratio) * (ratio < stretchBelow ? ratio : 1.0f);
        S = dur >= D ? longFit : shortFit;
        // 8. Character for the level.
        S += 10.0f * (notL * soft[i] + L * hard[i]);
        // 9. Shape term: the per-pick weights pick one row.
        const float spotFit = dur >= spotFrom ? 10.0f * (1.0f - 2.0f * std::fabs(Min(2.0f * D, dur) * halfInvD - 0.5f)) : 0.0f;
        S += isSpot * (spotFit + spot[i]) + isWash * wash[i] + isFill * (5.0f * Sat(dur * invFillD) + fill[i]) +
             isScatter * scatter[i] + flat;
        // 10. Contrast with the event's earlier layers.
        const float q = std::fabs(noise[i] - noiseTarget);
        S += contrastW * Sat(2.0f * q);
        S *= q < dampBelow ? 0.7f : 1.0f;
        // 11-12.
        const float f = floor + (1.0f - floor) * std::sqrt(m * g);
        float result;
        if constexpr (kTerms) {
            const float k = kw[i];
            result = S * Min(0.1f + 0.9f * Max(0.0f, 1.0f - 3.0f * e), f);
            result *= k < 0.01f ? 0.15f : 1.0f;
            result = k < 0.0f ? 0.0f : result;
        } else {
            result = S * f;
        }
        out[i] = e > 0.4f ? 0.0f : result;
    }
}

void ScoreColumns(const float* const* col, size_t n, const PreparedPick& p, const float* kw, float* out) {
    if (p.pick.hasTerms && kw)
        ScoreColumns<true>(col, n, p, kw, out);
    else
        ScoreColumns<false>(col, n, p, nullptr, out);
}

} // namespace

float ScorePrepared(const AnalysedSound& sound, const PreparedPick& prepared, float keywordValue) {
    float row[kPackedColumnCount];
    PackSound(sound, row);
    const float* col[kPackedColumnCount];
    for (int32_t c = 0; c < kPackedColumnCount; ++c) col[c] = row + c;
    float out = 0.0f;
    ScoreColumns(col, 1, prepared, prepared.pick.hasTerms ? &keywordValue : nullptr, &out);
    return out;
}

void ScorePackedBatch(const PackedSounds& packed, size_t begin, size_t n, const PreparedPick& prepared,
                      const float* keywordValues, float* out) {
    const float* col[kPackedColumnCount];
    for (int32_t c = 0; c < kPackedColumnCount; ++c) col[c] = packed.Column(c) + begin;
    ScoreColumns(col, n, prepared, prepared.pick.hasTerms && keywordValues ? keywordValues + begin : nullptr, out);
}

SoundProfile SoundBandProfile(const AnalysedSound& sound) {
    SoundProfile p;
    BandShares(sound, p.values);
    p.values[5] = sound.brightness;
    p.values[6] = sound.highFreqRatio;
    p.values[7] = sound.zeroCrossingRate;
    p.values[8] = sound.spectralFlatness;
    p.values[9] = sound.harmonicity;
    p.values[10] = sound.crestDb / 20.0f;
    p.values[11] = sound.dynamicRangeDb / 20.0f;
    p.values[12] = sound.temporalCentroid;
    p.values[13] = sound.spectralFlux;
    return p;
}

float SpectralNoiseScore(const SoundFeatures& s) {
    const float t = s.pitchConfidence > 0.5f ? 0.1f : 0.0f;
    return Clamp01(0.5f - 0.35f * s.harmonicity + 0.3f * s.spectralFlatness + 0.15f * Clamp01(s.zeroCrossingRate) - t);
}

float MeasureDiffuseness(const SoundFeatures& s) {
    return Clamp01(0.7f * s.spectralFlatness + 0.15f * (1.0f - s.spectralFlux) +
                   0.15f * (1.0f - s.zeroCrossingRate) * (1.0f - s.spectralFlatness));
}

void BandProfile(const Result& layer, float p[kBandCount]) {
    float sum = 0.0f;
    for (int i = 0; i < kBandCount; ++i) sum += layer.bandShares[i];
    if (sum > 0.000001f) {
        for (int i = 0; i < kBandCount; ++i) p[i] = layer.bandShares[i] / sum;
    } else {
        GaussianBandWeights(layer.weight, p);
    }
}

bool IsSubHeavy(const Result& layer) {
    float p[kBandCount];
    BandProfile(layer, p);
    const float top = *std::max_element(p, p + kBandCount);
    return p[0] >= top - 0.0001f && p[0] > 0.3f;
}

namespace {

struct SourceInfoCache {
    std::mutex lock;
    std::unordered_map<std::string, int32_t> channels;
};

SourceInfoCache& GetSourceInfoCache() {
    static SourceInfoCache* cache = new SourceInfoCache; // never destroyed: build threads may outlive statics
    return *cache;
}

} // namespace

int32_t SourceInfoCached(const std::string& path) {
    if (path.empty()) return 0;
    SourceInfoCache& cache = GetSourceInfoCache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.channels.find(path);
        if (it != cache.channels.end()) return it->second;
    }
    int32_t count = 0;
    if (SoundFileHandle file = OpenSoundFile(path)) count = file.info().channels;
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.channels.emplace(path, count);
    return count;
}
