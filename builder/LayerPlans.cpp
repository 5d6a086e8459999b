// Layer plans: the helpers every plan shares, the pinned-file layers, the
// Spot levels and the Wash segments of Bloom and Contour events, with the
// pick ladder both of them climb when a pick finds nothing.
//
// Every plan runs on the build pass's thread with the Document's layer mutex
// held, and draws only from the pass's generator (the Fill draw aside), in
// program order: the same seed, project and library give the same layers.
#include "builder/BuildContext.h"

#include "builder/BuildRandom.h"
#include "builder/CandidateScoring.h"
#include "builder/CurveSampling.h"
#include "library/FileIdRegistry.h"
#include "model/EventRecipe.h"
#include "model/ShapeCurves.h"

#include <algorithm>
#include <cmath>
#include <cstring>

//-----------------------------------------------------------------------------
// [SECTION] Shared plan helpers
//-----------------------------------------------------------------------------

const float* PlanState::Occupancy() const {
    // One band above 0.01 is enough to hand over all five. Otherwise the pick gets a null pointer,
    // the same value the later ladder attempts pass on purpose.
    for (float v : occupancy)
        if (v > 0.01f) return occupancy;
    return nullptr;
}

// The loads are copied, so RecordPick can add to the plan's own while ev.occupancy keeps the state
// from before the plan's picks.
PlanState StartPlan(const EventContext& ev) {
    PlanState plan;
    std::copy(ev.occupancy, ev.occupancy + 5, plan.occupancy);
    return plan;
}

// Files the use in two places: the plan's list lets later layers of this event see it, the pass's
// list lets later events see it. The copy into eventUses has to come before the move. With counted
// false the sound is still known as used, but the noise sum, pick count and band loads that steer
// the next pick stay unchanged.
void RecordPick(PassContext& pass, PlanState& plan, const EventContext& ev, const AnalysedSound& sound,
                float offset, float sourceDuration, bool counted) {
    UsedSound use{sound.path, offset, sourceDuration, ev.anchor, sound.groupId};
    plan.eventUses.Add(use);
    pass.placedUses.Add(std::move(use));
    if (!counted) return;
    plan.noiseSum += SpectralNoiseScore(sound);
    ++plan.pickCount;
    for (int i = 0; i < 5; ++i) plan.occupancy[i] += sound.bandEnergy[i];
}

// Band energies become shares that sum to 1, or all zeros for a sound without energy.
// BuildWashSegments reads layer.diffuseness after this call to size tails and fades.
void SetLayerSound(Result& layer, const AnalysedSound& sound) {
    layer.name = sound.name;
    layer.filepath = sound.path;
    layer.fileId = sound.fileId;
    float sum = 0.0f;
    for (float b : sound.bandEnergy) sum += b;
    for (int i = 0; i < 5; ++i) layer.bandShares[i] = sum > 0.0f ? sound.bandEnergy[i] / sum : 0.0f;
    layer.diffuseness = MeasureDiffuseness(sound);
}

Result MakePlanLayer(const EventContext& ev, float start, float duration, float weight, int32_t track,
                     int32_t procMode) {
    Result layer;
    layer.startTime = start;
    layer.duration = duration;
    layer.weight = weight;
    layer.eventIdx = ev.index;
    layer.track = track;
    layer.procMode = procMode;
    return layer;
}

// The release store pairs with an acquire load: a thread that reads the new count this way also
// sees the writes made before it. Appending a layer here does not update the count.
void PublishLayerCount(Document& document) {
    document.layerCount.store(static_cast<int32_t>(document.results.size()), std::memory_order_release);
}

void AppendLayer(PassContext& pass, const EventContext&, Result layer) {
    pass.document->results.push_back(std::move(layer));
}

// Comes last for a layer, since the gain curve is laid over its final startTime and duration and
// the format lookup needs its filepath. It replaces any intGain set earlier.
void AppendLayerTail(PassContext& pass, const EventContext& ev, Result layer) {
    layer.fmt = ResolveChannelFormat(*ev.event, SourceInfoCached(layer.filepath));
    MapEventCurveToLayer(*ev.event, layer);
    AppendLayer(pass, ev, std::move(layer));
}

