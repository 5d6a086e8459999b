// Layer editing in the track area (see LayerEditing.h).
//
// A trim or fade drag takes its undo step when it is grabbed and edits the
// event and its layer in place on every frame; the layer is rebuilt,
// re-rendered and the tracks repacked once, on release. The drag ends on
// button-up whatever became of its layer (an undo in the middle of it can
// take the layer away).
#include "ui/timeline/LayerEditing.h"

#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "library/DecodedAudioCache.h"
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "model/TimelineState.h"
#include "model/TrackRepack.h"
#include "model/UndoHistory.h"
#include "session/ClipBedEdits.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "ui/timeline/EventLane.h"
#include "ui/timeline/TimelineHooks.h"

#include <algorithm>
#include <cmath>

namespace {

// Guards the indices a drag or the menu may carry over from an earlier frame, since the results
// can have shrunk since then.
bool ValidLayer(const Document& doc, int32_t i) { return i >= 0 && i < (int32_t)doc.results.size(); }

// Resolves a layer to its event with both indices checked. e is already written when the event
// index turns out to be out of range, so a caller must test the return value before using it.
bool LayerEvent(const Document& doc, int32_t i, int32_t& e) {
    if (!ValidLayer(doc, i)) return false;
    e = doc.results[(size_t)i].eventIdx;
    return e >= 0 && e < (int32_t)doc.events.size();
}

// Tests the height alone, top and bottom edges included; the horizontal side comes from the hover
// and click tests of the background item. Without a valid placement or with a row height of zero
// there are no drawn blocks to hit, so the answer is false.
bool InTrackArea(const TrackEditFrame& f, float y) {
    return y >= f.tracksTop && y <= f.tracksTop + f.tracksHeight && gTrackPlacement.valid &&
           gTrackPlacement.rowHeight > 0.0f;
}

// Works as a toggle: a second Ctrl-click on the soloed layer ends the solo and leaves the playhead
// and the transport as they are. The event is selected first, so that happens even when no solo
// follows. The layer must be a valid index, which the caller has established through LayerEvent.
void Audition(const TrackEditFrame& f, const TimelineGeometry& g, Document& doc, UIState& ui, int32_t layer,
              int32_t e) {
    SelectEvent(ui, e);
    if (ui.timeline.soloLayer == layer) {
        gAudioEngine.soloBlock.store(-1);
        ui.timeline.soloLayer = -1;
        ui.timeline.lastSoloLayer = layer;
        return;
    }
    // The engine solos blocks, not layers, so the layer is mapped first. A negative block leaves
    // the present solo and the playhead untouched.
    const int32_t block = LayerBlock(gLayerBlockMap, f.cache, g.canEdit, layer);
    if (block < 0) return;
    // The solo and the position are set before playing turns true, so a start from a stopped
    // transport begins with this layer alone and at its start time. If playback is already
    // running, it just jumps there.
    gAudioEngine.soloBlock.store(block);
    ui.timeline.soloLayer = ui.timeline.lastSoloLayer = layer;
    const float start = doc.results[(size_t)layer].startTime;
    SeekPlayhead(gAudioEngine, start);
    ui.transport.playheadTime = start;
    if (!ui.transport.playing) {
        ui.transport.playing = true;
        gAudioEngine.playing.exchange(true);
    }
    ui.editing.expandedEvent = e;
    ui.timeline.revealLayer = layer;
}

// Turns the finished band into a selection that replaces the old one. The two corners are sorted
// first because a drag can run in any direction. A band of at most 5 pixels both ways counts as a
// click on empty ground and merely clears the selection: 4 by 3 pixels selects nothing, 6 by 0
// selects what it crosses.
void FinishRubberBand(const TimelineGeometry& g, const Document& doc, UIState& ui, const TrackEditFrame& f) {
    const float l = std::min(ui.timeline.marqueeX0, ui.timeline.marqueeX1), r = std::max(ui.timeline.marqueeX0, ui.timeline.marqueeX1);
    const float t = std::min(ui.timeline.marqueeY0, ui.timeline.marqueeY1), b = std::max(ui.timeline.marqueeY0, ui.timeline.marqueeY1);
    ui.editing.selectedEvents.clear();
    if (r - l > 5.0f || b - t > 5.0f) {
        // A layer counts as soon as its block touches the band, edges included; it need not lie
        // wholly inside. Layers without a valid event or a drawn block are passed over.
        for (int32_t i = 0; i < f.drawableLayerCount; ++i) {
            int32_t e = -1;
            LayerRect rect;
            if (!LayerEvent(doc, i, e) || !DrawnLayerRect(gTrackPlacement, g, doc, i, rect)) continue;
            if (rect.x1 >= l && rect.x0 <= r && rect.top + rect.height >= t && rect.top <= b)
                ui.editing.selectedEvents.insert(e);
        }
        // Linked groups join before the primary event is taken, so the primary can be an event the
        // band itself never touched. Holding Alt on release keeps to the events under the band.
        if (!ImGui::GetIO().KeyAlt) ExpandToLinkedGroups(ui, doc.events);
        if (!ui.editing.selectedEvents.empty()) {
            ui.editing.primaryEvent = *ui.editing.selectedEvents.begin();
            ui.timeline.revealSelection = true;
            ui.panels.sideTab = SideTab::Events;
        } else {
            ui.editing.primaryEvent = -1;
        }
    } else {
        ui.editing.primaryEvent = -1;
    }
    // Both flags fall whichever branch ran; otherwise the next frame with the button up would
    // finish the same band again.
    ui.timeline.marqueeActive = ui.timeline.marqueeInTracks = false;
}

}  // namespace

