// The Bed layers card: the files a Bed plays, one row each with its name, a
// brightness strip, a loop mark, a missing-file mark and a small menu (loop,
// replace, remove, show in the file browser). Rows are reordered by
// dragging; files are added by the tool column's button.
#pragma once

#include "model/TimelineEvent.h"
#include "ui/panels/InspectorGrid.h"

#include <cstdint>
#include <string>
#include <vector>

// Takes the entry at from out and inserts it at min(new size, to); nothing
// when from is past the list's end.
template <typename T>
void MoveBedEntry(int32_t from, int32_t to, std::vector<T>& list) {
    if (from < 0 || static_cast<size_t>(from) >= list.size())
        return;
    T entry = std::move(list[static_cast<size_t>(from)]);
    list.erase(list.begin() + from);
    const size_t at = std::min(list.size(), static_cast<size_t>(std::max(to, 0)));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

// "mono", "stereo", "quad", "5.1", "7.1"; "?" below 1; "multi" otherwise.
const char* ChannelLayoutName(int32_t channels);

// The Bed edits, each one undo step that then rebuilds the Bed's layers (the
// cache renders them as a busy task on a later frame). Removing and
// replacing take layers away, so they are refused with "Busy — try again"
// while a busy task runs. False when refused or out of range.
bool MoveBedLayer(int32_t index, int32_t from, int32_t to);
bool ToggleBedLayerLoop(int32_t index, int32_t layer);
bool RemoveBedLayer(int32_t index, int32_t layer);
bool ReplaceBedLayer(int32_t index, int32_t layer, const std::string& path);
bool AddBedLayer(int32_t index, const std::string& path);

void DrawBedLayersCard(TimelineEvent& event, int32_t index, const InspectorGrid& grid);
// The tool column's add button.
void DrawBedAddButton(int32_t index, const InspectorGrid& grid);
