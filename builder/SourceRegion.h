// Source region choice: which stretch of a chosen sound a layer plays, where
// its sync point lies and how long its fades must at least be. A Fill takes a
// random stretch, a Bloom or Contour the stretch whose loudness contour best
// follows the event, every other shape one of the sound's non-silent
// segments drawn by loudness and steered away from stretches already used.
// Also the analyses this rests on and their two process-wide caches.
#pragma once

#include "builder/CandidateSearch.h"
#include "library/SfxLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

struct SourceRegion {
    float offset = 0.0f;     // seconds from the start of the source
    float length = 0.0f;     // seconds
    float sync = 0.0f;       // seconds from the region's start to its sync point
    float minFadeIn = 0.0f;  // measured fade lengths, seconds
    float minFadeOut = 0.0f;
};

// One non-silent stretch of a source.
struct FeatureSegment {
    float start = 0.0f;  // seconds
    float end = 0.0f;    // seconds
    float weight = 0.0f; // largest mean power of its analysis frames
};

// What the caller asks of a region beyond the sound and its length.
struct RegionRequest {
    float wantedDuration = 1.0f;   // seconds
    int32_t shape = 0;             // ShapeType value
    const float* curve = nullptr;  // 256-point intensity curve, or none
    float curveScale = 1.0f;
    float syncPosition = 0.5f;     // 0..1: where in the layer the event's sync point falls
    const UsedSoundList* uses = nullptr;     // earlier picks, or none
    const UsedSoundList* moreUses = nullptr; // a second list read after the first, or none
    const float* contour = nullptr;          // 16-value target contour, or none
};

// Chooses the region; advances rng by at most one step.
SourceRegion ChooseSourceRegion(const AnalysedSound& sound, const RegionRequest& request, uint32_t& rng);

// The sound's non-silent segments in time order (cached per path; a silent
// or unreadable source gives an empty list, not cached). Reads at most the
// first 300 s; LFE channels are left out when the roles are known.
std::vector<FeatureSegment> DetectFeatures(const AnalysedSound& sound, float duration, float minLength);

// The sound's loudness envelope at valuesPerSecond (cached per path; empty
// when the source cannot be read, not cached).
std::vector<float> ComputeFeatureVector(const AnalysedSound& sound, int32_t valuesPerSecond);

// out[i] = curve at (i + 0.5) / n, times scale, normalised to a peak of 1.
void CurveResample(const float* curve, float scale, float* out, int32_t n);

// The mean envelope value of n equal bins over [start, start + length) of a
// source lasting duration seconds, normalised to a peak of 1.
void FillEnvelopeBins(const std::vector<float>& envelope, float duration, float start, float length, float* out,
                      int32_t n);

// Normalised correlation of two lists, 0..1 (0 when either is silent).
float ScoreSimilarity(const float* x, const float* y, int32_t n);

// The measured fade-in of the region starting at offset lasting length
// seconds (at most 2 s read), and the fade-out of its tail after mark.
float MeasureFadeIn(const std::string& path, float offset, float length);
float MeasureFadeOut(const std::string& path, float offset, float length, float mark);

// Empties both analysis caches (the build pass does unless told to keep them).
void ClearSourceAnalysisCaches();
