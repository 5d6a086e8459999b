// The event lane: layout, row packing, editing gestures and drawing.
#include "ui/timeline/EventLane.h"

#include "ui/timeline/TimelineHooks.h"
#include "ui/timeline/PrimWriters.h"
#include "ui/timeline/TrackLanes.h"

#include "library/DecodedAudioCache.h"
#include "model/EditGuard.h"
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "model/TimelineState.h"
#include "model/TrackRepack.h"
#include "model/UndoHistory.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/Widgets.h"
#include "session/CacheSnapshot.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/EventMoves.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

float EventStart(const TimelineEvent& e) { return e.time - e.syncOffset; }

float EventEnd(const TimelineEvent& e) { return EventStart(e) + e.duration; }

bool InRow(const EventLaneLayout& lane, int32_t e, int32_t row) {
    return row < 0 || !lane.packed || (e < (int32_t)lane.rows.size() && lane.rows[(size_t)e] == row);
}

// Icon glyphs, UTF-8.
const char* const kShapeIcons[kShapeTypeCount] = {"\xef\x94\xa5", "\xee\x94\xad", "\xef\x9e\xad", "\xef\x9d\xb3",
                                                  "\xef\x94\xa5", "\xef\x91\xb8", "\xef\x80\xb9"};
constexpr const char* kLockedGlyph = "\xef\x80\xa3";
constexpr const char* kUnlockedGlyph = "\xef\x82\x9c";
constexpr const char* kSceneGlyph = "\xee\x84\xb1";
constexpr const char* kCaretCollapsed = "\xef\x83\x9a";
constexpr const char* kCaretExpanded = "\xef\x83\x97";

// The label shown for an event: its keywords, cut at a code-point boundary.
void EventLabel(const TimelineEvent& e, char* out, size_t outSize) {
    size_t n = strnlen(e.keywords, sizeof e.keywords);
    if (n >= outSize) {
        n = outSize - 1;
        while (n > 0 && ((unsigned char)e.keywords[n] & 0xC0) == 0x80) --n;
    }
    std::memcpy(out, e.keywords, n);
    out[n] = 0;
}

}  // namespace

