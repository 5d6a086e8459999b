// One variation take into one file: the selected events' blocks of a
// private engine mixed to stereo, the reverb's tail added when asked, the
// peak brought to a target level, silence after the tail trimmed, and a 16-
// or 24-bit WAV written through libsndfile with bext and iXML.
//
// A take is made and written slice by slice (SaveVariationTake): what needs
// the whole take (its peak, where the trim ends it, the dither's seed) is
// measured in passes of their own over the same slices before the writing
// pass, so a take of any length holds a few slices, never buffers as long
// as itself, and its file is bit for bit the one a render over the whole
// take gives. With gExportWholeBuffers the take is rendered whole
// (RenderVariationTake, which reads the engine) and then written
// (WriteVariationTake, which reads only the take it owns): the peer the
// sliced take is compared with.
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
// cannot be created; a write cut short (full disk, a stop) deletes what it
// wrote. Made slice by slice (SaveVariationTake) unless gExportWholeBuffers.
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

// Whether RenderVariationTake would make the take: an audible block
// selected, at most one hour with its tail.
bool VariationTakeMade(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                       const ReverbParams* params);

// The take made and written slice by slice: the file, its fingerprint and
// its failures are those of RenderVariationTake followed by
// WriteVariationTake. It reads the engine (and layers, as
// RenderVariationTake does) while it writes, so the caller keeps them from
// changing until it returns. A stop (ExportStopped) ends it at the next
// slice with no file left at the path.
bool SaveVariationTake(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                       const ReverbParams* params, const VariationTakeFile& file, uint64_t* pcmHash = nullptr,
                       const std::vector<Result>* layers = nullptr);
