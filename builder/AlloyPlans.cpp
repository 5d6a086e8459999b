// Alloy plans: the parts of an alloy event (Spot, Bloom or Contour with the
// alloy flag), each a blend of four drawn sounds at spread brightness
// targets, and the intensity-band alloy layers that follow the event's
// louder stretches.
#include "builder/BuildContext.h"

#include "builder/BuildRandom.h"
#include "builder/CandidateScoring.h"
#include "builder/CurveSampling.h"
#include "builder/DesignedName.h"
#include "model/ShapeCurves.h"

#include <algorithm>
#include <cmath>

namespace {

// Copies the project's alloy settings and the event's curves over [a, b].
void SetAlloyFields(Result& layer, const Document& doc, const TimelineEvent& e, float a, float b) {
    layer.alloyMorph = e.alloyMorph;
    layer.alloyAlgo = doc.alloyAlgorithm;
    layer.alloyTransferDepth = doc.alloyTransferDepth;
    layer.alloyAttackGraft = doc.alloyAttackGraft;
    layer.alloyMicroPitch = doc.alloyMicroPitch;
    layer.alloyFilterBands = doc.alloyFilterBands;
    LayerCurve<32>::Points weight, intensity;
    // Both ends are sampled: j = 31 gives t = b, so a band from 0.2 to 0.8 gets 32 points about
    // 0.019 apart. Intensity is clamped after scaling, so a scale above 1 flattens peaks at 1.
    for (int j = 0; j < 32; ++j) {
        const float t = a + (b - a) * static_cast<float>(j) / 31.0f;
        weight[j] = SampleEventWeight(e, t);
        intensity[j] = std::clamp(SampleCurveClamped(e.intensity, t) * e.intensityScale, 0.0f, 1.0f);
    }
    layer.alloyWeightCurve.Set(weight);
    layer.alloyIntensityCurve.Set(intensity);
    layer.hasAlloyCurves = true;
}

// The offset into sound whose envelope best matches slots over want seconds.
float BestEnvelopeOffset(const AnalysedSound& sound, float want, const float slots[16], uint32_t& rng) {
    const float slack = sound.duration - want;
    if (!(slack > 0.01f)) return 0.0f;
    const std::vector<float> env = ComputeFeatureVector(sound, 20);
    if (env.empty()) return LcgNext(rng) * slack;
    // About ten tries per second of slack: 3 s gives 30 steps of 3/29 s, the last ending the
    // window at the sound's end. The lower bound of 10 also keeps steps - 1 from being zero.
    const int steps = std::clamp(static_cast<int>(slack * 10.0f), 10, 50);
    const float step = slack / static_cast<float>(steps - 1);
    float best = -1.0f;
    float offset = 0.0f;
    for (int s = 0; s < steps; ++s) {
        float bins[16];
        FillEnvelopeBins(env, sound.duration, static_cast<float>(s) * step, want, bins, 16);
        const float sim = ScoreSimilarity(bins, slots, 16);
        if (sim > best) {
            best = sim;
            offset = static_cast<float>(s) * step;
        }
    }
    return offset;
}

void SetSource(AlloySource& out, const AnalysedSound& s, float offset, float duration) {
    out.filepath = s.path;
    out.fileId = s.fileId;
    out.offset = offset;
    out.duration = duration;
    out.name = s.name;
}

void BuildAlloyBands(PassContext& pass, EventContext& ev, PlanState& plan, int32_t parts);

} // namespace

