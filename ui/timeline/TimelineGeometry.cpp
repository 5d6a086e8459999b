// The timeline's mapping between time and x, timecode, ruler steps and view
// changes.
#include "ui/timeline/TimelineGeometry.h"

#include "model/Document.h"
#include "model/Timecode.h"
#include "session/ProjectValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Keeps the visible span and start of the timeline in range through zooming, panning and following
// the play head, and computes ruler steps and work area edits. View changes write viewStart and
// viewSpan in UIState, and ClampTimelineSpan is the step that zooming goes through to keep them
// finite and inside the content. While draw mode holds a saved view, clamping and panning use the
// drawn events' range instead. The value here is the shortest span in seconds, also used when a
// span is unusable.
constexpr float kMinViewSpan = 0.5f;

bool ValidWorkArea(float in, float out) {
    // A negative time means the point is not set, so a work area with one point, or with equal
    // points, is not valid.
    return in >= 0.0f && out >= 0.0f && out > in;
}

}  // namespace

float SafeViewSpan(float viewSpan) {
    // Zero, negative, NaN and infinite spans all give the minimum, so callers can divide by the
    // result.
    return (viewSpan > 0.0f && std::isfinite(viewSpan)) ? viewSpan : kMinViewSpan;
}

// [SECTION] Bottom bar

float ToolbarButtonHeight(float labelFontSize) { return std::max(1.3f * labelFontSize, 18.0f); }

float BottomBarHeight(float labelFontSize) {
    // A 16 px label gives a 20.8 px button, rounded up to 21, and a bar of 25; small labels end at
    // the 22 px floor.
    return std::max(22.0f, std::ceil(ToolbarButtonHeight(labelFontSize)) + 4.0f);
}

// [SECTION] Timecode

std::string RulerLabel(const Document& doc, float t) { return FormatTimelineTimecode(doc.startTC, t, doc.fps); }

// [SECTION] Ruler

float RulerStep(float viewSpan, float laneWidth) {
    float span = SafeViewSpan(viewSpan);
    // Takes the first listed step at least 80 px wide. With 60 s over 1200 px a second is 20 px,
    // so the step must be 4 s or more.
    for (float s : kRulerSteps)
        if (s * laneWidth / span >= 80.0f) return s;
    return 3600.0f;
}

RulerHandle RulerHandleAt(const TimelineGeometry& g, float workAreaIn, float workAreaOut, float mouseX) {
    if (!ValidWorkArea(workAreaIn, workAreaOut)) return RulerHandle::None;
    // In is tested first and wins where the two handles lie close together.
    if (std::fabs(mouseX - TimeToX(g, workAreaIn)) < 8.0f) return RulerHandle::In;
    if (std::fabs(mouseX - TimeToX(g, workAreaOut)) < 8.0f) return RulerHandle::Out;
    return RulerHandle::None;
}

void DragWorkAreaHandle(UIState& ui, RulerHandle handle, float m) {
    float in = ui.timeline.workAreaIn, out = ui.timeline.workAreaOut;
    if (handle == RulerHandle::In) {
        in = m;
        // Dragging past the other point does not push it: with Out at 5 s, an In dragged to 6
        // stops at 4.99.
        if (out >= 0.0f && out <= m) in = out - 0.01f;
    } else if (handle == RulerHandle::Out) {
        out = m;
        if (in >= 0.0f && in >= m) out = in + 0.01f;
    }
    SetWorkArea(ui, in, out);
}

void ToggleInPoint(UIState& ui) {
    float in = ui.timeline.workAreaIn, out = ui.timeline.workAreaOut;
    if (in >= 0.0f) {
        in = -1.0f;
    } else {
        in = ui.transport.playheadTime;
        // An Out at or before the new In is cleared rather than moved, so the range is never
        // reversed.
        if (out >= 0.0f && out <= ui.transport.playheadTime) out = -1.0f;
    }
    SetWorkArea(ui, in, out);
    // The work area no longer stands for the selected scene, so the selection is dropped.
    ui.timeline.selectedScene = -1;
}

void ToggleOutPoint(UIState& ui) {
    float in = ui.timeline.workAreaIn, out = ui.timeline.workAreaOut;
    if (out >= 0.0f) {
        out = -1.0f;
    } else {
        out = ui.transport.playheadTime;
        if (in >= 0.0f && in >= ui.transport.playheadTime) in = -1.0f;
    }
    SetWorkArea(ui, in, out);
    ui.timeline.selectedScene = -1;
}

// [SECTION] View changes

