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
//   sort by start, packing per bus (a later step of a series places its
//   own layers instead, and the series' end packs), absolute tracks, pitch.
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

// PackBlocksIntoTracks for busses 0 .. busCount-1 (those `only` marks, when
// given), with one pass over the layers to collect every bus's.
void PackBussesIntoTracks(Document& doc, int32_t busCount, const bool* only = nullptr) {
    std::vector<Result>& layers = doc.results.Mutable();
    std::vector<PackItem> items[kMaxBusses];
    for (size_t i = 0; i < layers.size(); ++i) {
        const Result& layer = layers[i];
        if (layer.group < 0 || layer.group >= busCount || (only && !only[layer.group])) continue;
        const bool hero = layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < doc.events.size() &&
                          doc.events[static_cast<size_t>(layer.eventIdx)].hero;
        items[layer.group].push_back(
            PackItem{static_cast<int32_t>(i), layer.eventIdx, hero, layer.startTime, layer.duration, layer.layerGain});
    }
    std::vector<int32_t> tracks;
    for (int32_t b = 0; b < busCount; ++b) {
        if (only && !only[b]) continue;
        doc.trackLayout.groups[b].tracksInUse = PackItemsIntoTracks(items[b], tracks);
        for (size_t j = 0; j < items[b].size(); ++j) {
            Result& layer = layers[static_cast<size_t>(items[b][j].layerIndex)];
            layer.groupTrack = tracks[j];
            layer.track = -1;
        }
    }
}

// Places the layers from firstNew on onto the series' tracks, each bus's
// loudest first (then earlier, then in order), moving none placed before.
void PlaceNewLayers(Document& doc, BuildSeries& series, size_t firstNew, int32_t busCount, const bool* packed) {
    std::vector<Result>& layers = doc.results.Mutable();
    std::vector<size_t> order;
    for (size_t k = firstNew; k < layers.size(); ++k)
        if (layers[k].group >= 0 && layers[k].group < busCount && !packed[layers[k].group]) order.push_back(k);
    std::sort(order.begin(), order.end(), [&layers](size_t x, size_t y) {
        const Result& a = layers[x];
        const Result& b = layers[y];
        if (a.group != b.group) return a.group < b.group;
        const float ga = std::isnan(a.layerGain) ? -INFINITY : a.layerGain;
        const float gb = std::isnan(b.layerGain) ? -INFINITY : b.layerGain;
        if (ga != gb) return ga > gb;
        const float sa = std::isnan(a.startTime) ? INFINITY : a.startTime;
        const float sb = std::isnan(b.startTime) ? INFINITY : b.startTime;
        if (sa != sb) return sa < sb;
        return x < y;
    });
    for (size_t k : order) {
        Result& layer = layers[k];
        layer.groupTrack = series.busTracks[static_cast<size_t>(layer.group)].Place(layer.startTime, layer.duration);
        layer.track = -1;
    }
    for (int32_t b = 0; b < busCount; ++b)
        if (!packed[b]) doc.trackLayout.groups[b].tracksInUse = series.busTracks[static_cast<size_t>(b)].Count();
}

// The series' tracks as the layers occupy them after a whole packing.
void TakeBusTracks(const Document& doc, BuildSeries& series, int32_t busCount, const bool* only = nullptr) {
    if (!only) {
        series.busTracks.clear();
        series.busTracks.resize(static_cast<size_t>(busCount));
    } else {
        for (int32_t b = 0; b < busCount; ++b)
            if (only[b]) series.busTracks[static_cast<size_t>(b)] = TrackFit();
    }
    for (const Result& layer : doc.results)
        if (layer.group >= 0 && layer.group < busCount && (!only || only[layer.group]))
            series.busTracks[static_cast<size_t>(layer.group)].Occupy(layer.groupTrack, layer.startTime, layer.duration);
}

// The absolute track of every layer from its bus and its track in the bus.
void NumberTracks(Document& doc, int32_t busCount) {
    const TrackLayout& layout = doc.trackLayout;
    for (Result& r : doc.results)
        if (r.group >= 0 && r.group < busCount) r.track = GroupFirstTrack(layout, r.group) + r.groupTrack;
}

