// One variation take into one file: the selected events' blocks of a
// private engine mixed to stereo, the reverb's tail added when asked, the
// peak brought to a target level, silence after the tail trimmed, and a 16-
// or 24-bit WAV written through libsndfile with bext and iXML. The render
// (RenderVariationTake, which reads the engine) and the write
// (WriteVariationTake, which reads only the take it owns) are apart, so a
// run can write one take while it builds and renders the next.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"
#include "model/ReverbParams.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The tail a take gets for the reverb, seconds: the decay time with 10 %
// and 0.1 s to spare; 0 when reverb is off, params is null or the reverb is
// disabled in it.
double VariationReverbTail(bool reverb, const ReverbParams* params);

// True when the file was written completely. False without a file when the
// selection has no audible block, the take passes one hour, or the file
// cannot be created; a write cut short (full disk) deletes what it wrote.
// channels 1 mono (the mean of both sides), else stereo; bitDepth 16
// (dithered, the dither seeded from the samples alone) or 24. level is the
// peak target in dBFS: reached when normalize, a ceiling otherwise.
// pcmHash, when given, receives the written file's PCM fingerprint
// (ComputePcmHash's value), taken from the samples as they are written.
bool BounceSaveVariation(const AudioEngine& engine, const std::set<int32_t>& selection, const std::string& path,
                         int32_t channels, int32_t bitDepth, bool reverb, const ReverbParams* params, float level,
                         bool normalize, const std::string& description, const std::string& ixml,
                         uint64_t* pcmHash = nullptr);

// A take as rendered: the selection's stereo mix with the reverb's tail,
// before levelling. Owns its samples.
struct VariationTakeAudio {
    std::vector<float> left, right;
    int64_t dryFrames = 0;  // the selection's own span; the trim keeps at least these
    int32_t sampleRate = 0;
    bool tail = false;
};

// How a rendered take is written.
struct VariationTakeFile {
    std::string path, description, ixml;
    int32_t channels = 1, bitDepth = 24;
    float level = -1.0f;
    bool normalize = true;
};

// The render side of BounceSaveVariation: false when the selection has no
// audible block or the take passes one hour. With layers (those the
// selection's blocks were rendered from), a selected block that let its
// samples go has them made again (BlockWithAudio).
bool RenderVariationTake(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                         const ReverbParams* params, VariationTakeAudio& take,
                         const std::vector<Result>* layers = nullptr);

// The write side of BounceSaveVariation (levelled, trimmed, converted,
// written, fingerprinted): the same results for the same take. Reads
// nothing but its arguments.
bool WriteVariationTake(const VariationTakeAudio& take, const VariationTakeFile& file, uint64_t* pcmHash = nullptr);
