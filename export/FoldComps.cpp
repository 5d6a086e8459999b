// Fold comps. Order: find each member's block -> the comp's span (earliest
// start to latest end) -> the shared intensity curve, when the members of
// one event all carry the same one -> the stereo mix through the offline
// bounce (the member's fade dropped where it starts or ends the comp) ->
// the comp's layout (mono fold-down, stereo, or the members spatialised
// again into 5.1/7.1) -> the level (peak to -1 dBFS, output gain 1/g).
#include "export/FoldComps.h"

#include "engine/Eviction.h"
#include "engine/LayerRender.h"
#include "engine/OfflineRender.h"
#include "engine/SpeakerLayout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

// Finds the engine blocks that carry a fold's layers and mixes them into one new block in the
// delivery's channel layout. FirstBlockOfLayers builds an index that can be handed to
// BuildFoldComp in place of its own search; both take a layer's first block with frames.
// BuildFoldComp fixes the comp's span from all found members before it mixes any, since the sample
// count and the edge flags depend on it. SharedCurve then decides whether an intensity curve is
// mixed in or handed on beside the audio, and PeakOf feeds the final level.
std::vector<int32_t> FirstBlockOfLayers(const AudioEngine& engine, size_t layerCount) {
    std::vector<int32_t> first(layerCount, -1);
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        const CacheBlock& block = engine.blocks[i];
        if (block.frames < 1 || block.resultIndex < 0 || static_cast<size_t>(block.resultIndex) >= layerCount) continue;
        int32_t& slot = first[static_cast<size_t>(block.resultIndex)];
        if (slot < 0) slot = static_cast<int32_t>(i);
    }
    return first;
}

namespace {

// layer and block index the layers and engine.blocks. The edge flags need the whole span, so
// members are stored with both false at first.
struct MemberBlock {
    int32_t layer = -1;
    int32_t block = -1;
    bool atStart = false, atEnd = false;
};

// Two points are the least SharedCurve can interpolate between.
bool HasEventCurve(const CacheBlock& b) { return b.eventCurve && b.eventCurveLength >= 2 && b.duration > 0.0f; }
bool HasOwnEnvelope(const CacheBlock& b) { return b.hasIntGain && b.duration > 0.0f; }

// The shared curve of step "one event, one curve": every member block of the
// same event, start, length and envelope as the first.
bool SharedCurve(const AudioEngine& engine, const std::vector<MemberBlock>& members, int32_t sampleRate,
                 float curve[256]) {
    const CacheBlock& first = engine.blocks[static_cast<size_t>(members.front().block)];
    const bool eventCurve = HasEventCurve(first);
    if ((!eventCurve && !HasOwnEnvelope(first)) || first.eventIdx < 0) return false;
    const double tolerance = 0.5 / sampleRate;
    for (size_t m = 1; m < members.size(); ++m) {
        const CacheBlock& b = engine.blocks[static_cast<size_t>(members[m].block)];
        // Starts may differ by half a sample, about 0.0000104 s at 48000 Hz, but frame count and
        // duration must match exactly, because one curve has to stand for every member.
        if (b.eventIdx != first.eventIdx || std::fabs(static_cast<double>(b.start) - first.start) > tolerance ||
            b.frames != first.frames || b.duration != first.duration)
            return false;
        if (eventCurve) {
            // The curve is compared by identity, not by its values, so two equal curves held apart
            // count as different.
            if (!HasEventCurve(b) || b.eventCurve != first.eventCurve || b.eventCurveLength != first.eventCurveLength ||
                b.eventIntensityScale != first.eventIntensityScale || b.eventCurveRaw != first.eventCurveRaw)
                return false;
        } else if (!HasOwnEnvelope(b) || HasEventCurve(b) ||
                   std::memcmp(b.intGain, first.intGain, sizeof(first.intGain)) != 0) {
            return false;
        }
    }
    if (eventCurve) {
        const int32_t points = first.eventCurveLength;
        for (int i = 0; i < 256; ++i) {
            const float x = static_cast<float>(i) / 255.0f * static_cast<float>(points - 1);
            // k stops at points - 2 so that k + 1 stays inside the curve. With 5 points and i =
            // 255, x is 4, k is 3 and f is 1, which gives exactly the last point.
            const int32_t k = std::clamp(static_cast<int32_t>(x), 0, points - 2);
            const float f = x - static_cast<float>(k);
            float v = ((1.0f - f) * first.eventCurve[k] + f * first.eventCurve[k + 1]) * first.eventIntensityScale;
            v = std::clamp(v, 0.0f, 1.0f);
            // A curve not marked raw is lifted into 0.3..1: 0 becomes 0.3 and 0.5 becomes 0.65.
            if (!first.eventCurveRaw) v = v * 0.7f + 0.3f;
            curve[i] = v;
        }
    } else {
        std::copy(first.intGain, first.intGain + 256, curve);
    }
    return true;
}

float PeakOf(std::span<const float> v) {
    float peak = 0.0f;
    for (float x : v) peak = std::max(peak, std::fabs(x));
    return peak;
}

} // namespace

