// Timeline test set-up (see TimelineFixtures.h).
#include "support/TimelineFixtures.h"

#include "model/UndoHistory.h"
#include "ui/timeline/TimelineView.h"

#include <cstring>

TimelineEvent MakeEvent(float time, float duration, ShapeType shape, float syncOffset) {
    TimelineEvent e;
    e.time = time;
    e.duration = duration;
    e.shape = shape;
    e.syncOffset = syncOffset;
    std::strcpy(e.keywords, "door slam");
    return e;
}

Result MakeLayer(int32_t e, float start, float duration, int32_t group, int32_t track) {
    Result r;
    r.eventIdx = e;
    r.startTime = start;
    r.duration = duration;
    r.group = group;
    // Both track fields take the one argument; a test that needs them to differ sets one
    // afterwards.
    r.groupTrack = track;
    r.track = track;
    r.weight = 0.5f;
    r.fadeIn = 0.05f;
    r.fadeOut = 0.2f;
    return r;
}

// gDocument and gUIState are globals that outlive a test, so call this before building a project.
// Only the fields named here are reset: others, and gTimelineTestCache, keep what an earlier test
// left in them.
void ResetTimelineProject(float length) {
    gDocument.events.clear();
    gDocument.results.clear();
    gDocument.scenes.clear();
    gDocument.trackLayout = TrackLayout();
    gDocument.totalDuration = length;
    gDocument.fps = 25.0f;
    gDocument.startTC = 0.0f;
    gDocument.hasBuild = false;
    UIState& ui = gUIState;
    ui.timeline.viewStart = 0.0f;
    ui.timeline.viewSpan = length;
    ui.transport.playheadTime = 0.0f;
    ui.transport.playing = false;
    ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
    ui.timeline.selectedScene = -1;
    ui.editing.selectedEvents.clear();
    ui.editing.primaryEvent = -1;
    ui.timeline.resizeEvent = -1;
    ui.timeline.movingEvents = ui.timeline.moveStarted = ui.timeline.marqueeActive = false;
    ui.timeline.eventLaneExpanded = false;
    ui.timeline.trackScrollY = 0.0f;
    ui.timeline.audioFocus = false;
    ui.timeline.focusEvents.clear();
    ui.project.projectDirty = false;
    ui.panels.sideTab = SideTab::Events;
    ui.editing.linkedGroups.clear();
    for (bool& shown : ui.panels.busVisible) shown = true;
    // Undo steps recorded for an earlier project would otherwise stay and could bring its events
    // back into this one.
    ClearUndoHistory();
}

std::function<const TimelineCacheSnapshot&()> gTimelineTestCache;

UILayout TimelineTestLayout() {
    // ImGui's font size is 0 until a frame has begun, so 13 stands in when a test asks for the
    // layout before its first TimelineFrame.
    return ComputeUILayout(1280, 720, ImGui::GetFontSize() > 0 ? ImGui::GetFontSize() : 13.0f, false, false, 0.0f);
}

// The lane edges date from the last draw, but the view is read at the time of the call. Call this
// after a TimelineFrame and before changing viewStart or viewSpan, or the mapping will not match
// what was drawn.
TimelineGeometry LastFrameGeometry() {
    TimelineGeometry g;
    g.laneLeft = gTimelineFrameStats.laneLeft;
    g.laneWidth = gTimelineFrameStats.laneWidth;
    g.laneRight = g.laneLeft + g.laneWidth;
    g.viewStart = gUIState.timeline.viewStart;
    g.viewSpan = gUIState.timeline.viewSpan;
    return g;
}

// ImGui finds presses and releases by comparing the button with the frame before, so a click takes
// two calls, one with down true and one with down false, and a drag takes further calls with the
// mouse moved between them.
void TimelineFrame(ImVec2 mouse, bool down, float wheel) {
    ImGuiIO& io = ImGui::GetIO();
    // The input has to be in place before NewFrame, which reads it for the whole frame.
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    io.MouseWheel = wheel;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    // The window follows io.DisplaySize while the layout is fixed at 1280 x 720, so the test must
    // set that display size for the two to agree.
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse);
    // Begin has already taken the zero padding for this window; popping here lets DrawTimeline run
    // with the normal style.
    ImGui::PopStyleVar();
    static const TimelineCacheSnapshot kNoBlocks;
    DrawTimeline(ImGui::GetWindowDrawList(), TimelineTestLayout(), gTimelineTestCache ? gTimelineTestCache() : kNoBlocks);
    ImGui::End();
    ImGui::Render();
    io.MouseWheel = 0.0f;
}

// Everything the last frame wrote: per list its commands, vertices and
// indices, as bytes.
std::string DrawnBytes() {
    // The draw data is valid from Render until the next NewFrame, so call this after a
    // TimelineFrame.
    std::string out;
    auto add = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& c : list->CmdBuffer) {
            // The fields are added one by one rather than as a whole struct, so that padding bytes
            // cannot make two equal frames compare as different.
            add(&c.ClipRect, sizeof c.ClipRect);
            add(&c.TextureId, sizeof c.TextureId);
            add(&c.VtxOffset, sizeof c.VtxOffset);
            add(&c.IdxOffset, sizeof c.IdxOffset);
            add(&c.ElemCount, sizeof c.ElemCount);
        }
        add(list->VtxBuffer.Data, (size_t)list->VtxBuffer.Size * sizeof(ImDrawVert));
        add(list->IdxBuffer.Data, (size_t)list->IdxBuffer.Size * sizeof(ImDrawIdx));
    }
    return out;
}