namespace {

// The last order one caller asked for, with the keys it was made from.
struct KeptOrder {
    std::vector<float> lastTimes;
    std::vector<int32_t> lastOrder;
};

// Indices by ascending key (equal keys by index; no key NaN). The callers
// ask every frame; the keys rarely change between two asks, so the last
// order is kept with the keys it was made from.
void OrderByKey(KeptOrder& kept, const std::vector<float>& times, std::vector<int32_t>& order) {
    std::vector<float>& lastTimes = kept.lastTimes;
    std::vector<int32_t>& lastOrder = kept.lastOrder;
    static thread_local std::vector<std::pair<float, int32_t>> keys;
    if (times == lastTimes && lastOrder.size() == times.size()) {
        order = lastOrder;
        return;
    }
    // A drag moves some events a little each frame: the last order is then
    // nearly right, and an insertion pass over it finishes in linear time.
    // Past a budget of moves it gives up for a full sort. (time, index) is
    // a strict order, so both give the same result.
    auto before = [&](int32_t a, int32_t b) {
        return times[(size_t)a] < times[(size_t)b] || (times[(size_t)a] == times[(size_t)b] && a < b);
    };
    if (lastOrder.size() == times.size()) {
        order = lastOrder;
        size_t budget = 4 * order.size() + 64;
        bool sorted = true;
        for (size_t k = 1; k < order.size() && sorted; ++k) {
            const int32_t v = order[k];
            size_t at = k;
            while (at > 0 && before(v, order[at - 1])) {
                order[at] = order[at - 1];
                --at;
                if (budget-- == 0) {
                    sorted = false;
                    break;
                }
            }
            order[at] = v;
        }
        if (sorted) {
            lastTimes = times;
            lastOrder = order;
            return;
        }
    }
    keys.resize(times.size());
    for (size_t i = 0; i < times.size(); ++i) keys[i] = {times[i], (int32_t)i};
    std::sort(keys.begin(), keys.end());
    order.resize(times.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
    lastTimes = times;
    lastOrder = order;
}

// Event indices by ascending time of the gathered times (equal times by index).
void OrderByTime(const std::vector<float>& times, std::vector<int32_t>& order) {
    static thread_local KeptOrder kept;
    OrderByKey(kept, times, order);
}

float SortTime(const TimelineEvent& e) { return std::isfinite(e.time) ? e.time : 0.0f; }

// What the lanes draw of the events, kept from one frame to the next: an
// event record is kilobytes, and reading ten thousand of them a frame costs
// more than drawing the few in view. Gathered again when the events change
// (EventsChangeCount, the list's storage or length); between changes a frame
// reads the records of the events in view only, to check them, and a few
// more each frame in turn, so that nothing drawn can lag its record for long.
struct GatheredEvents {
    uint64_t changeCount = 0;
    const TimelineEvent* data = nullptr;
    size_t size = 0;
    bool valid = false;
    uint64_t serial = 0;  // +1 on every gather
    int frame = -1;       // the frame that last found them current
    std::vector<EventDrawFacts> facts;
    std::vector<float> sortTimes;
    std::vector<int32_t> order;  // by time, as EventTimeOrder
    std::vector<int32_t> rank;   // per event, its place in order
    std::vector<float> starts, ends;
    // Blocks by start (those with a start and an end), with the latest end
    // so far, for finding those that meet a view without visiting the rest.
    std::vector<int32_t> byStart;
    std::vector<float> byStartStart, endSoFar;
    std::vector<float> sortKeyScratch;
    size_t nextCheck = 0;
};
GatheredEvents gGathered;

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameFacts(const EventDrawFacts& a, const EventDrawFacts& b) {
    return SameBits(a.time, b.time) && SameBits(a.start, b.start) && SameBits(a.duration, b.duration) &&
           SameBits(a.syncOffset, b.syncOffset) && SameBits(a.intensityScale, b.intensityScale) &&
           SameBits(a.weightOffset, b.weightOffset) && a.shape == b.shape && a.groupOverride == b.groupOverride &&
           a.muted == b.muted && a.locked == b.locked && a.scene == b.scene;
}

// One pass over the records. The two cache lines a fact reads are asked
// for a few events ahead: the records are too far apart for the hardware
// to guess the next one.
void GatherDrawFacts(const std::vector<TimelineEvent>& events) {
    GatheredEvents& c = gGathered;
    const size_t n = events.size();
    c.facts.resize(n);
    c.sortTimes.resize(n);
    c.sortKeyScratch.resize(n);
    c.starts.resize(n);
    c.ends.resize(n);
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const char* ahead = reinterpret_cast<const char*>(&events[i + kAhead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        const TimelineEvent& e = events[i];
        c.facts[i] = DrawFactsOf(e);
        c.sortTimes[i] = SortTime(e);
        c.starts[i] = c.facts[i].start;
        c.ends[i] = c.starts[i] + c.facts[i].duration;
    }
    OrderByTime(c.sortTimes, c.order);
    c.rank.resize(n);
    for (size_t k = 0; k < n; ++k) c.rank[(size_t)c.order[k]] = (int32_t)k;
    // A block without a start or an end meets no view: it sorts last and
    // adds no end. A drag moves a few blocks a little: the kept order of the
    // last gather finishes the sort in linear time.
    static KeptOrder keptByStart;
    c.byStartStart.resize(n);
    for (size_t i = 0; i < n; ++i)
        c.byStartStart[i] = std::isnan(c.starts[i]) || std::isnan(c.ends[i]) ? INFINITY : c.starts[i];
    OrderByKey(keptByStart, c.byStartStart, c.byStart);
    c.endSoFar.resize(n);
    float latest = -INFINITY;
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (size_t)c.byStart[k];
        const bool drawable = !std::isnan(c.starts[i]) && !std::isnan(c.ends[i]);
        if (drawable) latest = std::max(latest, c.ends[i]);
        c.endSoFar[k] = latest;
    }
    // The keys again, now in the order searched.
    for (size_t k = 0; k < n; ++k) c.sortKeyScratch[k] = c.byStartStart[(size_t)c.byStart[k]];
    c.byStartStart.swap(c.sortKeyScratch);
    c.data = events.data();
    c.size = n;
    c.valid = true;
    ++c.serial;
}

// Whether the kept facts of `i` still match its record.
bool FactsCurrent(const std::vector<TimelineEvent>& events, size_t i) {
    return SameFacts(gGathered.facts[i], DrawFactsOf(events[i]));
}

// The events whose blocks meet [t0, t1], by time, from the kept facts.
void EventsMeeting(float t0, float t1, std::vector<int32_t>& out) {
    const GatheredEvents& c = gGathered;
    out.clear();
    const size_t from = (size_t)(std::lower_bound(c.endSoFar.begin(), c.endSoFar.end(), t0) - c.endSoFar.begin());
    const size_t to = (size_t)(std::upper_bound(c.byStartStart.begin(), c.byStartStart.end(), t1) - c.byStartStart.begin());
    for (size_t k = from; k < to; ++k) {
        const int32_t i = c.byStart[k];
        if (c.ends[(size_t)i] >= t0 && c.starts[(size_t)i] <= t1) out.push_back(i);
    }
    // Zoomed out, most events meet the view: reading them off the kept order
    // is linear where a sort of them is not.
    if (out.size() > c.order.size() / 8) {
        static std::vector<uint8_t> meets;
        meets.assign(c.order.size(), 0);
        for (int32_t i : out) meets[(size_t)i] = 1;
        out.clear();
        for (int32_t i : c.order)
            if (meets[(size_t)i]) out.push_back(i);
        return;
    }
    std::sort(out.begin(), out.end(), [&](int32_t a, int32_t b) { return c.rank[(size_t)a] < c.rank[(size_t)b]; });
}

// Makes the kept facts those of `events` for this frame, the events meeting
// [t0, t1] into `inView`. Returns whether they were gathered afresh.
bool RefreshDrawFacts(const std::vector<TimelineEvent>& events, float t0, float t1, std::vector<int32_t>& inView) {
    GatheredEvents& c = gGathered;
    const uint64_t count = EventsChangeCount();
    bool fresh = false;
    if (!c.valid || c.changeCount != count || c.data != events.data() || c.size != events.size()) {
        GatherDrawFacts(events);
        fresh = true;
    } else {
        // Every writer counts its change; these checks keep a missed one
        // from showing for more than a moment.
        constexpr size_t kChecksPerFrame = 256;
        const size_t n = events.size();
        bool current = true;
        for (size_t k = 0; k < std::min(n, kChecksPerFrame) && current; ++k) {
            if (c.nextCheck >= n) c.nextCheck = 0;
            current = FactsCurrent(events, c.nextCheck++);
        }
        if (current) {
            EventsMeeting(t0, t1, inView);
            for (int32_t i : inView)
                if (!FactsCurrent(events, (size_t)i)) current = false;
        }
        if (!current) {
            GatherDrawFacts(events);
            fresh = true;
        }
    }
    c.changeCount = count;
    if (fresh) EventsMeeting(t0, t1, inView);
    c.frame = ImGui::GetFrameCount();
    return fresh;
}

}  // namespace

EventDrawFacts DrawFactsOf(const TimelineEvent& e) {
    return EventDrawFacts{e.time,           EventStart(e),   e.duration,      e.syncOffset, e.intensityScale,
                          e.weightOffset,   (int32_t)e.shape, e.groupOverride, e.muted,      e.locked,
                          e.sceneLink >= 0};
}

const std::vector<EventDrawFacts>* EventFactsOfFrame(const std::vector<TimelineEvent>& events) {
    const GatheredEvents& c = gGathered;
    if (!c.valid || c.frame != ImGui::GetFrameCount() || c.changeCount != EventsChangeCount() || c.data != events.data() || c.size != events.size() ||
        c.facts.size() != events.size())
        return nullptr;
    return &c.facts;
}

void EventTimeOrder(const std::vector<TimelineEvent>& events, std::vector<int32_t>& order) {
    // Sort compact (time, index) keys: comparing through the kilobyte
    // records would miss the cache on every step.
    static thread_local std::vector<float> times;
    times.resize(events.size());
    for (size_t i = 0; i < events.size(); ++i) times[i] = SortTime(events[i]);
    OrderByTime(times, order);
}

int32_t PackEventRows(const std::vector<TimelineEvent>& events, const std::vector<int32_t>& order,
                      std::vector<int32_t>& rows) {
    rows.assign(events.size(), 0);
    std::vector<float> rowEnd;
    for (int32_t i : order) {
        const TimelineEvent& e = events[(size_t)i];
        float start = EventStart(e), end = start + std::max(0.0f, e.duration);
        size_t r = 0;
        while (r < rowEnd.size() && !(rowEnd[r] - 0.0001f <= start)) ++r;
        if (r == rowEnd.size()) rowEnd.push_back(end);
        else rowEnd[r] = end;
        rows[(size_t)i] = (int32_t)r;
    }
    return std::max<int32_t>(1, (int32_t)rowEnd.size());
}

// [SECTION] Editing steps

int32_t EventHitAt(const TimelineGeometry& g, const Document& doc, const UIState& ui, const EventLaneLayout& lane,
                   float x, int32_t row, bool preferPrimary) {
    const int32_t n = (int32_t)doc.events.size();
    int32_t best = -1;
    float bestDist = 10.0f;
    for (int32_t i = 0; i < n; ++i) {
        if (!InRow(lane, i, row)) continue;
        float d = std::fabs(x - TimeToX(g, doc.events[(size_t)i].time));
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    if (best >= 0) return best;
    const int32_t p = ui.editing.primaryEvent;
    if (preferPrimary && p >= 0 && p < n && InRow(lane, p, row)) {
        const TimelineEvent& e = doc.events[(size_t)p];
        if (x >= TimeToX(g, EventStart(e)) && x <= TimeToX(g, EventEnd(e))) return p;
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        if (!InRow(lane, i, row)) continue;
        const TimelineEvent& e = doc.events[(size_t)i];
        if (x >= TimeToX(g, EventStart(e)) && x <= TimeToX(g, EventEnd(e))) return i;
    }
    return -1;
}

int32_t EventGripAt(const TimelineGeometry& g, const Document& doc, const UIState& ui, const EventLaneLayout& lane,
                    float x, int32_t row) {
    int32_t best = -1;
    float bestDist = 6.0f;
    for (int32_t i : ui.editing.selectedEvents) {
        if (i < 0 || i >= (int32_t)doc.events.size() || !InRow(lane, i, row)) continue;
        const TimelineEvent& e = doc.events[(size_t)i];
        if (e.muted || IsLinkedGroupName(ui, e.folder)) continue;
        float d = std::fabs(x - TimeToX(g, EventEnd(e)));
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

float MoveSelection(Document& doc, UIState& ui, float tPtr) {
    const int32_t n = (int32_t)doc.events.size();
    const int32_t p = ui.editing.primaryEvent;
    if (p < 0 || p >= n) return 0.0f;
    const float t = std::clamp(tPtr, 0.0f, std::max(0.0f, doc.totalDuration));
    float delta = SnapToFrame(t - ui.timeline.grabOffset, doc.fps) - doc.events[(size_t)p].time;
    for (int32_t i : ui.editing.selectedEvents) {
        if (i < 0 || i >= n) continue;
        float ti = doc.events[(size_t)i].time;
        if (ti + delta < 0.0f) delta = -ti;
        if (ti + delta > doc.totalDuration) delta = doc.totalDuration - ti;
    }
    if (!ui.transport.playing) ui.transport.playheadTime = t;
    if (std::fabs(delta) <= 0.0001f) return 0.0f;
    // The frame moves nothing while a render rebuilds the layers.
    EditScope edit(ContinueGesture{}, doc, ui.project.projectDirty,
                   std::vector<int32_t>(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end()));
    if (!edit.Held()) return 0.0f;
    // A flag per event: a drag visits every layer of the film each frame.
    static std::vector<uint8_t> moved;
    moved.assign((size_t)n, 0);
    for (int32_t i : ui.editing.selectedEvents)
        if (i >= 0 && i < n) moved[(size_t)i] = 1;
    FollowMovedLayers(doc, MoveEvents(doc, moved, delta), delta);
    return delta;
}

void SelectEventsInTimeRange(const Document& doc, UIState& ui, float t0, float t1, bool expandGroups) {
    ui.editing.selectedEvents.clear();
    for (int32_t i = 0; i < (int32_t)doc.events.size(); ++i) {
        const TimelineEvent& e = doc.events[(size_t)i];
        if (EventEnd(e) >= t0 && EventStart(e) <= t1) ui.editing.selectedEvents.insert(i);
    }
    if (expandGroups) ExpandToLinkedGroups(ui, doc.events);
    if (ui.editing.selectedEvents.empty()) {
        ui.editing.primaryEvent = -1;
    } else {
        ui.editing.primaryEvent = *ui.editing.selectedEvents.begin();
        ui.editing.scrollToPrimary = true;
    }
}

// [SECTION] Frame

namespace {

// Returns whether an event's time or length changed.
bool HandleEventLaneMouse(const TimelineGeometry& g, Document& doc, UIState& ui, EventLaneLayout& lane) {
    bool edited = false;
    ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, lane.top));
    ImGui::InvisibleButton("##markerlane", ImVec2(std::max(1.0f, g.laneWidth), lane.height));
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const ImGuiIO& io = ImGui::GetIO();
    const float mx = io.MousePos.x;
    const int32_t row = lane.packed ? (int32_t)((io.MousePos.y - lane.top) / lane.rowHeight) : -1;
    const float tPtr = XToTime(g, mx);
    const int32_t n = (int32_t)doc.events.size();
    // Moving and resizing change layers and cache blocks: not while a busy
    // task (a Build render included) works on them.
    const bool mayEdit = g.canEdit && !ui.workers.busy.load();

    if (hovered && ui.timeline.resizeEvent < 0 && !ui.timeline.movingEvents && mayEdit && EventGripAt(g, doc, ui, lane, mx, row) >= 0)
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);

    if (hovered && ImGui::IsMouseClicked(0)) {
        ui.timeline.clickTime = std::clamp(tPtr, 0.0f, std::max(0.0f, doc.totalDuration));
        const int32_t grip = EventGripAt(g, doc, ui, lane, mx, row);
        if (grip >= 0 && !mayEdit) {
            // A press that would resize while a job owns the project takes
            // nothing, and the door says why.
            RefuseEditWhileBusy(ui);
        } else if (grip >= 0) {
            BeginEventResize();
            ui.timeline.movingEvents = false;
            ui.timeline.resizeEvent = grip;
            SelectEvent(ui, grip);
        } else {
            ui.timeline.resizeEvent = -1;
            int32_t h = EventHitAt(g, doc, ui, lane, mx, row, true);
            if (h < 0) {
                ui.timeline.marqueeActive = true;
                ui.timeline.marqueeX0 = ui.timeline.marqueeX1 = mx;
                ui.timeline.marqueeY0 = ui.timeline.marqueeY1 = io.MousePos.y;
                ui.timeline.marqueeInTracks = false;
                ui.timeline.movingEvents = false;
            } else {
                const bool wasSelected = IsSelected(ui, h);
                if (io.KeyShift) {
                    // The collapsed lane orders the events after its edits.
                    std::vector<int32_t> order = lane.order;
                    if (!lane.packed || order.size() != doc.events.size()) EventTimeOrder(doc.events, order);
                    SelectEventRange(ui, h, order);
                } else if (io.KeyCtrl) {
                    ToggleSelectEvent(ui, h);
                } else if (!wasSelected) {
                    SelectEventMulti(ui, h, doc.events, io.KeyAlt);
                } else if (!mayEdit) {
                    // A press that would move the selection: likewise.
                    RefuseEditWhileBusy(ui);
                } else if (ui.editing.primaryEvent >= 0 && ui.editing.primaryEvent < n) {
                    ui.timeline.grabOffset = ui.timeline.clickTime - doc.events[(size_t)ui.editing.primaryEvent].time;
                    ui.timeline.movingEvents = true;
                    // The drag moves the selected events and their layers.
                    BeginEventsMove(std::vector<int32_t>(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end()));
                }
            }
        }
    }
    // A right click on an event opens the event menu on a selection that
    // holds it; on empty lane space it does nothing.
    if (hovered && ImGui::IsMouseClicked(1)) {
        int32_t h = EventHitAt(g, doc, ui, lane, mx, row, false);
        if (h >= 0) {
            if (!IsSelected(ui, h)) SelectEventMulti(ui, h, doc.events, io.KeyAlt);
            ImGui::OpenPopup("##tlEventCtx");
        }
    }

    if (active) {
        if (ui.timeline.marqueeActive) {
            ui.timeline.marqueeX1 = mx;
            ui.timeline.marqueeY1 = io.MousePos.y;
        }
        if (ui.timeline.resizeEvent >= 0 && ui.timeline.resizeEvent < n) {
            if (doc.events[(size_t)ui.timeline.resizeEvent].sceneLink >= 0) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
                Tooltip("Linked to scene - unlink to resize");
            } else {
                ResizeEventEnd(doc, ui, ui.timeline.resizeEvent, tPtr);
                edited = true;
                ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            }
        } else if (ui.timeline.movingEvents && ui.editing.primaryEvent >= 0 && ui.editing.primaryEvent < n) {
            bool linked = false;
            for (int32_t i : ui.editing.selectedEvents)
                if (i >= 0 && i < n && doc.events[(size_t)i].sceneLink >= 0) linked = true;
            if (linked) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
                Tooltip("Linked to scene - unlink to move");
            } else {
                if (!ui.timeline.moveStarted && std::fabs(mx - TimeToX(g, ui.timeline.clickTime)) > 3.0f) ui.timeline.moveStarted = true;
                if (ui.timeline.moveStarted) edited = MoveSelection(doc, ui, tPtr) != 0.0f;
            }
        }
    } else {
        if (ui.timeline.marqueeActive && !ui.timeline.marqueeInTracks) {
            if (std::fabs(ui.timeline.marqueeX1 - ui.timeline.marqueeX0) <= 5.0f) {
                ui.editing.selectedEvents.clear();
                ui.editing.primaryEvent = -1;
            } else {
                float t0 = XToTime(g, std::min(ui.timeline.marqueeX0, ui.timeline.marqueeX1));
                float t1 = XToTime(g, std::max(ui.timeline.marqueeX0, ui.timeline.marqueeX1));
                SelectEventsInTimeRange(doc, ui, t0, t1, !io.KeyAlt);
            }
            ui.timeline.marqueeActive = false;
        }
        // The tracks are packed once for the whole move, on release: packing
        // a film's layers on every frame of the drag would stall it.
        if (ui.timeline.movingEvents && ui.timeline.moveStarted) EndEventsMove(doc, ui.editing.selectedEvents);
        ui.timeline.resizeEvent = -1;
        ui.timeline.movingEvents = false;
        ui.timeline.moveStarted = false;
    }
    return edited;
}

