// Candidate scoring. ScoreCandidate runs once per sound of the candidate list
// of every pick (100,000 sounds x hundreds of picks in a large build), so it
// reads only the sound's stored features and the pick's inputs; the string
// work (keywords) is done once per list by the candidate search.
#include "build/CandidateScoring.h"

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

PackedSound PackSound(const AnalysedSound& sound) {
    PackedSound p;
    BandShares(sound, p.shares);
    for (int i = 0; i < kBandCount; ++i) p.bands[i] = sound.bandEnergy[i];
    p.bandTilt = sound.bandTilt;
    p.duration = sound.duration;
    p.invDuration = sound.duration > 0.0f ? 1.0f / sound.duration : 0.0f;
    const float flux = sound.spectralFlux;
    const float crest = sound.crestDb;
    p.soft = 0.3f * Clamp01(1.0f - 2.5f * flux) + 0.4f * Clamp01(1.0f - crest / 18.0f) +
             0.3f * (1.0f - 2.0f * std::fabs(sound.temporalCentroid - 0.5f));
    p.hard = 0.3f * Clamp01(1.0f - 5.0f * sound.attackTime) + 0.4f * Clamp01(crest / 18.0f) + 0.3f * Clamp01(2.5f * flux);
    // The centroid terms are deliberately unclamped: a sound whose energy
    // sits in its first or last sixth loses points.
    const float centroidTerm = 1.0f - 3.0f * std::fabs(sound.temporalCentroid - 0.5f);
    p.spotAttack = 5.0f * Clamp01(1.0f - 3.0f * sound.attackTime);
    p.washTerm = 5.0f * Clamp01(2.0f * sound.zeroCrossingRate) + 5.0f * Clamp01(1.0f - crest / 20.0f) + 5.0f * centroidTerm;
    p.fillTerm = 3.0f * Clamp01(1.0f - crest / 20.0f) + 3.0f * Clamp01(1.0f - 3.0f * flux) +
                 2.0f * Clamp01(2.0f * sound.zeroCrossingRate) + 2.0f * centroidTerm;
    p.scatterTerm = 10.0f * Clamp01(2.0f * flux) + 5.0f * Clamp01(crest / 15.0f);
    p.noise = SpectralNoiseScore(sound);
    return p;
}

float ScorePrepared(const AnalysedSound& sound, const PreparedPick& prepared, float keywordValue) {
    return ScorePacked(PackSound(sound), prepared, keywordValue);
}

namespace {

// The score without a branch that depends on the sound: every term is worked
// out and the gates select, so the per-sound loop runs without mispredicted
// jumps (the gates fall either way about as often) and inlines into the
// batch below. A sound whose centre is out of the gate still scores 0.
inline float ScoreCore(const PackedSound& sound, const PreparedPick& prepared, float keywordValue) {
    const PickInputs& pick = prepared.pick;
    const float W = prepared.W;

    // 3. Centre gate: about half of a library falls out here, so it is worth
    // its branch.
    const float e = std::fabs(sound.bandTilt - prepared.centre);
    if (e > 0.4f) return 0.0f;

    // 2. Band match.
    const float* T = prepared.bandTarget;
    constexpr float kBandDistWeight[kBandCount] = {1.4f, 0.8f, 0.6f, 1.0f, 1.4f};
    float d2 = 0.0f;
    for (int i = 0; i < kBandCount; ++i) d2 += kBandDistWeight[i] * (sound.shares[i] - T[i]) * (sound.shares[i] - T[i]);
    const float m = std::max(0.0f, 1.0f - 2.5f * std::sqrt(d2));

    // 4-5.
    const float g = std::max(0.02f, 1.0f - prepared.gateK * e);
    float S = 0.5f * W * m * g + 0.3f * W * g + 0.2f * W * m;

    // 6. Band room: reward bands the other events leave free, punish the full ones.
    if (prepared.useOccupancy) {
        float F = 0.0f, P = 0.0f;
        for (int i = 0; i < kBandCount; ++i) {
            F += prepared.freeShare[i] * sound.bands[i];
            P += prepared.fullPenalty[i] * sound.bands[i];
        }
        const float roomy = std::max(1.0f, S + 15.0f * m * Clamp01(2.0f * F) - 10.0f * m * Clamp01(P));
        S = m > 0.1f ? roomy : S;
    }

    // 7. Duration fit.
    const float D = pick.wantedDuration;
    const float dur = sound.duration;
    const float longFit = S + 15.0f * Clamp01(dur > 0.0f ? 2.0f * D * sound.invDuration : 1.0f);
    const float ratio = dur * prepared.invD;
    const float shortFit = (S + 7.5f * ratio) * (prepared.stretchShort && ratio < 0.85f ? ratio : 1.0f);
    S = dur >= D ? longFit : shortFit;

    // 8. Character for the level.
    S += 10.0f * ((1.0f - prepared.level) * sound.soft + prepared.level * sound.hard);

    // 9. Shape term (the per-pick weights pick one row).
    const float spotFit =
        (dur >= 0.8f * D && D > 0.0f) ? 10.0f * (1.0f - 2.0f * std::fabs(std::min(2.0f * D, dur) * prepared.halfInvD - 0.5f)) : 0.0f;
    S += prepared.isSpot * (spotFit + sound.spotAttack) + prepared.isWash * sound.washTerm +
         prepared.isFill * (5.0f * Clamp01(dur * prepared.invFillD) + sound.fillTerm) + prepared.isScatter * sound.scatterTerm +
         prepared.flatShape;

    // 10. Contrast with the event's earlier layers.
    if (prepared.contrast) {
        const float q = std::fabs(sound.noise - pick.noiseTarget);
        S += 12.0f * Clamp01(2.0f * q);
        S *= (prepared.contrastDamp && q < 0.15f) ? 0.7f : 1.0f;
    }

    // 11-12.
    const float floor = prepared.floor;
    const float f = floor + (1.0f - floor) * std::sqrt(m * g);
    float result;
    if (!pick.hasTerms) {
        result = S * f;
    } else {
        result = S * std::min(0.1f + 0.9f * std::max(0.0f, 1.0f - 3.0f * e), f);
        result *= keywordValue < 0.01f ? 0.15f : 1.0f;
        result = keywordValue < 0.0f ? 0.0f : result;
    }
    return result;
}

} // namespace

float ScorePacked(const PackedSound& sound, const PreparedPick& prepared, float keywordValue) {
    return ScoreCore(sound, prepared, prepared.pick.hasTerms ? keywordValue : 0.0f);
}

void ScorePackedBatch(const PackedSound* rows, size_t count, const PreparedPick& prepared, const float* keywordValues,
                      float* out) {
    if (keywordValues && prepared.pick.hasTerms) {
        for (size_t i = 0; i < count; ++i) out[i] = ScoreCore(rows[i], prepared, keywordValues[i]);
    } else {
        for (size_t i = 0; i < count; ++i) out[i] = ScoreCore(rows[i], prepared, 0.0f);
    }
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

bool IsSubHeavy(const Result& layer) {
    float p[kBandCount];
    float sum = 0.0f;
    for (int i = 0; i < kBandCount; ++i) sum += layer.bandShares[i];
    if (sum > 0.000001f) {
        for (int i = 0; i < kBandCount; ++i) p[i] = layer.bandShares[i] / sum;
    } else {
        GaussianBandWeights(layer.weight, p);
    }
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
