// The build pass.
//
// BuildEventLayers, in order:
//   lock (unless prepared) -> seed the generator (clock seed XOR seed) ->
//   clear the analysis caches (unless keepCaches) -> invalidate the keyword
//   memo -> candidate pools per bus and for every library -> remove the
//   layers this pass replaces (unless prepared) -> placedUses from what
//   remains -> events in index order: Clip and Bed refreshed always, the
//   selected others prepared (anchor, terms, bus, cap, pool, occupancy,
//   peak, layer count, pinned layers) and handed to their plan ->
//   finishing steps over every layer: stacking gain, fade limits, group,
//   sort by start, packing per bus, absolute tracks, pitch.
//
// The layer count is published (release) after every change of the layer
// vector, so a reader on another thread that loads it (acquire) never reads
// past what is built. Everything the pass draws comes from one generator
// word in program order; with a fixed clock seed (SetBuildSeedSource) the
// same project and library give the same layers.
#include "builder/BuildPass.h"

#include "builder/BuildContext.h"
#include "builder/BuildRandom.h"
#include "builder/ClipBedLayers.h"
#include "builder/CurveSampling.h"
#include "model/ShapeCurves.h"
#include "model/BusChannels.h"
#include "model/TrackLayout.h"
#include "model/TrackPacking.h"
#include "model/UndoHistory.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Events whose layers are shared: every other hero event overlapping this
// one adds its brightness shape to the occupancy.
void AddHeroMask(const Document& doc, int32_t index, const TimelineEvent& e, float anchor, float occupancy[5]) {
    if (e.hero) {
        std::fill(occupancy, occupancy + 5, 0.0f);
        return;
    }
    const float end = anchor + e.duration;
    for (size_t j = 0; j < doc.events.size(); ++j) {
        if (static_cast<int32_t>(j) == index) continue;
        const TimelineEvent& h = doc.events[j];
        if (!h.hero) continue;
        const float hs = h.time - h.syncOffset;
        const float he = hs + h.duration;
        if (!(hs < end && he > anchor)) continue;
        const float overlap = (std::min(end, he) - std::max(anchor, hs)) / std::max(0.01f, e.duration);
        float w[5];
        GaussianBandWeights(h.weightCenter, w);
        for (int i = 0; i < 5; ++i) occupancy[i] += 1.5f * overlap * w[i];
    }
}

void PrepareEvent(PassContext& pass, EventContext& ev) {
    Document& doc = *pass.document;
    TimelineEvent& e = *ev.event;
    ev.anchor = e.time - e.syncOffset;
    ev.tokens = ParseKeywordTerms(e.keywords);
    ev.bus = std::clamp(BusOfEvent(doc.trackLayout, e), 0, kMaxBusses - 1);
    ev.cap = (e.shape == ShapeType::Fill && e.fillLayers > 0) ? std::min(e.fillLayers, 24) : 8;

    if (e.libFilter[0] != '\0') {
        CandidateList filtered = BuildCandidateFilter(pass.library->libraries, ev.bus, e.libFilter);
        if (filtered.empty()) filtered = BuildCandidateFilter(pass.library->libraries, -1, nullptr);
        ev.filteredPool = MakeCandidatePool(std::move(filtered));
        ev.pool = &ev.filteredPool;
    } else {
        const CandidatePool* busPool = pass.busPools[ev.bus];
        ev.pool = busPool && !busPool->empty() ? busPool : &pass.anyPool;
    }

    // An older project's single pinned file becomes the first of the list.
    if (e.pinnedFiles.empty() && e.usePinned && e.pinnedFile[0] != '\0' && e.shape != ShapeType::Clip) {
        e.pinnedFiles.push_back(e.pinnedFile);
        e.pinnedFileIds.resize(e.pinnedFiles.size());
        e.pinnedFileIds.back() = e.pinnedFileId;
    }
    // A filtered pool is made for this event alone; its storage may reuse
    // the address of an earlier one, so its keyword values must not come
    // from the memo. The shared pools live for the whole pass, and their
    // values for the same terms stay valid from event to event.
    if (e.libFilter[0] != '\0') InvalidateKeywordMemo(doc);

    AccumulateBandOccupancy(doc, ev.anchor, ev.anchor + e.duration, ev.index, ev.occupancy);
    float top = 0.0f;
    for (float v : e.intensity) top = std::max(top, v);
    ev.peak = std::max(0.0f, top) * e.intensityScale;
    AddHeroMask(doc, ev.index, e, ev.anchor, ev.occupancy);

    int32_t n = static_cast<int32_t>(std::clamp(e.spread, 0.0f, 1.0f) * 3.0f + 0.5f) + 3;
    if (ev.peak > 0.8f) ++n;
    if (e.hero) n = static_cast<int32_t>(static_cast<float>(n) * 1.5f + 0.5f);
    n = std::min(n, ev.cap);
    if (e.shape == ShapeType::Fill && e.fillLayers > 0) n = std::max(n, e.fillLayers);
    ev.layerCount = n;
    ev.syncRatio = std::clamp(e.duration > 0.0f ? e.syncOffset / e.duration : 0.5f, 0.0f, 1.0f);

    PlacePinnedFiles(pass, ev);
    PublishLayerCount(doc);
}

