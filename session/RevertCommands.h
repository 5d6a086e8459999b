// Going back from a delivered file to what made it: a Clip event that plays
// a delivered file is replaced, in place and as one undo step, by the events
// and layers recorded in the file's manifest (Revert to Source: the same
// sources, regions, fades and levels, locked) or by the events of its recipe
// (Revert to Recipe: unlocked, without layers, for a fresh take on the next
// build). Provenance comes from the file's iXML, else from the print ledger.
// Work on gDocument, gUIState and the playback engine; UI thread.
#pragma once

#include "model/Result.h"
#include "model/UIState.h"

#include <cstdint>
#include <string>
#include <vector>

// Replaces Clip event `index` by its manifest's events and layers; sources
// that cannot be found come back muted and marked missing, with rows in the
// missing-sources list. Status line: "Restored %d event%s / %d layer%s,
// locked" or "... - %d source%s not found", with the first layout note.
// Nothing at all (no undo step, no message) for an index that is not a
// Clip event with a source, a file without provenance, or while edits are
// refused. True when the clip was replaced.
bool RestoreFromManifest(int32_t index);

// Replaces Clip event `index` by its bounce-source events (read from its
// file when the event holds none). Clip and Bed events get their layers at
// once; the indices of the other new events, which need a build, are
// returned (the caller asks for an incremental render of them). restored,
// when given, tells whether the clip was replaced.
std::vector<int32_t> RestoreEventFromRecipe(int32_t index, bool* restored = nullptr);

// Layers of events just added: a Clip event gets its layer at once and takes
// its length from it, a Bed event its layers; the indices of the others,
// which need a build, are returned.
struct Document;
struct UIState;
std::vector<int32_t> BuildRestoredLayers(Document& doc, const std::vector<int32_t>& added);

// "5.1 → stereo (folded)": the change of channel layout between a layer's
// source and its delivery, or "" when there is none or the source's is
// unknown.
std::string VerboseLayoutName(const Result& layer);

// After events replaced others: the new events become the selection, the
// first the current event, shown in the events tab, the project unsaved;
// the engine plays on from the playhead.
void ShowReplacedEvents(UIState& ui, const std::vector<int32_t>& added);

// The one selected event when it is a Clip event, else -1.
int32_t SelectedClipEvent();
