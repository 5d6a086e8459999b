// Randomising one layer, its take history and the sound-alike narrowing.
#include "builder/RandomizeEvent.h"

#include "builder/CandidateScoring.h"
#include "builder/LayerParams.h"
#include "builder/SourceRegion.h"
#include "model/KeywordTerms.h"
#include "model/TimelineState.h"
#include "model/TrackLayout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Gives one layer a new sound by a weighted random draw, then fits the layer's source region,
// timing and fades to it. RandomizeEvent gathers candidates, scores them, lowers those the event
// already uses, draws from the best few and overwrites the layer in place. ProfileDistance serves
// both BuildNearestSounds, which narrows the candidates to sounds like a pinned one, and vary
// mode, which re-scores by likeness to the current sound. The old take has to be pushed before any
// field of the layer is overwritten.
float Sq(float x) { return x * x; }

// Distance of two profiles; `extended` adds the level and time terms of
// vary mode.
float ProfileDistance(const SoundProfile& a, const SoundProfile& b, bool extended) {
    // A weighted sum of squares with no root taken, so limits set on it are in squared units. A
    // difference of 0.5 in one of the first five values adds 3 * 0.25 = 0.75.
    float d = 0.0f;
    for (int i = 0; i < 5; ++i) d += 3.0f * Sq(a.values[i] - b.values[i]);
    d += 2.0f * Sq(a.values[5] - b.values[5]) + 2.0f * Sq(a.values[6] - b.values[6]) +
         1.5f * Sq(a.values[7] - b.values[7]) + 1.5f * Sq(a.values[8] - b.values[8]) + Sq(a.values[9] - b.values[9]) +
         Sq(a.values[10] - b.values[10]);
    if (extended)
        d += 0.5f * Sq(a.values[11] - b.values[11]) + 0.8f * Sq(a.values[12] - b.values[12]) +
             0.8f * Sq(a.values[13] - b.values[13]);
    return d;
}

float Overlap(float a0, float a1, float b0, float b1) { return std::max(0.0f, std::min(a1, b1) - std::max(a0, b0)); }

}  // namespace

CandidateList BuildNearestSounds(const CandidateList& candidates, const std::string& path) {
    auto found = std::find_if(candidates.begin(), candidates.end(),
                              [&](const AnalysedSound* s) { return s != nullptr && s->path == path; });
    if (found == candidates.end()) return candidates;
    const SoundProfile ref = SoundBandProfile(**found);
    std::vector<std::pair<float, const AnalysedSound*>> kept;
    for (const AnalysedSound* s : candidates) {
        // The reference is skipped because it heads the result whatever its distance.
        if (s == nullptr || s == *found) continue;
        const float d = ProfileDistance(ref, SoundBandProfile(*s), false);
        // The limit is exclusive: two of the first five values off by 0.5 each add up to 1.5, and
        // the sound is dropped.
        if (d < 1.5f) kept.emplace_back(d, s);
    }
    // Stable, so sounds at equal distance keep their order in candidates.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    CandidateList out{*found};
    for (size_t i = 0; i < std::min<size_t>(5, kept.size()); ++i) out.push_back(kept[i].second);
    return out;
}

