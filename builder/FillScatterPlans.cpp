// Fill and Scatter plans: the sustained parts of a Fill event spread over its
// weight range (drawn with the Fill draw, not the pass's generator), and the
// short hits of a Scatter event, slot by slot at the density its intensity
// asks for.
#include "builder/BuildContext.h"

#include "builder/BuildRandom.h"
#include "builder/CandidateScoring.h"
#include "builder/CurveSampling.h"
#include "model/ShapeCurves.h"

#include <algorithm>
#include <cmath>

//-----------------------------------------------------------------------------
// [SECTION] Fill parts
//-----------------------------------------------------------------------------

namespace {

// The Fill's own weighted draw among the first min(8, count) entries.
const AnalysedSound* FillDraw(Document& doc, const std::vector<ScoredCandidate>& list, uint32_t perDraw) {
    const size_t n = std::min<size_t>(8, list.size());
    if (n == 0) return nullptr;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += list[i].score;
    // Counted before the shortcut below, so a draw with a single candidate still advances the
    // document's counter; an empty list does not.
    ++doc.drawCounter;
    if (!(total > 0.0) || n < 2) return list[0].sound;
    // Picks the first entry whose running sum reaches r. With scores 5, 3 and 2, a draw value of
    // 0.6 gives r = 6, and the sums 5 then 8 choose the second.
    const double r = FillDrawValue(doc.drawCounter, perDraw) * total;
    double running = 0.0;
    for (size_t i = 0; i < n; ++i) {
        running += list[i].score;
        if (running >= r) return list[i].sound;
    }
    return list[0].sound;
}

// Makes the part loud where the event's weight is near its centre and quiet elsewhere, so the
// parts hand over to each other as the weight moves. The layer's duration must already be set, and
// halfWidth must be above 0.
void FillGainCurve(Result& layer, const TimelineEvent& e, float centre, float halfWidth) {
    // Parts near the ends of the weight range are raised: centre 0.1 gives 1.3 and centre 1 gives
    // 1.16.
    float boost = 1.0f;
    if (centre < 0.3f)
        boost = 1.0f + (0.3f - centre) * 1.5f;
    else if (centre > 0.8f)
        boost = 1.0f + (centre - 0.8f) * 0.8f;
    float g[128];
    for (int j = 0; j < 128; ++j) {
        const float d = std::fabs(centre - SampleEventWeight(e, static_cast<float>(j) / 127.0f)) / halfWidth;
        // One half width from the centre the bell has fallen to exp(-1.8), about 0.17, before the
        // boost.
        g[j] = std::clamp(std::exp(-1.8f * d * d) * boost, 0.0f, 2.8f);
    }
    // The 128 points span 127 steps of the layer's duration, so this coefficient smooths with a
    // time constant of 0.5 s whatever the length; 10 s gives about 0.15.
    const float a = std::clamp(1.0f - std::exp(-2.0f * layer.duration / 127.0f), 0.005f, 1.0f);
    float y[128];
    y[0] = g[0];
    for (int j = 1; j < 128; ++j) y[j] = y[j - 1] + (g[j] - y[j - 1]) * a;
    float z = y[127];
    LayerCurve<128>::Points fill;
    fill[127] = (y[127] + z) * 0.5f;
    // The backward pass runs over the forward result, and averaging the two offsets part of the
    // lag that the forward pass alone would leave.
    for (int j = 126; j >= 0; --j) {
        z = z + (y[j] - z) * a;
        fill[j] = (y[j] + z) * 0.5f;
    }
    layer.fillGain.Set(fill);
    layer.hasFillGain = true;
}

} // namespace

