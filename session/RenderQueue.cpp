// The render queue (see RenderQueue.h).
#include "session/RenderQueue.h"

#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include <utility>

// Keeps render requests in one global until ServeRenderQueue finds no busy task, export or trace
// running and starts one. The Queue functions only write that global, while PressBuild and
// RequestFullBuild also record an undo step before they leave a request. Each serve starts at most
// one piece of work: waiting clips are tried first, then laid-out layers, then the render request.
RenderQueue gRenderQueue;

void QueueRender(BuildOptions options) { gRenderQueue.waiting = std::move(options); }

void QueueFullBuild() { QueueRender(BuildOptions{RenderRequestKind::FullBuild, {}}); }

void QueueEventsRender(std::vector<int32_t> events) {
    QueueRender(BuildOptions{RenderRequestKind::Events, std::move(events)});
}

bool RenderQueued() { return gRenderQueue.waiting.kind != RenderRequestKind::None; }

const BuildOptions& QueuedRender() { return gRenderQueue.waiting; }

// Resets the lock promise too, along with the three kinds of waiting work.
void ClearRenderQueue() { gRenderQueue = RenderQueue{}; }

void QueueLayersRender(int32_t event) { gRenderQueue.layersWaiting = event; }

int32_t QueuedLayersRender() { return gRenderQueue.layersWaiting; }

// Appends where the other requests replace, so several clips placed before the next serve share
// one task.
void QueueClipRender(int32_t event, uint32_t layerSerial) {
    gRenderQueue.clipsWaiting.emplace_back(event, layerSerial);
}

size_t QueuedClipRenders() { return gRenderQueue.clipsWaiting.size(); }

void LockWhenRenderDone(bool lock) { gRenderQueue.lockWhenDone = lock; }

// Reads and clears in one step: a second call gets false until the promise is made again.
// LockWhenRenderDonePending looks without clearing.
bool TakeLockWhenRenderDone() { return std::exchange(gRenderQueue.lockWhenDone, false); }

bool LockWhenRenderDonePending() { return gRenderQueue.lockWhenDone; }

namespace {

// The waiting event's laid-out layers into the running cache, as a busy task.
bool ServeLayersRender(UIState& ui) {
    const int32_t event = gRenderQueue.layersWaiting;
    gRenderQueue.layersWaiting = -1;
    if (!HasEvent(gDocument, event))
        return false;
    auto job = [event] {
        IncrementalRebuild(gAudioEngine, gDocument, event);
        SeekPlayhead(gAudioEngine, gUIState.transport.playheadTime);
        // Stored last and with release, so a thread that sees the flag through an acquire load
        // also sees the finished cache.
        gUIState.workers.busyDone.store(true, std::memory_order_release);
    };
    return StartBusyTask("Loading bed\xE2\x80\xA6", job, false, -1.0f, ui);
}

// The waiting Clips' layers into the running cache, as one busy task. A Clip
// whose event no longer holds the queued layer (an Undo came first) is
// passed over: whatever put the event back rendered it.
bool ServeClipsRender(UIState& ui) {
    std::vector<int32_t> events;
    // Taking the whole list empties the queue, so when no entry is still valid the early return
    // below drops them for good.
    auto waiting = std::exchange(gRenderQueue.clipsWaiting, {});
    for (const auto& [event, serial] : waiting) {
        if (!HasEvent(gDocument, event)) continue;
        const TrackedList<Result>& layers = gDocument.results;
        // Both index and serial must match. With (3, 41) queued, an event 3 whose layer now has
        // serial 52 is skipped, since the index alone could name another event.
        for (const Result& layer : layers)
            if (layer.eventIdx == event && layer.serial == serial) {
                events.push_back(event);
                break;
            }
    }
    if (events.empty())
        return false;
    auto job = [events] {
        for (int32_t event : events)
            IncrementalRebuild(gAudioEngine, gDocument, event);
        ValidateRenderCache(gAudioEngine, gDocument);
        SeekPlayhead(gAudioEngine, gUIState.transport.playheadTime);
        gUIState.workers.busyDone.store(true, std::memory_order_release);
    };
    if (StartBusyTask("Loading clip\xE2\x80\xA6", job, false, -1.0f, ui))
        return true;
    gRenderQueue.clipsWaiting = std::move(waiting);  // refused: tried again on a later frame
    return false;
}

} // namespace

bool PressBuild(Document& document, bool busy) {
    if (busy || RefuseEditWhileBusy(gUIState))
        return false;
    // The step is the state before the render job, which changes the layers
    // later, on its worker.
    RecordStepBeforeJob("Build");
    // Locked events are left out: with events 0 to 2 and 0 locked, the request lists 1 and 2.
    std::vector<int32_t> events;
    for (size_t i = 0; i < document.events.size(); ++i)
        if (!document.events[i].locked)
            events.push_back(static_cast<int32_t>(i));
    BuildOptions options{RenderRequestKind::Events, std::move(events)};
    options.build = true;
    QueueRender(std::move(options));
    return true;
}

bool RequestFullBuild(const Document& document, const UIState& ui) {
    if (document.events.empty() || JobOwnsProject(ui))
        return false;
    RecordStepBeforeJob("Build");
    QueueFullBuild();
    return true;
}

bool ServeRenderQueue(UIState& ui) {
    if (ui.workers.busy.load() || ui.workers.exportRunning.load() || ui.video.traceRunning.load())
        return false;
    // When no clip task starts, control falls through, so other waiting work can still start on
    // this frame.
    if (!gRenderQueue.clipsWaiting.empty() && ServeClipsRender(ui))
        return true;
    if (gRenderQueue.layersWaiting >= 0)
        return ServeLayersRender(ui);
    if (!RenderQueued())
        return false;
    const BuildOptions options = std::move(gRenderQueue.waiting);
    // A moved-from enum keeps its value, so without this reset RenderQueued would stay true and
    // the job would start again on a later frame.
    gRenderQueue.waiting = BuildOptions{};
    if (ui.panels.sideTab == SideTab::Trace)
        ui.panels.sideTab = SideTab::Events;
    StartRenderJob(options);
    return true;
}
