// Fold comps: the audio of one fold (FoldPlanning.h). The members' blocks,
// already rendered in the playback engine's cache, are mixed into one new
// block in the comp's delivery layout (mono, stereo, 5.1 or 7.1) with their
// gains, pans and envelopes as the engine plays them, so the delivered comp
// sounds like the members did in the session.
//
// Runs on the caller's thread (the UI thread for the delivery preview, the
// export job's for an export) and takes no lock: the caller keeps the
// engine's blocks from being evicted, re-rendered or re-ordered meanwhile.
// A member block already evicted has its audio made again from its layer.
#pragma once

#include "engine/AudioEngine.h"
#include "export/FoldPlanning.h"
#include "model/Result.h"

#include <cstdint>
#include <vector>

// The comp's level: stored at a peak of about -1 dBFS, at most +24 dB
// louder, and played back at the members' level through its output gain.
inline constexpr float kCompPeakTarget = 0.8913f;
inline constexpr float kCompMaxBoost = 15.85f;

// What BuildFoldComp makes of one fold.
struct FoldComp {
    CacheBlock block;         // frames 0 when no comp could be made
    float fadeIn = 0.0f;      // seconds, the longest of members starting at the comp's start
    float fadeOut = 0.0f;     // seconds, the longest of members ending at the comp's end
    bool hasCurve = false;    // the comp carries its members' shared intensity curve
    float curve[256] = {};
    std::vector<int32_t> missing;  // member layer indices without rendered audio
};

// Mixes the fold's members (indices into layers) from the engine's blocks.
// compLayoutCode 0..3 (others clamped, negative mono); lfeGain feeds the LFE
// of a 5.1/7.1 comp; curvesAsClipGain lets members of one event that share
// one intensity curve be mixed flat and the comp carry the curve instead.
// blockOfLayer, when given, maps a layer index to its first engine block
// with frames (-1 none); otherwise the engine's blocks are searched.
void BuildFoldComp(const std::vector<Result>& layers, const FoldRecord& fold, const AudioEngine& engine,
                   int32_t sampleRate, int32_t compLayoutCode, float lfeGain, bool curvesAsClipGain,
                   FoldComp& out, const std::vector<int32_t>* blockOfLayer = nullptr);

// For every layer index below layerCount, its first engine block with at
// least one frame, or -1.
std::vector<int32_t> FirstBlockOfLayers(const AudioEngine& engine, size_t layerCount);
