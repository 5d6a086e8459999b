// The event lane: every event as a block with its sync marker and label,
// collapsed into one strip or packed into rows; and what the mouse does in
// it: select, move the selection, resize an event's end, rubber band, and
// the event menu on a right click.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

// The lane's layout for one frame.
struct EventLaneLayout {
    float top = 0;
    float height = 24;
    bool packed = false;
    int32_t rowCount = 1;
    float rowHeight = 24;
    std::vector<int32_t> order;  // event indices by ascending time
    std::vector<int32_t> rows;   // per event, its row when packed
    std::vector<float> starts, ends;  // per event, its block (for culling)
    // Which gather of the lane's kept facts order, starts and ends were
    // copied from (0: none); the lane copies them again only after a new one.
    uint64_t gathered = 0;
};

// What the lanes draw of an event, copied from its record: an event record
// is kilobytes, and every pass over ten thousand of them misses the cache
// (and the page) once per event, so the event lane keeps these, gathered
// again when the events change, and the lanes below draw from them.
struct EventDrawFacts {
    float time = 0, start = 0, duration = 0, syncOffset = 0;
    float intensityScale = 1, weightOffset = 0;
    int32_t shape = 0;
    int32_t groupOverride = -1;
    bool muted = false, locked = false, scene = false;
};
EventDrawFacts DrawFactsOf(const TimelineEvent& e);
// The facts of `events` as the event lane found them this frame, after its
// own edits; null when it has not, or the events changed since (the caller
// reads the records).
const std::vector<EventDrawFacts>* EventFactsOfFrame(const std::vector<TimelineEvent>& events);

// Indices of events by ascending time (equal times by index).
void EventTimeOrder(const std::vector<TimelineEvent>& events, std::vector<int32_t>& order);
// First-fit packing in time order: an event goes to the first row whose last
// end is at most its start (0.1 ms tolerance). Returns the number of rows.
int32_t PackEventRows(const std::vector<TimelineEvent>& events, const std::vector<int32_t>& order,
                      std::vector<int32_t>& rows);

// [SECTION] Editing steps (the lane's gestures call these; tests too)

// The event hit by a click at (x, row): the nearest sync marker within 10 px,
// else the primary event when the pointer is in its block, else the topmost
// block under the pointer; -1 none. row < 0 means every row (collapsed view).
int32_t EventHitAt(const TimelineGeometry& g, const Document& doc, const UIState& ui, const EventLaneLayout& lane,
                   float x, int32_t row, bool preferPrimary);
// A selected, unmuted event of an unlinked group whose end lies within 6 px
// of x in the row; the nearest wins, lowest index on ties; -1 none.
int32_t EventGripAt(const TimelineGeometry& g, const Document& doc, const UIState& ui, const EventLaneLayout& lane,
                    float x, int32_t row);
// One frame of moving the selection so that the primary event lands on the
// frame under tPtr - grabOffset; sync times stay within the project. The
// layers and cache blocks of moved events shift with them. Returns the
// applied delta (0 when nothing moved).
float MoveSelection(Document& doc, UIState& ui, float tPtr);
// Rubber band over [t0, t1]: selects every event whose block meets it.
void SelectEventsInTimeRange(const Document& doc, UIState& ui, float t0, float t1, bool expandGroups);

// [SECTION] Frame

// Lays out, handles the mouse and the event menu (not in trace mode) and
// draws the lane. Fills `lane` for the lanes below; lowers
// drawableLayerCount when the menu removed layers.
void DrawEventLane(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui, EventLaneLayout& lane,
                   int32_t& drawableLayerCount);