// Draws the events of `inView` (by time), culled on the kept spans: only
// they read their record, for the label.
void DrawEventBlocks(ImDrawList* list, const TimelineGeometry& g, const Document& doc, const UIState& ui,
                     const EventLaneLayout& lane, const std::vector<int32_t>& inView) {
    ImFont* label = gFonts.fontSmall;
    const std::vector<EventDrawFacts>& facts = gGathered.facts;
    // Zoomed out, many events share a pixel column: a start line or a sync
    // marker with its lock that repeats the one just drawn in the same
    // column, in the same look, is not drawn again.
    constexpr int32_t kLooks = kShapeTypeCount * 4;
    int32_t lastStartColumn[kShapeTypeCount], lastSyncColumn[kLooks];
    if (label) ImGui::PushFont(label);
    ImFont* font = ImGui::GetFont();
    const float fs = QfFontSize(font);
    const ImVec2 lockSize[2] = {font->CalcTextSizeA(fs * 0.6f, FLT_MAX, 0.0f, kUnlockedGlyph),
                                font->CalcTextSizeA(fs * 0.6f, FLT_MAX, 0.0f, kLockedGlyph)};
    // A flag per event: both passes ask of every event in view whether it
    // is selected, and a drag holds a large selection.
    static std::vector<uint8_t> selected;
    selected.assign(facts.size(), 0);
    for (int32_t i : ui.editing.selectedEvents)
        if (i >= 0 && (size_t)i < selected.size()) selected[(size_t)i] = 1;
    for (int pass = 0; pass < 2; ++pass) {
        float lastLabelEnd = -1e9f;
        std::fill(std::begin(lastStartColumn), std::end(lastStartColumn), INT32_MIN);
        std::fill(std::begin(lastSyncColumn), std::end(lastSyncColumn), INT32_MIN);
        for (int32_t i : inView) {
            const bool s = selected[(size_t)i] != 0;
            if (s != (pass == 1)) continue;
            const EventDrawFacts& e = facts[(size_t)i];
            const bool m = e.muted;
            const float start = e.start;
            const float xStart = TimeToX(g, start), xEnd = TimeToX(g, start + e.duration), xSync = TimeToX(g, e.time);
            if (xEnd < g.laneLeft || xStart > g.laneRight) continue;
            const float x0 = std::max(g.laneLeft, xStart), x1 = std::min(g.laneRight, xEnd);
            float y0 = lane.top, y1 = y0 + 24.0f;
            if (lane.packed) {
                y0 = lane.top + lane.rows[(size_t)i] * lane.rowHeight;
                y1 = y0 + std::max(lane.rowHeight - 1.0f, 2.0f);
            }
            const int shape = (int)e.shape;
            const ImU32 sc = ShapeColor(shape, 255);
            ImU32 body = m ? ThemeColor(72, lane.packed ? 30 : 15)
                           : WithAlpha(sc, lane.packed ? (s ? 150 : 60) : (s ? 70 : 15));
            list->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), body);
            if (lane.packed && s && !m) list->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), WithAlpha(sc, 235), 2.0f, 0, 1.5f);
            if (e.syncOffset > 0.0f && xSync > x0)
                list->AddRectFilled(ImVec2(x0, y0), ImVec2(std::min(x1, xSync), y1), WithAlpha(sc, 8));
            // Rows differ in height when packed: only the one strip repeats.
            const bool knownLook = !lane.packed && shape >= 0 && shape < kShapeTypeCount;
            if (!m && xStart >= g.laneLeft && xStart <= g.laneRight) {
                const int32_t column = (int32_t)std::floor(xStart);
                if (!knownLook || lastStartColumn[shape] != column)
                    AddVerticalLine(list, xStart, y0, y1, WithAlpha(sc, s ? 100 : 20), 2.0f);
                if (knownLook) lastStartColumn[shape] = column;
            }
            if (xSync < g.laneLeft || xSync > g.laneRight) continue;

            const ImU32 c = m ? 0x64646464u : WithAlpha(sc, s ? 255 : lane.packed ? 210 : 100);
            const char* lock = e.locked ? kLockedGlyph : kUnlockedGlyph;
            const ImVec2 ls = lockSize[e.locked ? 1 : 0];
            const int32_t look = (shape * 2 + (m ? 1 : 0)) * 2 + (e.locked ? 1 : 0);
            const int32_t column = (int32_t)std::floor(xSync);
            if (!knownLook || lastSyncColumn[look] != column) {
                AddVerticalLine(list, xSync, y0, y1, c, 2.0f);
                AddFilledTriangle(list, ImVec2(xSync - 5, y0), ImVec2(xSync + 5, y0), ImVec2(xSync, y0 + 6), c);
                list->AddText(font, fs * 0.6f, ImVec2(xSync + 8 - ls.x / 2, y0 + 9 - ls.y / 2),
                              e.locked ? ThemeColor(20, 140) : ThemeColor(18, 50), lock);
            }
            if (knownLook) lastSyncColumn[look] = column;
            const float gap = 7.0f - ls.x / 2;
            if (lane.packed || xSync + 15 >= lastLabelEnd) {
                const ImU32 t = m ? ThemeColor(18, 60)
                                  : s ? (lane.packed ? 0xFFFFFFFFu : WithAlpha(sc, 220))
                                      : WithAlpha(sc, lane.packed ? 200 : 80);
                float x = xSync + 15, y = y0 + 3;
                const char* icon = kShapeIcons[(shape >= 0 && shape < kShapeTypeCount) ? shape : 0];
                list->AddText(font, fs, ImVec2(x, y), t, icon);
                x += font->CalcTextSizeA(fs, FLT_MAX, 0.0f, icon).x;
                if (e.scene) {
                    ImVec2 gs = font->CalcTextSizeA(fs * 0.6f, FLT_MAX, 0.0f, kSceneGlyph);
                    list->AddText(font, fs * 0.6f, ImVec2(x + gap, y + (fs - gs.y) / 2), ThemeColor(23, 160), kSceneGlyph);
                    x += gap + gs.x;
                }
                const TimelineEvent& record = doc.events[(size_t)i];  // only for the label's text
                if (record.keywords[0]) {
                    char name[128];
                    EventLabel(record, name, sizeof name);
                    list->AddText(font, fs, ImVec2(x + gap, y), t, name);
                    x += gap + font->CalcTextSizeA(fs, FLT_MAX, 0.0f, name).x;
                }
                lastLabelEnd = x + 6;
                if (m) list->AddLine(ImVec2(xSync + 15, y + fs / 2), ImVec2(x, y + fs / 2), ThemeColor(18, 50), 1.0f);
            }
        }
    }
    if (label) ImGui::PopFont();
    if (ui.timeline.marqueeActive && !ui.timeline.marqueeInTracks && std::fabs(ui.timeline.marqueeX1 - ui.timeline.marqueeX0) > 3.0f) {
        float a = std::max(g.laneLeft, std::min(ui.timeline.marqueeX0, ui.timeline.marqueeX1));
        float b = std::min(g.laneRight, std::max(ui.timeline.marqueeX0, ui.timeline.marqueeX1));
        list->AddRectFilled(ImVec2(a, lane.top), ImVec2(b, lane.top + lane.height), ThemeColor(59, 20));
        list->AddRect(ImVec2(a, lane.top), ImVec2(b, lane.top + lane.height), ThemeColor(59, 80), 0.0f, 0, 1.0f);
    }
}

