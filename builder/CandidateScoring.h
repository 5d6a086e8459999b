// Candidate scoring: the score of one library sound for one pick, and the
// small measures of a sound the build and the post passes share (target
// band shape, comparable profile, noise character, diffuseness, sub-heavy
// layers), the packed score inputs of a candidate pool, and the cached
// channel count of a source file. The scores and measures are pure
// functions that allocate nothing; SourceInfoCached keeps a process-wide
// cache and PackSounds fills the caller's columns.
#pragma once

#include "library/SfxLibrary.h"
#include "model/KeywordTerms.h"
#include "model/Result.h"
#include "model/ShapeType.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kBandCount = 5;

// The pick's side of a score: what the layer asks of its sound.
struct PickInputs {
    float target = 0.5f;         // brightness target 0..1
    float wantedDuration = 1.0f; // seconds the layer will last
    int32_t shape = 0;           // ShapeType value; others get the flat shape term
    bool hasTerms = false;       // the event has keyword terms
    float level = 0.5f;          // planned level, clamped to 0..1 when scored
    const float* occupancy = nullptr; // five band loads of other events, or none
    float noiseTarget = -1.0f;   // mean noise score of the event's earlier layers; < 0 none
    int32_t chosenCount = 0;     // layers this event has chosen so far
};

// The score (0 or more; 0 is never drawn) of sound for a pick. keywordValue
// is the sound's keyword value when the pick has terms (ignored otherwise):
// negative excludes it, 0 means no term matched, up to 50.
float ScoreCandidate(const AnalysedSound& sound, const PickInputs& pick, float keywordValue);

// What ScoreCandidate derives from the pick alone, computed once per pick so
// the per-sound loop only reads the sound.
struct PreparedPick {
    PickInputs pick;
    float bandTarget[5] = {};  // GaussianBandWeights of the target
    float centre = 0.5f;       // target * 0.8 + 0.1
    float W = 50.0f;           // weight of the band terms
    float floor = 0.01f;       // lowest fit factor
    float gateK = 4.0f;        // slope of the centre gate
    float level = 0.5f;        // the level limited to 0..1
    bool stretchShort = false; // Bloom or Contour: a short sound scales the score
    float isSpot = 0.0f, isWash = 0.0f, isFill = 0.0f, isScatter = 0.0f; // which shape row applies
    float flatShape = 0.0f;    // the flat term of any other shape
    float halfInvD = 0.0f;     // 1 / (2 x wanted duration)
    float invFillD = 1.0f;     // 1 / max(1, wanted duration)
    float invD = 0.0f;         // 1 / wanted duration, 0 for none
    bool contrast = false;     // the contrast term applies
    bool contrastDamp = false; // from the third layer on
    bool useOccupancy = false; // the band room step can apply
    float freeShare[5] = {};   // per band: how free it is, 1 - clamp01(occupancy / largest)
    float fullPenalty[5] = {}; // per band: the penalty weight of a band over half full
};
PreparedPick PreparePick(const PickInputs& pick);
float ScorePrepared(const AnalysedSound& sound, const PreparedPick& prepared, float keywordValue);

// What a score reads of one sound, with every term that depends on the sound
// alone worked out once: one column per value. Candidate pools keep their
// sounds in these columns, so a pick's scan reads contiguous memory and its
// loop runs several sounds per instruction.
enum PackedColumn : int32_t {
    kColShare0 = 0,   // five columns: bands as shares of their sum (0.2 each when they sum to 0.01 or less)
    kColBand0 = 5,    // five columns: stored bands, relative to the strongest
    kColTilt = 10,    // bandTilt
    kColDuration,     // seconds
    kColInvDuration,  // 1 / duration, 0 for none
    kColSoft,         // character of a soft layer
    kColHard,         // character of a hard layer
    kColSpotAttack,   // Spot: 5 clamp01(1 - 3 attackTime)
    kColWash,         // Bloom and Contour shape term
    kColFill,         // Fill shape term without its duration part
    kColScatter,      // Scatter shape term
    kColNoise,        // SpectralNoiseScore
    kPackedColumnCount
};

// count sounds' values, column after column.
struct PackedSounds {
    size_t count = 0;
    std::vector<float> values; // kPackedColumnCount x count

    const float* Column(int32_t c) const { return values.data() + static_cast<size_t>(c) * count; }
};
void PackSounds(const std::vector<const AnalysedSound*>& sounds, PackedSounds& out);
// One sound's values, in column order.
void PackSound(const AnalysedSound& sound, float out[kPackedColumnCount]);

// Scores sounds begin .. begin + n of packed into out; keywordValues (one per
// sound of packed, indexed from 0) only when the pick has terms.
void ScorePackedBatch(const PackedSounds& packed, size_t begin, size_t n, const PreparedPick& prepared,
                      const float* keywordValues, float* out);

// The target band shape of brightness x: five Gaussian weights around
// x * 0.8 + 0.1, summing to 1.
void GaussianBandWeights(float x, float out[kBandCount]);

// A sound's comparable profile: its bands as shares (0.2 each when they sum
// to 0.01 or less), brightness, high share, zero crossings, flatness,
// harmonicity, crest / 20, peak-over-RMS / 20, energy centroid, flux.
struct SoundProfile {
    float values[14] = {};
};
SoundProfile SoundBandProfile(const AnalysedSound& sound);

// 0 tonal .. 1 noise-like.
float SpectralNoiseScore(const SoundFeatures& sound);

// 0 .. 1 steady and diffuse.
float MeasureDiffuseness(const SoundFeatures& sound);

// A layer's band profile, lowest band first, summing to 1: its band shares
// normalised, or without shares (sum 1e-6 or less) the target shape of its
// weight (GaussianBandWeights). The delivery fit's spectral distance and
// IsSubHeavy both read it.
void BandProfile(const Result& layer, float out[kBandCount]);

// True when the lowest band dominates the layer's band profile and holds
// more than 30 %.
bool IsSubHeavy(const Result& layer);

// The channel count of a sound file, cached per exact path for the whole run
// (a failed open is cached as 0). 0 for an empty path. Any thread; the
// probe runs outside the cache lock.
int32_t SourceInfoCached(const std::string& path);
