// Placing recipes and chains at the playhead: an empty Bed, one saved recipe
// or a saved chain becomes new events on gDocument. Clip events with a
// source and the layers of a Bed recipe are built at once and rendered into
// the playback engine's cache, so they play without a Build. UI thread.
#pragma once

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/UIState.h"

#include <cstdint>
#include <vector>

// One Clip event's layer was just built: render it into the cache at once
// (the engine's incremental rebuild of that event), then check the cache
// against the layers.
void RenderEventNow(int32_t event);

// The "  Bed - fixed background layers" command: one locked, empty Bed event
// at the playhead, selected in the events tab. Takes an undo step.
void PlaceEventAtPlayhead();

// Place-menu command 2000 + recipe: one event made from saved recipe number
// recipe at the playhead, selected. A Bed recipe with pinned files gets its
// weights from the sounds' brightness, is locked and its layers are rendered
// on the next frame (pendingEventRender); a Clip recipe with a source is
// built and rendered at once. Nothing at all (not even an undo step) for a
// number out of range.
void PlaceRecipeAtPlayhead(int32_t recipe);

// Place-menu command 3000 + chain: an undo step, then PlaceChain at the
// playhead; nothing for a number out of range.
void PlaceChainAtPlayhead(int32_t chain);

// Adds the chain's events as one new group (the chain's name, made unique
// among the events' groups with " 2", " 3", ...) starting at time (seconds),
// linked when ui.chainsImportAsGroup is set; its Clip events with a source
// are built and rendered at once, the rest wait for the next build. The new
// events become the selection, the first one primary. The caller takes the
// undo step.
void PlaceChain(Document& document, UIState& ui, const ChainItem& chain, float time);