void DrawEventLaneHeader(ImDrawList* list, const TimelineGeometry& g, UIState& ui, const EventLaneLayout& lane) {
    ImFont* font = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
    const float size = QfFontSize(font) * 0.9f;
    ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, "Events");
    const float lx = g.headerLeft + 4.0f;
    const float ly = lane.packed ? lane.top + 4.0f : lane.top + (24.0f - ts.y) / 2;
    list->AddText(font, size, ImVec2(lx, ly), ThemeColor(17), "Events");
    const char* caret = lane.packed ? kCaretExpanded : kCaretCollapsed;
    ImFont* cur = ImGui::GetFont();
    const float fs = ImGui::GetFontSize();
    ImVec2 cs = ImGui::CalcTextSize(caret);
    const float caretX = lx + ts.x + 6.0f, caretY = ly + (ts.y - fs) / 2;
    const float h = std::max(fs, ts.y) + 4.0f, top = ly + ts.y / 2 - h / 2;
    const ImVec2 mp = ImGui::GetIO().MousePos;
    const bool inside = mp.x >= caretX - 2 && mp.x <= caretX + cs.x + 4 && mp.y >= top && mp.y <= top + h;
    list->AddText(cur, fs, ImVec2(caretX, caretY), inside ? ThemeColor(17, 200) : ThemeColor(18, 100), caret);
    ImGui::SetCursorScreenPos(ImVec2(caretX - 2, top));
    ImGui::InvisibleButton("##evExpand", ImVec2(cs.x + 6.0f, h));
    if (ImGui::IsItemClicked(0)) ui.timeline.eventLaneExpanded = !ui.timeline.eventLaneExpanded;
    if (ImGui::IsItemHovered()) Tooltip(lane.packed ? "Collapse event lane (E)" : "Expand event lane (E)");
}

}  // namespace