// The finishing steps over every layer. With a series whose tracks are
// known, the layers from firstNew on are placed on them instead of every
// bus being packed again; a series whose tracks are not yet known takes
// them from this packing.
void FinishLayers(Document& doc, BuildSeries* series = nullptr, size_t firstNew = 0) {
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
    const int32_t busCount = std::clamp(doc.trackLayout.busCount, 0, kMaxBusses);
    const bool place = series && series->busTracks.size() == static_cast<size_t>(busCount);
    // A bus that gets a fill still without its plan is packed whole when
    // the caller renders the step (see BuildSeries::rendersEachStep).
    bool packed[kMaxBusses] = {};
    bool anyPacked = false;
    if (place && series->rendersEachStep)
        for (size_t k = firstNew; k < doc.results.size(); ++k) {
            const Result& r = doc.results[k];
            if (r.procMode == 1 && r.fillChunks.empty() && r.group >= 0 && r.group < busCount)
                anyPacked = packed[r.group] = true;
        }
    if (place) PlaceNewLayers(doc, *series, firstNew, busCount, packed);
    std::vector<Result>& layers = doc.results.Mutable();
    const auto byStart = [](const Result& a, const Result& b) { return a.startTime < b.startTime; };
    const auto sortedEnd = std::is_sorted_until(layers.begin(), layers.end(), byStart);
    std::stable_sort(sortedEnd, layers.end(), byStart);
    std::inplace_merge(layers.begin(), sortedEnd, layers.end(), byStart);
    if (place) {
        series->tracksPlaced = true;
        if (anyPacked) {
            PackBussesIntoTracks(doc, busCount, packed);
            TakeBusTracks(doc, *series, busCount, packed);
        }
    } else {
        PackBussesIntoTracks(doc, busCount);
        if (series) TakeBusTracks(doc, *series, busCount);
    }
    NumberTracks(doc, busCount);
    for (Result& r : doc.results) r.pitchShift = r.pitchVarShift;
}

void AddLayerUse(UsedSoundList& uses, const Result& r) {
    if (!r.muted && !r.filepath.empty()) uses.Add({r.filepath, r.sourceOffset, r.sourceDuration, r.startTime, 0});
}

// Takes back the uses from `count` on (those the picks of one step added).
void DropUsesFrom(UsedSoundList& list, size_t count) {
    for (size_t i = list.uses.size(); i-- > count;) {
        auto at = list.byPath.find(list.uses[i].path);
        if (at == list.byPath.end()) continue;
        std::vector<uint32_t>& positions = at->second;
        while (!positions.empty() && positions.back() >= count) positions.pop_back();
        if (positions.empty()) list.byPath.erase(at);
    }
    list.uses.resize(count);
    // The layers' own uses carry no group.
    list.groupIds.clear();
}

// The positions, ascending, of the layers (serial, start) in layers sorted by
// start; false when one is not found where its start puts it.
bool LocateLayers(const std::vector<Result>& layers, const std::vector<std::pair<uint32_t, float>>& wanted,
                  std::vector<size_t>& positions) {
    positions.clear();
    const auto beforeStart = [](const Result& r, float start) { return r.startTime < start; };
    for (const auto& [serial, start] : wanted) {
        if (std::isnan(start)) return false;
        size_t k = static_cast<size_t>(std::lower_bound(layers.begin(), layers.end(), start, beforeStart) - layers.begin());
        while (k < layers.size() && layers[k].startTime == start && layers[k].serial != serial) ++k;
        if (k >= layers.size() || layers[k].serial != serial || layers[k].startTime != start) return false;
        positions.push_back(k);
    }
    std::sort(positions.begin(), positions.end());
    return std::adjacent_find(positions.begin(), positions.end()) == positions.end();
}

// Forgets what a series carried: its next step runs as its first.
void StartSeriesOver(BuildSeries& series) {
    series.derivedLaidOut = false;
    series.usesKept = false;
    series.placedUses.Clear();
    series.pendingUses.clear();
    series.busTracks.clear();
    series.newLayersKnown = false;
    series.newLayers.clear();
}

