// The build pass: turns one event, or every unlocked event (optionally those
// whose start lies in a time range), into new layers chosen from the library
// by scored, weighted random draws, then renormalises, orders and packs every
// layer of the Document. Usable without any engine: the render engine calls
// it and renders the new layers afterwards. The pass is described at the top
// of BuildPass.cpp.
#pragma once

#include "builder/CandidateSearch.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/JobCopy.h"
#include "model/TrackPacking.h"

#include <cstdint>
#include <utility>
#include <vector>

// eventIndex >= 0 builds that event only (locked or not); -1 builds every
// unlocked event, limited to those whose time lies in [t0, t1] when t0 >= 0
// and t1 > t0. prepared: the caller holds document.layersMutex and has
// removed the layers this pass replaces. keepCaches: the source-analysis
// caches survive. seed is mixed into the generator's start value (the time
// of day, through BuildClockSeed). Clip and Bed events are refreshed in
// every pass. inputs: the frame rate and duration the job took when it
// started (a render job runs while the window goes on); null takes them
// from the document as the pass starts, for a caller that owns it.
void BuildEventLayers(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                      bool prepared, bool keepCaches, uint32_t seed, const BuildInputs* inputs = nullptr);

// What a run of passes over one document, one event each, carries from pass
// to pass (the render pass builds its events in turn this way, holding the
// document between them): once the first pass has laid out every Clip and
// Bed, the later ones find them as it left them and do not lay them out
// again. Valid only while nothing but those passes changes the events and
// the layers.
//
// So that a step costs what its own event adds, not what the whole project
// holds, the series also keeps from step to step the sounds the layers use
// (the re-use penalty reads them) and the tracks of every bus, on which each
// step places its new layers without moving the others. Only the end of the
// series packs every bus whole (FinishBuildSeries): the layers and tracks it
// leaves are those a full packing after every step would have left.
//
// A step that finds the layers changed by anything else since the last one
// (the document's layersGeneration moved: an edit the window made between
// two steps) starts the series over, as its first step.
struct BuildSeries {
    bool derivedLaidOut = false;
    uint32_t generation = 0;  // the layers' generation the last step left

    // The uses of every layer as the next step starts, less those of
    // `pendingUses` (the last step's new layers, by serial and start: they
    // are read when the next step starts, after their render). A step that
    // removes its event's old layers takes their uses out.
    UsedSoundList placedUses;
    bool usesKept = false;
    std::vector<std::pair<uint32_t, float>> pendingUses;

    // Per bus, the tracks the layers occupy.
    std::vector<TrackFit> busTracks;
    bool tracksPlaced = false;  // some step placed layers rather than packing
    // The caller renders each step's new layers before the next step: a
    // fill's first render makes its plan from the layer's track, so a step
    // that adds a fill without a plan packs that fill's bus whole, as a
    // step always packed every bus, and the plan is the one it always was.
    bool rendersEachStep = false;

    // The positions (ascending) of the layers the last step added, when it
    // knows them (known false: the step may have changed any layer).
    std::vector<size_t> newLayers;
    bool newLayersKnown = false;
};

// BuildEventLayers as one pass of a series.
void BuildEventLayers(Document& document, const LibraryManager& library, int32_t eventIndex, float t0, float t1,
                      bool prepared, bool keepCaches, uint32_t seed, BuildSeries& series,
                      const BuildInputs* inputs = nullptr);

// Ends a series: packs every bus whole when its steps placed layers. The
// caller holds document.layersMutex.
void FinishBuildSeries(Document& document, BuildSeries& series);
