// Fold-comp handles. See FoldCompHandles.h.
#include "export/FoldCompHandles.h"

#include "builder/CandidateScoring.h"
#include "engine/Eviction.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "engine/Resampler.h"
#include "engine/SourceReading.h"
#include "engine/SpeakerLayout.h"
#include "model/BusChannels.h"

#include <algorithm>
#include <cmath>

namespace {

bool Sounds(float v) { return v != 0.0f; }  // a NaN counts as sound

// Cuts the head's leading and the tail's trailing silence.
void TrimSilence(FoldCompHandles& h) {
    // Finds the first frame where at least one channel sounds, so the channels are cut together
    // and stay aligned; wholly silent buffers give the full frame count.
    auto firstSound = [](const std::vector<std::vector<float>>& buffers, int32_t frames) {
        for (int32_t i = 0; i < frames; ++i)
            for (const std::vector<float>& b : buffers)
                if (Sounds(b[static_cast<size_t>(i)])) return i;
        return frames;
    };
    const int32_t lead = firstSound(h.head, h.headFrames);
    for (std::vector<float>& b : h.head) b.erase(b.begin(), b.begin() + lead);
    h.headFrames -= lead;
    // One past the last sounding frame; it stays 0 when the tail is silent, and a nonzero value
    // ends the search.
    int32_t end = 0;
    for (int32_t i = h.tailFrames - 1; i >= 0 && end == 0; --i)
        for (const std::vector<float>& b : h.tail)
            if (Sounds(b[static_cast<size_t>(i)])) end = i + 1;
    for (std::vector<float>& b : h.tail) b.resize(static_cast<size_t>(end));
    h.tailFrames = end;
    if (h.headFrames == 0) h.head.clear();
    if (h.tailFrames == 0) h.tail.clear();
}

} // namespace

float AafLfeSendFor(const Result& layer) { return IsSubHeavy(layer) ? kAafLfeSend : 0.0f; }

SourceChannelPlan PlanSourceChannels(const Result& layer, int32_t code) {
    SourceChannelPlan plan;
    plan.targetChannels = static_cast<uint32_t>(ChannelCountForLayout(code));
    const uint32_t source = static_cast<uint32_t>(ChannelCountForLayout(layer.fmt));
    // Equal channel counts set neither flag.
    plan.upmix = source < plan.targetChannels;
    plan.downmix = source > plan.targetChannels;
    plan.lowBand = (code == 2 || code == 3) && IsSubHeavy(layer);
    return plan;
}

int32_t FoldCompHandleFrames(float handleSeconds, int32_t sampleRate) {
    float h = handleSeconds;
    // A negative or NaN length means the 10 second default, while exactly zero means no handles.
    // At 48000 Hz the default gives 480000 frames.
    if (h < 0.0f || std::isnan(h)) h = 10.0f;
    if (h == 0.0f || sampleRate < 1) return 0;
    return std::max(0, static_cast<int32_t>(h * static_cast<float>(sampleRate) + 0.5f));
}

