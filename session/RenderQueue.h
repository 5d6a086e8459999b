// The render queue: the one render job the window, the menu commands and a
// re-conform leave for the frame driver. A request waits here until nothing
// busy runs (a busy task, an export, a picture read), then becomes the render
// job. One request waits at a time; a newer one replaces it.
//
// UI thread only.
#pragma once

#include <cstdint>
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
};

// The waiting request; kind None when there is none.
struct RenderQueue {
    BuildOptions waiting;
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
// Drops the waiting request (a new or opened project, tests).
void ClearRenderQueue();

// The Build button's press: with no busy task, one undo step and a request
// to build every unlocked event. Returns whether a request was left.
bool PressBuild(Document& document, bool busy);

// The frame driver's side: when nothing busy runs, the waiting request
// becomes the render job (the events tab shows in place of the trace tab).
// Returns whether a render was started.
bool ServeRenderQueue(UIState& ui);