void RunPlan(PassContext& pass, EventContext& ev) {
    const TimelineEvent& e = *ev.event;
    switch (e.shape) {
    case ShapeType::Spot:
        if (e.alloy)
            BuildAlloyParts(pass, ev);
        else
            BuildSpotLevels(pass, ev);
        break;
    case ShapeType::Bloom:
    case ShapeType::Contour:
        if (e.alloy)
            BuildAlloyParts(pass, ev);
        else
            BuildWashSegments(pass, ev);
        break;
    case ShapeType::Fill: BuildFillParts(pass, ev); break;
    case ShapeType::Scatter: BuildScatterHits(pass, ev); break;
    default: break;
    }
    PublishLayerCount(*pass.document);
}

// PackBlocksIntoTracks for busses 0 .. busCount-1, with one pass over the
// layers to collect every bus's.
void PackBussesIntoTracks(Document& doc, int32_t busCount) {
    std::vector<Result>& layers = doc.results.Mutable();
    std::vector<PackItem> items[kMaxBusses];
    for (size_t i = 0; i < layers.size(); ++i) {
        const Result& layer = layers[i];
        if (layer.group < 0 || layer.group >= busCount) continue;
        const bool hero = layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < doc.events.size() &&
                          doc.events[static_cast<size_t>(layer.eventIdx)].hero;
        items[layer.group].push_back(
            PackItem{static_cast<int32_t>(i), layer.eventIdx, hero, layer.startTime, layer.duration, layer.layerGain});
    }
    std::vector<int32_t> tracks;
    for (int32_t b = 0; b < busCount; ++b) {
        doc.trackLayout.groups[b].tracksInUse = PackItemsIntoTracks(items[b], tracks);
        for (size_t j = 0; j < items[b].size(); ++j) {
            Result& layer = layers[static_cast<size_t>(items[b][j].layerIndex)];
            layer.groupTrack = tracks[j];
            layer.track = -1;
        }
    }
}

void FinishLayers(Document& doc) {
    const int32_t eventCount = static_cast<int32_t>(doc.events.size());
    auto validEvent = [&](int32_t i) { return i >= 0 && i < eventCount; };

    // Stacking gain, in the vector's current order (the order of creation
    // for new layers): each further layer of an event is a little quieter.
    std::vector<int32_t> seenOfEvent(static_cast<size_t>(eventCount), 0);
    std::unordered_map<int32_t, int32_t> seenOfOthers;  // layers of no event
    for (Result& r : doc.results) {
        const int32_t k = validEvent(r.eventIdx) ? seenOfEvent[static_cast<size_t>(r.eventIdx)]++ : seenOfOthers[r.eventIdx]++;
        const bool fill = validEvent(r.eventIdx) && doc.events[static_cast<size_t>(r.eventIdx)].shape == ShapeType::Fill;
        r.layerGain = 1.0f / (1.0f + static_cast<float>(k) * (fill ? 0.12f : 0.3f));
        if (r.duration <= 0.0f) {
            r.fadeIn = r.fadeOut = 0.0f;
        } else {
            r.fadeIn = std::clamp(r.fadeIn, 0.0f, 0.45f * r.duration);
            r.fadeOut = std::clamp(r.fadeOut, 0.0f, 0.45f * r.duration);
            LimitFades(r.fadeIn, r.fadeOut, 0.9f * r.duration);
        }
        if (validEvent(r.eventIdx)) r.group = BusOfEvent(doc.trackLayout, doc.events[static_cast<size_t>(r.eventIdx)]);
    }
    // Stable, so equal starts keep their order and the result repeats. The
    // layers come mostly in order (a pass adds a few to layers it sorted
    // before): the sorted run they start with is merged with the rest
    // sorted, which moves only the layers from where the new ones go in.
    std::vector<Result>& layers = doc.results.Mutable();
    const auto byStart = [](const Result& a, const Result& b) { return a.startTime < b.startTime; };
    const auto sortedEnd = std::is_sorted_until(layers.begin(), layers.end(), byStart);
    std::stable_sort(sortedEnd, layers.end(), byStart);
    std::inplace_merge(layers.begin(), sortedEnd, layers.end(), byStart);
    TrackLayout& layout = doc.trackLayout;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    PackBussesIntoTracks(doc, busCount);
    for (Result& r : doc.results) {
        if (r.group >= 0 && r.group < busCount) r.track = GroupFirstTrack(layout, r.group) + r.groupTrack;
        r.pitchShift = r.pitchVarShift;
    }
}

} // namespace