int32_t LayerAt(const TimelineGeometry& g, const Document& doc, const TrackEditFrame& f, float x, float y) {
    // Later layers are painted over earlier ones (the delivery preview
    // draws an unplaced layer over the row it would have taken): the last
    // one drawn at the point is the one seen there.
    const int32_t n = DrawableLayersLeft(doc, f.drawableLayerCount);
    // Walks from the last drawn layer down, so the first hit is the one on top. Layers with no
    // drawn block are skipped, not treated as the end of the list.
    for (int32_t i = n - 1; i >= 0; --i) {
        LayerRect rect;
        if (!DrawnLayerRect(gTrackPlacement, g, doc, i, rect)) continue;
        if (x >= rect.x0 && x <= rect.x1 && y >= rect.top && y <= rect.top + rect.height) return i;
    }
    return -1;
}

// Looks for a handle among the Clip layers in ascending order and returns the first one found,
// with its layer. On None, layer is -1. Fades are tested before edges, because a short fade's grab
// zone lies in the same corner as the edge.
LayerHandle LayerHandleAt(const TimelineGeometry& g, const Document& doc, const TrackEditFrame& f, float x, float y,
                          int32_t& layer) {
    layer = -1;
    const int32_t n = DrawableLayersLeft(doc, f.drawableLayerCount);
    for (int32_t i = 0; i < n; ++i) {
        int32_t e = -1;
        LayerRect rect;
        if (!LayerEvent(doc, i, e) || doc.events[(size_t)e].shape != ShapeType::Clip) continue;
        if (!DrawnLayerRect(gTrackPlacement, g, doc, i, rect)) continue;
        // Blocks of 12 pixels or less offer no handles: their grab zones would cover the whole
        // block and leave nowhere to click for a selection.
        if (y < rect.top || y > rect.top + rect.height || rect.x1 - rect.x0 <= 12.0f) continue;
        const Result& L = doc.results[(size_t)i];
        // Fade lengths become pixels by their share of the duration: a 2 s fade in a 10 s layer
        // drawn 200 pixels wide ends 40 pixels in. The floor on the duration keeps a zero-length
        // layer from dividing by zero.
        const float w = rect.x1 - rect.x0, d = std::max(L.duration, 0.0001f);
        const float wi = L.fadeIn > 0.001f ? L.fadeIn / d * w : 0.0f;
        const float wo = L.fadeOut > 0.001f ? L.fadeOut / d * w : 0.0f;
        const bool upper = y < rect.top + 0.45f * rect.height;
        // A fade of 14 pixels or more is grabbed within 4 pixels of its inner end, at any height.
        // A shorter one is grabbed by the first or last 10 pixels of the block's upper 45%, which
        // leaves the lower part of that edge to the trim. In a block 40 pixels high the corner
        // zone is the top 18.
        const bool smallIn = wi < 14.0f, smallOut = wo < 14.0f;
        LayerHandle h = LayerHandle::None;
        // The fade-in wins where both corner zones meet: in a block 16 pixels wide they overlap
        // from 6 to 10 pixels, and a press there takes the fade-in.
        if ((!smallIn && std::fabs(x - (rect.x0 + wi)) <= 4.0f) || (smallIn && upper && x >= rect.x0 && x <= rect.x0 + 10))
            h = LayerHandle::FadeIn;
        else if ((!smallOut && std::fabs(x - (rect.x1 - wo)) <= 4.0f) ||
                 (smallOut && upper && x >= rect.x1 - 10 && x <= rect.x1))
            h = LayerHandle::FadeOut;
        else if (std::fabs(x - rect.x0) < 5.0f)
            h = LayerHandle::Start;
        else if (std::fabs(x - rect.x1) < 5.0f)
            h = LayerHandle::End;
        if (h != LayerHandle::None) {
            layer = i;
            return h;
        }
    }
    return LayerHandle::None;
}

