// Handles of a fold comp: when the AAF delivery writes handles, a clip the
// delivery fit made by folding several layers together gets its head and
// tail from the material of its member layers just outside the comp, placed
// and levelled as the comp places them.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <cstdint>
#include <vector>

struct FoldCompHandles {
    int32_t headFrames = 0;
    int32_t tailFrames = 0;
    std::vector<std::vector<float>> head;  // one buffer per output channel
    std::vector<std::vector<float>> tail;
};

// The LFE send of a layer spread over a 5.1 or 7.1 track: -10 dB for a layer
// whose energy sits in the lowest band, else none.
inline constexpr float kAafLfeSend = 0.3162278f;
float AafLfeSendFor(const Result& layer);

// How one layer's channels meet a track of layout code `code` (codes
// outside 0..3 count as stereo, for the layer's own fmt too): the track's
// channel count, whether the layer is spread up or folded down to it, and
// whether it feeds the LFE (the track is 5.1 or 7.1 and the layer is sub
// heavy). Every delivery that spreads a layer over a surround track takes
// its LFE send from lowBand, so the WAV tracks and the AAF agree.
struct SourceChannelPlan {
    uint32_t targetChannels = 2;
    bool upmix = false;
    bool downmix = false;
    bool lowBand = false;
};
SourceChannelPlan PlanSourceChannels(const Result& layer, int32_t code);
// kAafLfeSend when the plan's lowBand is set, else 0.
inline float LfeSendFor(const SourceChannelPlan& plan) { return plan.lowBand ? kAafLfeSend : 0.0f; }

// Handle length in samples for handle seconds h at rate: 0 for h = 0, ten
// seconds for a negative (or not-a-number) h.
int32_t FoldCompHandleFrames(float handleSeconds, int32_t sampleRate);

// The comp's head and tail: its members' source material just before and
// after it (handleSeconds each side), with the gains they have at the comp's
// edges, leading and trailing silence cut. Empty when nothing sounds there.
// compBlock is the comp's rendered block; the members' blocks are found in
// engine by their result index.
FoldCompHandles RenderFoldCompHandles(const std::vector<Result>& layers, int32_t compIndex, const CacheBlock& compBlock,
                                      const AudioEngine& engine, int32_t sampleRate, float handleSeconds,
                                      float spatialAmount, float lfeSend);