bool RandomizeEvent(Document& document, int32_t layerIndex, const LibraryManager& library, bool vary) {
    if (layerIndex < 0 || static_cast<size_t>(layerIndex) >= document.results.size()) return false;
    Result& layer = document.results[static_cast<size_t>(layerIndex)];
    if (layer.eventIdx < 0 || static_cast<size_t>(layer.eventIdx) >= document.events.size()) return false;
    // These refusals come before PushLayerTake, so a layer that cannot be randomised gets no
    // history entry. The later false returns all come before the layer's sound, timing or fades
    // are written.
    if (layer.procMode == 3) return false;

    PushLayerTake(layer);
    const TimelineEvent& event = document.events[static_cast<size_t>(layer.eventIdx)];
    const std::vector<KeywordTerm> terms = ParseKeywordTerms(event.keywords);
    const int32_t bus = BusOfEvent(document.trackLayout, event);
    InvalidateKeywordMemo(document);

    CandidateList candidates = BuildCandidateFilter(library.libraries, bus, event.libFilter[0] ? event.libFilter : nullptr);
    // When the event's bus and library filter leave nothing, the search is repeated with bus -1
    // and no filter before giving up.
    if (candidates.empty()) candidates = BuildCandidateFilter(library.libraries, -1, nullptr);
    if (candidates.empty()) return false;
    // A pinned sound shrinks the draw to itself and at most five neighbours; if it is not among
    // the candidates, the list stays whole.
    if (event.usePinned && event.pinnedFile[0] != '\0') candidates = BuildNearestSounds(candidates, event.pinnedFile);

    PickInputs pick;
    pick.target = layer.weight;
    pick.wantedDuration = event.duration;
    pick.shape = static_cast<int32_t>(event.shape);
    pick.hasTerms = !terms.empty();
    pick.level = 0.5f;
    pick.noiseTarget = -1.0f;
    pick.chosenCount = 0;
    const BannedSounds banned = MakeBannedSounds(document);
    const CandidatePool pool = MakeCandidatePool(candidates);
    std::vector<ScoredCandidate> list = FindCandidates(document, banned, pool, pick, terms, 20);
    if (list.empty()) return false;

    // The layer itself is not left out here, so its present region counts as used too and
    // ChooseSourceRegion leans towards other segments. The list has to be built before the layer
    // is overwritten, or it would describe the new take.
    UsedSoundList eventUses;
    for (const Result& other : document.results) {
        if (other.eventIdx != layer.eventIdx || other.filepath.empty()) continue;
        uint64_t groupId = 0;
        for (const AnalysedSound* s : candidates)
            if (s->path == other.filepath) {
                groupId = s->groupId;
                break;
            }
        eventUses.Add(UsedSound{other.filepath, other.sourceOffset, other.sourceDuration, other.startTime, groupId});
    }
    const UsedSoundList noOtherUses;
    // The current sound keeps 1% of its score instead of being removed, so it can still be drawn
    // when little else is left.
    for (ScoredCandidate& c : list)
        c.score *= c.sound->path == layer.filepath ? 0.01f : SeenRecentlyFactor(*c.sound, eventUses, noOtherUses, 0.0f);
    // The negated test drops NaN scores along with zero and negative ones.
    list.erase(std::remove_if(list.begin(), list.end(), [](const ScoredCandidate& c) { return !(c.score > 0.0f); }),
               list.end());
    if (list.empty()) return false;

    if (vary && !layer.filepath.empty()) {
        const AnalysedSound* current = nullptr;
        for (const AnalysedSound* s : candidates)
            if (s->path == layer.filepath) {
                current = s;
                break;
            }
        if (current != nullptr) {
            const std::vector<FeatureSegment> segments = DetectFeatures(*current, current->duration, 0.05f);
            bool anyFree = false;
            // A segment counts as used when any layer of the event overlaps it by more than 0.03
            // s.
            for (const FeatureSegment& seg : segments) {
                bool used = false;
                for (const UsedSound& u : eventUses.uses)
                    if (u.path == current->path &&
                        Overlap(seg.start, seg.end, u.sourceOffset, u.sourceOffset + u.sourceDuration) > 0.03f)
                        used = true;
                anyFree = anyFree || !used;
            }
            // With a free segment left, the current sound is raised to 200 and the others keep
            // their scores, so the draw may return the same file with another region.
            if (segments.size() >= 2 && anyFree) {
                for (ScoredCandidate& c : list)
                    if (c.sound == current) c.score = 200.0f;
            } else {
                // Otherwise likeness replaces every earlier score, keyword and recency effects
                // included: the current sound gets 100, and one at distance 1 gets 100 * exp(-3),
                // about 5.
                const SoundProfile ref = SoundBandProfile(*current);
                for (ScoredCandidate& c : list)
                    c.score = 100.0f * std::exp(-3.0f * ProfileDistance(ref, SoundBandProfile(*c.sound), true));
            }
        }
    }

    std::stable_sort(list.begin(), list.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
    // Vary draws from the best three only, to stay close to the current sound; a plain draw uses
    // up to eight.
    const size_t N = std::min(list.size(), size_t(vary ? 3 : 8));
    float total = 0.0f;
    for (size_t i = 0; i < N; ++i) total += list[i].score;
    if (!(total > 0.0f)) return false;

    ++document.drawCounter;
    const uint32_t now = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const uint32_t layerId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&layer)) ^ layer.serial;
    // Counter, layer identity and clock are mixed so that repeated draws, and draws on different
    // layers within one second, start from different states. The region choice below goes on from
    // this same state.
    uint32_t state = ((document.drawCounter * 0x9E3779B1u) ^ layerId ^ now) * 1103515245u + 12345u;
    const float r = static_cast<float>(state >> 16) / 65535.0f * total;
    // The walk stops at the first running sum that reaches r: scores 5, 3, 2 with r = 6 give sums
    // 5, 8 and pick the second. The best entry is preset in case rounding keeps the sum below r.
    const AnalysedSound* sound = list[0].sound;
    float run = 0.0f;
    for (size_t i = 0; i < N; ++i) {
        run += list[i].score;
        if (run >= r) {
            sound = list[i].sound;
            break;
        }
    }

    float bandSum = 0.0f;
    for (int i = 0; i < 5; ++i) bandSum += sound->bandEnergy[i];
    // A sound with almost no band energy leaves the old shares in place, which avoids a division
    // by zero.
    if (bandSum > 0.000001f)
        for (int i = 0; i < 5; ++i) layer.bandShares[i] = sound->bandEnergy[i] / bandSum;
    ApplyPitchDrift(layer, event.pitchVariation, state);
    // Read after ApplyPitchDrift so that a shift set there counts. A shift of 12 gives 2, and a
    // region then lasts half its source length.
    const float ratio = std::fabs(layer.pitchVarShift) > 0.01f ? std::pow(2.0f, layer.pitchVarShift / 12.0f) : 1.0f;

    layer.fillChunks.clear();
    // This mode takes the whole sound and leaves the layer's start, duration and fades alone.
    if (layer.procMode == 1) {
        layer.name = sound->name;
        layer.filepath = sound->path;
        layer.fileId = sound->fileId;
        layer.sourceOffset = 0.0f;
        layer.sourceDuration = sound->duration;
    } else {
        const float anchor = event.time - event.syncOffset;
        const float E = event.duration;
        // A Contour layer keeps its place only while it lies within the event's span, give or take
        // 0.5 s at either end.
        const bool keepsTiming = event.shape == ShapeType::Contour && layer.startTime >= anchor - 0.5f &&
                                 layer.startTime + layer.duration <= anchor + E + 0.5f;
        RegionRequest request;
        request.wantedDuration = keepsTiming ? layer.duration : E;
        request.shape = static_cast<int32_t>(event.shape);
        request.uses = &eventUses;
        const SourceRegion region = ChooseSourceRegion(*sound, request, state);
        layer.name = sound->name;
        layer.filepath = sound->path;
        layer.fileId = sound->fileId;
        const float D = MeasureDiffuseness(*sound);
        layer.diffuseness = D;
        layer.sourceOffset = region.offset;
        layer.sourceDuration = region.length;
        layer.audioSyncOffset = region.sync;
        bool becameFill = false;
        if (keepsTiming) {
            if (UpdateLevelHold(layer, sound->duration)) {
                becameFill = true;
            } else {
                const float d = layer.duration;
                // The kept duration grows a little with diffuseness: D = 0.4 and d = 2 give 2 +
                // 0.28 * 2 = 2.56 s, unless the pitched region ends sooner.
                layer.duration = std::min(d + std::min(0.8f, (0.25f * D + 0.18f) * d), region.length / ratio);
                const float a = std::clamp((layer.startTime - anchor) / std::max(0.001f, E), 0.0f, 1.0f);
                const float b = std::clamp((layer.startTime + layer.duration - anchor) / std::max(0.001f, E), 0.0f, 1.0f);
                const FadePair span = ComputeCurveSpan(event, a, b, 0.1f, layer.duration);
                const float k = 1.5f * D + 2.0f;
                layer.fadeIn = std::max({(0.15f * D + 0.08f) * layer.duration, 0.2f * D + 0.04f, k * span.fadeIn});
                layer.fadeOut = std::max({(0.15f * D + 0.1f) * layer.duration, 0.2f * D + 0.06f, k * span.fadeOut});
            }
        } else if (event.shape == ShapeType::Spot || event.shape == ShapeType::Bloom) {
            // srcAnchor is where the region would start for its sync mark to land on event.time.
            // With time 10, anchor 9, E 4, sync 2, D 0.5, ratio 1 and a 6 s region, srcAnchor is 8
            // and pre 0.42, so the layer runs from 8.58 to 13.42.
            const float srcAnchor = event.time - region.sync;
            const float pre = std::min(1.0f, 0.15f * E) * D + 0.12f;
            const float start = std::max(anchor - pre, srcAnchor);
            const float end = std::min(anchor + E + pre, srcAnchor + region.length / ratio);
            layer.duration = std::max(0.1f, end - start);
            // Cutting the front moves the source offset by the same amount, 0.58 s in that
            // example, or the sync mark would slip.
            if (start > srcAnchor) layer.sourceOffset = region.offset + (start - srcAnchor);
            layer.startTime = start;
            layer.fadeIn = std::max({0.01f, 0.02f * layer.duration, region.minFadeIn});
            layer.fadeOut = std::max({0.03f, 0.04f * layer.duration, region.minFadeOut});
        } else {
            layer.startTime = event.time - region.sync;
            layer.fadeIn = region.minFadeIn;
            layer.fadeOut = region.minFadeOut;
        }
        // A source under 90% of the event's length is either stretched over the whole event or,
        // for Contour with extension off, cut to what the region can supply.
        if (!keepsTiming && (event.shape == ShapeType::Bloom || event.shape == ShapeType::Contour) &&
            sound->duration < 0.9f * E) {
            if (gExtendShortSources.load(std::memory_order_relaxed)) {
                layer.startTime = anchor;
                layer.duration = E;
                becameFill = UpdateLevelHold(layer, sound->duration) || becameFill;
            } else if (event.shape == ShapeType::Contour) {
                layer.duration = std::min(layer.duration, region.length / ratio);
            }
        }
        (void)becameFill;
        // The max keeps the upper bound from falling below 0, which std::clamp requires.
        const float longest = std::max(0.0f, 0.45f * layer.duration);
        layer.fadeIn = std::clamp(layer.fadeIn, 0.0f, longest);
        layer.fadeOut = std::clamp(layer.fadeOut, 0.0f, longest);
        // Both fades shrink by one factor, so their proportion survives. With D = 0 and 2 s, fades
        // of 0.9 + 0.9 exceed 1.6 and become 0.8 each.
        const float limit = (0.12f * D + 0.8f) * layer.duration;
        if (layer.fadeIn + layer.fadeOut > limit && layer.fadeIn + layer.fadeOut > 0.0f) {
            const float s = limit / (layer.fadeIn + layer.fadeOut);
            layer.fadeIn *= s;
            layer.fadeOut *= s;
        }
    }
    layer.muted = false;
    ++document.layersGeneration;
    return true;
}
