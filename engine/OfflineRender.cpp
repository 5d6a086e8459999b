// Offline renders: bounce of one block into stereo or a speaker layout, the
// reverb stem, and a fill's source channels rebuilt for the export.
#include "engine/OfflineRender.h"

#include "engine/Eviction.h"
#include "engine/FadeCurve.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "engine/Reverb.h"
#include "engine/SpeakerLayout.h"
#include "model/UIState.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// A block with its own placement uses its amount as it stands; the others are scaled by the
// project's. With a block amount of 0.5 and a project amount of 0.8, the first kind gets 0.5 and
// the second 0.4. The stereo bounce and the reverb send both come here, so a sound and its send
// are placed alike.
float PlacementAmount(const CacheBlock& block) {
    return block.hasPlacement ? block.spatialAmount : block.spatialAmount * gUIState.project.spatialAmount;
}

// Frames of the block an offline loop reads: never past its samples nor
// past its duration.
int64_t LoopFrames(const CacheBlock& block, int32_t sampleRate) {
    // The size of left bounds both channels, because the loops index right with the same k: a
    // stereo block needs right to be at least as long as left. A block whose samples are gone
    // gives 0 frames, and its loops do not run.
    return std::min<int64_t>(BlockPlayableFrames(block, sampleRate), static_cast<int64_t>(block.left.size()));
}

// Reads v at the fractional position u, held to the curve's ends. For 256 points, u = 255 gives i
// = 254 and f = 1, so the result is v[255] and i + 1 stays inside the array. Needs count of at
// least 2.
float LerpCurve(const float* v, int count, float u) {
    const int i = std::clamp(static_cast<int>(std::floor(u)), 0, count - 2);
    const float f = std::clamp(u - static_cast<float>(i), 0.0f, 1.0f);
    return (1.0f - f) * v[i] + f * v[i + 1];
}

// The stem's gain: fades, level and the block's own envelopes (no event
// curve; the fill envelope over the layer's own duration). 0 from the
// layer's end on.
float StemGainAt(const CacheBlock& block, const LayerLevels& levels, float t) {
    const float D = block.duration;
    // This also covers a duration of zero or less: every t then returns here, so the division by D
    // below cannot be by zero.
    if (t < 0.0f || t >= D) return 0.0f;
    float e = 1.0f;
    const float u = t / D;
    // u runs from 0 to 1 over the layer, so each curve is stretched to the whole duration whatever
    // its point count. Halfway through, the 256-point curve is read at 127.5, midway between
    // points 127 and 128.
    if (block.hasIntGain) e *= LerpCurve(block.intGain, 256, u * 255.0f);
    if (block.hasFillGain) e *= LerpCurve(block.fillGain, 128, u * 127.0f);
    if (block.hasDeconGain) e *= LerpCurve(block.deconGain, 32, u * 31.0f);
    return LayerFadeGainAt(levels, t, D) * levels.gain * e;
}

// The block's first frame that lands in the span (its frame k sounds at
// output frame startFrame + k).
int64_t SpanFirstFrame(int64_t startFrame, OutputSpan span) { return std::max<int64_t>(0, span.from - startFrame); }

}  // namespace

// Keeps both fades, sends nothing to the LFE and leaves the curves on. The project amount handed
// over is not what places the sound: the two-channel path takes its amount from PlacementAmount
// instead.
void RenderBounce(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine, float* outL, float* outR,
                  int64_t outputFrames, int32_t sampleRate, float gainScale, float timeOffset) {
    float* outputs[2] = {outL, outR};
    RenderBounceLayer(block, blockIndex, engine, outputs, 2, outputFrames, sampleRate, gainScale, timeOffset,
                      gUIState.project.spatialAmount, 0.0f, false, false, nullptr, nullptr, false);
}

void RenderBounceLayer(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine, float* const* outputs,
                       int32_t channelCount, int64_t outputFrames, int32_t sampleRate, float gainScale,
                       float timeOffset, float spatialAmount, float lfeSend, bool clearFadeIn, bool clearFadeOut,
                       float* fadeInOut, float* fadeOutOut, bool skipCurves) {
    // The whole output is one span from frame 0, so the full and the span renders share one loop
    // and cannot drift apart.
    RenderBounceLayerSpan(block, blockIndex, engine, outputs, channelCount, OutputSpan{0, outputFrames}, sampleRate,
                          gainScale, timeOffset, spatialAmount, lfeSend, clearFadeIn, clearFadeOut, fadeInOut,
                          fadeOutOut, skipCurves);
}