PickInputs MakePick(float target, float wanted, int32_t shape, float level, const float* occupancy,
                    float noiseTarget, int32_t chosenCount) {
    PickInputs pick;
    pick.target = target;
    pick.wantedDuration = wanted;
    pick.shape = shape;
    pick.level = level;
    pick.occupancy = occupancy;
    pick.noiseTarget = noiseTarget;
    pick.chosenCount = chosenCount;
    return pick;
}

namespace {

// The file name part of a path (after the last '/' or '\').
std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Pinned files
//-----------------------------------------------------------------------------

void PlacePinnedFiles(PassContext& pass, EventContext& ev) {
    TimelineEvent& e = *ev.event;
    // BuildSpotLevels and BuildWashSegments count pinned layers towards their totals and number
    // their tracks after them, so this has to run before either. The reset also covers the early
    // return below.
    ev.pinnedCount = 0;
    if (e.pinnedFiles.empty() || ev.pool->empty()) return;
    const float w = SampleEventWeight(e, ev.syncRatio);
    const int32_t shape = static_cast<int32_t>(e.shape);
    for (size_t j = 0; j < e.pinnedFiles.size(); ++j) {
        // The id list may be shorter than the file list; a pin without an id is matched by path
        // alone.
        const std::string id = j < e.pinnedFileIds.size() ? e.pinnedFileIds[j] : std::string();
        // The refreshed path is written back into the event, so the comparisons below, and later
        // the check for pinned names, use the file's present location.
        if (!id.empty()) e.pinnedFiles[j] = CurrentSourcePath(GetFileIdRegistry(), id, e.pinnedFiles[j]);
        // By id, preferring the entry at the pinned path: copies of one
        // sound share an id and each keeps its own entry.
        const AnalysedSound* sound = nullptr;
        if (!id.empty())
            for (const AnalysedSound* s : ev.pool->sounds)
                if (s->fileId == id && (!sound || s->path == e.pinnedFiles[j])) {
                    sound = s;
                    if (s->path == e.pinnedFiles[j]) break;
                }
        // Reached by pins without an id and by pins whose id no pool entry carries.
        if (!sound)
            for (const AnalysedSound* s : ev.pool->sounds)
                if (s->path == e.pinnedFiles[j]) {
                    sound = s;
                    break;
                }
        Result layer = MakePlanLayer(ev, ev.anchor, e.duration, w, static_cast<int32_t>(j), 2);
        // A pin that is not in the pool still gets its layer, over the event's own span and with
        // its path and id kept. It draws nothing from the generator, yet counts as pinned.
        if (!sound) {
            layer.name = FileNamePart(e.pinnedFiles[j]);
            layer.filepath = e.pinnedFiles[j];
            layer.fileId = id;
        } else {
            SetLayerSound(layer, *sound);
            RegionRequest req;
            req.wantedDuration = e.duration;
            req.shape = shape;
            req.curve = e.intensity;
            req.curveScale = e.intensityScale;
            req.syncPosition = ev.syncRatio;
            const SourceRegion region = ChooseSourceRegion(*sound, req, pass.rng);
            layer.sourceOffset = region.offset;
            layer.sourceDuration = region.length;
            layer.audioSyncOffset = region.sync;
            // The drift comes before placement here because the playable length below depends on
            // it. It may change the offset, source length, sync and start.
            ApplyPitchDrift(layer, e.pitchVariation, pass.rng);
            // A Fill layer covers the event exactly and without fades, so a start moved by the
            // drift is put back.
            if (e.shape == ShapeType::Fill) {
                layer.startTime = ev.anchor;
                layer.duration = e.duration;
                layer.fadeIn = layer.fadeOut = 0.0f;
            } else {
                SourceRegion placed = region;
                placed.offset = layer.sourceOffset;
                // The drift multiplied sourceDuration by the pitch ratio, so dividing by it gives
                // timeline seconds again: 2 s at +12 semitones reads 4 s of source and still plays
                // for 2 s.
                const float playable = std::fabs(layer.pitchVarShift) > 0.01f
                                           ? layer.sourceDuration / std::exp2(layer.pitchVarShift / 12.0f)
                                           : layer.sourceDuration;
                const FadeRule rule = (e.shape == ShapeType::Contour || e.shape == ShapeType::Scatter)
                                          ? FadeRule::PinnedCurve
                                          : FadeRule::PinnedSoft;
                // PlaceRegion overwrites startTime. The layer was created at ev.anchor, so the
                // difference from it is exactly what the drift added, and it is zero when the
                // drift left the start alone.
                const float start = layer.startTime;
                PlaceRegion(layer, e, ev.anchor, placed, playable, rule);
                // A pitch drift that moved the start keeps its shift.
                layer.startTime += start - ev.anchor;
            }
        }
        AppendLayerTail(pass, ev, std::move(layer));
        ++ev.pinnedCount;
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Pick ladder (Spot and Wash)
//-----------------------------------------------------------------------------

namespace {

struct LadderPick {
    float target = 0.5f;  // w'
    float wanted = 1.0f;  // seconds
    int32_t shape = 0;
    float level = 0.5f;
    bool excludePinned = false; // Spot: the event's pinned files score 0
    bool centreFilter = false;  // Wash: keep candidates near the target's band centre
    float time = 0.0f;          // the layer's time, for the re-use penalty
};

void DropNonPositive(std::vector<ScoredCandidate>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const ScoredCandidate& c) { return !(c.score > 0.0f); }),
               list.end());
}

// Attempts 0..4 until one leaves a candidate, then the draw.
const AnalysedSound* RunPickLadder(PassContext& pass, const EventContext& ev, PlanState& plan, const LadderPick& lp) {
    // Each attempt gives up something: first the exact target, then target, level, band loads and
    // keywords together, then the re-use penalty, and last the rule on repeats. The loop ends at
    // the first attempt that leaves a candidate. Both callers treat a null result as a layer to
    // skip.
    Document& doc = *pass.document;
    const TimelineEvent& e = *ev.event;
    static const std::vector<KeywordTerm> kNoTerms;
    std::vector<ScoredCandidate> list;
    auto finish = [&](bool reuse) {
        // This applies on every attempt, the last included, so a pinned file is never picked again
        // for a Spot level, even if the pool holds nothing else.
        if (lp.excludePinned)
            for (ScoredCandidate& c : list)
                if (IsNameInEventList(e, c.sound->path)) c.score = 0.0f;
        if (reuse)
            for (ScoredCandidate& c : list) c.score *= SeenRecentlyFactor(*c.sound, plan.eventUses, pass.placedUses, lp.time);
        DropNonPositive(list);
    };
    for (int attempt = 0; attempt <= 4 && list.empty(); ++attempt) {
        switch (attempt) {
        case 0:
            list = FindCandidates(doc, pass.banned, *ev.pool,
                                  MakePick(lp.target, lp.wanted, lp.shape, lp.level, plan.Occupancy(), plan.NoiseTarget(),
                                           plan.pickCount),
                                  ev.tokens, 12);
            finish(true);
            break;
        case 1: {
            // For a target of 0.9 this tries 1.0 and then 0.75. The lower one is tried only when
            // the search itself returns nothing; a list emptied by the penalties moves on to
            // attempt 2.
            const float t1 = std::clamp(lp.target + 0.15f, 0.0f, 1.0f);
            list = FindCandidates(doc, pass.banned, *ev.pool,
                                  MakePick(t1, lp.wanted, lp.shape, lp.level, plan.Occupancy(), plan.NoiseTarget(),
                                           plan.pickCount),
                                  ev.tokens, 16);
            if (list.empty()) {
                const float t2 = std::clamp(lp.target - 0.15f, 0.0f, 1.0f);
                list = FindCandidates(doc, pass.banned, *ev.pool,
                                      MakePick(t2, lp.wanted, lp.shape, lp.level, plan.Occupancy(), plan.NoiseTarget(),
                                               plan.pickCount),
                                      ev.tokens, 16);
            }
            finish(true);
            break;
        }
        case 2:
            list = FindCandidates(doc, pass.banned, *ev.pool, MakePick(0.5f, lp.wanted, lp.shape, 0.5f, nullptr, -1.0f, 0),
                                  kNoTerms, 20);
            finish(true);
            break;
        case 3:
            list = FindCandidates(doc, pass.banned, *ev.pool, MakePick(0.5f, lp.wanted, lp.shape, 0.5f, nullptr, -1.0f, 0),
                                  kNoTerms, 20);
            // A sound the event already plays stays only when it is long
            // enough to give a clearly different stretch.
            for (ScoredCandidate& c : list) {
                auto it = plan.eventUses.byPath.find(c.sound->path);
                if (it == plan.eventUses.byPath.end()) continue;
                // The sound must pass against every stretch already taken from it. After a use of
                // 3 s, a 6 s sound stays because 6 > 4.5, while a 4 s sound drops out.
                for (uint32_t i : it->second)
                    if (!(c.sound->duration > 1.5f * plan.eventUses.uses[i].sourceDuration)) c.score = 0.0f;
            }
            finish(false);
            break;
        default:
            list = FindCandidates(doc, pass.banned, *ev.pool, MakePick(0.5f, lp.wanted, lp.shape, 0.5f, nullptr, -1.0f, 0),
                                  kNoTerms, 30);
            finish(false);
            break;
        }
    }
    SortScoredDescending(list);
    if (lp.centreFilter && list.size() >= 2) {
        // Targets 0..1 map to centres 0.1..0.9. For target 0.5 and tilts 0.45, 0.58 and 0.75, the
        // nearest is 0.05 away, so the limit is 0.2 and only 0.75 goes. The nearest candidate
        // always stays, so the filter cannot empty the list.
        const float c = lp.target * 0.8f + 0.1f;
        float nearest = 1e9f;
        for (const ScoredCandidate& s : list) nearest = std::min(nearest, std::fabs(s.sound->bandTilt - c));
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const ScoredCandidate& s) { return std::fabs(s.sound->bandTilt - c) > nearest + 0.15f; }),
                   list.end());
    }
    return DrawFromScored(list, pass.rng);
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Spot levels
//-----------------------------------------------------------------------------

