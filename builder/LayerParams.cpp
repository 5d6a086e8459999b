/*
 * Turns a chosen stretch of sound into layer numbers, and takes the small measures a planner needs
 * around them. PlaceRegion fixes start, length and source offset before it works out fades,
 * because those scale with the final length and, for pinned curves, come from ComputeCurveSpan.
 * MapEventCurveToLayer reads startTime and duration, so it belongs after every step that moves or
 * resizes the layer. ApplyPitchDrift and PerturbValue each take one number from the caller's
 * generator once amount reaches 0.001, so an added or dropped draw shifts all later ones. The only
 * shared state is gExtendShortSources.
 */
#include "builder/LayerParams.h"

#include "builder/BuildRandom.h"
#include "builder/CandidateScoring.h"
#include "builder/CurveSampling.h"
#include "model/ShapeCurves.h"

#include <algorithm>
#include <cmath>

std::atomic<bool> gExtendShortSources{true};

namespace {
float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
} // namespace

void LimitFades(float& fadeIn, float& fadeOut, float limit) {
    const float sum = fadeIn + fadeOut;
    // Scaling both by one factor keeps their ratio: 0.6 and 0.3 under a limit of 0.6 become 0.4
    // and 0.2. The sum > 0 test keeps a zero sum out of the division.
    if (sum > limit && sum > 0.0f) {
        const float k = limit / sum;
        fadeIn *= k;
        fadeOut *= k;
    }
}

// [SECTION] Placement, pitch and jitter

void PlaceRegion(Result& layer, const TimelineEvent& event, float anchor, const SourceRegion& region,
                 float playable, FadeRule rule) {
    const float E = event.duration;
    // srcAnchor is the start that would put the region's sync point exactly on event.time. The
    // layer then keeps only the part of that span lying inside the window, and never gets shorter
    // than 0.1 s.
    const float srcAnchor = event.time - region.sync;
    const float start = std::max(anchor - 0.12f, srcAnchor);
    const float end = std::min(anchor + E + 0.12f, srcAnchor + playable);
    const float d = std::max(end - start, 0.1f);
    layer.startTime = start;
    layer.duration = d;
    layer.sourceOffset = region.offset;
    // A start pushed later than srcAnchor must skip the same amount of source, or the sync point
    // would slide. With srcAnchor 1.0 and start 1.3 the offset grows by 0.3.
    if (start > srcAnchor) layer.sourceOffset += start - srcAnchor;
    float fi = 0.0f, fo = 0.0f, L = 0.8f;
    switch (rule) {
    case FadeRule::Spot:
        fi = std::max({0.02f * d, 0.01f, region.minFadeIn});
        fo = std::max({0.04f * d, 0.03f, region.minFadeOut});
        L = 0.8f;
        break;
    case FadeRule::PinnedSoft:
        fi = std::max({0.12f * d, 0.02f, region.minFadeIn});
        fo = std::max({0.18f * d, 0.04f, region.minFadeOut});
        L = 0.75f;
        break;
    case FadeRule::PinnedCurve: {
        const float e = std::max(0.001f, E);
        // The span is passed as fractions of the event, measured from anchor, so the 0.12 s
        // margins can make it begin below 0 or end above 1.
        const FadePair span = ComputeCurveSpan(event, (start - anchor) / e, (end - anchor) / e, 0.01f, d);
        fi = std::max({0.08f * d, 0.02f, span.fadeIn});
        fo = std::max({0.12f * d, 0.04f, span.fadeOut});
        L = 0.75f;
        break;
    }
    }
    LimitFades(fi, fo, L * d);
    layer.fadeIn = fi;
    layer.fadeOut = fo;
}

