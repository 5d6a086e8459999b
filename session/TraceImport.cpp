// Trace files brought in by hand (see TraceImport.h).
#include "session/TraceImport.h"

#include "model/BusyTask.h"
#include "model/TraceRecords.h"
#include "model/UIState.h"
#include "video/PictureTrace.h"
#include "video/TraceFile.h"

#include <atomic>
#include <memory>

namespace {

// One read: the busy job fills it, the UI thread takes it over once the
// job's task has closed (busyDone is the hand-over).
struct TraceRead {
    std::string path;
    TraceResult result;
    std::string error;
    bool ok = false;
};

struct TraceImportState {
    std::string waiting;               // requested, not yet started
    std::shared_ptr<TraceRead> inFlight; // started; taken over once busy clears
};
TraceImportState gTraceImport;

} // namespace

void RequestTraceImport(UIState& ui, const std::string& path) {
    (void)ui;
    gTraceImport.waiting = path;
}

bool TraceImportPending() { return !gTraceImport.waiting.empty() || gTraceImport.inFlight != nullptr; }

TraceImportStep ServeTraceImport(UIState& ui) {
    TraceImportState& st = gTraceImport;
    if (st.inFlight) {
        if (ui.workers.busy.load())
            return TraceImportStep::None;
        const std::shared_ptr<TraceRead> read = std::move(st.inFlight);
        st.inFlight.reset();
        if (!read->ok) {
            SetStatus(ui, StatusKind::Error, read->error.empty() ? "Couldn't read this .qftrace file." : read->error,
                      6.0f);
            return TraceImportStep::Failed;
        }
        ui.video.trace = std::move(read->result);
        ui.panels.sideTab = SideTab::Trace;
        if (ui.panels.traceSourceFilter == TraceSourceFilter::Markers)
            ui.panels.traceSourceFilter = TraceSourceFilter::Both;
        ui.panels.selectedSuggestions.clear();
        ui.panels.selectedMarkers.clear();
        ui.panels.currentMarkerKind = MarkKind::None;
        ui.panels.currentMarkerIndex = -1;
        SetStatus(ui, StatusKind::Success,
                  "Imported trace data - " + std::to_string(ui.video.trace.events.size()) + " events.", 5.0f);
        return TraceImportStep::Imported;
    }
    if (st.waiting.empty() || JobOwnsProject(ui))
        return TraceImportStep::None;
    // A picture trace still reading would write into the trace the file
    // replaces; what it had read so far goes with it.
    if (ui.video.traceRunning.load())
        StopAnalysisWorker(ui);
    auto read = std::make_shared<TraceRead>();
    read->path = std::move(st.waiting);
    st.waiting.clear();
    UIState* state = &ui;
    const bool started = StartBusyTask(
        "Reading trace file\xE2\x80\xA6",
        [read, state] {
            read->ok = LoadTrace(read->path.c_str(), read->result, &read->error);
            state->workers.busyDone.store(true, std::memory_order_release);
        },
        false, -1.0f, ui);
    if (!started) {
        st.waiting = read->path; // tried again on a later frame
        return TraceImportStep::None;
    }
    st.inFlight = std::move(read);
    return TraceImportStep::Started;
}
