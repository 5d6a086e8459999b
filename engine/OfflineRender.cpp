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

float PlacementAmount(const CacheBlock& block) {
    return block.hasPlacement ? block.spatialAmount : block.spatialAmount * gUIState.project.spatialAmount;
}

// Frames of the block an offline loop reads: never past its samples nor
// past its duration.
int64_t LoopFrames(const CacheBlock& block, int32_t sampleRate) {
    return std::min<int64_t>(BlockPlayableFrames(block, sampleRate), static_cast<int64_t>(block.left.size()));
}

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
    if (t < 0.0f || t >= D) return 0.0f;
    float fadeIn = 1.0f;
    if (levels.fadeIn > 0.0f && t < levels.fadeIn) fadeIn = FadeInGain(t, levels.fadeIn);
    float fadeOut = 1.0f;
    if (levels.fadeOut > 0.0f && D - t < levels.fadeOut) {
        const float r = std::clamp((D - t) / levels.fadeOut, 0.0f, 1.0f);
        fadeOut = r * r * r * r;
    }
    float e = 1.0f;
    const float u = t / D;
    if (block.hasIntGain) e *= LerpCurve(block.intGain, 256, u * 255.0f);
    if (block.hasFillGain) e *= LerpCurve(block.fillGain, 128, u * 127.0f);
    if (block.hasDeconGain) e *= LerpCurve(block.deconGain, 32, u * 31.0f);
    return fadeOut * fadeIn * levels.gain * e;
}

}  // namespace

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
    if (channelCount < 2 || outputs == nullptr) return;
    LayerLevels levels = PrepareLayerLevels(block, blockIndex, engine, gainScale, sampleRate, timeOffset);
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
        StereoPanGains(block.azimuth, block.width, stereo, PlacementAmount(block), &ll, &lr, &rl, &rr);
        for (int64_t k = 0; k < frames; ++k) {
            const int64_t o = levels.startFrame + k;
            if (o < 0) continue;
            if (o >= outputFrames) break;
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

    const SpeakerLayout layout = GetSpeakerLayout(channelCount < 8 ? 1 : (channelCount < 12 ? 4 : 2));
    const int32_t layoutChannels = static_cast<int32_t>(layout.roles.size());
    if (layoutChannels > channelCount) return;
    const std::vector<std::vector<float>> rows = BuildChannelGainRows(block, stereo, layout, spatialAmount, lfeSend);
    const SampleBuffer* channels[2] = {&block.left, &block.right};
    const size_t blockChannels = std::min<size_t>(stereo ? 2 : 1, rows.size());
    for (int64_t k = 0; k < frames; ++k) {
        const int64_t o = levels.startFrame + k;
        if (o < 0) continue;
        if (o >= outputFrames) break;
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

bool RenderReverbStem(const AudioEngine& engine, const ReverbParams& params, int32_t sampleRate, float duration,
                      float timeOffset, SampleBuffer& outL, SampleBuffer& outR, std::vector<SampleBuffer>* taps,
                      const std::vector<Result>* layers) {
    // Frame counts in 64-bit from double: single precision would round long
    // stems by tens of frames.
    const double wanted = static_cast<double>(sampleRate) * duration;
    if (!(wanted >= 1.0) || wanted > 9.0e15) return false;
    const int64_t n = static_cast<int64_t>(wanted);
    if (!engine.cacheReady.load()) return false;

    SampleBuffer sendL, sendR;
    sendL.AssignZeros(static_cast<size_t>(n));
    sendR.AssignZeros(static_cast<size_t>(n));
    CacheBlock restored;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        if (engine.blocks[i].muted || engine.blocks[i].frames < 1) continue;
        const CacheBlock& block = layers ? BlockWithAudio(engine, i, *layers, restored) : engine.blocks[i];
        const int32_t bus = std::clamp(block.group, 0, kReverbSendCount - 1);
        float s = block.reverbSend >= 0.0f ? block.reverbSend : params.groupSends[bus];
        s *= 0.5f;
        if (s < 1e-6f) continue;
        const float busGain = engine.busGain[std::clamp(block.group, 0, 15)].load(std::memory_order_relaxed);
        const LayerLevels levels = PrepareLayerLevels(block, static_cast<int32_t>(i), engine, busGain, sampleRate,
                                                      timeOffset);
        if (!levels.active) continue;
        const bool stereo = BlockPlaysStereo(block);
        float ll, lr, rl, rr;
        StereoPanGains(block.azimuth, block.width, stereo, PlacementAmount(block), &ll, &lr, &rl, &rr);
        const int64_t frames = LoopFrames(block, sampleRate);
        const double secondsPerFrame = 1.0 / sampleRate;
        for (int64_t k = 0; k < frames; ++k) {
            const int64_t o = levels.startFrame + k;
            if (o < 0) continue;
            if (o >= n) break;
            const float g = StemGainAt(block, levels, static_cast<float>(k * secondsPerFrame + levels.firstSampleSeconds));
            const float l = g * block.left[static_cast<size_t>(k)];
            if (stereo) {
                const float r = g * block.right[static_cast<size_t>(k)];
                sendL[static_cast<size_t>(o)] += (r * rl + l * ll) * s;
                sendR[static_cast<size_t>(o)] += (r * rr + l * lr) * s;
            } else {
                sendL[static_cast<size_t>(o)] += l * ll * s;
                sendR[static_cast<size_t>(o)] += l * lr * s;
            }
        }
    }

    // The reverb is large (fixed line arrays): on the heap, for this call.
    auto reverb = std::make_unique<FdnReverb>();
    InitEngineReverb(*reverb, sampleRate);
    UpdateReverb(*reverb, params);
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
    alignas(32) static thread_local float tapScratch[8][kChunk];
    float* tapPointers[8];
    for (int c = 0; c < 8; ++c) tapPointers[c] = tapScratch[c];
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
