// The edits the events tab's list and batch section make: folders (rename,
// merge, move the selection in and out, delete with their events), deleting
// a scene with its background events, a layer's mute, volume, like, ban and
// delivery fold choices, the layer sound jobs (previous, next in history, a
// new sound), and the same change written to every selected event (mute,
// hero, gain, pitch variation, bus, keywords, library filter). Work on gDocument, gUIState and the
// playback engine; UI thread, except the sound jobs' bodies, which run on
// the busy-task worker.
//
// The rules of session/EditCommands.h hold here too: nothing that removes
// events or layers runs while a busy task or an export runs, removals happen
// inside one EventsEditGuard with the layers mutex held up to the engine's
// re-match, and every change of saved state marks the project unsaved.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct LibraryManager;

// [SECTION] Events and folders

// Deletes the events (any order, duplicates and invalid indices ignored)
// with their layers and blocks, one undo step. Refused, with "Busy — try
// again" on the status line, while a busy task or an export runs. Returns
// whether anything was deleted.
bool DeleteEventsWithUndo(const std::vector<int32_t>& indices);

// The members of folder `name` in ascending index order.
std::vector<int32_t> FolderMembers(const Document& document, const std::string& name);

// Renames folder `from` to `to` (cut to 63 bytes at a character boundary):
// one undo step; the folder shows expanded and stays linked under its new
// name. Renaming onto another folder's name merges the two. Nothing happens
// (false) for an empty or unchanged name.
bool RenameFolder(const std::string& from, const std::string& to, std::set<std::string>& collapsed);

// Every selected event joins folder `name` ("" leaves its folder); one undo
// step, also when nothing is selected.
void MoveSelectionToFolder(const std::string& name);

// Every member leaves the folder; the folder is no longer linked.
void UngroupFolder(const std::string& name);

// Deletes the folder's events (highest index first); refused like
// DeleteEventsWithUndo. Returns whether the events changed.
bool DeleteFolder(const std::string& name);

// [SECTION] Scenes

// Deletes scene `scene` with its background events (the events made to fill
// it), unlinks the other events linked to it and moves later links down by
// one; one undo step. Refused like DeleteEventsWithUndo; false for a scene
// out of range.
bool DeleteSceneWithFills(int32_t scene);

// Renames a scene from the list's field (and the events that fill it); the
// project is marked unsaved when the name changed.
void RenameSceneFromList(int32_t scene, const char* name);

// [SECTION] Layers

// Toggles a layer's mute (one undo step); refused for a banned file, whose
// layer stays muted. Playback follows at once.
bool ToggleLayerMute(int32_t layer);

// A frame of a layer's volume drag: dB (-24..6) written to the layer (0..2
// linear) and its playing blocks under their locks, and only while both are
// free; no undo step (the redo stack is emptied), the project is marked
// unsaved.
void SetLayerVolumeDb(int32_t layer, float dB);

// Raised by every change of a layer's volume that leaves the layer list's
// generation alone (a volume drag), so views that keep layer levels know.
extern uint32_t gLayerLevelsRevision;

// dB shown for a layer volume: -60 at or below 0.001.
float LayerVolumeDb(float userVolume);

// Like: pins the layer's file to its event (unbanning and unmuting it first
// when it was banned), or unpins it. One undo step.
void ToggleLayerLike(int32_t layer);

// Dislike: bans the layer's file from the project and mutes every layer and
// block playing it (unpinning it from the event), or lifts the ban and
// unmutes the layer. One undo step.
void ToggleLayerBan(int32_t layer);

// Whether the layer's file is pinned to its event / banned from the project.
bool LayerPinned(const Document& document, const Result& layer);
bool LayerBanned(const Document& document, const Result& layer);

// Removes every pinned (banned) entry equal to path and its id.
void RemovePinnedFile(TimelineEvent& event, const std::string& path);
void UnbanFile(Document& document, const std::string& path);

// Delivery choices: "Never fold" toggled, or folding into the layer with
// serial `target` toggled. One undo step; the delivery fit is made again.
void ToggleLayerNeverFold(int32_t layer);
void ToggleLayerFoldInto(int32_t layer, uint32_t target);

// [SECTION] Layer sound jobs

enum class LayerSoundJob { Previous, NextInHistory, NewSound };

bool CanGoBack(const Result& layer);
bool CanGoForward(const Result& layer);

// Queues the job for layer `layer` as a busy task ("Switching layer…" or
// "Loading next sound…"). Nothing (false) for an invalid layer; a refused
// task takes no undo step and the status line says "Busy — try again";
// otherwise one undo step of the state before the job.
bool StartLayerSoundJob(LayerSoundJob kind, int32_t layer);

// The job's body: changes layer `layer` of the document and, when its sound
// changed, rebuilds its event and re-seeks playback. Returns whether the
// sound changed.
bool RunLayerSoundJob(LayerSoundJob kind, int32_t layer, Document& document, const LibraryManager& library);

// [SECTION] Batch edits of the selection

// The selected indices that name events, ascending.
std::vector<int32_t> ValidSelection(const UIState& ui, const Document& document);

// Every selected event muted (or all unmuted when all were muted); one undo
// step; playback follows at once.
void BatchToggleMute();
// Every selected event locked (or unlocked); one undo step.
void BatchSetLocked(bool locked);
// Hero set on all (cleared when all were hero); one undo step; every event
// is unlocked so the next build re-picks all of them. Returns whether it ran.
bool BatchToggleHero();
// Unlocks the selected events that are not Clips (one undo step) and returns
// them, ascending, for an incremental rebuild.
std::vector<int32_t> BatchRebuildTargets();

// Mean event volume of the selection in dB (-24 for none or silence).
float BatchGainDb(const UIState& ui, const Document& document);
// Shifts every selected event's volume by delta dB, each limited to -24..0;
// what plays follows once per event (PlayEventGain), also on the blocks a
// rebuild running meanwhile leaves; marks the project unsaved. A drag calls it every
// frame, so it takes no undo step: the caller takes one per drag, named for
// the selection, before the first change.
void BatchShiftGainDb(float delta);

// Mean pitch variation in semitones (0..24).
float BatchPitchSemitones(const UIState& ui, const Document& document);
// Sets every selected event's pitch variation (0..24 semitones) and unlocks
// it; marks the project unsaved. No undo step, as for BatchShiftGainDb.
void BatchSetPitchSemitones(float semitones);

// The bus index shared by every selected event; -1 when they differ or none
// is selected.
int32_t BatchCommonBus(const UIState& ui, const Document& document);
// Moves every selected event to bus `busId` (-1: back to its shape's home
// bus) and unlocks it; one undo step; the tracks are restacked.
void BatchSetBus(int32_t busId);

// Every selected event takes the keywords (cut to its field) and is
// unlocked so the next build draws from them; one undo step. Nothing runs
// for an empty selection.
void BatchSetKeywords(const char* keywords);
// Every selected event that is not a Clip takes the library filter; one
// undo step.
void BatchSetLibraryFilter(const char* filter);
// The selection's pitch-tune state: 2 (off) when no more events follow the
// project's scale than have it switched off, else 0 (follow).
int32_t BatchScaleTuneMode(const UIState& ui, const Document& document);

// A library renamed on disk: every event's library filter and every saved
// recipe's (saved again) name it by its new name; one undo step.
void RenameLibraryInFilters(const std::string& oldName, const std::string& newName);

// A banned file always plays muted: a layer of one found unmuted is muted
// with its blocks (under the engine's lock, which the audio thread reads
// them under). Nothing for a layer out of range or not banned.
void MuteBannedLayer(int32_t layer);