void BuildEventLayers(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                      bool prepared, bool keepCaches, uint32_t seed, const BuildInputs* inputs) {
    BuildSeries alone;
    BuildEventLayers(document, library, eventIndex, t0, t1, prepared, keepCaches, seed, alone, inputs);
}

void BuildEventLayers(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                      bool prepared, bool keepCaches, uint32_t seed, BuildSeries& series,
                      const BuildInputs* inputs) {
    std::unique_lock<FreshRecursiveMutex> lock(document.layersMutex, std::defer_lock);
    if (!prepared) lock.lock();
    // Events and layers change outside any edit's undo step from here to the
    // end.
    const OutsideUndoSpan outsideUndo;

    PassContext pass;
    pass.document = &document;
    pass.inputs = inputs ? *inputs : BuildInputsOf(document);
    pass.library = &library;
    pass.rng = BuildClockSeed() ^ seed;
    if (!keepCaches) ClearSourceAnalysisCaches();
    InvalidateKeywordMemo(document);
    pass.banned = MakeBannedSounds(document);

    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    // Unless a library is bound to a bus, every bus offers every library:
    // one pool serves them all.
    pass.anyPool = MakeCandidatePool(BuildCandidateFilter(library.libraries, -1, nullptr));
    bool anyBound = false;
    for (const SfxLibrary& lib : library.libraries) anyBound = anyBound || (lib.enabled && lib.userTag >= 0);
    pass.boundPools.reserve(static_cast<size_t>(busCount));
    for (int32_t b = 0; b < busCount; ++b) {
        if (!anyBound) {
            pass.busPools[b] = &pass.anyPool;
            continue;
        }
        pass.boundPools.push_back(MakeCandidatePool(BuildCandidateFilter(library.libraries, b, nullptr)));
        pass.busPools[b] = &pass.boundPools.back();
    }

    const bool rangeMode = t0 >= 0.0f && t1 > t0;
    if (!prepared) {
        std::vector<Result>& results = document.results.Mutable();
        // Clip and Bed layers stay: the event loop refreshes them in place,
        // so a layer that did not change keeps its identity (the render
        // cache's block) and the user's mute and volume.
        const int32_t eventCount = static_cast<int32_t>(document.events.size());
        auto derived = [&](const Result& r) {
            if (r.eventIdx < 0 || r.eventIdx >= eventCount) return false;
            const ShapeType shape = document.events[static_cast<size_t>(r.eventIdx)].shape;
            return shape == ShapeType::Clip || shape == ShapeType::Bed;
        };
        auto replaced = [&](const Result& r) {
            if (derived(r)) return false;
            return eventIndex >= 0 ? r.eventIdx == eventIndex : IsLayerInRebuildRange(r, document, rangeMode, t0, t1);
        };
        results.erase(std::remove_if(results.begin(), results.end(), replaced), results.end());
        PublishLayerCount(document);
    }
    for (const Result& r : document.results)
        if (!r.muted && !r.filepath.empty())
            pass.placedUses.Add({r.filepath, r.sourceOffset, r.sourceDuration, r.startTime, 0});

    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    // Clip and Bed layers are found through one index of the layers, and
    // their tracks are packed with everyone's by the finishing steps.
    const bool layOutDerived = !series.derivedLaidOut;
    DerivedLayerIndex derivedIndex;
    if (layOutDerived) IndexDerivedLayers(document, derivedIndex);
    bool derivedChanged = false;
    for (int32_t i = 0; i < eventCount; ++i) {
        TimelineEvent& e = document.events[static_cast<size_t>(i)];
        if (e.shape == ShapeType::Clip || e.shape == ShapeType::Bed) {
            if (layOutDerived) {
                derivedChanged = RefreshDerivedLayers(document, i, derivedIndex, &pass.inputs) || derivedChanged;
                PublishLayerCount(document);
            }
            continue;
        }
        if (eventIndex >= 0) {
            if (i != eventIndex) continue;
        } else {
            if (e.locked) continue;
            if (rangeMode && (e.time < t0 || e.time > t1)) continue;
        }
        EventContext ev;
        ev.index = i;
        ev.event = &e;
        PrepareEvent(pass, ev);
        RunPlan(pass, ev);
    }

    FinishLayers(document);
    PublishLayerCount(document);
    document.hasBuild = true;
    ++document.layersGeneration;
    if (derivedChanged) {
        ForgetUndoScope();
        UpdateTrackAssignmentHash(document);
    }
    series.derivedLaidOut = true;
}
