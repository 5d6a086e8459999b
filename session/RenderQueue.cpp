// The render queue (see RenderQueue.h).
#include "session/RenderQueue.h"

#include "model/Document.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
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

void ClearRenderQueue() { gRenderQueue.waiting = BuildOptions{}; }

bool PressBuild(Document& document, bool busy) {
    if (busy)
        return false;
    PushUndo("Build");
    std::vector<int32_t> events;
    for (size_t i = 0; i < document.events.size(); ++i)
        if (!document.events[i].locked)
            events.push_back(static_cast<int32_t>(i));
    QueueEventsRender(std::move(events));
    return true;
}

bool ServeRenderQueue(UIState& ui) {
    if (!RenderQueued() || ui.workers.busy.load() || ui.workers.exportRunning.load() || ui.video.traceRunning.load())
        return false;
    const BuildOptions options = std::move(gRenderQueue.waiting);
    ClearRenderQueue();
    if (ui.panels.sideTab == SideTab::Trace)
        ui.panels.sideTab = SideTab::Events;
    StartRenderJob(options);
    return true;
}