void BuildAlloyParts(PassContext& pass, EventContext& ev) {
    TimelineEvent& e = *ev.event;
    Document& doc = *pass.document;
    // Pinned files that already fill the layer count leave no room for parts, and this return
    // skips the intensity bands as well.
    if (ev.pinnedCount >= ev.layerCount) return;
    float wmin = 1e9f, wmax = -1e9f;
    for (int k = 0; k < 256; ++k) {
        const float w = SampleEventWeight(e, static_cast<float>(k) / 255.0f);
        wmin = std::min(wmin, w);
        wmax = std::max(wmax, w);
    }
    const float range = wmax - wmin;
    // Brightness that moves more gets more parts: a weight running from 0.2 to 0.7 has range 0.5
    // and gives three, centred at 0.2, 0.45 and 0.7. A single part sits midway between the
    // extremes.
    const int32_t parts = range >= 0.45f ? 3 : range >= 0.15f ? 2 : 1;
    const float s = std::clamp(e.spread, 0.0f, 1.0f);
    const int32_t shape = static_cast<int32_t>(e.shape);
    PlanState plan = StartPlan(ev);

    for (int32_t p = 0; p < parts; ++p) {
        const float centre = parts == 1 ? (wmax + wmin) * 0.5f : static_cast<float>(p) / static_cast<float>(parts - 1) * range + wmin;
        Result layer = MakePlanLayer(ev, ev.anchor, e.duration, centre, ev.pinnedCount + p, 3);
        SetAlloyFields(layer, doc, e, 0.0f, 1.0f);
        if (ev.pool->empty()) {
            layer.name = "[Sketch] Alloy";
            layer.isSketch = true;
            AppendLayerTail(pass, ev, std::move(layer));
            continue;
        }
        const float spreadW = std::min(range * 0.35f, s * 0.6f);
        float targets[4];
        // The four targets fan out around centre from low to high before the random shift: range
        // 0.5 with spread 1 gives spreadW 0.175, so offsets run from -0.0875 to 0.0875. A constant
        // weight gives spreadW 0, and only the random term separates the targets.
        for (int q = 0; q < 4; ++q)
            targets[q] = std::clamp((static_cast<float>(q) / 3.0f - 0.5f) * spreadW + centre + (LcgNext(pass.rng) - 0.5f) * 0.15f,
                                    0.0f, 1.0f);
        float slots[16];
        SampleCurveSlots16(e, centre, 0.0f, 1.0f, slots);

        const AnalysedSound* picked[4] = {};
        AlloySource* partners[3] = {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv};
        float primaryOffset = 0.0f, primaryWant = 0.0f;
        for (int q = 0; q < 4; ++q) {
            // A null occupancy, noise target -1 and count 0 switch off the band-room and contrast
            // terms of the score, so a slot is not judged by what the plan has already placed.
            std::vector<ScoredCandidate> list =
                FindCandidates(doc, pass.banned, *ev.pool, MakePick(targets[q], e.duration, shape, 0.5f, nullptr, -1.0f, 0),
                               ev.tokens, 12);
            const AnalysedSound* S = DrawCandidate(list, plan.eventUses, pass.placedUses, ev.anchor, pass.rng);
            if (!S) continue;
            picked[q] = S;
            const float want = std::min(e.duration, S->duration);
            const float offset = BestEnvelopeOffset(*S, want, slots, pass.rng);
            if (q == 0) {
                SetLayerSound(layer, *S);
                layer.sourceOffset = offset;
                primaryOffset = offset;
                primaryWant = want;
            } else {
                SetSource(*partners[q - 1], *S, offset, want);
            }
            // Uncounted: the pick enters both use lists but leaves the plan's noise sum, pick
            // count and occupancy alone, so the first band later starts without a contrast target.
            RecordPick(pass, plan, ev, *S, offset, want, false);
        }
        const AnalysedSound* named = nullptr;
        for (const AnalysedSound* S : picked)
            if (S && !named) named = S;
        if (named) {
            const std::string primaryName = picked[0] ? picked[0]->name : named->name;
            layer.name = DesignedName::Build(ev.tokens, primaryName, "", p);
        } else {
            layer.name = "(no match)";
        }

        float fi = 0.02f, fo = 0.05f;
        if (picked[0]) {
            fi = MeasureFadeIn(picked[0]->path, primaryOffset, primaryWant);
            fo = MeasureFadeOut(picked[0]->path, primaryOffset, primaryWant, primaryWant * 0.5f);
        }
        const FadePair span = ComputeCurveSpan(e, 0.0f, 1.0f, 0.01f, e.duration);
        layer.fadeIn = std::max(2.0f * span.fadeIn, fi);
        layer.fadeOut = std::max(2.0f * span.fadeOut, fo);
        LimitFades(layer.fadeIn, layer.fadeOut, 0.85f * e.duration);
        layer.sourceDuration = e.duration;
        layer.fmt = ResolveChannelFormat(e, SourceInfoCached(layer.filepath));
        MapEventCurveToLayer(e, layer);
        // Each part is favoured where the event's brightness is near its own centre, which
        // cross-fades the parts: 0.5 away the gain is multiplied by exp(-1), about 0.37, and never
        // by less than 0.05.
        if (parts >= 2) {
            LayerCurve<256>::Points gain = layer.intGain.Copy();
            for (int k = 0; k < 256; ++k) {
                const float d = centre - SampleEventWeight(e, static_cast<float>(k) / 255.0f);
                gain[k] *= std::max(0.05f, std::exp(-4.0f * d * d));
            }
            layer.intGain.Set(gain);
        }
        // AppendLayerTail would write the plain intensity gain curve over the one shaped here.
        AppendLayer(pass, ev, std::move(layer));
    }
    BuildAlloyBands(pass, ev, plan, parts);
}