// Settles how many parts there are and which weights they span, then gives each part an evenly
// spaced centre, a sound and a gain curve. Parts for which no sound is found are still appended as
// named placeholders.
void BuildFillParts(PassContext& pass, EventContext& ev) {
    TimelineEvent& e = *ev.event;
    Document& doc = *pass.document;
    const float frame = 1.0f / std::max(1.0f, pass.inputs.fps);
    float sumI = 0.0f;
    float wmin = 1e9f, wmax = -1e9f;
    for (int k = 0; k < 256; ++k) {
        sumI += e.intensity[k] * e.intensityScale;
        const float w = SampleEventWeight(e, static_cast<float>(k) / 255.0f);
        wmin = std::min(wmin, w);
        wmax = std::max(wmax, w);
    }
    float range = wmax - wmin;
    const int32_t remaining = std::max(0, ev.layerCount - ev.pinnedCount);
    int32_t parts = 0;
    // A filtered pool small enough to fit the cap is used directly as a list, without scoring or a
    // draw.
    const bool listMode = !ev.pool->empty() && static_cast<int32_t>(ev.pool->size()) <= ev.cap && e.libFilter[0] != '\0';
    CandidateList sorted;
    if (listMode) {
        sorted = ev.pool->sounds;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const AnalysedSound* a, const AnalysedSound* b) { return a->brightness < b->brightness; });
        // Parts never exceed the sounds, so none repeats; with fewer parts than sounds, those of
        // lowest brightness are used.
        parts = std::min(std::max(1, remaining), static_cast<int32_t>(sorted.size()));
        wmin = 0.0f;
        wmax = 1.0f;
        range = 1.0f;
    } else if (e.fillLayers < 1) {
        // A nearly constant weight is widened so the parts do not share one centre: a steady 0.5
        // becomes 0.45 to 0.55.
        if (range < 0.1f) {
            wmin = std::clamp(wmin - 0.05f, 0.0f, 1.0f);
            wmax = std::clamp(wmax + 0.05f, 0.0f, 1.0f);
            range = wmax - wmin;
        }
        const int32_t m = std::max(1, std::min(remaining, ev.cap));
        // About one part for each 0.12 of range, at least three where m allows: a range of 0.9
        // gives 8, or 6 when m is 6. The lower bound min(3, m) keeps the clamp's limits in order.
        parts = std::clamp(std::max(3, static_cast<int32_t>(range / 0.12f + 0.5f)), std::min(3, m), m);
    } else {
        parts = std::min({e.fillLayers, std::max(1, remaining), ev.cap});
        wmin = 0.0f;
        wmax = 1.0f;
        range = 1.0f;
    }
    // The counts above grant at least one part even with nothing remaining, so pinned layers that
    // fill the whole count are handled here.
    if (ev.pinnedCount > 0 && remaining == 0) parts = 0;
    if (parts <= 0) return;
    const float step = parts > 1 ? range / static_cast<float>(parts - 1) : range;
    // Using the spacing as half width makes neighbours overlap: five parts over 0 to 1 sit 0.25
    // apart. The floor also keeps the division in FillGainCurve away from zero.
    const float halfWidth = std::max(0.05f, step);
    const float crossfade = static_cast<float>(std::max(0, e.sceneCrossfade)) * frame;
    // One plan serves all parts, so each search and rescoring takes in the picks recorded for
    // earlier ones.
    PlanState plan = StartPlan(ev);

    for (int32_t p = 0; p < parts; ++p) {
        const float centre = parts == 1 ? (wmax + wmin) * 0.5f : static_cast<float>(p) / static_cast<float>(parts - 1) * range + wmin;
        Result layer = MakePlanLayer(ev, ev.anchor, e.duration + crossfade, centre, ev.pinnedCount + p, 1);
        layer.fadeIn = layer.fadeOut = crossfade;
        const AnalysedSound* sound = nullptr;
        if (ev.pool->empty()) {
            layer.name = "[Sketch] Fill";
            layer.isSketch = true;
            layer.sourceDuration = e.duration;
        } else if (listMode) {
            sound = sorted[static_cast<size_t>(p) % sorted.size()];
        } else {
            std::vector<ScoredCandidate> list = FindCandidates(
                doc, pass.banned, *ev.pool,
                MakePick(centre, e.duration, 3, sumI / 256.0f, plan.Occupancy(), plan.NoiseTarget(), plan.pickCount), ev.tokens,
                32);
            for (ScoredCandidate& c : list) c.score *= SeenRecentlyFactor(*c.sound, plan.eventUses, pass.placedUses, ev.anchor);
            // The recent-use factor changes the order, and FillDraw looks only at the first eight,
            // so the list must be sorted again before the draw.
            SortScoredDescending(list);
            if (list.empty()) {
                layer.name = "(no match)";
                layer.sourceDuration = e.duration;
            } else {
                // The per-draw value only has to differ between draws; the
                // event and part keep it the same from run to run.
                sound = FillDraw(doc, list, static_cast<uint32_t>(ev.index) * 64u + static_cast<uint32_t>(p));
            }
        }
        if (sound) {
            SetLayerSound(layer, *sound);
            layer.sourceOffset = 0.0f;
            layer.sourceDuration = sound->duration;
            RecordPick(pass, plan, ev, *sound, 0.0f, sound->duration, true);
        }
        FillGainCurve(layer, e, centre, halfWidth);
        layer.fmt = ResolveChannelFormat(e, SourceInfoCached(layer.filepath));
        ApplyPitchDrift(layer, e.pitchVariation, pass.rng);
        AppendLayer(pass, ev, std::move(layer));
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Scatter hits
//-----------------------------------------------------------------------------

void BuildScatterHits(PassContext& pass, EventContext& ev) {
    // Walks the event in short slots, turns the intensity in each into a number of hits, and gives
    // each hit its own position, weight, length and source region. The draws share pass.rng, so
    // adding, dropping or reordering one changes the results that follow.
    TimelineEvent& e = *ev.event;
    Document& doc = *pass.document;
    const float E = e.duration;
    if (!(E > 0.0f)) return;
    // Limited before the conversion so a huge duration cannot overflow the integer. Slots then
    // divide the event exactly: 0.1 s gives one slot of 0.1 s, not 0.06 s.
    const int32_t slots = std::max(1, static_cast<int32_t>(std::min(E / 0.06f, 1e6f)));
    const float slotDur = E / static_cast<float>(slots);
    const float baseLen = std::clamp(E * 0.08f, 0.05f, 0.4f);
    const float s = std::clamp(e.spread, 0.0f, 1.0f);
    // Slots are filled in time order, so once this limit is reached the rest of the event gets no
    // hits. A cap of 0 gives no hits at all, which also keeps the modulo by ev.cap from dividing
    // by zero.
    const int32_t maxHits = 12 * ev.cap;
    int32_t hitNumber = 0;
    PlanState plan = StartPlan(ev);

    for (int32_t i = 0; i < slots && hitNumber < maxHits; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) / static_cast<float>(slots);
        const float lv = std::max(0.0f, SampleCurveClamped(e.intensity, t) * e.intensityScale);
        // Full intensity asks for 30 hits a second. In a 0.06 s slot that is 1.8: one certain hit,
        // and a second when the draw below is under 0.8.
        const float expected = std::pow(lv, 1.5f) * 30.0f * slotDur;
        int32_t hits = static_cast<int32_t>(expected);
        if (LcgNext(pass.rng) < expected - static_cast<float>(hits)) ++hits;
        hits = std::min(hits, ev.cap);
        for (int32_t h = 0; h < hits && hitNumber < maxHits; ++h, ++hitNumber) {
            // Scatters the hit around the slot's middle; the 0.98 limit keeps its start ahead of
            // the event's end.
            const float pos = std::clamp((LcgNext(pass.rng) - 0.5f) * slotDur / E + t, 0.0f, 0.98f);
            const float start = ev.anchor + pos * E;
            const float wt = std::clamp((LcgNext(pass.rng) - 0.5f) * s * 0.6f + SampleEventWeight(e, pos), 0.0f, 1.0f);
            // Heavier hits are shorter, by up to a quarter. With baseLen 0.24, weight 1 and a draw
            // of 0.5 the length is 0.75 * 1.2 * 0.24 = 0.216 s.
            const float len = std::clamp((1.0f - 0.25f * wt) * (1.2f * LcgNext(pass.rng) + 0.6f) * baseLen, 0.04f, 0.6f);
            Result layer = MakePlanLayer(ev, start, len, wt, hitNumber % ev.cap, 2);
            layer.layerGain = 0.4f + 0.6f * lv;
            layer.fadeIn = 0.005f;
            layer.fadeOut = std::clamp(len * 0.4f, 0.01f, 0.1f);
            // Placeholder hits pass through the loop's increment too, so they count toward maxHits
            // like the others.
            if (ev.pool->empty()) {
                layer.name = "[Sketch] Scatter";
                layer.isSketch = true;
                AppendLayerTail(pass, ev, std::move(layer));
                continue;
            }
            // Only the search target is varied; the layer keeps the weight wt it was made with.
            const float target = PerturbValue(wt, e.pitchVariation, pass.rng);
            std::vector<ScoredCandidate> list = FindCandidates(
                doc, pass.banned, *ev.pool, MakePick(target, len, 4, lv, nullptr, plan.NoiseTarget(), plan.pickCount),
                ev.tokens, 8);
            const AnalysedSound* sound = DrawCandidate(list, plan.eventUses, pass.placedUses, ev.anchor, pass.rng);
            if (!sound) {
                layer.name = "(no match)";
                AppendLayerTail(pass, ev, std::move(layer));
                continue;
            }
            SetLayerSound(layer, *sound);
            RegionRequest req;
            req.wantedDuration = len;
            req.shape = 4;
            req.syncPosition = 0.5f;
            // Both this event's uses and those already placed in the pass go into the choice of
            // region.
            req.uses = &plan.eventUses;
            req.moreUses = &pass.placedUses;
            const SourceRegion region = ChooseSourceRegion(*sound, req, pass.rng);
            layer.sourceOffset = region.offset;
            layer.sourceDuration = region.length;
            ApplyPitchDrift(layer, e.pitchVariation, pass.rng);
            // Raising the pitch shortens what the region can fill: 12 semitones up turns 0.4 s of
            // source into 0.2 s. This has to follow ApplyPitchDrift, which settles the shift.
            const float afterPitch = layer.sourceDuration / std::exp2(layer.pitchVarShift / 12.0f);
            // The hit may run past len by 15 percent, at most 0.08 s, but not beyond the pitched
            // material: len 0.2 allows 0.23 s.
            layer.duration = std::max(0.01f, std::min(len + std::min(0.15f * len, 0.08f), afterPitch));
            // The fade was sized from len, so it is limited again for a hit that came out shorter.
            layer.fadeOut = std::min(layer.fadeOut, 0.8f * layer.duration);
            // Recorded before the next hit, whose search and draw read the same plan.
            RecordPick(pass, plan, ev, *sound, region.offset, region.length, true);
            AppendLayerTail(pass, ev, std::move(layer));
        }
    }
}