void RunBuildPass(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                  bool prepared, bool keepCaches, uint32_t seed, BuildSeries* series, const BuildInputs* inputs);

} // namespace

void BuildEventLayers(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                      bool prepared, bool keepCaches, uint32_t seed, const BuildInputs* inputs) {
    RunBuildPass(document, library, eventIndex, t0, t1, prepared, keepCaches, seed, nullptr, inputs);
}

void BuildEventLayers(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                      bool prepared, bool keepCaches, uint32_t seed, BuildSeries& series,
                      const BuildInputs* inputs) {
    RunBuildPass(document, library, eventIndex, t0, t1, prepared, keepCaches, seed, &series, inputs);
}

void FinishBuildSeries(Document& document, BuildSeries& series) {
    if (!series.tracksPlaced) return;
    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    PackBussesIntoTracks(document, busCount);
    NumberTracks(document, busCount);
    series.tracksPlaced = false;
    series.busTracks.clear();
}

namespace {

void RunBuildPass(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                  bool prepared, bool keepCaches, uint32_t seed, BuildSeries* series, const BuildInputs* inputs) {
    std::unique_lock<FreshRecursiveMutex> lock(document.layersMutex, std::defer_lock);
    if (!prepared) lock.lock();
    // Events and layers change outside any edit's undo step from here to the
    // end.
    const OutsideUndoSpan outsideUndo;

    if (series && series->derivedLaidOut && series->generation != document.layersGeneration) StartSeriesOver(*series);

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
    std::vector<UsedSound> removedUses;  // of the layers this pass removes, for a series' kept uses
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
        if (series && series->usesKept)
            for (const Result& r : results)
                if (replaced(r) && !r.muted && !r.filepath.empty())
                    removedUses.push_back({r.filepath, r.sourceOffset, r.sourceDuration, r.startTime, 0});
        results.erase(std::remove_if(results.begin(), results.end(), replaced), results.end());
        PublishLayerCount(document);
    }
    // The uses of every layer: kept by a series from its last step, with
    // that step's new layers read as they are after their render.
    bool usesKept = series && series->usesKept;
    if (usesKept) {
        pass.placedUses = std::move(series->placedUses);
        for (const UsedSound& use : removedUses)
            if (!(usesKept = pass.placedUses.Remove(use))) break;
        std::vector<size_t> pending;
        usesKept = usesKept && LocateLayers(document.results, series->pendingUses, pending);
        if (usesKept)
            for (size_t at : pending) AddLayerUse(pass.placedUses, document.results[at]);
        else
            pass.placedUses.Clear();
    }
    if (series) {
        series->usesKept = false;
        series->pendingUses.clear();
        series->newLayersKnown = false;
        series->newLayers.clear();
    }
    if (!usesKept)
        for (const Result& r : document.results) AddLayerUse(pass.placedUses, r);
    const size_t layersUsed = pass.placedUses.uses.size();

    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    // Clip and Bed layers are found through one index of the layers, and
    // their tracks are packed with everyone's by the finishing steps.
    const bool layOutDerived = !series || !series->derivedLaidOut;
    const size_t firstNew = document.results.size();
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

    // A later step of a series only appends its event's layers.
    const bool appendedOnly = series && !layOutDerived;
    std::vector<std::pair<uint32_t, float>> added;
    if (appendedOnly)
        for (size_t k = firstNew; k < document.results.size(); ++k)
            added.emplace_back(document.results[k].serial, document.results[k].startTime);
    FinishLayers(document, series, appendedOnly ? firstNew : document.results.size());
    PublishLayerCount(document);
    document.hasBuild = true;
    ++document.layersGeneration;
    if (derivedChanged) {
        ForgetUndoScope();
        UpdateTrackAssignmentHash(document);
    }
    if (!series) return;
    series->derivedLaidOut = true;
    series->generation = document.layersGeneration;
    if (appendedOnly && LocateLayers(document.results, added, series->newLayers)) {
        series->newLayersKnown = true;
        DropUsesFrom(pass.placedUses, layersUsed);
        series->placedUses = std::move(pass.placedUses);
        series->usesKept = true;
        series->pendingUses = std::move(added);
    } else {
        series->newLayers.clear();
    }
}

} // namespace
