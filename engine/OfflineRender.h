// Offline renders shared by the exports and bounces: they render the
// engine's blocks again into buffers of their own instead of recording the
// audio thread. A block adds into a stereo pair or a speaker layout; the
// reverb stem collects every block's send through a private reverb.
//
// Every loop stops at the layer's duration (BlockPlayableFrames), so an
// export never holds what playback did not play. None of these take the
// engine's mutex: a caller rendering from the global engine keeps other
// threads from changing its blocks meanwhile.
#pragma once

#include "engine/AudioEngine.h"
#include "model/ReverbParams.h"
#include "model/Result.h"

#include <cstdint>
#include <vector>

// Adds the block into a stereo pair (the preference "spatialAmount" places
// it).
void RenderBounce(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine, float* outL, float* outR,
                  int64_t outputFrames, int32_t sampleRate, float gainScale, float timeOffset);

// Adds the block into channelCount outputs: 2 a stereo pair; 6-7 "5.1";
// 8-11 "7.1"; 12 and more "7.1.4"; 3-5 nothing. fadeInOut and fadeOutOut
// (may be null) receive the fades the block's levels chose, also for an
// inactive block (0 and 0).
void RenderBounceLayer(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine, float* const* outputs,
                       int32_t channelCount, int64_t outputFrames, int32_t sampleRate, float gainScale,
                       float timeOffset, float spatialAmount, float lfeSend, bool clearFadeIn, bool clearFadeOut,
                       float* fadeInOut, float* fadeOutOut, bool skipCurves);

// The stereo reverb stem of duration seconds from timeOffset, after the
// master gain as playback hears it; with taps, the reverb's eight line
// outputs too. False (outputs untouched) when the stem would be empty or
// the cache is not ready. With layers, an evicted block's send is made from
// its audio made again (BlockWithAudio); without, it sends nothing.
bool RenderReverbStem(const AudioEngine& engine, const ReverbParams& params, int32_t sampleRate, float duration,
                      float timeOffset, SampleBuffer& outL, SampleBuffer& outR, std::vector<SampleBuffer>* taps,
                      const std::vector<Result>* layers = nullptr);
