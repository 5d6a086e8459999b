// The render queue (see RenderQueue.h).
#include "session/RenderQueue.h"

#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include <utility>

RenderQueue gRenderQueue;

void QueueRender(BuildOptions options) { gRenderQueue.waiting = std::move(options); }

void QueueFullBuild() { QueueRender(BuildOptions{RenderRequestKind::FullBuild, {}}); }

void QueueEventsRender(std::vector<int32_t> events) {
    QueueRender(BuildOptions{RenderRequestKind::Events, std::move(events)});
}

bool RenderQueued() { return gRenderQueue.waiting.kind != RenderRequestKind::None; }

const BuildOptions& QueuedRender() { return gRenderQueue.waiting; }

void ClearRenderQueue() { gRenderQueue = RenderQueue{}; }

void QueueLayersRender(int32_t event) { gRenderQueue.layersWaiting = event; }

int32_t QueuedLayersRender() { return gRenderQueue.layersWaiting; }

void LockWhenRenderDone(bool lock) { gRenderQueue.lockWhenDone = lock; }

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
        gUIState.workers.busyDone.store(true, std::memory_order_release);
    };
    return StartBusyTask("Loading bed\xE2\x80\xA6", job, false, -1.0f, ui);
}

} // namespace

bool PressBuild(Document& document, bool busy) {
    if (busy)
        return false;
    // The step is the state before the render job, which changes the layers
    // later, on its worker.
    RecordStepBeforeJob("Build");
    std::vector<int32_t> events;
    for (size_t i = 0; i < document.events.size(); ++i)
        if (!document.events[i].locked)
            events.push_back(static_cast<int32_t>(i));
    QueueEventsRender(std::move(events));
    return true;
}

bool RequestFullBuild(const Document& document, const UIState& ui) {
    if (document.events.empty() || ui.workers.busy.load() || ui.workers.exportRunning.load())
        return false;
    RecordStepBeforeJob("Build");
    QueueFullBuild();
    return true;
}

bool ServeRenderQueue(UIState& ui) {
    if (ui.workers.busy.load() || ui.workers.exportRunning.load() || ui.video.traceRunning.load())
        return false;
    if (gRenderQueue.layersWaiting >= 0)
        return ServeLayersRender(ui);
    if (!RenderQueued())
        return false;
    const BuildOptions options = std::move(gRenderQueue.waiting);
    gRenderQueue.waiting = BuildOptions{};
    if (ui.panels.sideTab == SideTab::Trace)
        ui.panels.sideTab = SideTab::Events;
    StartRenderJob(options);
    return true;
}
