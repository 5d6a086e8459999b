// Event upkeep the frame driver runs every frame, between the requests it
// serves and the commands: events linked to a scene keep its place and
// length, and every Bed's layers keep up with the event (its length, its
// start, its files), so a scene moved or a Bed resized on the timeline is
// laid out again at once, not at the next Build. UI thread.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"

#include <cstdint>
#include <vector>

// Every event whose scene link names a scene starts at the scene's In point,
// lasts as long as the scene and has no sync offset; a link past the end of
// the scene list is dropped. Changes are made under the edit guard. Returns
// whether any event changed. Until a change is counted (EventsChangeCount),
// the event list is replaced or a scene's edges move, a call checks a few
// events in turn instead of every event.
bool FollowSceneLinks(Document& document);

// Brings every Bed's layers in line with its event (UpdateBedLayers) under
// the edit guard and the layer lock, and when any changed asks for the cache
// to be rendered again ("Updating audio…"). Skipped while the left button is
// down (a drag is under way: the Bed is laid out once it is let go) and
// while a busy task or an export reads the layers. Returns whether any
// layer changed.
bool KeepBedLayers(Document& document, UIState& ui, bool mouseDown);

// Weights measured in the background reach their Clips' and Beds' layers
// (PollBrightnessQueue); a built cache then renders those events again, so
// it plays the layers as they now are: in this frame when the event's layers
// read little of their files, else as a busy task ("Loading clip…",
// RenderEventNowOrSoon), so a long file never holds the window. A measured
// weight marks nothing (WriteMeasuredValues). Nothing is polled while an
// export or a busy task runs. Returns the events rendered again or queued.
std::vector<int32_t> FollowMeasuredWeights(Document& document, UIState& ui);