void RenderBounceSpan(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine, float* outL, float* outR,
                      OutputSpan span, int32_t sampleRate, float gainScale, float timeOffset) {
    float* outputs[2] = {outL, outR};
    RenderBounceLayerSpan(block, blockIndex, engine, outputs, 2, span, sampleRate, gainScale, timeOffset,
                          gUIState.project.spatialAmount, 0.0f, false, false, nullptr, nullptr, false);
}

void RenderBounceLayerSpan(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                           float* const* outputs, int32_t channelCount, OutputSpan span, int32_t sampleRate,
                           float gainScale, float timeOffset, float spatialAmount, float lfeSend, bool clearFadeIn,
                           bool clearFadeOut, float* fadeInOut, float* fadeOutOut, bool skipCurves) {
    // Adds into the outputs without clearing them, so several blocks can be mixed by calling it
    // once for each; the caller zeroes the buffers first.
    if (channelCount < 2 || outputs == nullptr) return;
    LayerLevels levels = PrepareLayerLevels(block, blockIndex, engine, gainScale, sampleRate, timeOffset);
    // The fades are reported before the clear flags act, so a caller that has a fade removed still
    // learns how long it was.
    if (fadeInOut) *fadeInOut = levels.fadeIn;
    if (fadeOutOut) *fadeOutOut = levels.fadeOut;
    if (clearFadeIn) levels.fadeIn = 0.0f;
    if (clearFadeOut) levels.fadeOut = 0.0f;
    levels.skipCurves = skipCurves ? 1 : 0;
    if (!levels.active) return;

    const bool stereo = BlockPlaysStereo(block);
    const int64_t frames = LoopFrames(block, sampleRate);
    if (channelCount == 2) {
        float ll, lr, rl, rr;
        // The first letter names the source channel and the second the output: lr is how much of
        // the left source goes to the right output. They are constant over the block, so they are
        // worked out once, outside the loop.
        StereoPanGains(block.azimuth, block.width, stereo, PlacementAmount(block), &ll, &lr, &rl, &rr);
        for (int64_t k = SpanFirstFrame(levels.startFrame, span); k < frames; ++k) {
            // o is relative to the span, since the outputs hold the span's frames alone. It grows
            // by one with k, so the first o past the end finishes the loop.
            const int64_t o = levels.startFrame + k - span.from;
            if (o < 0) continue;
            if (o >= span.frames) break;
            // The gain is asked for by k, the block's own frame, and not by o. That keeps it
            // independent of how the output is cut into spans.
            const float g = BlockGainAt(block, levels, k);
            const float l = g * block.left[static_cast<size_t>(k)];
            if (stereo) {
                const float r = g * block.right[static_cast<size_t>(k)];
                outputs[0][o] += r * rl + l * ll;
                outputs[1][o] += r * rr + l * lr;
            } else {
                outputs[0][o] += l * ll;
                outputs[1][o] += l * lr;
            }
        }
        return;
    }

    // The layout numbers do not follow width: 3 to 7 channels ask for layout 1, 8 to 11 for layout
    // 4, and 12 or more for layout 2.
    const SpeakerLayout layout = GetSpeakerLayout(channelCount < 8 ? 1 : (channelCount < 12 ? 4 : 2));
    const int32_t layoutChannels = static_cast<int32_t>(layout.roles.size());
    // A layout wider than the outputs would index past the caller's pointers. When it is narrower,
    // the outputs beyond it are left as they were, such as the seventh of seven under a
    // six-channel layout.
    if (layoutChannels > channelCount) return;
    // One row for each source channel, one gain for each speaker. Here the caller's spatialAmount
    // is used, unlike in the stereo branch above.
    const std::vector<std::vector<float>> rows = BuildChannelGainRows(block, stereo, layout, spatialAmount, lfeSend);
    const SampleBuffer* channels[2] = {&block.left, &block.right};
    const size_t blockChannels = std::min<size_t>(stereo ? 2 : 1, rows.size());
    for (int64_t k = SpanFirstFrame(levels.startFrame, span); k < frames; ++k) {
        const int64_t o = levels.startFrame + k - span.from;
        if (o < 0) continue;
        if (o >= span.frames) break;
        const float g = BlockGainAt(block, levels, k);
        for (size_t c = 0; c < blockChannels; ++c) {
            const float s = g * (*channels[c])[static_cast<size_t>(k)];
            const std::vector<float>& row = rows[c];
            const size_t n = std::min<size_t>(row.size(), static_cast<size_t>(layoutChannels));
            for (size_t j = 0; j < n; ++j)
                if (row[j] != 0.0f) outputs[j][o] += row[j] * s;
        }
    }
}