namespace {

// Handles the presses in order of precedence: a running drag takes the whole frame, a grabbed
// handle comes before a click, and a band started by a click is followed until release. The early
// returns keep one press from doing two things.
void HandleTrackPresses(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui,
                        const TrackEditFrame& f) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    const bool down = io.MouseDown[0];

    // 1-3. A fade or trim drag under way.
    if (ui.timeline.fadeLayer >= 0 || ui.timeline.trimLayer >= 0) {
        // The drag lives in the UI state between frames: a layer index of 0 or more in either
        // field means one is running, and -1 means none.
        const bool fade = ui.timeline.fadeLayer >= 0;
        const int32_t layer = fade ? ui.timeline.fadeLayer : ui.timeline.trimLayer;
        // Release is tested before the layer's validity, so the drag state is cleared even if the
        // layer has vanished. With the button held but the results not locked, the frame changes
        // nothing and the drag stays alive for the next one.
        if (!down) {
            FinishClipLayerDrag(doc, ui, layer);  // waits for the layers when a render holds them
            ui.timeline.fadeLayer = ui.timeline.trimLayer = -1;
            ui.timeline.fadeSide = FadeSide::None;
            ui.timeline.trimEdge = TrimEdge::None;
        } else if (f.resultsLocked && ValidLayer(doc, layer)) {
            const int32_t side = fade ? static_cast<int32_t>(ui.timeline.fadeSide) : static_cast<int32_t>(ui.timeline.trimEdge);
            // Passes the time under the pointer, not a step since the last frame.
            DragClipLayer(doc, ui, layer, fade, side, XToTime(g, mouse.x));
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        }
        return;
    }

    // These calls ask about the last submitted item, so they must run before anything here submits
    // another.
    const bool zoneHovered = ImGui::IsItemHovered();
    const bool zoneClicked = ImGui::IsItemClicked(0), zoneRightClicked = ImGui::IsItemClicked(1);
    const bool inTracks = InTrackArea(f, mouse.y);
    const bool editable = EditsAllowed(ui) && f.resultsLocked;

    // 4. Handles of Clip layers.
    if (zoneHovered && inTracks && f.resultsLocked) {
        int32_t layer = -1;
        const LayerHandle h = LayerHandleAt(g, doc, f, mouse.x, mouse.y, layer);
        if (h != LayerHandle::None) {
            LayerRect rect;
            DrawnLayerRect(gTrackPlacement, g, doc, layer, rect);
            const Result& L = doc.results[(size_t)layer];
            // The corner mark is 45% of the block's height but at most 9 pixels: 7.2 for a height
            // of 16, 9 for a height of 40. It appears for fades under 14 pixels, the case in which
            // LayerHandleAt grabs by the corner.
            const float s = std::min(0.45f * rect.height, 9.0f);
            const float w = rect.x1 - rect.x0, d = std::max(L.duration, 0.0001f);
            list->PushClipRect(ImVec2(g.laneLeft, f.tracksTop), ImVec2(g.laneRight, f.tracksTop + f.tracksHeight), true);
            if (h == LayerHandle::FadeIn && L.fadeIn / d * w < 14.0f)
                list->AddTriangleFilled(ImVec2(rect.x0, rect.top), ImVec2(rect.x0 + s, rect.top),
                                        ImVec2(rect.x0, rect.top + s), ThemeColor(22, 230));
            if (h == LayerHandle::FadeOut && L.fadeOut / d * w < 14.0f)
                list->AddTriangleFilled(ImVec2(rect.x1, rect.top), ImVec2(rect.x1 - s, rect.top),
                                        ImVec2(rect.x1, rect.top + s), ThemeColor(22, 230));
            list->PopClipRect();
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            // While a job owns the project the press takes nothing and the
            // door says why.
            if (ImGui::IsMouseClicked(0) && RefuseEditWhileBusy(ui))
                return;
            if (ImGui::IsMouseClicked(0) && editable) {
                // The gesture opens before the drag fields are set, because the following frames
                // edit the layer in place and undo needs the state from before them.
                BeginGesture(h == LayerHandle::FadeIn || h == LayerHandle::FadeOut ? "Fade layer" : "Trim layer");
                int32_t e = -1;
                if (LayerEvent(doc, layer, e)) SelectEvent(ui, e);
                if (h == LayerHandle::FadeIn || h == LayerHandle::FadeOut) {
                    ui.timeline.fadeLayer = layer;
                    ui.timeline.fadeSide = h == LayerHandle::FadeIn ? FadeSide::In : FadeSide::Out;
                } else {
                    ui.timeline.trimLayer = layer;
                    ui.timeline.trimEdge = h == LayerHandle::Start ? TrimEdge::Start : TrimEdge::End;
                }
                // Stops here so that the press which grabs a handle does not also select or
                // audition the layer as a click below.
                return;
            }
        }
    }

