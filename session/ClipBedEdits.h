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

// One frame of trimming layer L's start (edge 1) or end (edge 2) to time t;
// the sound under the event's sync point stays where it was. sourceLength
// is the source file's length (0 unknown: up to 300 s). The caller holds
// the edit (DragClipLayer).
void TrimClipLayer(Document& doc, int32_t layer, int32_t edge, float t, float sourceLength);
// One frame of dragging layer L's fade-in (side 1) or fade-out (side 2) to
// time t: at most 45 % of the layer. The caller holds the edit.
void DragClipFade(Document& doc, int32_t layer, int32_t side, float t);
// A frame of a fade (fade set) or trim drag of Clip layer `layer`, side or
// edge `side`, to time t; the drag's step was taken when it was grabbed.
// Nothing changes while the engine or the layers are taken elsewhere.
void DragClipLayer(Document& document, UIState& ui, int32_t layer, bool fade, int32_t side, float t);

// A fade or trim drag of a Clip's layer ends: the layer is rebuilt from its
// edited event, the tracks are packed and the layer is rendered again. While
// a render holds the layers this waits for a later frame (EventMoves.h,
// ServePendingReleases).
void FinishClipLayerDrag(Document& document, UIState& ui, int32_t layer);
// That final step for Clip event `event`; false, doing nothing, while the
// layers are taken.
bool FinishClipEventRelease(Document& document, UIState& ui, int32_t event);