void BuildSpotLevels(PassContext& pass, EventContext& ev) {
    TimelineEvent& e = *ev.event;
    // Loudness sets the count and the event's limits cap it, but never below 1: a peak of 0.6 asks
    // for 3 levels, and a layerCount of 2 makes that 2.
    const int32_t k = std::clamp(IntensityToLevel(ev.peak), 1, std::max(1, std::min(ev.layerCount, ev.cap)));
    // Pins use up levels, and with exactLayers a single pin is enough to stop any addition.
    if ((e.exactLayers && ev.pinnedCount > 0) || ev.pinnedCount >= k) return;
    const float base = SampleEventWeight(e, ev.syncRatio);
    const float s = std::clamp(e.spread, 0.0f, 1.0f);
    PlanState plan = StartPlan(ev);
    for (int32_t L = ev.pinnedCount; L < k; ++L) {
        // Levels spread evenly around the base weight: k = 3, s = 1 and base 0.5 give 0.25, 0.5
        // and 0.75. Pinned layers take the lowest places, so the rest keep the targets they would
        // have had. The k > 1 test also avoids dividing by zero.
        const float target = (k > 1 && s > 0.01f)
                                 ? std::clamp((static_cast<float>(L) / static_cast<float>(k - 1) - 0.5f) * s * 0.5f + base, 0.0f, 1.0f)
                                 : base;
        Result layer = MakePlanLayer(ev, ev.anchor, e.duration, target, L, 2);
        if (ev.pool->empty()) {
            layer.name = "[Sketch] Spot";
            layer.isSketch = true;
            AppendLayerTail(pass, ev, std::move(layer));
            continue;
        }
        LadderPick lp;
        // Only the search uses the jittered target; the layer keeps the plain one as its weight.
        lp.target = PerturbValue(target, e.pitchVariation, pass.rng);
        lp.wanted = e.duration;
        lp.shape = 0;
        lp.level = ev.peak;
        lp.excludePinned = true;
        lp.time = ev.anchor;
        const AnalysedSound* sound = RunPickLadder(pass, ev, plan, lp);
        if (!sound) continue;
        SetLayerSound(layer, *sound);
        RegionRequest req;
        req.wantedDuration = e.duration;
        req.shape = 0;
        req.syncPosition = 0.5f;
        req.uses = &plan.eventUses;
        req.moreUses = &pass.placedUses;
        const SourceRegion region = ChooseSourceRegion(*sound, req, pass.rng);
        // Sync and source length must be set before ApplyPitchDrift, which rescales both around
        // the sync point. PlaceRegion goes first because it assigns startTime and sourceOffset
        // outright and would undo the drift's changes.
        layer.audioSyncOffset = region.sync;
        layer.syncAligned = true;
        layer.sourceDuration = region.length;
        PlaceRegion(layer, e, ev.anchor, region, region.length, FadeRule::Spot);
        ApplyPitchDrift(layer, e.pitchVariation, pass.rng);
        // Recorded before the next level is picked, so the ladder and the region choice can take
        // this stretch into account. The offset and length are those of the region before the
        // drift.
        RecordPick(pass, plan, ev, *sound, region.offset, region.length, true);
        AppendLayerTail(pass, ev, std::move(layer));
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Wash segments (Bloom and Contour)
//-----------------------------------------------------------------------------

namespace {

struct WashSegment {
    float a = 0.0f, b = 0.0f; // fractions of the event
    float thr = 0.0f;
    float centre = 0.0f;      // fraction whose weight the layer takes
};

// Splits the event's intensity into layered segments: every threshold cuts
// the curve's runs above it into the 128 slots whose wanted level count is
// not used up yet.
std::vector<WashSegment> PlanWashSegments(const EventContext& ev, int32_t extra) {
    const TimelineEvent& e = *ev.event;
    constexpr int kSlots = 128;
    constexpr size_t kMaxSegments = 32;
    int32_t want[kSlots];
    int32_t busy[kSlots] = {};
    // Each slot wants as many layers as its loudness calls for, up to extra. A slot at 0.6 wants
    // 3, or 2 when extra is 2.
    for (int i = 0; i < kSlots; ++i)
        want[i] = std::min(extra, IntensityToLevel(SampleCurveClamped(e.intensity, (i + 0.5f) / kSlots) * e.intensityScale));
    const float E = e.duration;
    std::vector<WashSegment> segments;
    const float thr0 = ev.peak * 0.03f;
    const int32_t count = 4 * extra;
    for (int32_t t = 0; t < count && segments.size() < kMaxSegments; ++t) {
        // Thresholds climb in even steps from 3 % to 92 % of the peak. With peak 1 and extra 2
        // there are 8 of them, about 0.127 apart. Low ones come first, so the widest segments
        // claim their slots before the narrow peaks do.
        const float thr = static_cast<float>(t) / static_cast<float>(std::max(1, count - 1)) * (ev.peak * 0.92f - thr0) + thr0;
        if (thr > ev.peak) break;
        int runStart = -1;
        // The extra step past the last point counts as below the threshold, which closes a run
        // that lasts to the end of the curve. The slot loop further down ends the same way.
        for (int p = 0; p <= kCurvePoints; ++p) {
            const bool above = p < kCurvePoints && e.intensity[p] * e.intensityScale >= thr;
            if (above) {
                if (runStart < 0) runStart = p;
                continue;
            }
            if (runStart < 0) continue;
            const float ra = static_cast<float>(runStart) / kCurvePoints;
            const float rb = static_cast<float>(p) / kCurvePoints;
            runStart = -1;
            // Runs under 0.08 s are dropped, the same minimum BuildWashSegments applies: a run of
            // 0.1 in a 0.5 s event is only 0.05 s.
            if ((rb - ra) * E < 0.08f) continue;
            const int s0 = std::clamp(static_cast<int>(ra * kSlots), 0, kSlots - 1);
            const int s1 = std::clamp(static_cast<int>(std::ceil(rb * kSlots)), s0 + 1, kSlots);
            int sub = -1;
            for (int i = s0; i <= s1; ++i) {
                // A slot stays free until as many segments cover it as it wants, so a loud middle
                // goes on collecting layers after the quiet edges are full.
                const bool free = i < s1 && want[i] > busy[i];
                if (free) {
                    if (sub < 0) sub = i;
                    continue;
                }
                if (sub < 0) continue;
                const float a = static_cast<float>(sub) / kSlots;
                const float b = static_cast<float>(i) / kSlots;
                sub = -1;
                if ((b - a) * E < 0.08f || segments.size() >= kMaxSegments) continue;
                // Marked at once, so that later runs and higher thresholds see these slots as
                // taken. Pieces skipped as too short stay unmarked.
                MarkBusyRange(a, b, kSlots, busy);
                segments.push_back({a, b, thr, (a + b) * 0.5f});
            }
        }
    }

    // The lowest threshold's first and last segments stretch to the event's ends.
    int first = -1, last = -1;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!(segments[i].thr <= 1.01f * thr0)) continue;
        if (first < 0 || segments[i].a < segments[static_cast<size_t>(first)].a) first = static_cast<int>(i);
        if (last < 0 || segments[i].b > segments[static_cast<size_t>(last)].b) last = static_cast<int>(i);
    }
    if (first >= 0) {
        // The first and last segment can be the same one, so its centre is worked out again after
        // b moves: 0.1..0.8 becomes 0..0.8 with centre 0.4, then 0..1 with centre 0.5.
        segments[static_cast<size_t>(first)].a = 0.0f;
        segments[static_cast<size_t>(first)].centre = segments[static_cast<size_t>(first)].b * 0.5f;
    }
    if (last >= 0) {
        WashSegment& s = segments[static_cast<size_t>(last)];
        s.b = 1.0f;
        s.centre = (s.a + s.b) * 0.5f;
    }

    // A long segment whose weight moves a lot gets a twin at its weight extreme.
    std::vector<WashSegment> final;
    for (const WashSegment& s : segments) {
        if (final.size() >= kMaxSegments) break;
        final.push_back(s);
        const float seconds = (s.b - s.a) * E;
        if (seconds < 0.3f || final.size() >= kMaxSegments) continue;
        // About four samples per second and at least five: 2 s gives 9, with both ends included.
        const int points = std::max(4, static_cast<int>(4.0f * seconds)) + 1;
        float wmin = 2.0f, wmax = -1.0f, tmin = s.a, tmax = s.a;
        for (int i = 0; i < points; ++i) {
            const float t = s.a + (s.b - s.a) * static_cast<float>(i) / static_cast<float>(points - 1);
            const float w = SampleEventWeight(e, t);
            if (w < wmin) { wmin = w; tmin = t; }
            if (w > wmax) { wmax = w; tmax = t; }
        }
        if (wmax - wmin <= 0.2f) continue;
        const float own = SampleEventWeight(e, s.centre);
        WashSegment twin = s;
        // The twin covers the same span but takes its weight from the extreme farther from the
        // segment's own. With own 0.3 and a range of 0.2 to 0.8, that is the maximum.
        // BuildWashSegments then searches a different sound for it.
        twin.centre = std::fabs(wmax - own) >= std::fabs(wmin - own) ? tmax : tmin;
        final.push_back(twin);
    }
    return final;
}

} // namespace

