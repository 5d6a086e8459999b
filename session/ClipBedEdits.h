// The inspector's edits of a Clip's file and of a Bed's list of files
// (reorder, loop, remove, replace, add). Each is one edit scope
// (session/EditScope.h) that rebuilds the event's layers. UI thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Document;
struct UIState;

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

// The Bed edits, each one undo step that then rebuilds the Bed's layers (the
// cache renders them as a busy task on a later frame). Removing and
// replacing take layers away, so they are refused with "Busy — try again"
// while a busy task runs. False when refused or out of range.
bool MoveBedLayer(int32_t index, int32_t from, int32_t to);
bool ToggleBedLayerLoop(int32_t index, int32_t layer);
bool RemoveBedLayer(int32_t index, int32_t layer);
bool ReplaceBedLayer(int32_t index, int32_t layer, const std::string& path);
bool AddBedLayer(int32_t index, const std::string& path);


// Replaces the Clip's file: refused (with "Busy — try again") while a busy
// task runs; else one undo step, and the Clip's layer is rebuilt and
// rendered. False when refused or out of range.
bool ReplaceClipFile(int32_t index, const std::string& path);

// Builds and renders a Clip's layer after its file or settings changed, its
// duration taken from the new layer. Caller holds no lock.
void RebuildClipLayer(int32_t index);

// A fade or trim drag of a Clip's layer ends: the layer is rebuilt from its
// edited event, the tracks are packed and the layer is rendered again.
void FinishClipLayerDrag(Document& document, UIState& ui, int32_t layer);
