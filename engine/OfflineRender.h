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
#include <map>
#include <memory>
#include <vector>

struct FdnReverb;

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

// Frames [from, from + frames) of an offline render's output: a render
// made span after span, in any order, adds exactly what one call over the
// whole output adds to those frames, so a delivery holds a slice of the
// film, not its length. Outputs handed with a span hold its frames only
// (their frame 0 is the output's frame `from`).
struct OutputSpan {
    int64_t from = 0;
    int64_t frames = 0;
};

// RenderBounce and RenderBounceLayer over one span of their output.
void RenderBounceSpan(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine, float* outL, float* outR,
                      OutputSpan span, int32_t sampleRate, float gainScale, float timeOffset);
void RenderBounceLayerSpan(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                           float* const* outputs, int32_t channelCount, OutputSpan span, int32_t sampleRate,
                           float gainScale, float timeOffset, float spatialAmount, float lfeSend, bool clearFadeIn,
                           bool clearFadeOut, float* fadeInOut, float* fadeOutOut, bool skipCurves);

// The stereo reverb stem of duration seconds from timeOffset, after the
// master gain as playback hears it; with taps, the reverb's eight line
// outputs too. False (outputs untouched) when the stem would be empty or
// the cache is not ready. With layers, an evicted block's send is made from
// its audio made again (BlockWithAudio); without, it sends nothing.
bool RenderReverbStem(const AudioEngine& engine, const ReverbParams& params, int32_t sampleRate, float duration,
                      float timeOffset, SampleBuffer& outL, SampleBuffer& outR, std::vector<SampleBuffer>* taps,
                      const std::vector<Result>* layers = nullptr);

// The blocks an offline render takes span after span, spans in time order:
// each block with its samples while the spans reach it. An evicted block's
// audio is made again (BlockWithAudio) when the first span that reaches it
// is rendered and let go once the spans have passed its end, so a render of
// any length holds what plays around its span, not the film's audio.
class SpanBlocks {
public:
    // The blocks `indices` of `engine` (in the order a whole render takes
    // them) in an output whose frame 0 is the timeline at timeOffset
    // seconds. layers: the export's layers for BlockWithAudio (null: an
    // evicted block comes as it is, without its samples).
    SpanBlocks(const AudioEngine& engine, const std::vector<Result>* layers, std::vector<size_t> indices,
               float timeOffset, int32_t sampleRate);
    // Every unmuted block with samples that may sound in `span`, in the
    // order of `indices`: fn(block, engine index).
    template <class Fn>
    void ForEach(OutputSpan span, Fn&& fn) {
        Release(span.from);
        for (size_t k = 0; k < entries_.size(); ++k) {
            const Entry& e = entries_[k];
            if (e.end <= span.from || e.first >= span.from + span.frames) continue;
            fn(Take(k), e.index);
        }
    }
    // The engine indices, in order.
    const std::vector<size_t>& Indices() const { return indices_; }

private:
    struct Entry {
        size_t index = 0;
        int64_t first = 0, end = 0;  // output frames the block may reach
    };
    const CacheBlock& Take(size_t k);
    void Release(int64_t from);
    const AudioEngine& engine_;
    const std::vector<Result>* layers_;
    std::vector<size_t> indices_;
    std::vector<Entry> entries_;
    std::map<size_t, std::unique_ptr<CacheBlock>> held_;  // by entry: evicted blocks made again
};

// RenderReverbStem made span after span, in time order from frame 0, each
// span a whole number of kReverbStreamChunk frames but the last: the spans
// in order give, sample for sample, the outputs (and taps) of one call over
// the whole duration. Holds the reverb's state and a span's sends.
inline constexpr int64_t kReverbStreamChunk = 2048;
class ReverbStream {
public:
    ReverbStream(const AudioEngine& engine, const ReverbParams& params, int32_t sampleRate, float duration,
                 float timeOffset, const std::vector<Result>* layers);
    ~ReverbStream();
    ReverbStream(const ReverbStream&) = delete;
    ReverbStream& operator=(const ReverbStream&) = delete;
    // Whether RenderReverbStem would give a stem at all.
    bool Active() const { return frames_ > 0; }
    int64_t Frames() const { return frames_; }
    // Writes (not adds) the span's wet pair, and with taps the eight lines.
    void Render(OutputSpan span, float* outL, float* outR, float* const* taps);

private:
    const AudioEngine& engine_;
    ReverbParams params_;
    int32_t rate_;
    float timeOffset_;
    int64_t frames_ = 0;
    std::unique_ptr<SpanBlocks> blocks_;
    std::unique_ptr<FdnReverb> reverb_;
    SampleBuffer sendL_, sendR_;
};