void DrawEventLane(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui, EventLaneLayout& lane,
                   int32_t& drawableLayerCount) {
    const float sepY = g.sceneLaneTop + g.sceneLaneHeight + 1.0f;
    list->AddLine(ImVec2(g.headerLeft, sepY), ImVec2(g.laneRight, sepY), ThemeColor(14), 1.0f);
    lane.top = g.sceneLaneTop + g.sceneLaneHeight + 2.0f;
    lane.packed = ui.timeline.eventLaneExpanded && !g.traceMode && !doc.events.empty();
    // Packed rows are hit-tested before the edits, so they are laid out
    // first; the collapsed lane needs the order only after them.
    if (lane.packed) {
        EventTimeOrder(doc.events, lane.order);
        lane.gathered = 0;
        lane.rowCount = PackEventRows(doc.events, lane.order, lane.rows);
        lane.height = std::max(24.0f, g.timelineHeight - g.bottomBarHeight - (lane.top - g.originY) - 2.0f);
        lane.rowHeight = lane.height / std::max(1, lane.rowCount);
    } else {
        lane.rowCount = 1;
        lane.height = 24.0f;
        lane.rowHeight = 24.0f;
        lane.rows.clear();
    }
    bool edited = !g.traceMode && HandleEventLaneMouse(g, doc, ui, lane);
    // The menu is drawn from the window that opened it. A delete or a revert
    // renumbers the events and drops layers: nothing past the new end of the
    // layer list is drawn this frame.
    if (!g.traceMode && TimelineEventContextMenu("##tlEventCtx")) {
        drawableLayerCount = DrawableLayersLeft(doc, drawableLayerCount);
        edited = true;
    }
    // An edit may have changed the order (a move), the packing or the events.
    static std::vector<int32_t> inView;
    RefreshDrawFacts(doc.events, g.viewStart, g.viewStart + g.viewSpan, inView);
    const GatheredEvents& kept = gGathered;
    if (lane.gathered != kept.serial) {
        lane.order = kept.order;
        lane.starts = kept.starts;
        lane.ends = kept.ends;
        lane.gathered = kept.serial;
    }
    if (edited && lane.packed) {
        lane.rowCount = PackEventRows(doc.events, lane.order, lane.rows);
        lane.rowHeight = lane.height / std::max(1, lane.rowCount);
    }

    list->AddRectFilled(ImVec2(g.laneLeft, lane.top), ImVec2(g.laneRight, lane.top + lane.height),
                        ThemeColor(lane.packed ? 11 : 13));
    DrawEventBlocks(list, g, doc, ui, lane, inView);
    DrawEventLaneHeader(list, g, ui, lane);
    const float y = lane.top + lane.height + 1.0f;
    list->AddLine(ImVec2(g.headerLeft, y), ImVec2(g.laneRight, y), ThemeColor(14), 1.0f);
}