namespace {

// The send of the reverb from a block, as the stem takes it (0: none).
float ReverbSendOf(const CacheBlock& block, const ReverbParams& params) {
    // The clamp keeps the index inside groupSends: a group below 0 uses the first send, one past
    // the end the last.
    const int32_t bus = std::clamp(block.group, 0, kReverbSendCount - 1);
    // A negative reverbSend means the block has no value of its own and takes its group's. Zero is
    // a value of its own and keeps the block out of the reverb.
    float s = block.reverbSend >= 0.0f ? block.reverbSend : params.groupSends[bus];
    return s * 0.5f;
}

// Adds block i's reverb send into the span of sendL/sendR.
void AddReverbSend(const CacheBlock& block, size_t i, const AudioEngine& engine, float s, int32_t sampleRate,
                   float timeOffset, OutputSpan span, float* sendL, float* sendR) {
    // The bus gain goes in as the gain scale of the levels, so lowering a bus lowers its reverb
    // send along with it.
    const float busGain = engine.busGain[std::clamp(block.group, 0, 15)].load(std::memory_order_relaxed);
    const LayerLevels levels = PrepareLayerLevels(block, static_cast<int32_t>(i), engine, busGain, sampleRate,
                                                  timeOffset);
    if (!levels.active) return;
    const bool stereo = BlockPlaysStereo(block);
    float ll, lr, rl, rr;
    StereoPanGains(block.azimuth, block.width, stereo, PlacementAmount(block), &ll, &lr, &rl, &rr);
    const int64_t frames = LoopFrames(block, sampleRate);
    const double secondsPerFrame = 1.0 / sampleRate;
    for (int64_t k = SpanFirstFrame(levels.startFrame, span); k < frames; ++k) {
        const int64_t o = levels.startFrame + k - span.from;
        if (o < 0) continue;
        if (o >= span.frames) break;
        // Time is summed in double and narrowed last, so late frames keep their precision. At
        // 48000 Hz, frame 24000 is 0.5 s plus the offset of the first sample.
        const float g = StemGainAt(block, levels, static_cast<float>(k * secondsPerFrame + levels.firstSampleSeconds));
        const float l = g * block.left[static_cast<size_t>(k)];
        if (stereo) {
            const float r = g * block.right[static_cast<size_t>(k)];
            sendL[o] += (r * rl + l * ll) * s;
            sendR[o] += (r * rr + l * lr) * s;
        } else {
            sendL[o] += l * ll * s;
            sendR[o] += l * lr * s;
        }
    }
}

// Frames of a reverb stem of duration seconds: 0 when there is none.
int64_t ReverbStemFrames(const AudioEngine& engine, int32_t sampleRate, float duration) {
    // Frame counts in 64-bit from double: single precision would round long
    // stems by tens of frames.
    const double wanted = static_cast<double>(sampleRate) * duration;
    // Written as a negation so that a NaN duration also gives 0. The upper bound turns away
    // infinity and keeps the cast below within 64 bits.
    if (!(wanted >= 1.0) || wanted > 9.0e15) return 0;
    if (!engine.cacheReady.load()) return 0;
    return static_cast<int64_t>(wanted);
}

} // namespace

