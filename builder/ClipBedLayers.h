// Clip and Bed layers: the two shapes that take no part in the scored draw.
// A Clip plays the one file the user placed; a Bed plays every file pinned
// to it under the whole event, looped or not. Their layers are derived from
// the event: UpdateClipLayer rebuilds the clip's one layer, UpdateBedLayers
// makes the Bed's layers match its pinned files one to one, touching only
// what differs. Called by the build pass (layer mutex held) and by the
// editing code on the UI thread.
#pragma once

#include "model/Document.h"
#include "model/JobCopy.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Makes or refreshes the single layer of Clip event eventIndex. An existing
// layer is replaced in place and keeps its serial (the render cache's
// identity of it), mute, layer gain and volume. False for an index out of
// range, an event that is not a Clip or one without a pinned file. inputs:
// the frame rate and duration a running Build took when it started; null
// reads them from the document (here and below).
bool UpdateClipLayer(Document& document, int32_t eventIndex, const BuildInputs* inputs = nullptr);

// Brings Bed event eventIndex's layers in line with its pinned files: one
// layer per file, matched by file id and path together so two copies of one
// sound keep a layer each, in the files' order. True when a layer was
// added, removed, reordered, or changed in length, loop or start.
bool UpdateBedLayers(Document& document, int32_t eventIndex, const BuildInputs* inputs = nullptr);

// UpdateBedLayers for every Bed event, repacking the tracks once at the end
// rather than once for each Bed that changed. True when any Bed's layers
// changed.
bool UpdateAllBedLayers(Document& document, const BuildInputs* inputs = nullptr);

// Where every event's layers stand in document.results (ascending indices),
// so that many Clips and Beds are laid out with one pass over the layers.
struct DerivedLayerIndex {
    std::vector<std::vector<size_t>> byEvent;
};
void IndexDerivedLayers(const Document& document, DerivedLayerIndex& index);

// UpdateClipLayer or UpdateBedLayers for event eventIndex (nothing for any
// other shape), finding its layers through index and keeping the index
// current, but without the repack of the tracks: the caller repacks once
// after all of them (as UpdateAllBedLayers does, or a pass's own packing). True
// when the event's layers changed; a Clip's are rebuilt every time.
bool RefreshDerivedLayers(Document& document, int32_t eventIndex, DerivedLayerIndex& index,
                          const BuildInputs* inputs = nullptr);

// Installs UpdateBedLayers as the Bed layer rebuild of the document folder's
// sound references (AddBedSounds) and of the brightness queue's weight
// updates. The application calls it at start-up.
void InstallBuildHooks();
