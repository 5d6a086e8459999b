// Reading a placed Clip's sound file whole, off the window thread.
//
// A sound file dropped or placed as a Clip is laid out at once from its
// header alone: its layer, its length and its place on the timeline, so it
// plays, moves and undoes like any Clip on the frame it was dropped. What
// needs the whole file is read on workers: its waveform overview (the
// overview worker, library/DecodedAudioCache.h), and the recipe a file this
// program delivered carries (its recipe block or manifest, else the print
// ledger's record, found by the file's name, its Broadcast Wave tag or the
// hash of its samples). Until the recipe lookup is done the event is marked
// `soundReading` and the timeline shows its sound being read.
//
// The frame applies a finished lookup to every event still marked for that
// file (a copy, or one an Undo or Redo put back, fills in the same way).
// What is read is the program's own finding, not the user's change: it
// takes no undo step and does not mark the project, and a save keeps it
// with whatever else the project holds. A save made before it arrives keeps
// what is known; the recipe stays in the file and is read again when a
// Revert asks for it.
//
// Lookups are kept for the run, by path and file id, so a file dropped
// again or an event put back by Redo fills in on the next frame.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"

#include <chrono>
#include <cstdint>
#include <vector>

// Marks the Clip event `soundReading` and asks for its file's recipe lookup
// and overview; returns at once. The caller holds the edit that made it.
// UI thread.
void ReadClipSoundLater(TimelineEvent& event);

// Once per frame (UI thread): applies every finished lookup to the events
// marked for it, through the session's door (locks, no step, no unsaved
// mark), and asks again for any marked event whose lookup is neither known
// nor under way (one put back after the workers were stopped). Waits while
// a busy task or an export owns the document. Returns the events filled in.
std::vector<int32_t> ApplyClipSoundReads(Document& document, UIState& ui);

// Whether the event's sound is still being read: a marked Clip, or one whose
// overview is not built yet. Any thread that may read the event.
bool ClipSoundBeingRead(const TimelineEvent& event);

// Waits up to timeout for every lookup and overview asked for; true when
// none is left. For callers that must act on the result (tests, a script).
bool WaitForClipSoundReads(std::chrono::milliseconds timeout);

// Stops and joins both workers and forgets the lookups (at exit and before
// a project is replaced); events still marked ask again on the next frame.
void StopClipSoundReads();