namespace {

void BuildAlloyBands(PassContext& pass, EventContext& ev, PlanState& plan, int32_t parts) {
    TimelineEvent& e = *ev.event;
    Document& doc = *pass.document;
    float peakI = 0.0f;
    for (int k = 0; k < 256; ++k) peakI = std::max(peakI, e.intensity[k] * e.intensityScale);
    if (!(peakI > 0.15f) || ev.pool->empty()) return;
    // Room left under the layer cap or the event's layer count, whichever is smaller: cap 8, count
    // 6, one pinned file and two parts leave min(6, 3) = 3 bands.
    const int32_t extra = std::min(std::max(0, ev.cap - parts), std::max(0, ev.layerCount - ev.pinnedCount - parts));
    const float s = std::clamp(e.spread, 0.0f, 1.0f);
    const float E = e.duration;
    const int32_t shape = static_cast<int32_t>(e.shape);

    for (int32_t b = 0; b < extra; ++b) {
        // Thresholds climb from 0.08 to 0.85 * peakI + 0.08: three bands under a peak of 1 sit at
        // 0.08, 0.505 and 0.93. Below a peak of about 0.53 the third overshoots, and since levels
        // only rise the loop can stop there.
        const float level = static_cast<float>(b) / static_cast<float>(std::max(1, extra - 1)) * peakI * 0.85f + 0.08f;
        if (level > peakI) break;
        int first = -1, last = -1;
        // First and last sample at or above the level; quieter stretches between two peaks are
        // kept, so a level yields one continuous band.
        for (int k = 0; k < 256; ++k)
            if (e.intensity[k] * e.intensityScale >= level) {
                if (first < 0) first = k;
                last = k;
            }
        if (first < 0) continue;
        const float lo = static_cast<float>(first) / 256.0f;
        const float hi = static_cast<float>(last + 1) / 256.0f;
        if (!(lo < hi)) continue;
        const float s0 = std::clamp(lo + (LcgNext(pass.rng) - 0.5f) * 0.06f, 0.0f, 1.0f);
        // The end is held at least 0.05 after the start so the random shifts cannot invert a
        // narrow band; the cap at 1 wins near the event's end, where the length check below drops
        // what is too short.
        const float s1 = std::min(1.0f, std::max(hi + (LcgNext(pass.rng) - 0.5f) * 0.06f, s0 + 0.05f));
        float start = ev.anchor + s0 * E;
        const float len = (s1 - s0) * E;
        if (len < 0.1f) continue;
        const float w = std::clamp(SampleEventWeight(e, (s0 + s1) * 0.5f) + (LcgNext(pass.rng) - 0.5f) * s * 0.4f, 0.0f, 1.0f);

        // Unlike the parts, bands are scored against the plan's occupancy and the mean noise of
        // the bands already picked, so from the second filled band on a contrasting sound gains
        // points.
        std::vector<ScoredCandidate> list = FindCandidates(
            doc, pass.banned, *ev.pool, MakePick(w, len, shape, level, plan.Occupancy(), plan.NoiseTarget(), plan.pickCount),
            ev.tokens, 10);
        const AnalysedSound* S = DrawCandidate(list, plan.eventUses, pass.placedUses, ev.anchor, pass.rng);

        Result layer = MakePlanLayer(ev, start, len, w, ev.pinnedCount + parts + b, 3);
        SetAlloyFields(layer, doc, e, s0, s1);
        if (!S) {
            layer.name = "(no match)";
            layer.sourceDuration = len;
            AppendLayerTail(pass, ev, std::move(layer));
            continue;
        }
        SetLayerSound(layer, *S);
        float contour[16];
        SampleCurveSlots16(e, w, s0, s1, contour);
        RegionRequest req;
        req.wantedDuration = len;
        req.shape = shape;
        req.curve = e.intensity;
        req.curveScale = e.intensityScale;
        // The event's sync point in the band's own 0 to 1: ratio 0.5 in a band from 0.2 to 0.6
        // becomes 0.75, and a point outside the band moves to its nearer edge.
        req.syncPosition = std::clamp((ev.syncRatio - s0) / std::max(0.001f, s1 - s0), 0.0f, 1.0f);
        req.uses = &plan.eventUses;
        req.moreUses = &pass.placedUses;
        req.contour = contour;
        const SourceRegion region = ChooseSourceRegion(*S, req, pass.rng);
        layer.sourceOffset = region.offset;
        layer.sourceDuration = region.length;
        layer.audioSyncOffset = region.sync;
        layer.syncAligned = true;
        // Spot and Bloom hits land their sync point on the event's time,
        // as far as the band lets them.
        if (e.shape == ShapeType::Spot || e.shape == ShapeType::Bloom) {
            const float wanted = e.time - region.sync;
            // s0 and s1 stay within 0 to 1, so len does not exceed E and the upper limit is not
            // below the anchor; the moved band therefore stays inside the event.
            start = std::max(ev.anchor, std::min(wanted, ev.anchor + E - len));
            layer.startTime = start;
        }
        const float d = MeasureDiffuseness(*S);
        const FadePair c = ComputeCurveSpan(e, s0, s1, 0.01f, len);
        const float k = 1.5f * d + 2.0f;
        const FadePair aw = ComputeAlloyWeights(e, ev.anchor, *S, w, start, len);
        layer.fadeIn = std::max({aw.fadeIn, c.fadeOut * k, region.minFadeIn});
        layer.fadeOut = std::max({aw.fadeOut, c.fadeIn * k, region.minFadeOut});
        LimitFades(layer.fadeIn, layer.fadeOut, (0.12f * d + 0.8f) * len);

        AlloySource* partners[3] = {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv};
        for (AlloySource* partner : partners) {
            const float t = std::clamp(w + (LcgNext(pass.rng) - 0.5f) * s * 0.5f, 0.0f, 1.0f);
            std::vector<ScoredCandidate> pl =
                FindCandidates(doc, pass.banned, *ev.pool, MakePick(t, len, shape, 0.5f, nullptr, -1.0f, 0), ev.tokens, 8);
            SortScoredDescending(pl);
            if (pl.empty()) continue;
            const size_t top = std::min<size_t>(3, pl.size());
            // Called only to advance pass.rng; the index then comes from the state's bits above
            // the low 16. Without it the choice would reuse the state left by the previous draw,
            // and later draws would shift.
            LcgNext(pass.rng);
            const AnalysedSound* P = pl[(pass.rng >> 16) % top].sound;
            const float slack = P->duration - len;
            const float offset = slack > 0.01f ? LcgNext(pass.rng) * slack : 0.0f;
            const float dur = std::min(P->duration, len);
            SetSource(*partner, *P, offset, dur);
            RecordPick(pass, plan, ev, *P, offset, dur, false);
        }
        layer.name = DesignedName::Build(ev.tokens, S->name, "", b + 1);
        // Counted, unlike the partners: only the band's main sound shapes the noise target and
        // occupancy that the next band is scored against.
        RecordPick(pass, plan, ev, *S, region.offset, region.length, true);
        AppendLayerTail(pass, ev, std::move(layer));
    }
}

} // namespace
