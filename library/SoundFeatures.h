// The measured audio features of a sound: the values the build engine
// compares when it chooses library sounds. Plain data, shared by the
// analysis (AudioFeatures) and the library records (AnalysedSound).
#pragma once

#include <cstdint>

// The measured fields of a library sound, with the values of a sound not
// analysed yet. A feature whose condition is not met keeps its default.
// AnalysedSound carries them as its base.
struct SoundFeatures {
    float bandEnergy[5] = {0, 0, 0, 0, 0};  // 20-150, 150-750, 750-2000, 2000-6000, 6000-16000 Hz; largest = 1
    float brightness = 0.5f;                // log-scaled spectral centroid, 100 Hz..8 kHz -> 0..1
    float highFreqRatio = 0.0f;             // share of magnitude at 2 kHz and above
    float bandTilt = 0.5f;                  // 0.1 .. 0.9, band-weighted centre
    float dynamicRangeDb = 0.0f;            // same value as crestDb
    float peakPosition = 0.0f;              // peak sample / analysed frames
    float zeroCrossingRate = 0.0f;          // 4 x crossings per sample, 0..1
    float crestDb = 0.0f;                   // peak over RMS
    float levelDb = -100.0f;                // RMS level
    float temporalCentroid = 0.5f;          // energy-weighted position, 0..1
    float spectralFlux = 0.0f;              // 0..1
    float pitchHz = 0.0f;
    int32_t midiNote = -1;
    float pitchCents = 0.0f;
    float pitchConfidence = 0.0f;
    float spectralFlatness = 0.0f;          // 0 tonal .. 1 noise
    float harmonicity = 0.0f;               // 0..1
    float inharmonicity = 0.0f;             // 0..1
    float attackPosition = 0.0f;            // first loud block / block count
    float attackTime = 0.0f;                // seconds (10 %..90 % rise of the envelope)
};