// Works in three passes: all blocks add their sends into two full-length buffers, one private
// reverb runs over them in chunks, and the result is scaled. The length is checked before any
// output is resized, which is what leaves the outputs untouched on false.
bool RenderReverbStem(const AudioEngine& engine, const ReverbParams& params, int32_t sampleRate, float duration,
                      float timeOffset, SampleBuffer& outL, SampleBuffer& outR, std::vector<SampleBuffer>* taps,
                      const std::vector<Result>* layers) {
    const int64_t n = ReverbStemFrames(engine, sampleRate, duration);
    if (n < 1) return false;

    SampleBuffer sendL, sendR;
    sendL.AssignZeros(static_cast<size_t>(n));
    sendR.AssignZeros(static_cast<size_t>(n));
    // One scratch block serves the whole loop, so a reference into it holds only until the next
    // iteration.
    CacheBlock restored;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        if (engine.blocks[i].muted || engine.blocks[i].frames < 1) continue;
        const CacheBlock& block = layers ? BlockWithAudio(engine, i, *layers, restored) : engine.blocks[i];
        const float s = ReverbSendOf(block, params);
        if (s < 1e-6f) continue;
        AddReverbSend(block, i, engine, s, sampleRate, timeOffset, OutputSpan{0, n}, sendL.data(), sendR.data());
    }

    // The reverb is large (fixed line arrays): on the heap, for this call.
    auto reverb = std::make_unique<FdnReverb>();
    // The reverb is set up for the rate first and given its parameters second, the same order as
    // in the ReverbStream constructor; the two must start from the same state to give the same
    // stem.
    InitEngineReverb(*reverb, sampleRate);
    UpdateReverb(*reverb, params);
    // The reverb runs at one sixteenth of the level, and the factor 16 in the final scale undoes
    // it: a send of 0.8 goes in as 0.05. The two constants must change together, here and in
    // ReverbStream::Render.
    for (float& v : sendL) v *= 0.0625f;
    for (float& v : sendR) v *= 0.0625f;

    // Every sample of the outputs is written below.
    outL.ResizeForOverwrite(static_cast<size_t>(n));
    outR.ResizeForOverwrite(static_cast<size_t>(n));
    if (taps) {
        taps->resize(8);
        for (SampleBuffer& tap : *taps) tap.ResizeForOverwrite(static_cast<size_t>(n));
    }
    constexpr int32_t kChunk = 2048;
    alignas(32) float inL[kChunk], inR[kChunk], chunkL[kChunk], chunkR[kChunk];
    // Eight lines of 2048 floats are 64 KB, kept off the stack; thread_local gives each rendering
    // thread its own copy.
    alignas(32) static thread_local float tapScratch[8][kChunk];
    float* tapPointers[8];
    for (int c = 0; c < 8; ++c) tapPointers[c] = tapScratch[c];
    // A stem of 5000 frames goes through as 2048, 2048 and 904. The reverb carries its state from
    // chunk to chunk, so they must run in order.
    for (int64_t p = 0; p < n; p += kChunk) {
        const int32_t m = static_cast<int32_t>(std::min<int64_t>(kChunk, n - p));
        std::copy_n(sendL.data() + p, m, inL);
        std::copy_n(sendR.data() + p, m, inR);
        ProcessReverb(*reverb, inL, inR, chunkL, chunkR, m, taps ? tapPointers : nullptr, taps ? 8 : 0);
        std::copy_n(chunkL, m, outL.data() + p);
        std::copy_n(chunkR, m, outR.data() + p);
        if (taps)
            for (int c = 0; c < 8; ++c) std::copy_n(tapScratch[c], m, (*taps)[static_cast<size_t>(c)].data() + p);
    }
    // The master fader reaches the room as playback hears it.
    const float scale = 16.0f * engine.masterGain.load(std::memory_order_relaxed);
    for (float& v : outL) v *= scale;
    for (float& v : outR) v *= scale;
    if (taps)
        for (auto& ch : *taps)
            for (float& v : ch) v *= scale;
    return true;
}

// [SECTION] Span by span

SpanBlocks::SpanBlocks(const AudioEngine& engine, const std::vector<Result>* layers, std::vector<size_t> indices,
                       float timeOffset, int32_t sampleRate)
    : engine_(engine), layers_(layers), indices_(std::move(indices)) {
    // Muted and empty blocks are dropped once, here, while indices_ keeps the full list. Later
    // changes to a block's mute or length do not reach the entries.
    for (size_t index : indices_) {
        const CacheBlock& block = engine.blocks[index];
        if (block.muted || block.frames < 1) continue;
        Entry e;
        e.index = index;
        e.first = BlockOutputFrame(block.start, timeOffset, sampleRate);
        // Never shorter than any loop reads of it (LoopFrames), evicted or not.
        const int64_t reach = std::max<int64_t>(block.frames, BlockPlayableFrames(block, sampleRate)) + 1;
        // The end is exclusive: with first 1000 and a reach of 501 it is 1501, and a span starting
        // at 1501 no longer takes the block.
        e.end = e.first + reach;
        entries_.push_back(e);
    }
}

