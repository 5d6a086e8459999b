// The render queue: the one place render work waits for the frame driver.
// The render job the window, the menu commands and a re-conform leave waits
// here until nothing busy runs (a busy task, an export, a picture read), then
// becomes the render job; one request waits at a time, a newer one replaces
// it. Beside it waits an event whose layers an edit laid out (a Bed's), to be
// rendered into the running cache as a busy task of its own, and the running
// job's promise to lock the events it built once it finishes.
//
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct Document;
struct UIState;

// What a render job builds.
enum class RenderRequestKind : uint8_t {
    None,        // nothing waits
    FullBuild,   // every layer of every unlocked event, into a fresh cache
    Events,      // the listed events, in place in the running cache
};

// One render job as it is asked for and as it starts.
struct BuildOptions {
    RenderRequestKind kind = RenderRequestKind::None;
    std::vector<int32_t> events;  // Events: the events to build, as listed
    bool lockBuiltEvents = true;  // lock the events the job built once it finished
    bool build = false;           // Events: a Build (the Build button's press), which owns the project as a FullBuild does
};

// The waiting request; kind None when there is none.
struct RenderQueue {
    BuildOptions waiting;
    int32_t layersWaiting = -1;  // an event whose laid-out layers wait to render, -1 none
    // Placed Clips whose layers are too long to render inside a frame: the
    // event and its layer's serial, so an edit that moved or removed the
    // event before the render starts is told from it.
    std::vector<std::pair<int32_t, uint32_t>> clipsWaiting;
    bool lockWhenDone = false;   // the running render job locks the events it built
};
extern RenderQueue gRenderQueue;

// Leaves a request, replacing the one waiting.
void QueueRender(BuildOptions options);
// Every event, into a fresh cache.
void QueueFullBuild();
// The listed events, in place.
void QueueEventsRender(std::vector<int32_t> events);

// Whether a request waits, and which.
bool RenderQueued();
const BuildOptions& QueuedRender();
// Drops everything waiting (a new or opened project, tests).
void ClearRenderQueue();

// An event whose layers an edit laid out (a Bed's lists changed, a Bed
// placed): they render into the cache on a busy task, "Loading bed…", once
// nothing busy, no export and no picture trace runs; a newer event replaces
// a waiting one. -1 when none waits.
void QueueLayersRender(int32_t event);
int32_t QueuedLayersRender();

// A placed Clip whose layer reads more of its file than a frame may (see
// RenderClipNowOrSoon): rendered into the cache as a busy task, "Loading
// clip…", once nothing busy, no export and no picture trace runs. Clips
// queued before the task starts all render in it.
void QueueClipRender(int32_t event, uint32_t layerSerial);
size_t QueuedClipRenders();

// The render job now starting locks the events it builds when it finishes
// (BuildOptions::lockBuiltEvents); taken once by LockBuiltEvents.
void LockWhenRenderDone(bool lock);
bool TakeLockWhenRenderDone();
bool LockWhenRenderDonePending();

// The Build button's press: with no busy task and no export (refused with
// the reason on the status line), one undo step and a request to build
// every unlocked event. Returns whether a request was left.
bool PressBuild(Document& document, bool busy);

// The Build command (the menu's Build, key B): with events, no busy task and
// no export, one undo step and a full build request, which keeps to the
// work area when one is set ("Building…"). Returns whether a request was
// left.
bool RequestFullBuild(const Document& document, const UIState& ui);

// The frame driver's side: when nothing busy runs, a waiting event's layers
// render first, else the waiting request becomes the render job (the events
// tab shows in place of the trace tab). Returns whether a render was started.
bool ServeRenderQueue(UIState& ui);