void ApplyPitchDrift(Result& layer, float amount, uint32_t& rng) {
    if (!(amount >= 0.001f)) return;
    const float u = LcgNext(rng);
    const float st = (2.0f * u - 1.0f) * amount * 24.0f;
    layer.pitchVarShift = st;
    layer.pitchShift += st;
    const float ratio = std::exp2(st / 12.0f);
    // Below about 0.017 semitones the shift is recorded but the source span and the sync stay as
    // they are.
    if (std::fabs(ratio - 1.0f) < 0.001f) return;
    layer.sourceDuration *= ratio;
    // A faster layer reaches its sync point sooner, so the source must start earlier to keep that
    // point in place. With ratio 2, sync 0.3 and offset 0.5, the new offset is 0.2, and 0.3 s at
    // double speed again ends at source position 0.8.
    const float o = layer.sourceOffset - layer.audioSyncOffset * (ratio - 1.0f);
    if (o >= 0.0f) {
        layer.sourceOffset = o;
    } else {
        const float oldOffset = layer.sourceOffset;
        const float oldSync = layer.audioSyncOffset;
        layer.sourceOffset = 0.0f;
        // There is not enough source before the sync point, so the layer starts at the file's
        // beginning and later on the timeline. With ratio 2, sync 0.3 and offset 0.1, s2 is 0.2
        // and startTime moves by 0.1, which leaves startTime plus sync unchanged.
        const float s2 = (oldSync + oldOffset) / ratio;
        layer.audioSyncOffset = s2;
        layer.startTime += oldSync - s2;
    }
}

float PerturbValue(float value, float amount, uint32_t& rng) {
    if (!(amount >= 0.001f)) return value;
    const float u = LcgNext(rng);
    return Clamp01(value + 2.0f * (u - 0.5f) * 0.15f * amount);
}

int32_t IntensityToLevel(float x) {
    if (x >= 1.0f) return 5;
    if (x >= 0.75f) return 4;
    if (x >= 0.5f) return 3;
    if (x >= 0.25f) return 2;
    return 1;
}

int32_t ResolveChannelFormat(const TimelineEvent& event, int32_t channels) {
    if (event.fmtOverride == 0) return 0;
    if (event.fmtOverride == 1) return 1;
    // Any override other than 0 or 1 ends up here, where the source's channel count decides.
    return channels >= 2 ? 1 : 0;
}

// [SECTION] Curves over a layer

void MapEventCurveToLayer(const TimelineEvent& event, Result& layer) {
    const float anchor = event.time - event.syncOffset;
    const float E = std::max(0.001f, event.duration);
    LayerCurve<256>::Points gain;
    for (int k = 0; k < 256; ++k) {
        // Point 0 lies on the layer's start and point 255 on its end, both as event fractions. A
        // layer that starts 0.12 s before the anchor of a 2 s event begins at t = -0.06.
        const float t = (static_cast<float>(k) / 255.0f * layer.duration + (layer.startTime - anchor)) / E;
        float v = SampleCurveClamped(event.intensity, t) * event.intensityScale;
        if (event.hasTraceGain) v *= SampleCurveClamped(event.traceGain, t);
        gain[k] = Clamp01(v);
    }
    SmoothLayerEnvelope(gain.data(), 256, layer.duration);
    layer.intGain.Set(gain);
    layer.hasIntGain = true;
}

void SmoothLayerEnvelope(float* c, int32_t n, float length) {
    if (n < 3 || !(length > 0.0f)) return;
    // The step is length / (n - 1) seconds. For 256 points over 0.5 s the factor would be about
    // 0.0078 and is raised to 0.01, so very short layers are smoothed a little less.
    const float a = std::clamp(1.0f - std::exp(-4.0f * length / static_cast<float>(n - 1)), 0.01f, 1.0f);
    float y = c[0];
    for (int32_t i = 0; i < n; ++i) {
        y += (c[i] - y) * a;
        c[i] = y;
    }
    std::vector<float> copy(c, c + n);
    // The backward pass runs over the forward result, and the output is the mean of the two, which
    // offsets part of the lag a single forward pass leaves.
    float z = copy[static_cast<size_t>(n - 1)];
    for (int32_t i = n - 1; i >= 0; --i) {
        z += (copy[static_cast<size_t>(i)] - z) * a;
        c[i] = (copy[static_cast<size_t>(i)] + z) * 0.5f;
    }
}

