// Moving events in time. An event's start lives in three places: the event
// (time), its layers (startTime) and the cache blocks that play them (start
// and startTime). Every move here shifts all of them together, so the
// timeline, the built project and what plays never disagree.
//
// Callers hold an edit scope (session/EditScope.h). UI thread.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

struct Document;
struct UIState;

// Moves the events flagged in `moved` (indexed by event) by delta seconds
// with their layers and blocks. Returns the indices of the layers moved.
// The layers of an event are found without reading every layer record, so a
// drag over a film costs what it moves.
std::vector<int32_t> MoveEvents(Document& document, const std::vector<uint8_t>& moved, float delta);

// Moves event `event` to start at newStart, limited to the project
// (0..totalDuration), with its layers and blocks by the distance it actually
// moved. Returns that distance.
float MoveEventTo(Document& document, int32_t event, float newStart);

// Slides the layers and blocks of event `event` by delta seconds while the
// event stays (a Clip's sync point moving inside it).
void ShiftEventSound(Document& document, int32_t event, float delta);

// [SECTION] Gestures on the timeline

// A move drag begins: one undo step naming the events (and their layers).
void BeginEventsMove(const std::vector<int32_t>& events);
// A drag of an event's end begins: one undo step.
void BeginEventResize();
// One frame of that drag, event `event`'s end to time tPtr: at least one
// frame long, on the frame grid, within the project (and a Clip within its
// source); the sync point keeps its place in the event (a Clip's its place
// in the sound), the event is unlocked and the play head, unless playing,
// follows the end. A frame changes nothing while the engine's edit lock is
// taken elsewhere.
void ResizeEventEnd(Document& document, UIState& ui, int32_t event, float tPtr);
// A move drag ends: the tracks are packed once for the whole move (packing
// a film's layers on every frame of the drag would stall it; while a render
// holds the layers the packing waits for ServePendingReleases), and the
// layers' generation rises so the views index the moved layers again.
void EndEventsMove(Document& document, const std::set<int32_t>& moved);

// [SECTION] Releases that wait for the layers
//
// The final step of a released move, trim or fade (packing the tracks, a
// Clip layer rebuilt and rendered) needs the layers, which a render may hold
// on the frame of the release. The step then waits here, and the frame
// driver's ServePendingReleases does it on the first frame with no busy task
// and the layers free. Never dropped.

// A trim or fade drag of event `event`'s Clip layer was released while the
// layers were taken (see FinishClipLayerDrag).
void KeepClipReleasePending(int32_t event);
bool ReleasesPending();
// Does what waits once the layers are free; returns how many steps were done.
int32_t ServePendingReleases(Document& document, UIState& ui);
// A new or opened project: what waited belonged to the last one.
void ClearPendingReleases();