    // 5. Left click: audition, range, select; or a rubber band.
    if (zoneClicked && inTracks) {
        // Without the results lock no layer is looked up, and the press begins a band as it would
        // on empty ground.
        const int32_t layer = f.resultsLocked ? LayerAt(g, doc, f, mouse.x, mouse.y) : -1;
        int32_t e = -1;
        if (layer >= 0 && LayerEvent(doc, layer, e)) {
            // Ctrl-click auditions only once the cache is ready; before that it falls through and
            // acts as a Shift-click or an ordinary click.
            if (io.KeyCtrl && f.cache.cacheReady) {
                Audition(f, g, doc, ui, layer, e);
            } else if (io.KeyShift) {
                // The range runs over events in time order, which need not be their order in the
                // document.
                std::vector<int32_t> order;
                EventTimeOrder(doc.events, order);
                SelectEventRange(ui, e, order);
            } else {
                SelectEventMulti(ui, e, doc.events, io.KeyAlt);
            }
        } else {
            // Both corners start at the pointer, so a press released without moving has zero size
            // and FinishRubberBand treats it as a click that clears the selection.
            ui.timeline.marqueeActive = ui.timeline.marqueeInTracks = true;
            ui.timeline.marqueeX0 = ui.timeline.marqueeX1 = mouse.x;
            ui.timeline.marqueeY0 = ui.timeline.marqueeY1 = mouse.y;
        }
    }

    // 6. Right click: the event menu, on a selection that holds the layer's
    // event.
    if (zoneRightClicked && inTracks) {
        const int32_t layer = f.resultsLocked ? LayerAt(g, doc, f, mouse.x, mouse.y) : -1;
        int32_t e = -1;
        if (layer >= 0 && LayerEvent(doc, layer, e)) {
            // A right click inside the selection leaves it whole, so the menu can act on several
            // events; one outside it selects the clicked event first.
            if (!IsSelected(ui, e)) SelectEventMulti(ui, e, doc.events, io.KeyAlt);
            ImGui::OpenPopup("##wfEventCtx");
        }
    }

    // 8. The rubber band.
    if (ui.timeline.marqueeActive && ui.timeline.marqueeInTracks) {
        if (down) {
            ui.timeline.marqueeX1 = mouse.x;
            ui.timeline.marqueeY1 = mouse.y;
            // The band becomes visible past 3 pixels, so the small shake of a click does not flash
            // a rectangle.
            if (std::fabs(ui.timeline.marqueeX1 - ui.timeline.marqueeX0) > 3.0f || std::fabs(ui.timeline.marqueeY1 - ui.timeline.marqueeY0) > 3.0f) {
                // Only the drawn rectangle is clamped to the lanes; the stored corners stay as the
                // mouse gave them. With the lanes starting at 100, a drag from 300 to 40 is drawn
                // from 100 to 300, yet FinishRubberBand tests 40 to 300.
                const float l = std::clamp(std::min(ui.timeline.marqueeX0, ui.timeline.marqueeX1), g.laneLeft, g.laneRight);
                const float r = std::clamp(std::max(ui.timeline.marqueeX0, ui.timeline.marqueeX1), g.laneLeft, g.laneRight);
                const float bottom = f.tracksTop + f.tracksHeight;
                const float t = std::clamp(std::min(ui.timeline.marqueeY0, ui.timeline.marqueeY1), f.tracksTop, bottom);
                const float b = std::clamp(std::max(ui.timeline.marqueeY0, ui.timeline.marqueeY1), f.tracksTop, bottom);
                list->AddRectFilled(ImVec2(l, t), ImVec2(r, b), ThemeColor(59, 20));
                list->AddRect(ImVec2(l, t), ImVec2(r, b), ThemeColor(59, 80), 0.0f, 0, 1.0f);
            }
        } else {
            FinishRubberBand(g, doc, ui, f);
        }
    }
}

}  // namespace

// The presses sit in their own function because it returns early during a drag or a grab, and the
// menu below must still run on those frames.
void HandleTrackAreaEditing(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui,
                            TrackEditFrame& f) {
    HandleTrackPresses(list, g, doc, ui, f);
    // 7. The event menu runs on every frame, a drag's included, in the
    // window that opened it. A delete or a revert drops layers: the rest of
    // the frame uses no layer past the new end of the list.
    if (TimelineEventContextMenu("##wfEventCtx"))
        f.drawableLayerCount = DrawableLayersLeft(doc, f.drawableLayerCount);
}