void SampleCurveSlots16(const TimelineEvent& event, float target, float a, float b, float out[16]) {
    float peak = 0.0f;
    for (int i = 0; i < 16; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) / 16.0f * (b - a) + a;
        const float level = SampleCurveClamped(event.intensity, t) * event.intensityScale;
        const float w = Clamp01(SampleCurveClamped(event.weight, t) + event.weightOffset);
        const float d = target - w;
        // A weight 0.4 away from target keeps about 0.45 of the level. The 0.05 floor keeps a
        // far-off slot audible in the contour as long as its level is not zero.
        out[i] = std::max(0.05f, std::exp(-5.0f * d * d)) * level;
        peak = std::max(peak, out[i]);
    }
    if (peak > 1e-8f)
        for (int i = 0; i < 16; ++i) out[i] /= peak;
}

FadePair ComputeCurveSpan(const TimelineEvent& event, float a, float b, float floor, float d) {
    const float thr = floor + 0.4f * (1.0f - floor);
    auto level = [&](float t) { return SampleCurveClamped(event.intensity, t) * event.intensityScale; };
    constexpr float kStep = 1.0f / 256.0f;
    float rise = 0.0f;
    // With floor 0.01 the threshold is 0.406. A curve over 0..1 that first reaches it at 0.25
    // gives a rise of 63/256, or about 0.49 s for d = 2. A curve that never reaches it is held to
    // 0.4 d below.
    if (level(a) < thr) {
        float lastBelow = a;
        // At most 257 steps cover 0..1; the counter guards a span that is not.
        for (int i = 1; i <= 1024; ++i) {
            const float t = a + kStep * static_cast<float>(i);
            if (!(t < b) || level(t) >= thr) break;
            lastBelow = t;
        }
        rise = lastBelow - a;
    }
    float fall = 0.0f;
    if (level(b) < thr) {
        float lastBelow = b;
        for (int i = 1; i <= 1024; ++i) {
            const float t = b - kStep * static_cast<float>(i);
            if (!(t > a) || level(t) >= thr) break;
            lastBelow = t;
        }
        fall = b - lastBelow;
    }
    const float scale = d / std::max(0.001f, b - a);
    rise *= scale;
    fall *= scale;
    FadePair f;
    f.fadeIn = rise >= 0.01f ? std::min(rise, std::max(0.01f, 0.4f * d)) : 0.01f;
    f.fadeOut = fall >= 0.02f ? std::min(fall, std::max(0.02f, 0.4f * d)) : 0.02f;
    f.fadeIn = std::max(f.fadeIn, 0.01f);
    f.fadeOut = std::max(f.fadeOut, 0.02f);
    return f;
}

FadePair ComputeAlloyWeights(const TimelineEvent& event, float anchor, const AnalysedSound& sound, float target,
                             float layerStart, float layerDuration) {
    const float D = MeasureDiffuseness(sound);
    const float E = std::max(0.001f, event.duration);
    const float a = Clamp01((layerStart - anchor) / E);
    const float b = Clamp01((layerStart + layerDuration - anchor) / E);
    float g[48];
    float m = 0.0f;
    for (int i = 0; i < 48; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) / 48.0f * std::max(0.001f, b - a) + a;
        const float w = SampleEventWeight(event, t);
        g[i] = std::exp(-5.0f * (target - w) * (target - w));
        m = std::max(m, g[i]);
    }
    FadePair f;
    // Even the best match is about 0.96 or more from target, so the ratios below would mean little
    // and both fades take a fixed share.
    if (m < 0.01f) {
        f.fadeIn = f.fadeOut = 0.4f * layerDuration;
        return f;
    }
    // k runs from 0.15 of the layer for D = 0 to 0.5 for D = 1. An edge that matches as well as
    // the best point gets only the minimum fade.
    const float k = layerDuration * (0.35f * D + 0.15f);
    f.fadeIn = std::max(0.2f * D + 0.04f, (1.0f - g[0] / m) * k);
    f.fadeOut = std::max(0.2f * D + 0.06f, (1.0f - g[47] / m) * k);
    LimitFades(f.fadeIn, f.fadeOut, (0.12f * D + 0.8f) * layerDuration);
    return f;
}