// Reads each folded layer's source beyond its block's edges, applies the layer's pitch, placement
// and edge gain, and sums the results. The head ends where the comp starts and the tail begins
// where the comp ends. Invalid input or a zero length returns empty handles.
FoldCompHandles RenderFoldCompHandles(const std::vector<Result>& layers, int32_t compIndex, const CacheBlock& compBlock,
                                      const AudioEngine& engine, int32_t sampleRate, float handleSeconds,
                                      float spatialAmount, float lfeSend) {
    FoldCompHandles out;
    const int32_t Lc = compBlock.frames;
    if (sampleRate < 1 || Lc < 1 || compIndex < 0 || static_cast<size_t>(compIndex) >= layers.size()) return out;
    const int32_t H = FoldCompHandleFrames(handleSeconds, sampleRate);
    if (H < 1) return out;
    // Recomputed from the frame count, so a defaulted length reaches the source readers in
    // seconds.
    const float h = static_cast<float>(H) / static_cast<float>(sampleRate);
    const Result& comp = layers[static_cast<size_t>(compIndex)];
    const int32_t code = std::clamp(comp.fmt, 0, 3);
    const int32_t channels = ChannelCountForLayout(code);
    const SpeakerLayout layout = GetSpeakerLayout(code == 3 ? 4 : code == 2 ? 1 : 0);
    out.headFrames = out.tailFrames = H;
    out.head.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(H), 0.0f));
    out.tail = out.head;
    const double R = sampleRate;
    const double T0 = compBlock.start;
    // Two samples of tolerance, in seconds, for comparing block edges with the comp's edges.
    const double M = 2.0 / R;
    CacheBlock restored;

    for (size_t li = 0; li < layers.size(); ++li) {
        const Result& layer = layers[li];
        // Only layers folded into this very comp contribute.
        if (layer.deliveryFoldState != 1 || layer.deliveryFoldIndex != compIndex) continue;
        if (layer.procMode == 3 || layer.procMode == 1 || layer.filepath.empty()) continue;
        const CacheBlock* block = nullptr;
        int32_t blockIndex = -1;
        for (size_t b = 0; b < engine.blocks.size() && !block; ++b)
            if (engine.blocks[b].resultIndex == static_cast<int32_t>(li) && engine.blocks[b].frames >= 1) {
                block = &BlockWithAudio(engine, b, layers, restored);
                blockIndex = static_cast<int32_t>(b);
            }
        if (!block) continue;
        const int32_t Lb = block->frames;
        const double Tb = block->start;
        // Only a layer reaching an edge of the comp can continue past it. With a comp from 10 to
        // 11 s, a block from 10.2 to 11 s feeds the tail alone, and one from 10.2 to 10.8 s is
        // skipped.
        const bool touchesHead = Tb <= T0 + M;
        const bool touchesTail = Tb + Lb / R >= T0 + Lc / R - M;
        if (!touchesHead && !touchesTail) continue;
        LayerLevels levels = PrepareLayerLevels(*block, blockIndex, engine, 1.0f, sampleRate, static_cast<float>(T0));
        if (!levels.active) continue;
        // The fades are removed before the edge gains are taken, since a fade at its silent end
        // would mute the whole handle.
        levels.fadeIn = levels.fadeOut = 0.0f;
        levels.skipCurves = comp.hasIntGain ? 0 : 1;
        // Each handle holds one constant gain: that of the block's first frame for the head and of
        // its last for the tail. A one-frame block uses frame 0 for both.
        const float gStart = BlockGainAt(*block, levels, 0);
        const float gEnd = BlockGainAt(*block, levels, Lb - 1 >= 1 ? Lb - 1 : 0);

        const bool stereo = block->stereo != 0 && block->right.size() >= static_cast<size_t>(Lb);
        std::vector<float> left, right;
        int32_t P = 0;
        bool read = false;
        if (stereo) {
            uint8_t sourceStereo = 0;
            read = ReadSourceForAAF(layer.filepath, layer.sourceOffset, layer.sourceDuration, h, h, sampleRate, left,
                                    right, P, sourceStereo);
            // A source that turns out to be mono feeds both sides of a stereo block.
            if (read && (!sourceStereo || right.empty())) right = left;
        } else {
            read = ReadClipAudio(layer.filepath, layer.sourceOffset, layer.sourceDuration, h, h, sampleRate, left, P);
        }
        if (!read || left.empty()) continue;
        if (std::fabs(layer.pitchShift) > 0.01f) {
            // The shift is in semitones: +12 gives ratio 2, so 48000 frames before the body become
            // 24000. P must be scaled with the audio or the body's start would be misplaced.
            const double ratio = std::pow(2.0, layer.pitchShift / 12.0);
            if (ratio != 1.0) {
                SincResample(left, ratio);
                if (!right.empty()) SincResample(right, ratio);
                P = static_cast<int32_t>(P / ratio + 0.5);
            }
        }
        const auto N = static_cast<int32_t>(left.size());
        // Splits the audio into P frames before the body, B of body and A after it. With N 100, P
        // 20 and Lb 50, B is 50 and A is 30; a source that runs out within the block leaves A at
        // 0.
        P = std::clamp(P, 0, N);
        const int32_t B = std::min(N - P, Lb);
        const int32_t A = N - P - B;

        // One frame of the source into the outputs.
        std::vector<std::vector<float>> rows;
        float ll = 1.0f, lr = 0.0f, rl = 0.0f, rr = 1.0f;
        if (channels > 2) {
            rows = BuildChannelGainRows(*block, stereo, layout, spatialAmount, lfeSend);
        } else {
            const float amount = block->hasPlacement ? spatialAmount : 1.0f;
            StereoPanGains(block->azimuth, block->width, stereo, amount, &ll, &lr, &rl, &rr);
        }
        // Adds one source frame at index at of the given buffers. Above two channels each source
        // side has its own row of output gains; otherwise the four pan gains form a left and right
        // pair, which a mono comp then sums at 0.7071.
        auto mix = [&](std::vector<std::vector<float>>& buffers, int32_t at, float l, float r, float g) {
            if (channels > 2) {
                for (size_t k = 0; k < rows.size() && k < 2; ++k)
                    for (size_t j = 0; j < rows[k].size() && j < buffers.size(); ++j)
                        if (rows[k][j] != 0.0f) buffers[j][static_cast<size_t>(at)] += rows[k][j] * (k == 0 ? l : r) * g;
                return;
            }
            const float rg = stereo ? r * g : 0.0f;
            const float outL = l * g * ll + rg * rl;
            const float outR = l * g * lr + rg * rr;
            if (channels == 1) {
                buffers[0][static_cast<size_t>(at)] += (outL + outR) * 0.70710677f;
            } else {
                buffers[0][static_cast<size_t>(at)] += outL;
                buffers[1][static_cast<size_t>(at)] += outR;
            }
        };
        // Reads outside the buffer give silence, which covers the empty right side of a mono
        // layer.
        auto sample = [&](const std::vector<float>& v, int32_t i) {
            return i >= 0 && static_cast<size_t>(i) < v.size() ? v[static_cast<size_t>(i)] : 0.0f;
        };
        if (touchesHead && P > 0) {
            // Uses the frames nearest the body, aligned to the head's end: with H 480 and P 300,
            // source frames 0 to 299 land on head frames 180 to 479.
            const int32_t k = std::min(P, H);
            for (int32_t i = 0; i < k; ++i)
                mix(out.head, H - k + i, sample(left, P - k + i), sample(right, P - k + i), gStart);
        }
        if (touchesTail && A > 0) {
            // The tail fills from its first frame with the audio right after the body, so a short
            // remainder leaves silence only at the far end.
            const int32_t k = std::min(A, H);
            for (int32_t i = 0; i < k; ++i) mix(out.tail, i, sample(left, P + B + i), sample(right, P + B + i), gEnd);
        }
    }
    // Trimming waits until every layer is summed, because one layer's silence may hold another's
    // sound.
    TrimSilence(out);
    return out;
}
