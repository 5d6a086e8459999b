// Track layout and busses: which bus an event's layers go to, display order,
// the width of a bus in delivery tracks, applying a bus template, and the
// layout of a new project. UI thread; nothing here takes the engine mutex.
#pragma once

#include "model/BusTemplate.h"
#include "model/Document.h"

#include <cstdint>
#include <vector>

// The bus index of an event: the bus whose id its groupOverride names, else
// the home bus of its shape.
int32_t BusOfEvent(const TrackLayout& layout, const TimelineEvent& event);
// The same from the two fields it reads (for callers holding copies of them).
int32_t BusOfEventFields(const TrackLayout& layout, int32_t groupOverride, int32_t shape);

// The home bus of a shape (0..6). Without a valid home, Fill and Bed fall back
// to the bus shown last, every other shape to the bus shown first; 0 when the
// layout has no busses.
int32_t DefaultBusForKind(const TrackLayout& layout, int32_t shape);

// The bus index shown at display position p (p itself for a stale order entry;
// 0 outside 0..busCount-1).
int32_t DisplayBusIndex(const TrackLayout& layout, int32_t position);

// Delivery tracks a bus needs: 0 without layers, else the larger of what it
// declares and what its layers occupy.
int32_t BusWidth(const TrackLayout& layout, int32_t bus);

// tracksInUse of every bus from the layers' groupTrack.
void RecountGroupTracks(TrackLayout& layout, const std::vector<Result>& layers);

// Takes bus index `bus` out of the display order after the caller removed it
// from groups, and lowers busCount by one.
void RemoveBusFromOrder(TrackLayout& layout, int32_t bus);

// Replaces gDocument's busses by the template's (fresh ids for all, engine mix
// of each reset, every bus shown). Events whose explicit bus has no bus of the
// same name in the template go back to automatic; returns how many.
int32_t ApplyTrackLayout(const BusTemplate& busTemplate);

// The layout of a new project: the three default busses, or the default
// template when one is set. Leaves projectDirty as it was.
void ApplyNewProjectDefaults();