void ClampTimelineSpan(UIState& ui, float factor, float anchor, float contentLength) {
    if (!std::isfinite(contentLength)) contentLength = 0.0f;
    if (!std::isfinite(factor) || factor <= 0.0f) factor = 1.0f;
    float largest = std::max(contentLength, kMinViewSpan);
    // Draw mode holds the view on the drawn events: at most 1.1 times their
    // extent, and inside it with 5 % either side.
    const bool held = ui.timeline.drawMode && ui.timeline.drawViewSaved;
    const float range = ui.timeline.drawRangeEnd - ui.timeline.drawRangeStart;
    // Drawn events spanning 10 s allow a view of at most 11 s, and less if the content itself is
    // shorter.
    if (held && range > kMinViewSpan) largest = std::min(1.1f * range, largest);
    float s = SafeViewSpan(ui.timeline.viewSpan) * factor;
    float span = s < kMinViewSpan ? kMinViewSpan : std::min(std::max(kMinViewSpan, largest), s);
    // The anchor's fraction of the view is kept, so the time under the pointer stays put. In a
    // view of 10 to 30 s with the anchor at 15, p is 0.25; factor 0.85 gives a span of 17 and a
    // start of 15 - 4.25 = 10.75.
    float p = ui.timeline.viewSpan > 0.0f ? (anchor - ui.timeline.viewStart) / ui.timeline.viewSpan : 0.5f;
    if (!std::isfinite(p)) p = 0.5f;
    float start = anchor - span * p;
    ui.timeline.viewSpan = span;
    ui.timeline.viewStart = (start < 0.0f || !std::isfinite(start)) ? 0.0f
                                                           : std::min(std::max(0.0f, contentLength - span), start);
    if (held) {
        // For events from 20 to 30 s the margin is 0.5. A 4 s view may start between 19.5 and
        // 26.5, while the widest, 11 s, is pinned at 19.5.
        const float m = range * 0.05f;
        const float lo = std::max(0.0f, ui.timeline.drawRangeStart - m);
        if (lo > ui.timeline.viewStart) ui.timeline.viewStart = lo;
        else ui.timeline.viewStart = std::min(std::max(lo, std::max(0.0f, ui.timeline.drawRangeEnd - span + m)), ui.timeline.viewStart);
    }
}

void WheelZoom(UIState& ui, const TimelineGeometry& g, float wheel, float mouseX, float contentLength) {
    if (std::fabs(wheel) <= 0.01f) return;
    ClampTimelineSpan(ui, wheel > 0.0f ? 0.85f : 1.18f, XToTime(g, mouseX), contentLength);
}

void PanView(UIState& ui, float laneWidth, float deltaX, float contentLength, bool traceBlock) {
    if (laneWidth <= 0.0f) return;
    float span = SafeViewSpan(ui.timeline.viewSpan);
    float lo = 0.0f, hi = std::max(0.0f, contentLength - span);
    if (!traceBlock && ui.timeline.drawMode && ui.timeline.drawViewSaved) {
        const float m = 0.05f * (ui.timeline.drawRangeEnd - ui.timeline.drawRangeStart);
        lo = std::max(0.0f, ui.timeline.drawRangeStart - m);
        hi = std::max(lo, ui.timeline.drawRangeEnd - span + m);
    }
    // Dragging right shows earlier time: 120 px on a 1200 px lane with a 20 s span moves the start
    // back 2 s.
    float v = ui.timeline.viewStart - deltaX / laneWidth * span;
    ui.timeline.viewStart = v < lo ? lo : std::min(std::max(lo, hi), v);
}

bool FollowPlayhead(UIState& ui, float contentLength) {
    float span = SafeViewSpan(ui.timeline.viewSpan);
    if (ui.timeline.viewStart > ui.transport.playheadTime) {
        // Jumps so that the play head lands a tenth into the view, or nine tenths when it ran off
        // the right: with a 10 s span and the play head at 31, the start becomes 22 if the content
        // is long enough.
        ui.timeline.viewStart = std::max(ui.transport.playheadTime - 0.1f * span, 0.0f);
        return true;
    }
    if (ui.transport.playheadTime > ui.timeline.viewStart + span) {
        ui.timeline.viewStart = std::min(ui.transport.playheadTime - 0.9f * span, std::max(0.0f, contentLength - span));
        return true;
    }
    return false;
}

void ResetTimelineView(UIState& ui, float contentLength) {
    ui.timeline.viewStart = 0.0f;
    // Shows the whole content, or the minimum span when it is empty.
    ui.timeline.viewSpan = SafeViewSpan(contentLength);
    ui.transport.playheadTime = 0.0f;
    ui.transport.playing = false;
    ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
    ui.timeline.selectedScene = -1;
    ui.timeline.laneMode = LaneMode::Tracks;
}