bool UpdateLevelHold(Result& layer, float v) {
    if (!gExtendShortSources.load(std::memory_order_relaxed)) return false;
    if (layer.procMode == 3 || !(v > 0.0f) || !(layer.duration > 0.0f)) return false;
    // A 4 s layer needs 3.6 s, so both the chosen stretch and the whole sound must be shorter than
    // that. The layer then plays the sound from its beginning, with fillLoop set only for sounds
    // under 2 s.
    const float need = 0.9f * layer.duration;
    if (!(need > layer.sourceDuration && need > v)) return false;
    layer.procMode = 1;
    layer.sourceOffset = 0.0f;
    layer.sourceDuration = v;
    layer.fillLoop = v < 2.0f;
    layer.fillChunks.clear();
    return true;
}

// [SECTION] Measures over the project

void AccumulateBandOccupancy(const Document& document, float t0, float t1, int32_t excludeEvent, float out[5]) {
    for (int i = 0; i < 5; ++i) out[i] = 0.0f;
    const float span = std::max(0.01f, t1 - t0);
    for (const Result& layer : document.results) {
        if (layer.eventIdx == excludeEvent || layer.muted) continue;
        const float s = layer.startTime;
        const float e = layer.startTime + layer.duration;
        if (!(s < t1 && e > t0)) continue;
        // The share is relative to the range, not to the layer: a layer covering half of t0..t1 at
        // unit gain and volume adds half of its band weights.
        const float overlap = (std::min(e, t1) - std::max(s, t0)) / span;
        float w[5];
        GaussianBandWeights(layer.weight, w);
        const float k = overlap * layer.layerGain * layer.userVolume;
        for (int i = 0; i < 5; ++i) out[i] += k * w[i];
    }
}

bool IsLayerInRebuildRange(const Result& layer, const Document& document, bool rangeMode, float t0, float t1) {
    if (layer.eventIdx < 0 || layer.eventIdx >= static_cast<int32_t>(document.events.size())) return false;
    const TimelineEvent& e = document.events[static_cast<size_t>(layer.eventIdx)];
    if (e.locked) return false;
    if (!rangeMode) return true;
    // The event's span decides, not the layer's. Both tests are strict, so an event that ends
    // exactly at t0 stays out.
    return t0 < e.time + e.duration && e.time < t1;
}

void MarkBusyRange(float a, float b, int32_t n, int32_t* busy) {
    if (n < 1) return;
    // The clamp comes before the cast because converting a float outside the int range is
    // undefined.
    int32_t first = static_cast<int32_t>(std::clamp(static_cast<float>(n) * a, -1.0f, static_cast<float>(n)));
    first = std::clamp(first, 0, std::max(n - 1, 0));
    // The 0.001 keeps an end on a slot border out of the next slot: n = 128 and b = 0.5 give 63,
    // not 64. At least one slot is marked, even for an empty span.
    int32_t last = static_cast<int32_t>(std::clamp(static_cast<float>(n) * b - 0.001f, -1.0f, static_cast<float>(n)));
    last = std::min(last, std::max(n - 1, first));
    if (last < first) last = first;
    for (int32_t i = first; i <= last; ++i) ++busy[i];
}

float GroupEarliestStart(int32_t key, const std::unordered_map<int32_t, std::vector<int32_t>>& groups,
                         const std::vector<Result>& layers) {
    auto it = groups.find(key);
    float best = 1e30f;
    if (it == groups.end()) return best;
    for (int32_t i : it->second)
        if (i >= 0 && i < static_cast<int32_t>(layers.size())) best = std::min(best, layers[static_cast<size_t>(i)].startTime);
    return best;
}
