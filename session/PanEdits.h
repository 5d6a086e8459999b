// Placing events around the listener by hand: the panner pads of the
// inspector and of the batch section. UI thread.
#pragma once

#include <cstdint>
#include <vector>

// The pad's callbacks over the inspected event or the batch selection
// (invalid indices skipped): each places the events by hand (the reset by
// the engine again, with one undo step when any was placed by hand, their
// hand positions kept), re-places their cache blocks and marks the project
// changed.
void PanEvents(const std::vector<int32_t>& events, float x, float y);
void ResetEventsPan(const std::vector<int32_t>& events);
void SetEventsPanHeight(const std::vector<int32_t>& events, float z);
// The placement button's press: one undo step; automatic to manual starts
// at front centre the first time and at the kept hand position after.
void TogglePlacementMode(int32_t index);