void BuildWashSegments(PassContext& pass, EventContext& ev) {
    TimelineEvent& e = *ev.event;
    const int32_t lv = std::min(ev.layerCount, IntensityToLevel(ev.peak));
    const int32_t extra = lv - ev.pinnedCount;
    if (extra < 1) return;
    const std::vector<WashSegment> segments = PlanWashSegments(ev, extra);
    const float E = e.duration;
    PlanState plan = StartPlan(ev);
    for (size_t L = 0; L < segments.size(); ++L) {
        const WashSegment& seg = segments[L];
        // Both numbers are drawn before any test, so each segment uses up two draws even when it
        // is too short or its edges are not moved.
        const float ra = LcgNext(pass.rng);
        const float rb = LcgNext(pass.rng);
        // Inner edges move by up to 0.025 of the event either way, while edges at the event's ends
        // stay put. b is kept at least 0.05 after a unless the event's end cuts it off.
        const float a = seg.a > 0.001f ? std::clamp(seg.a + (ra - 0.5f) * 0.05f, 0.0f, 1.0f) : 0.0f;
        const float b = seg.b < 0.999f ? std::min(1.0f, std::max(seg.b + (rb - 0.5f) * 0.05f, a + 0.05f)) : 1.0f;
        const float start = ev.anchor + a * E;
        const float len = (b - a) * E;
        if (len < 0.08f) continue;
        const float weight = SampleEventWeight(e, seg.centre);
        Result layer = MakePlanLayer(ev, start, len, weight, ev.pinnedCount + static_cast<int32_t>(L), L < 2 ? 0 : 2);
        const float Esafe = std::max(0.001f, E);

        // A sketch builds its own gain and goes through AppendLayer, since AppendLayerTail would
        // replace that gain with the plain event curve.
        if (ev.pool->empty()) {
            layer.name = "[Sketch] Wash";
            layer.isSketch = true;
            LayerCurve<256>::Points gain;
            for (int k = 0; k < 256; ++k) {
                const float t = (start - ev.anchor + static_cast<float>(k) / 255.0f * len) / Esafe;
                float v = SampleCurveClamped(e.intensity, t) * e.intensityScale;
                if (e.hasTraceGain) v *= SampleCurveClamped(e.traceGain, t);
                gain[k] = std::clamp(v, 0.0f, 1.0f);
            }
            SmoothLayerEnvelope(gain.data(), 256, len);
            for (int k = 0; k < 256; ++k) {
                const float t = (start - ev.anchor + static_cast<float>(k) / 255.0f * len) / Esafe;
                const float d = weight - SampleEventWeight(e, t);
                // The weight match is applied after smoothing, so it is not blurred. A distance of
                // 0.4 scales the gain to about 0.45, and no point falls below 0.03. This is how
                // twins over one span come to differ.
                gain[k] = std::max(0.03f, gain[k] * std::max(0.05f, std::exp(-5.0f * d * d)));
            }
            layer.intGain.Set(gain);
            layer.hasIntGain = true;
            layer.fmt = ResolveChannelFormat(e, 0);
            AppendLayer(pass, ev, std::move(layer));
            continue;
        }

        LadderPick lp;
        lp.target = PerturbValue(weight, e.pitchVariation, pass.rng);
        lp.wanted = len;
        lp.shape = static_cast<int32_t>(e.shape);
        lp.level = SampleCurveClamped(e.intensity, seg.centre) * e.intensityScale;
        lp.centreFilter = true;
        // RecordPick stores ev.anchor as the time of a use too, so the penalty compares like with
        // like.
        lp.time = ev.anchor;
        const AnalysedSound* sound = RunPickLadder(pass, ev, plan, lp);
        if (!sound) continue;
        SetLayerSound(layer, *sound);
        const float d = layer.diffuseness;

        // The stretch of the sound whose loudness follows this segment.
        float contour[16];
        // Uses the jittered edges a and b, so the contour matches the span the layer really
        // covers.
        SampleCurveSlots16(e, weight, a, b, contour);
        RegionRequest req;
        req.wantedDuration = len;
        req.shape = static_cast<int32_t>(e.shape);
        req.syncPosition = 0.5f;
        req.uses = &plan.eventUses;
        req.moreUses = &pass.placedUses;
        req.contour = contour;
        const SourceRegion region = ChooseSourceRegion(*sound, req, pass.rng);
        layer.sourceOffset = region.offset;
        layer.sourceDuration = region.length;
        layer.audioSyncOffset = region.sync;
        layer.syncAligned = true;
        ApplyPitchDrift(layer, e.pitchVariation, pass.rng);
        // Timeline seconds the stretch lasts at its new pitch, which is the upper limit for the
        // duration below.
        const float afterPitch = layer.sourceDuration / std::exp2(layer.pitchVarShift / 12.0f);
        // The tail lets a layer ring on past its segment: for len = 2 it is 0.36 s at d = 0 and
        // would be 0.86 s at d = 1, where the 0.8 s cap applies.
        const float tail = std::min(0.8f, (0.25f * d + 0.18f) * len);
        layer.duration = std::max(0.08f, std::min(len + tail, afterPitch));

        FadePair curve = ComputeCurveSpan(e, a, b, 0.01f, layer.duration);
        // Curve fades are stretched by 2 to 3.5 times with diffuseness, and the longer of curve
        // and weight fade wins on each side. Together they can exceed the layer, hence the limit
        // that follows.
        const float k = 1.5f * d + 2.0f;
        const FadePair weights = ComputeAlloyWeights(e, ev.anchor, *sound, weight, layer.startTime, layer.duration);
        layer.fadeIn = std::max(curve.fadeIn * k, weights.fadeIn);
        layer.fadeOut = std::max(curve.fadeOut * k, weights.fadeOut);
        LimitFades(layer.fadeIn, layer.fadeOut, (0.12f * d + 0.8f) * layer.duration);

        // A sound shorter than the segment loops to fill it: the layer keeps
        // the segment's whole length.
        if (gExtendShortSources.load(std::memory_order_relaxed) && sound->duration < 0.9f * len) {
            // Set before the call because UpdateLevelHold measures the source against
            // layer.duration. The fades were sized for the earlier duration, so they are limited
            // again to 0.8 of this one.
            layer.duration = len;
            if (UpdateLevelHold(layer, sound->duration)) LimitFades(layer.fadeIn, layer.fadeOut, 0.8f * layer.duration);
        }
        RecordPick(pass, plan, ev, *sound, region.offset, region.length, true);
        AppendLayerTail(pass, ev, std::move(layer));
    }
}
