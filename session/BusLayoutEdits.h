// Edits of the project's busses from the project tab: adding, duplicating,
// removing and reordering busses with the engine's per-bus mix kept beside
// them, and the colour a new bus takes. Each pushes one undo snapshot
// before it changes anything and restacks the tracks afterwards. UI thread.
#pragma once

#include "session/EditCommands.h"
#include "model/TrackLayout.h"

#include <cstdint>
#include <string>


// A palette index (0..12) for a new bus: the lowest no bus uses, else the
// next bus id modulo 13.
int32_t NextFreeBusColor();

// Appends "Bus %d" at the end of the display order. False when 16 busses
// exist or an export runs.
bool AddBus();

// Copies bus slot s as "%.24s copy" at the end, with the source's gain and
// reverb send. False when 16 busses exist, s is out of range or an export runs.
bool DuplicateBus(int32_t s);

// Removes bus slot s: shapes homed there move (Fill and Bed to the last
// remaining bus in display order, the others to the first), the later busses
// and their engine mix move down, events pinned to it become Auto and the
// layers follow their events. False for the last bus, s out of range, or
// while an export runs.
bool RemoveBus(int32_t s);

// How a declaring bus lands in the current delivery fit.
struct BusLayerCounts {
    bool declared = false;   // the bus declares tracks and a fit stands
    int32_t declaredTracks = 0;
    int32_t usedTracks = 0;  // distinct delivery tracks its sounding layers and comps take
    int32_t folds = 0;       // comps led on the bus that have members
    int32_t layersOut = 0;   // layers the fit could not place
};

// The counts of bus slot b against the application's delivery fit; all zero
// when b is out of range, the bus is "Auto" or no fit stands.
BusLayerCounts BusLayerStats(int32_t b);

// Moves display position `from` to `to`. False, with no undo pushed, when
// nothing moves.
bool MoveBusInOrder(int32_t from, int32_t to);

// A bus's track groups and the shapes' home busses, from the bus rows. Each
// one undo step; false for a bus or group out of range.
void SetShapeHome(int32_t shape, int32_t busId);
bool SetTrackGroupFormat(int32_t bus, int32_t slot, int32_t format);
bool RemoveTrackGroup(int32_t bus, int32_t slot);
// Adds a group like the last one (the default group when there is none).
bool AddTrackGroup(int32_t bus);

// Applies saved layout `index` as one undoable step and says how many pinned
// events fell back to Auto. False while an export runs or for a bad index.
bool ApplySavedLayout(int32_t index);

// Makes the busses of a track list (session text or one name per line) the
// project's layout as one undoable step, named after the file; says on the
// status line what it did or why it did nothing (no track names, more than
// 16 busses, an export running). False when nothing changed.
bool ImportTrackListLayout(const std::string& path);

// After Undo or Redo put back the layout `before` left: every bus gets the
// engine's fader, mute, solo and reverb send it had as that bus (busses are
// told apart by their ids, so a bus that moved, left or came back keeps its
// own), and the engine's loudness target of each bus is the layout's. A
// fader is no undo step, so a bus present on both sides keeps the fader it
// has now. UI thread.
void CarryBusMixesAcrossRestore(const TrackLayout& before);
