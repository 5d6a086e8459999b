// Sound references of events that need the file identity registry: applying
// a recipe to an event, pinning sounds, adding sounds to a Bed, banning a
// file from the project, and refreshing an event's derived ids. UI thread;
// the registry locks itself.
#pragma once

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <string>
#include <vector>

struct LibraryManager;

// Refreshes what an event derives from its pinned files: pinnedFileIds gets
// exactly as many entries as pinnedFiles (new ones empty), every non-empty
// pinned path without an id gets one (ComputeFileId, then AcquireId; empty
// when the file can't be read), then pinnedFile gets an id the same way when
// it has a path and none. Reports nothing.
void SyncEventDerived(TimelineEvent& event);

// The part of a recipe every placement takes: keywords, shape (a shape
// outside the table becomes a Spot), duration, intensity mode, spread and
// weighting, alloy morph, pitch variation, reverb send, fill layers, bus and
// format overrides, library filter and the weight and intensity curves; a
// Clip recipe also its clip settings (source offset and duration, fades,
// pitch rate, reverse, but not its weight), and it locks the event and sets
// usePinned; any other shape unlocks it. Name, sync offset, the source files
// and everything else of the event are not touched.
void CopyRecipeSettings(TimelineEvent& event, const EventPreset& recipe);

// Gives an event a recipe's settings: name (as presetName), keywords, shape
// and timing, curves, library filter and pinned lists; a Clip recipe also
// its source file (when it has one), clip settings, and locks the event; any
// other shape unlocks it. The event's time, gain, hero, alloy, muted, folder,
// scene links and panning are not touched.
void ApplyPreset(TimelineEvent& event, const EventPreset& recipe);

// Pins one sound to an event (once): the path joins pinnedFiles with the
// given id, or with the id the registry gives the file when fileId is empty.
// usePinned follows whether any pinned file remains.
void PinSoundToEvent(TimelineEvent& event, const std::string& path, const std::string& fileId);

// Adds sounds to the Bed event at `event` and rebuilds its layers; returns
// how many were added. Paths that are empty, or whose file (by id, else by
// path) is already pinned, are skipped. Each new sound's weight is its
// library brightness (0..1), or -1 when no library holds it or `libraries`
// is null. Nothing happens for an invalid index or a non-Bed event.
int32_t AddBedSounds(Document& document, int32_t event, const std::vector<std::string>& paths,
                     LibraryManager* libraries);

// The Bed layer rebuild AddBedSounds ends with. The build engine installs its
// UpdateBedLayers here at start-up (it sits above this folder); while none is
// installed the pinned lists are still brought to the pinned files' length.
using BedLayersUpdater = void (*)(Document& document, int32_t event);
void SetBedLayersUpdater(BedLayersUpdater updater);
BedLayersUpdater InstalledBedLayersUpdater();

// Bans a file from the project (once: its path and id join bannedFiles and
// bannedFileIds, the id from the registry when fileId is empty) and mutes
// every layer playing that path, also when it was banned before. The caller
// takes the undo snapshot first.
void BanFile(Document& document, const std::string& path, const std::string& fileId);