void BuildFoldComp(const std::vector<Result>& layers, const FoldRecord& fold, const AudioEngine& engine,
                   int32_t sampleRate, int32_t compLayoutCode, float lfeGain, bool curvesAsClipGain, FoldComp& out,
                   const std::vector<int32_t>* blockOfLayer) {
    // Results of an earlier fold are cleared first, so an early return leaves a fresh block.
    // out.curve is not cleared and has meaning only while hasCurve is true.
    out.block = CacheBlock{};
    out.fadeIn = out.fadeOut = 0.0f;
    out.hasCurve = false;
    out.missing.clear();
    if (fold.members.empty() || sampleRate < 1) return;

    std::vector<MemberBlock> members;
    double t0 = 0.0, t1 = 0.0;
    for (int32_t m : fold.members) {
        int32_t found = -1;
        if (blockOfLayer) {
            if (m >= 0 && static_cast<size_t>(m) < blockOfLayer->size()) found = (*blockOfLayer)[static_cast<size_t>(m)];
        } else {
            for (size_t i = 0; i < engine.blocks.size() && found < 0; ++i)
                if (engine.blocks[i].resultIndex == m && engine.blocks[i].frames >= 1) found = static_cast<int32_t>(i);
        }
        if (found < 0) {
            out.missing.push_back(m);
            continue;
        }
        const CacheBlock& b = engine.blocks[static_cast<size_t>(found)];
        const double start = b.start, end = start + static_cast<double>(b.frames) / sampleRate;
        t0 = members.empty() ? start : std::min(t0, start);
        t1 = members.empty() ? end : std::max(t1, end);
        members.push_back({m, found, false, false});
    }
    if (members.empty() || !(t0 < t1)) return;

    const int64_t frames = static_cast<int64_t>((t1 - t0) * sampleRate + 0.5);
    if (frames < 1) return;
    const double half = 0.5 / sampleRate;
    // A member touches an edge when it lies within half a sample of it. Its fade there is left out
    // of the mix and returned for the comp, the longest one winning; a member that starts later
    // keeps its fade in the mix.
    for (MemberBlock& m : members) {
        const CacheBlock& b = engine.blocks[static_cast<size_t>(m.block)];
        m.atStart = t0 + half >= b.start;
        m.atEnd = static_cast<double>(b.start) + static_cast<double>(b.frames) / sampleRate >= t1 - half;
    }

    const bool shared = curvesAsClipGain && SharedCurve(engine, members, sampleRate, out.curve);
    out.hasCurve = shared;

    CacheBlock& comp = out.block;
    const int32_t code = std::clamp(compLayoutCode, 0, 3);
    SampleBuffer left, right;
    left.AssignZeros(static_cast<size_t>(frames));
    right.AssignZeros(static_cast<size_t>(frames));
    float* stereo[2] = {left.data(), right.data()};
    CacheBlock restored;
    for (const MemberBlock& m : members) {
        const CacheBlock& b = BlockWithAudio(engine, static_cast<size_t>(m.block), layers, restored);
        float fadeIn = 0.0f, fadeOut = 0.0f;
        const LayerLevels levels = PrepareLayerLevels(b, m.block, engine, 1.0f, sampleRate, static_cast<float>(t0));
        if (!levels.active) continue;
        RenderBounceLayer(b, m.block, engine, stereo, 2, frames, sampleRate, 1.0f, static_cast<float>(t0), 0.0f, 0.0f,
                          m.atStart, m.atEnd, &fadeIn, &fadeOut, shared);
        if (m.atStart) out.fadeIn = std::max(out.fadeIn, fadeIn);
        if (m.atEnd) out.fadeOut = std::max(out.fadeOut, fadeOut);
    }

    comp.frames = static_cast<int32_t>(std::min<int64_t>(frames, 2147483647));
    comp.start = comp.startTime = static_cast<float>(t0);
    comp.duration = static_cast<float>(t1 - t0);
    if (code == 0) {
        // A sound at 0.5 in both sides becomes 0.707, one at 0.5 in a single side 0.354. right is
        // not moved into the comp, so comp.right stays empty for mono.
        for (int64_t i = 0; i < frames; ++i)
            left[static_cast<size_t>(i)] = (left[static_cast<size_t>(i)] + right[static_cast<size_t>(i)]) * 0.70710677f;
        comp.left = std::move(left);
        comp.stereo = 0;
    } else {
        comp.left = std::move(left);
        comp.right = std::move(right);
        comp.stereo = 1;
    }
    // The surround channels are a second render of the members, not an upmix of the stereo pair,
    // which stays in the block beside them. The fades were collected in the stereo pass, hence the
    // null pointers below.
    if (code >= 2) {
        const SpeakerLayout layout = GetSpeakerLayout(code == 2 ? 1 : 4);
        const size_t count = layout.roles.size();
        comp.sourceChannels.resize(count);
        for (SampleBuffer& channel : comp.sourceChannels) channel.AssignZeros(static_cast<size_t>(frames));
        std::vector<float*> outputs(count);
        for (size_t c = 0; c < count; ++c) outputs[c] = comp.sourceChannels[c].data();
        for (const MemberBlock& m : members) {
            const CacheBlock& b = BlockWithAudio(engine, static_cast<size_t>(m.block), layers, restored);
            RenderBounceLayer(b, m.block, engine, outputs.data(), static_cast<int32_t>(count), frames, sampleRate, 1.0f,
                              static_cast<float>(t0), 1.0f, lfeGain, m.atStart, m.atEnd, nullptr, nullptr, shared);
        }
        comp.sourceChannelRoles.assign(layout.roles.begin(), layout.roles.end());
        comp.hasSourceChannels = 1;
    }

    comp.gain = comp.baseGain = comp.loudnessGain = comp.eventGain = 1.0f;
    float peak = std::max(PeakOf(comp.left), PeakOf(comp.right));
    for (const SampleBuffer& channel : comp.sourceChannels) peak = std::max(peak, PeakOf(channel));
    if (peak > 1e-6f) {
        // One gain serves the stereo pair and the surround channels, so their balance holds. A
        // peak of 0.5 gives g = 1.7826 and an output gain of 0.561; a peak of 0.01 would need
        // 89.13, is held at 15.85 and is stored at 0.1585.
        const float g = std::min(kCompPeakTarget / peak, kCompMaxBoost);
        if (std::fabs(g - 1.0f) > 0.0001f) {
            for (float& x : comp.left) x *= g;
            for (float& x : comp.right) x *= g;
            for (SampleBuffer& channel : comp.sourceChannels)
                for (float& x : channel) x *= g;
            comp.gain = 1.0f / g;
        }
    }
    // The members' envelopes are already in the samples or travel in out.curve, so the block must
    // not carry them again.
    comp.eventCurve = nullptr;
    comp.eventCurveLength = 0;
    comp.hasIntGain = comp.hasFillGain = comp.hasDeconGain = 0;
    ClearFillChunks(comp);
    comp.spliceCount = 0;
    // Comes last so that the overview is made from the levelled samples.
    BuildWaveformOverview(comp);
}