const CacheBlock& SpanBlocks::Take(size_t k) {
    const size_t index = entries_[k].index;
    const CacheBlock& block = engine_.blocks[index];
    if (!layers_ || !block.evicted) return block;
    // Keyed by entry and not by engine index, so an index listed twice has a copy for each entry,
    // each released by its own end.
    auto it = held_.find(k);
    if (it != held_.end()) return *it->second;
    auto scratch = std::make_unique<CacheBlock>();
    const CacheBlock& made = BlockWithAudio(engine_, index, *layers_, *scratch);
    // BlockWithAudio may answer with a block other than the scratch; there is then nothing to
    // keep, and the scratch is freed on return.
    if (&made != scratch.get()) return made;
    // Moving the pointer into the map does not move the block, so the reference stays good until
    // Release drops the entry.
    return *held_.emplace(k, std::move(scratch)).first->second;
}

void SpanBlocks::Release(int64_t from) {
    // erase returns the next iterator, so the loop does not step from a removed element. A block
    // let go and then reached again by an earlier span would be made anew by Take.
    for (auto it = held_.begin(); it != held_.end();)
        it = entries_[it->first].end <= from ? held_.erase(it) : std::next(it);
}

ReverbStream::ReverbStream(const AudioEngine& engine, const ReverbParams& params, int32_t sampleRate, float duration,
                           float timeOffset, const std::vector<Result>* layers)
    : engine_(engine), params_(params), rate_(sampleRate), timeOffset_(timeOffset) {
    frames_ = ReverbStemFrames(engine, sampleRate, duration);
    if (frames_ < 1) {
        frames_ = 0;
        return;
    }
    // All blocks in engine order, as RenderReverbStem walks them. Float sums depend on their
    // order, so another one could change the last bits of the sends.
    std::vector<size_t> indices(engine.blocks.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    blocks_ = std::make_unique<SpanBlocks>(engine, layers, std::move(indices), timeOffset, sampleRate);
    reverb_ = std::make_unique<FdnReverb>();
    InitEngineReverb(*reverb_, sampleRate);
    UpdateReverb(*reverb_, params_);
}

// Defined here because the header only declares FdnReverb, and unique_ptr needs the complete type
// to delete it.
ReverbStream::~ReverbStream() = default;

void ReverbStream::Render(OutputSpan span, float* outL, float* outR, float* const* taps) {
    // Clips the span to the stem: with 5000 frames, a span of 2048 from 4096 renders 904. Output
    // frames past that are not written.
    const int64_t n = std::min(span.frames, frames_ - span.from);
    if (n < 1 || !reverb_) return;
    // The send buffers are sized to n, so AddReverbSend must see the clipped length or it would
    // write beyond them.
    span.frames = n;
    // Zeroed for every span, because AddReverbSend adds to what is there.
    sendL_.AssignZeros(static_cast<size_t>(n));
    sendR_.AssignZeros(static_cast<size_t>(n));
    blocks_->ForEach(span, [&](const CacheBlock& block, size_t i) {
        const float s = ReverbSendOf(block, params_);
        if (s < 1e-6f) return;
        AddReverbSend(block, i, engine_, s, rate_, timeOffset_, span, sendL_.data(), sendR_.data());
    });
    for (float& v : sendL_) v *= 0.0625f;
    for (float& v : sendR_) v *= 0.0625f;
    // Must equal the chunk in RenderReverbStem, so that both cut the reverb's input at the same
    // frames.
    constexpr int32_t kChunk = static_cast<int32_t>(kReverbStreamChunk);
    alignas(32) float inL[kChunk], inR[kChunk], chunkL[kChunk], chunkR[kChunk];
    alignas(32) static thread_local float tapScratch[8][kChunk];
    float* tapPointers[8];
    for (int c = 0; c < 8; ++c) tapPointers[c] = tapScratch[c];
    // Read once per span, so a master fader moved during an export takes effect from the next
    // span; RenderReverbStem reads it once for the whole stem.
    const float scale = 16.0f * engine_.masterGain.load(std::memory_order_relaxed);
    for (int64_t p = 0; p < n; p += kChunk) {
        const int32_t m = static_cast<int32_t>(std::min<int64_t>(kChunk, n - p));
        std::copy_n(sendL_.data() + p, m, inL);
        std::copy_n(sendR_.data() + p, m, inR);
        ProcessReverb(*reverb_, inL, inR, chunkL, chunkR, m, taps ? tapPointers : nullptr, taps ? 8 : 0);
        for (int32_t j = 0; j < m; ++j) {
            outL[p + j] = chunkL[j] * scale;
            outR[p + j] = chunkR[j] * scale;
        }
        if (taps)
            for (int c = 0; c < 8; ++c)
                for (int32_t j = 0; j < m; ++j) taps[c][p + j] = tapScratch[c][j] * scale;
    }
}
