// Placing recipes and chains at the playhead: an empty Bed, one saved recipe
// or a saved chain becomes new events on gDocument. Clip events with a
// source and the layers of a Bed recipe are built at once and rendered into
// the playback engine's cache, so they play without a Build. UI thread.
#pragma once

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/UIState.h"

#include <cstdint>
#include <string>
#include <vector>

// One Clip event's layer was just built: render it into the cache at once
// (the engine's incremental rebuild of that event), then check the cache
// against the layers.
void RenderEventNow(int32_t event);

// A Clip event's layer was just laid out: rendered now (RenderEventNow) when
// it reads no more of its file than a frame has time for, else queued to
// render as a busy task on a later frame (QueueClipRender), so a long file
// never holds the window. Returns whether it was rendered now.
bool RenderClipNowOrSoon(int32_t event);
// The same for any event whose layers changed (a Clip's or a Bed's), by what
// all of its layers read of their files together.
bool RenderEventNowOrSoon(int32_t event);

// The "  Bed - fixed background layers" command: one locked, empty Bed event
// at the playhead, selected in the events tab. Takes an undo step.
void PlaceEventAtPlayhead();

// Place-menu command 2000 + recipe: one event made from saved recipe number
// recipe at the playhead, selected. A Bed recipe with pinned files gets its
// weights from the sounds' brightness, is locked and its layers are rendered
// on the next frame (QueueLayersRender); a Clip recipe with a source is
// built and rendered at once. Nothing at all (not even an undo step) for a
// number out of range.
void PlaceRecipeAtPlayhead(int32_t recipe);

// Place-menu command 3000 + chain: an undo step, then PlaceChain at the
// playhead; nothing for a number out of range.
void PlaceChainAtPlayhead(int32_t chain);

// Adds the chain's events as one new group (the chain's name, made unique
// among the events' groups with " 2", " 3", ...) starting at time (seconds),
// linked when ui.prefs.chainsImportAsGroup is set; its Clip events with a source
// are built and rendered at once, the rest wait for the next build. The new
// events become the selection, the first one primary. The caller takes the
// undo step.
void PlaceChain(Document& document, UIState& ui, const ChainItem& chain, float time);

// [SECTION] Placing from the window

// A shape button's press: a shape event at the playhead carrying the keyword
// text for new events, selected, with an undo step. Returns its index or -1.
int32_t AddShapeEventAtPlayhead(int shape);

// Places path as a locked Clip event at the playhead, selects it. Returns the
// new event's index, or -1 (with a status message) when none was added.
int32_t PlaceClipFile(const std::string& path);
// Places each sound file as a locked Clip event at the playhead, in one undo
// step: pinned by path and file id, with the recipe a delivered file
// carries, its layer built and rendered at once. All the placed events
// become the selection, the last one primary. Returns their indices (empty,
// with a status message, when none was added).
std::vector<int32_t> PlaceClipFiles(const std::vector<std::string>& paths);
// Places sound files as one Bed (a drop with Alt held): added to the Bed
// when a Bed is the only selected event, else to a new locked Bed at the
// playhead; the Bed becomes the selection and its layers load on a later
// frame (QueueLayersRender). One undo step. Returns the Bed's index, -1
// (with a status message) when none could be made.
int32_t PlaceFilesAsBed(const std::vector<std::string>& paths);
// Sound files dropped on a scene: a new locked Bed over the scene holding
// them, selected, its layers loaded on a later frame. One undo step. Returns
// the Bed's index, -1 (nothing changed) for a scene out of range.
int32_t PlaceFilesInScene(int32_t scene, const std::vector<std::string>& paths);
// Sound files dropped on the inspector of a Bed: added to that Bed, its
// layers loaded on a later frame. One undo step. False (nothing changed)
// when bed is not a Bed.
bool AddFilesToBed(int32_t bed, const std::vector<std::string>& paths);

// Unlocks every event (one undo step) when any is locked.
bool PressLockSummary(Document& document);
