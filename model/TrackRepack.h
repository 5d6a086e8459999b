// Keeping the layers' busses and tracks right after every change of events,
// layers or busses: re-route layers to their event's bus, pack every bus,
// number the tracks, and check the result for overlaps.
#pragma once

#include "model/Document.h"

#include <string>

// Re-routes, packs and numbers every layer of `document` under its
// layersMutex (recursive: callers may hold it). On return every layer's group,
// groupTrack and track fit the current layout, every bus's tracksInUse is
// current, and trackAssignmentGeneration has risen exactly when the packing
// changed.
void RepackAllTracks(Document& document);

// Logs neighbouring layers on one track that overlap by more than 30 ms
// (at most 8 lines and a summary). Changes nothing. Returns the number of
// overlapping pairs found.
int VerifyTrackPacking(const Document& document, const char* reason);

// RepackAllTracks on gDocument, then hands the new packing to the playback
// engine (loudness switch and targets, blocks re-attached to the renumbered
// layers). UI thread.
void RestackTracks();
