// The timeline view: frame set-up, the ruler, the lanes in their fixed order,
// the overlays, the background's zoom and pan, and the bottom bar.
//
// Order of submission matters: where two invisible buttons overlap, the one
// submitted first takes the hover and the press. The ruler comes before the
// seek strip, the lanes before the background "##tlzone", which therefore
// only gets what no lane took.
#include "ui/timeline/TimelineView.h"

#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventDeletion.h"
#include "model/ThemeColors.h"
#include "model/Timecode.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "session/CacheSnapshot.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/SceneEdits.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/Widgets.h"
#include "ui/timeline/CurveLanes.h"
#include "ui/timeline/DrawMode.h"
#include "ui/timeline/EventLane.h"
#include "ui/timeline/LayerEditing.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/TimelineGeometry.h"
#include "ui/timeline/TraceMarks.h"
#include "ui/timeline/TraceView.h"
#include "ui/timeline/TrackLanes.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

// Draws the whole timeline for one frame and turns mouse input on it into edits of the view, the
// play head, the work area and the scenes. DrawTimeline tries for the layers' lock, fixes a
// TimelineGeometry, then hands that one value to each lane, overlay and the bottom bar in turn.
// Helpers that zoom, pan or follow playback write to UIState, not to the geometry, so the lanes
// show such a change on the next frame. Positions and counts are gathered in a local
// TimelineFrameStats and published to this global at the end.
TimelineFrameStats gTimelineFrameStats;

namespace {

constexpr const char* kZoomOutGlyph = "\xef\x80\x90";  // U+F010
constexpr const char* kZoomInGlyph = "\xef\x80\x8e";   // U+F00E
constexpr const char* kFitGlyph = "\xef\x81\xa5";      // U+F065
constexpr const char* kSceneArmGlyph = "\xee\x84\xb1"; // U+E131

// The bottom bar's label font size: ImGui's size while the small font is
// pushed (the built-in font's when there is none).
float LabelFontSize() {
    ImFont* label = gFonts.fontSmall;
    // The push and the pop hang on the same null test, so the font stack stays balanced when there
    // is no small font.
    if (label) ImGui::PushFont(label);
    const float size = ImGui::GetFontSize();
    if (label) ImGui::PopFont();
    return size;
}

// [SECTION] Ruler

void DrawRuler(ImDrawList* list, const TimelineGeometry& g, const Document& doc, UIState& ui) {
    ImFont* label = gFonts.fontSmall;
    if (label) ImGui::PushFont(label);
    const float top = g.rulerTop;
    // Both ends of a range are clamped into the lane before drawing. With a lane from 100 to 900,
    // a range at 20 to 60 becomes 100 to 100, and the x0 < x1 tests below then draw nothing.
    auto clampX = [&](float x) { return std::clamp(x, g.laneLeft, g.laneRight); };
    if (HasValidRange(ui)) {
        float x0 = clampX(TimeToX(g, ui.timeline.workAreaIn)), x1 = clampX(TimeToX(g, ui.timeline.workAreaOut));
        if (x0 < x1) list->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + 20), ThemeColor(10));
    }
    // The reference video's extent, a strip along the ruler's foot.
    if (const VideoPlayer& video = gLiveVideoPlayer; video.loaded) {
        const float x0 = clampX(TimeToX(g, video.startTime)), x1 = clampX(TimeToX(g, video.startTime + video.duration));
        if (x0 < x1) list->AddRectFilled(ImVec2(x0, top + 17), ImVec2(x1, top + 20), ThemeColor(71));
    }
    // With a span of 10 s over 800 px a second takes 80 px, so the step is 1 s: 0.5 s would give
    // only 40 px, less than the 80 a label needs.
    const float s = RulerStep(g.viewSpan, g.laneWidth);
    const float end = g.viewStart + g.viewSpan;
    // Starting at a multiple of the step keeps the ticks on round times while the view pans. With
    // viewStart 7.3 and a step of 1 the loop starts at 7, which lies left of the lane and is
    // skipped, so 8 is the first tick drawn.
    for (float t = std::floor(g.viewStart / s) * s; t <= end; t += s) {
        if (t < 0.0f) continue;
        float x = TimeToX(g, t);
        if (x < g.laneLeft || x > g.laneRight) continue;
        list->AddLine(ImVec2(x, top + 8), ImVec2(x, top + 20), ThemeColor(16, 100), 1.0f);
        // This string hides the font pointer of the same name inside the loop only; the PopFont
        // after both loops tests the pointer again.
        const std::string label = RulerLabel(doc, t);
        list->AddText(ImVec2(x + 2, top), ThemeColor(16, 130), label.c_str());
    }
    // Four minor ticks to a major step: a step of 1 s gives one every 0.25 s. Every fourth falls
    // on a major tick and is drawn over its foot.
    const float m = s / 4.0f;
    for (float t = std::floor(g.viewStart / m) * m; t <= end; t += m) {
        if (t < 0.0f) continue;
        float x = TimeToX(g, t);
        if (x < g.laneLeft || x > g.laneRight) continue;
        list->AddLine(ImVec2(x, top + 15), ImVec2(x, top + 20), ThemeColor(16, 35), 1.0f);
    }
    if (label) ImGui::PopFont();

    // The In and Out buttons stand in the header column, left of the lane, and are not submitted
    // in trace mode. The font was popped after the ticks, so it is pushed again here for the two
    // glyphs.
    if (!g.traceMode) {
        if (label) ImGui::PushFont(label);
        const char* glyphs[2] = {"[", "]"};
        const char* ids[2] = {"##gIn", "##gOut"};
        for (int k = 0; k < 2; ++k) {
            // A negative time means the point is not set; 0 is a valid point at the very start.
            const bool set = k == 0 ? ui.timeline.workAreaIn >= 0.0f : ui.timeline.workAreaOut >= 0.0f;
            ImGui::SetCursorScreenPos(ImVec2(g.headerLeft + 2 + 16.0f * k, top + 1));
            ImGui::InvisibleButton(ids[k], ImVec2(16, 18));
            const bool hovered = ImGui::IsItemHovered();
            ImVec2 p = ImGui::GetItemRectMin();
            ImU32 col = hovered ? ThemeColor(16) : set ? ThemeColor(17) : ThemeColor(18, 120);
            list->AddText(ImVec2(p.x + 3, p.y + 1), col, glyphs[k]);
            // Acts on the press, not on the release, by testing the click on the hovered item
            // instead of the button's return value. Either toggle may also clear the opposite
            // point, so the project is marked dirty whichever button was hit.
            if (hovered && ImGui::IsMouseClicked(0)) {
                if (k == 0) ToggleInPoint(ui);
                else ToggleOutPoint(ui);
                ui.project.projectDirty = true;  // the work area is saved with the project
            }
            if (hovered)
                Tooltip("%s", k == 0 ? (set ? "Clear In point" : "Set In point at playhead (I)")
                                     : (set ? "Clear Out point" : "Set Out point at playhead (O)"));
        }
        if (label) ImGui::PopFont();
    }

    const ImU32 accent200 = ThemeColor(20, 200), accent230 = ThemeColor(20, 230);
    if (ui.timeline.workAreaIn >= 0.0f) {
        // Rounded down to a whole pixel so the 2-px bar stays sharp. The In mark grows to the
        // right of its x and the Out mark to the left, so both hooks point into the work area and
        // neither covers time outside it.
        float x = std::floor(TimeToX(g, ui.timeline.workAreaIn));
        if (x >= g.laneLeft && x <= g.laneRight) {
            list->AddRectFilled(ImVec2(x, top), ImVec2(x + 2, top + 20), accent200);
            list->AddRectFilled(ImVec2(x, top), ImVec2(x + 7, top + 2), accent230);
            list->AddRectFilled(ImVec2(x, top), ImVec2(x + 2, top + 7), accent230);
        }
    }
    if (ui.timeline.workAreaOut >= 0.0f) {
        float x = std::floor(TimeToX(g, ui.timeline.workAreaOut));
        if (x >= g.laneLeft && x <= g.laneRight) {
            list->AddRectFilled(ImVec2(x - 2, top), ImVec2(x, top + 20), accent200);
            list->AddRectFilled(ImVec2(x - 7, top), ImVec2(x, top + 2), accent230);
            list->AddRectFilled(ImVec2(x - 2, top), ImVec2(x, top + 7), accent230);
        }
    }

    ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, top));
    // Covers the 20 px from rulerTop. The width is held to at least 1 because ImGui asserts on an
    // invisible button of zero size.
    ImGui::InvisibleButton("##ruler", ImVec2(std::max(1.0f, g.laneWidth), 20));
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    // The mouse time is clamped to the content before it is snapped, so a drag that runs past
    // either end of the lane or of the content still gives a usable time. A negative totalDuration
    // counts as 0, which keeps the clamp's bounds in order.
    const float mt = SnapToFrame(std::clamp(XToTime(g, io.MousePos.x), 0.0f, std::max(0.0f, doc.totalDuration)), doc.fps);
    // The handle is chosen once, on the press, and kept in UIState. The drag then goes on when the
    // mouse leaves the ruler, and does not change to the other handle when the two come close.
    if (ui.timeline.rulerDrag == RulerHandle::None && hovered && ImGui::IsMouseClicked(0))
        ui.timeline.rulerDrag = RulerHandleAt(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, io.MousePos.x);
    if (ui.timeline.rulerDrag != RulerHandle::None) {
        if (io.MouseDown[0]) {
            // Runs from the press frame on, since the handle was set just above.
            DragWorkAreaHandle(ui, ui.timeline.rulerDrag, mt);
            // The selected scene's times follow the work area on every frame of the drag. doc is
            // const here, so the write goes to gDocument, the same object DrawTimeline passes in
            // as doc.
            SetSceneTimes(gDocument, ui.timeline.selectedScene, ui.timeline.workAreaIn, ui.timeline.workAreaOut);
            ui.project.projectDirty = true;  // the work area is saved with the project
        } else {
            // The release frame ends here and does not reach the branch below, so letting go of a
            // handle never moves the play head. That branch moves it only when no handle is held
            // and playback is stopped.
            ui.timeline.rulerDrag = RulerHandle::None;
        }
    } else if (active && !ui.transport.playing) {
        ui.transport.playheadTime = mt;
    }
    if (hovered && RulerHandleAt(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, io.MousePos.x) != RulerHandle::None)
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    list->AddLine(ImVec2(g.headerLeft, g.originY + 24), ImVec2(g.laneRight, g.originY + 24), ThemeColor(14), 1.0f);
}

// [SECTION] Empty-state guidance

int32_t DrawEmptyState(ImDrawList* list, const TimelineGeometry& g, const Document& doc, UIState& ui, float tracksTop,
                       float tracksHeight) {
    const float cx = g.laneLeft + g.laneWidth * 0.5f, cy = tracksTop + tracksHeight * 0.5f;
    // The code returned to the caller: 3 when there are events and sounds but no build, 1 when
    // only events are missing, 2 whenever the library is empty. The heading tells the two cases of
    // 2 apart.
    int32_t situation = 3;
    const char* heading = "Ready to build.";
    // The message is up to three pieces drawn on one line. When there is a second piece it is the
    // link, and the third must then be set too, since it is drawn without a test of its own.
    const char* runs[3] = {"Press Build to build the sounds.", nullptr, nullptr};
    // The first step first: sounds, then events, then Build, each named by
    // the words on its button.
    if (doc.events.empty() && gLibraryManager.libraries.empty()) {
        situation = 2;
        heading = "No sounds yet.";
        runs[0] = "Add Folder in  ";
        runs[1] = "Library";
        runs[2] = "  to index your sounds, then place events.";
    } else if (doc.events.empty()) {
        situation = 1;
        heading = "No events yet.";
        runs[0] = "Place events with Spot, Bloom, Contour or Fill, then press Build.";
    } else if (gLibraryManager.libraries.empty()) {
        situation = 2;
        heading = "Nothing to build yet.";
        runs[0] = "Add a folder of your sounds in  ";
        runs[1] = "Library";
        runs[2] = "  to build this.";
    }
    ImFont* medium = gFonts.fontEmphasis;
    if (medium) ImGui::PushFont(medium);
    const ImVec2 hs = ImGui::CalcTextSize(heading);
    // Font and size are taken while the heading's font is pushed, because the heading itself is
    // drawn later, when the small font is current.
    ImFont* headFont = ImGui::GetFont();
    const float headSize = ImGui::GetFontSize();
    if (medium) ImGui::PopFont();
    ImFont* label = gFonts.fontSmall;
    if (label) ImGui::PushFont(label);
    // Widths of missing pieces stay 0, so the sum is the true width of the line and one message or
    // three pieces are centred by the same code.
    float runW[3] = {}, iw = 0.0f, ih = 0.0f;
    for (int k = 0; k < 3; ++k) {
        if (!runs[k]) continue;
        ImVec2 rs = ImGui::CalcTextSize(runs[k]);
        runW[k] = rs.x;
        iw += rs.x;
        ih = std::max(ih, rs.y);
    }
    // Heading, a 4-px gap and the line are centred as one block: heights of 18 and 14 make 36, so
    // the heading starts 18 px above the middle.
    const float y0 = cy - (hs.y + 4 + ih) * 0.5f;
    list->AddText(headFont, headSize, ImVec2(cx - hs.x * 0.5f, y0), ThemeColor(17), heading);
    const float y1 = y0 + hs.y + 4;
    float x = cx - iw * 0.5f;
    list->AddText(ImVec2(x, y1), ThemeColor(18), runs[0]);
    if (runs[1]) {
        x += runW[0];
        // With the Library tab already open the word is plain text and no button is submitted,
        // since a click would change nothing.
        if (ui.panels.sideTab == SideTab::Library) {
            list->AddText(ImVec2(x, y1), ThemeColor(18), runs[1]);
        } else {
            ImGui::SetCursorScreenPos(ImVec2(x, y1));
            // DrawTimeline calls this before DrawOverlays, so the link comes ahead of the
            // background button that covers the same spot and gets the press. Moved after it, the
            // link would lose its clicks.
            ImGui::InvisibleButton("##liblink", ImVec2(std::max(1.0f, runW[1]), std::max(1.0f, ih)));
            if (ImGui::IsItemHovered()) {
                list->AddText(ImVec2(x, y1), ThemeColor(22), runs[1]);
                list->AddLine(ImVec2(x, y1 + ih), ImVec2(x + runW[1], y1 + ih), ThemeColor(22, 160), 1.0f);
            } else {
                list->AddText(ImVec2(x, y1), ThemeColor(20), runs[1]);
            }
            if (ImGui::IsItemClicked(0)) ui.panels.sideTab = SideTab::Library;
        }
        x += runW[1];
        list->AddText(ImVec2(x, y1), ThemeColor(18), runs[2]);
    }
    if (label) ImGui::PopFont();
    return situation;
}

// [SECTION] Overlays, seek strip and background

// Every scene's "[" at its In and "]" at its Out, from the ruler down to the
// bottom bar; the selected scene's stronger.
void DrawSceneBrackets(ImDrawList* list, const TimelineGeometry& g, const Document& doc, const UIState& ui,
                       float bottomBarTop) {
    const float top = g.rulerTop, bottom = bottomBarTop;
    for (size_t k = 0; k < doc.scenes.size(); ++k) {
        const bool active = (int32_t)k == ui.timeline.selectedScene;
        const ImU32 bar = active ? ThemeColor(20, 140) : ThemeColor(21, 80);
        const ImU32 serif = active ? ThemeColor(20, 180) : ThemeColor(21, 120);
        const float xi = std::floor(TimeToX(g, doc.scenes[k].inTime));
        // Each edge is tested by itself, so a scene that runs out of the view still shows the
        // bracket that is inside it.
        if (xi >= g.laneLeft && xi <= g.laneRight) {
            list->AddRectFilled(ImVec2(xi, top), ImVec2(xi + 2, bottom), bar);
            list->AddRectFilled(ImVec2(xi, top), ImVec2(xi + 7, top + 2), serif);
            list->AddRectFilled(ImVec2(xi, top), ImVec2(xi + 2, top + 7), serif);
            list->AddRectFilled(ImVec2(xi, bottom - 2), ImVec2(xi + 7, bottom), serif);
            list->AddRectFilled(ImVec2(xi, bottom - 7), ImVec2(xi + 2, bottom), serif);
        }
        const float xo = std::floor(TimeToX(g, doc.scenes[k].outTime));
        if (xo >= g.laneLeft && xo <= g.laneRight) {
            list->AddRectFilled(ImVec2(xo - 2, top), ImVec2(xo, bottom), bar);
            list->AddRectFilled(ImVec2(xo - 7, top), ImVec2(xo, top + 2), serif);
            list->AddRectFilled(ImVec2(xo - 2, top), ImVec2(xo, top + 7), serif);
            list->AddRectFilled(ImVec2(xo - 7, bottom - 2), ImVec2(xo, bottom), serif);
            list->AddRectFilled(ImVec2(xo - 2, bottom - 7), ImVec2(xo, bottom), serif);
        }
    }
}

// A press within 16 px of the selected scene's In or Out anywhere from the
// ruler down to the bottom bar takes that edge (one undo step); the scenes
// lane carries the drag on from the next frame. The press is not claimed.
void GrabSceneEdgeFromTracks(const TimelineGeometry& g, Document& doc, UIState& ui, float bottomBarTop) {
    SceneLaneGestures& lane = gSceneLaneGestures;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // A drag already under way is left alone, so a second press cannot swap the edge in the middle
    // of an undo step. Trace mode, no valid scene, or a mouse outside the height or the window
    // also end it here.
    if (lane.edgeDrag >= 0 || g.traceMode || !HasScene(doc, ui.timeline.selectedScene) || mouse.y < g.rulerTop ||
        mouse.y > bottomBarTop || !ImGui::IsWindowHovered())
        return;
    const Scene& sc = doc.scenes[(size_t)ui.timeline.selectedScene];
    const bool nearIn = std::fabs(mouse.x - TimeToX(g, sc.inTime)) < 16.0f;
    // In wins when both edges are in reach: in a scene 20 px wide, a press at its middle is 10 px
    // from each and takes In.
    const bool nearOut = !nearIn && std::fabs(mouse.x - TimeToX(g, sc.outTime)) < 16.0f;
    if (!nearIn && !nearOut) return;
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // The gesture is opened only on a press, as the test stops at the first true part. If it
    // cannot begin, no edge is recorded and nothing will move.
    if (!ImGui::IsMouseClicked(0) || !BeginScopedGesture("Move scene edge")) return;
    // DrawScenesLane has already run in this frame, so it first sees these two fields on the next
    // one.
    lane.edgeDrag = ui.timeline.selectedScene;
    lane.edgeIsOut = nearOut;
}

// In place of the play head while sound files are dragged over the window
// (and not over a side-panel target): a pulsing line in the colour of what
// they would become, labelled "Bed" (Alt held) or "Clips".
void DrawDropIndicator(ImDrawList* list, float x, float top, float bottom, bool asBed) {
    const ImU32 c = asBed ? ShapeColor(static_cast<int>(ShapeType::Bed), 255) : ThemeColor(70);
    // The sine is scaled to run between 0.2 and 1.0, so the line dims but never vanishes. At 4
    // radians a second one pulse takes about 1.6 s.
    const float p = std::sin(static_cast<float>(ImGui::GetTime()) * 4.0f) * 0.4f + 0.6f;
    // Keeps the colour and replaces the top byte, the alpha in ImGui's default packing. The clamp
    // keeps a value outside 0 to 255 from spilling into other bits; alpha(p * 200) runs from 40 to
    // 200.
    auto alpha = [c](float a) { return (c & 0x00FFFFFFu) | ((ImU32)std::clamp((int)a, 0, 255) << 24); };
    list->AddRectFilled(ImVec2(x - 6, top), ImVec2(x + 6, bottom), alpha(p * 40));
    list->AddRectFilled(ImVec2(x - 2, top), ImVec2(x + 2, bottom), alpha(p * 40 + 20));
    list->AddLine(ImVec2(x, top), ImVec2(x, bottom), alpha(p * 200), 2.0f);
    list->AddTriangleFilled(ImVec2(x - 6, top), ImVec2(x + 6, top), ImVec2(x, top + 7), alpha(p * 220));
    const char* text = asBed ? "\xef\x80\xb9  Bed" : "\xef\x91\xb8  Clips";
    // Drawn with an explicit font and size, so it needs no push and falls back to the current font
    // when there is no small one.
    ImFont* font = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
    const float size = QfFontSize(font);
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    const ImVec2 at(x + 10, top + 4);
    list->AddRectFilled(ImVec2(at.x - 4, at.y - 2), ImVec2(at.x + ts.x + 4, at.y + ts.y + 2), ThemeColor(8, 220), 4.0f);
    list->AddText(font, size, at, alpha(255), text);
    // The pulse needs frames while the drag lasts.
    gUIState.shell.animating = true;
}

// Paints the scene brackets and the play head, then submits the seek strip and the background, the
// last buttons before the bottom bar. It comes after every lane, both to draw above them and to
// leave them the first claim on the mouse. Track editing runs through here too and reports back in
// edit.
void DrawOverlays(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui, float separatorY,
                  float bottomBarTop, float tracksTop, float tracksHeight, bool tracksOverflow,
                  TrackEditFrame& edit) {
    (void)separatorY;
    DrawSceneBrackets(list, g, doc, ui, bottomBarTop);
    GrabSceneEdgeFromTracks(g, doc, ui, bottomBarTop);
    // Play head, or where dragged sound files would land.
    const float px = TimeToX(g, ui.transport.playheadTime);
    if (px >= g.laneLeft && px <= g.laneRight) {
        const float top = g.originY + 2.0f, bottom = bottomBarTop;
        // While files are over a palette or the selected bed they will not land on the timeline,
        // so the plain play head stays.
        if (ui.timeline.fileDragOver && !ui.timeline.makePalette && !ui.timeline.addToSelectedBed) {
            DrawDropIndicator(list, px, top, bottom, ui.timeline.dragAltHeld);
        } else {
            list->AddRectFilled(ImVec2(px - 1, top), ImVec2(px + 1, bottom), ThemeColor(56, 15));
            list->AddLine(ImVec2(px, top), ImVec2(px, bottom), ThemeColor(56), 1.0f);
            list->AddTriangleFilled(ImVec2(px - 4, top), ImVec2(px + 4, top), ImVec2(px, top + 5), ThemeColor(56));
        }
    }

    // Seek strip: the 4-px band above the ruler (the ruler takes the rest).
    ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, g.originY));
    // Twenty px tall from the top edge, but the ruler was submitted earlier and starts 4 px down,
    // which leaves only the band above it for presses that begin here.
    ImGui::InvisibleButton("##seek", ImVec2(std::max(1.0f, g.laneWidth), 20));
    if (ImGui::IsItemActive() && !ui.transport.playing)
        ui.transport.playheadTime = SnapToFrame(std::clamp(XToTime(g, ImGui::GetIO().MousePos.x), 0.0f,
                                                 std::max(0.0f, doc.totalDuration)),
                                      doc.fps);

    // Background: wheel zoom and middle-button pan.
    ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, g.originY));
    // Reaches from the top of the timeline down to the bottom bar. ImGui's item queries read the
    // last item submitted, so an item added after this button changes what the hover test below
    // refers to.
    ImGui::InvisibleButton(g.traceMode ? "##traceBlock" : "##tlzone",
                           ImVec2(std::max(1.0f, g.laneWidth), std::max(1.0f, g.timelineHeight - g.bottomBarHeight)));
    if (!g.traceMode) HandleTrackAreaEditing(list, g, doc, ui, edit);
    const ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsItemHovered()) {
        // Shift with the wheel over tracks that do not all fit is left to scrolling them; zooming
        // as well would make one turn of the wheel do two things. When they fit, Shift makes no
        // difference and the wheel zooms.
        bool tracksScroll = !g.traceMode && io.KeyShift && tracksOverflow && io.MousePos.y >= tracksTop &&
                            io.MousePos.y <= tracksTop + tracksHeight;
        if (!tracksScroll) WheelZoom(ui, g, io.MouseWheel, io.MousePos.x, doc.totalDuration);
        // Button 2 is the middle one, and the negative threshold means ImGui's own drag distance,
        // so a small slip during a middle click does not pan.
        if (ImGui::IsMouseDragging(2, -1.0f)) PanView(ui, g.laneWidth, io.MouseDelta.x, doc.totalDuration, g.traceMode);
    }
    // Runs after the wheel and the pan, so during playback the play head has the last word on
    // where the view is.
    if (ui.transport.playing) FollowPlayhead(ui, doc.totalDuration);
}

// [SECTION] Bottom bar

void DrawBottomBar(ImDrawList* list, const TimelineGeometry& g, const Document& doc, UIState& ui,
                   TimelineFrameStats& stats) {
    const float barH = g.bottomBarHeight, barTop = g.originY + g.timelineHeight - barH;
    ImFont* label = gFonts.fontSmall;
    const float fontSize = LabelFontSize();
    const float buttonH = ToolbarButtonHeight(fontSize);
    const float margin = 1.2f * fontSize;
    const float drawW = margin + ImGui::CalcTextSize("\xef\x8c\x83").x;
    const float laneModeW = margin + ImGui::CalcTextSize("Curves+").x;
    const float zoomW = margin + ImGui::CalcTextSize(kZoomInGlyph).x;
    const float fitW = margin + ImGui::CalcTextSize(kFitGlyph).x;
    // The buttons take their room first and the scroll track gets the rest. Widths of 30, 60, 25,
    // 25 and 25 with their gaps make 177, so a lane of 900 px leaves 717 for the track after the
    // 6-px gap.
    const float toolbarW = drawW + 4 + laneModeW + 4 + zoomW + 2 + zoomW + 2 + fitW;
    const float scrollW = std::max(1.0f, g.laneWidth - toolbarW - 6.0f);
    const float total = doc.totalDuration;

    // The scroll track keeps its place in a 22-px bar and moves down with
    // the buttons' middle when the bar is taller.
    const float trackTop = barTop + 2 + (barH - 22.0f) * 0.5f;
    list->AddRectFilled(ImVec2(g.laneLeft, trackTop), ImVec2(g.laneLeft + scrollW, trackTop + 14), ThemeColor(2, 80), 4.0f);
    if (total > 0.0f && total > g.viewSpan) {
        // The thumb's width is the part of the content in view, but at least 20 px so it can be
        // seen and hit. With 1000 s of content, 10 s in view and a 500-px track it would be 5 px
        // and becomes 20; at viewStart 990 the min below then holds it at 480, not 495, so it ends
        // with the track.
        const float thumbW = std::max(20.0f, g.viewSpan / total * scrollW);
        const float thumbX = std::min(g.laneLeft + scrollW - thumbW, g.laneLeft + ui.timeline.viewStart / total * scrollW);
        const ImVec2 mp = ImGui::GetIO().MousePos;
        // Worked out by hand because the thumb is painted before the scroll button is submitted,
        // when there is no item to ask.
        const bool over = mp.x >= thumbX && mp.x <= thumbX + thumbW && mp.y >= trackTop && mp.y <= trackTop + 14;
        list->AddRectFilled(ImVec2(thumbX, trackTop + 1), ImVec2(thumbX + thumbW, trackTop + 13),
                            over ? ThemeColor(17, 160) : ThemeColor(18, 120), 4.0f);
    }
    ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, trackTop));
    // The whole track is the handle. A press alone does not jump to that place; only movement
    // scrolls.
    ImGui::InvisibleButton("##hscroll", ImVec2(scrollW, 14));
    if (ImGui::IsItemActive() && total > 0.0f) {
        // Pixels become seconds through the track's scale: 5 px on a 500-px track over 100 s of
        // content move the view by 1 s. The clamp then stops the view at the end of the content,
        // or at 0 when the content is shorter than the view.
        float v = ui.timeline.viewStart + ImGui::GetIO().MouseDelta.x / scrollW * total;
        ui.timeline.viewStart = std::clamp(v, 0.0f, std::max(0.0f, total - SafeViewSpan(ui.timeline.viewSpan)));
    }

    if (label) ImGui::PushFont(label);
    // The two colours and the font pushed here are popped together after the last button, so no
    // return may be added in between.
    ImGui::PushStyleColor(ImGuiCol_Button, QfColorVec(ThemeColor(24)));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.10f, 0.12f, 0.16f, 1.0f));
    const float y = barTop + (barH - buttonH) * 0.5f;
    if (!g.traceMode) {
        // The draw button's place is published in the frame stats; in trace mode the two fields
        // keep their defaults because the button is not there.
        stats.drawButtonX = g.laneLeft + scrollW + 6;
        stats.drawButtonY = y;
        DrawModeButtons(doc, ui, stats.drawButtonX, y, drawW, laneModeW, buttonH);
    }
    // The draw-mode and lane-mode buttons keep their room at the row's start.
    float x = g.traceMode ? g.laneRight - (2 * zoomW + 2 + 2 + fitW) : g.laneLeft + scrollW + 6 + drawW + 4 + laneModeW + 4;
    // The buttons zoom about the middle of the view, unlike the wheel, which zooms about the
    // mouse. UIState is read instead of the geometry because the wheel, a pan or the scroll bar
    // may have moved the view earlier in this frame.
    const float anchor = ui.timeline.viewStart + SafeViewSpan(ui.timeline.viewSpan) * 0.5f;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // The factor multiplies the span, so above 1 zooms out: 10 s becomes 14 s here and 7 s with
    // the button beside it, within ClampTimelineSpan's limits.
    if (ImGui::Button("\xef\x80\x90##zout", ImVec2(zoomW, buttonH))) ClampTimelineSpan(ui, 1.4f, anchor, total);
    ImGui::SameLine(0, 2);
    if (ImGui::Button("\xef\x80\x8e##zin", ImVec2(zoomW, buttonH))) ClampTimelineSpan(ui, 0.7f, anchor, total);
    ImGui::SameLine(0, 2);
    if (ImGui::Button("\xef\x81\xa5##fit", ImVec2(fitW, buttonH))) {
        // Draw mode with a saved view refits at once. Otherwise the request is only posted in
        // pendingCommand and is not carried out here.
        if (ui.timeline.drawMode && ui.timeline.drawViewSaved) RefitDrawView(doc, ui);
        else ui.shell.pendingCommand.store(17);
    }
    if (ImGui::IsItemHovered())
        Tooltip("%s", ui.timeline.audioFocus ? "Exit Audio Focus (A)" : "Audio Focus - zoom to selected event (A)");
    ImGui::PopStyleColor(2);
    if (label) ImGui::PopFont();
    (void)kZoomOutGlyph;
}

}  // namespace

// [SECTION] DrawTimeline

void DrawTimeline(ImDrawList* drawList, const UILayout& layout, const TimelineCacheSnapshot& snapshot) {
    Document& doc = gDocument;
    UIState& ui = gUIState;
    TimelineFrameStats stats;
    // Too small to lay out: nothing is drawn, and default stats are published so that readers do
    // not act on the positions of an earlier frame.
    if (layout.timelineHeight <= 30.0f || layout.displayWidth <= 80.0f) {
        gTimelineFrameStats = stats;
        return;
    }

    // A background removed in its popup last frame goes first, before the
    // layers are counted.
    DeletePendingEvent(doc, ui);

    // 1. Which layers may be drawn; the layers are only try-locked.
    const TimelineCacheState cache = snapshot.state;
    const bool renderRunning = ui.workers.busy.load() && ui.workers.renderJob;
    const bool incremental = renderRunning && ui.workers.incrementalRender;
    // A local of the whole function, so the hold also covers the lanes, the track drawing and the
    // track editing further down. When the lock is not to be had, the frame goes on without
    // waiting and drawable stays 0.
    const LayersFrameHold layersHold(doc);
    const bool resultsLocked = layersHold.Held();
    int32_t drawable = 0;
    // What a render job writes beside the layers (the busses' track counts,
    // whether there is a build) is read only under the hold; a frame without
    // it draws what the last frame with it saw.
    static TrackLayout heldLayout;
    static bool heldHasBuild = false;
    if (resultsLocked) {
        // A full render counts as Rebuilding and an incremental one as Building;
        // DrawableLayerCount weighs the layers by that and by the blocks rendered so far.
        LayerJobKind job = !renderRunning ? LayerJobKind::None
                                          : incremental ? LayerJobKind::Building : LayerJobKind::Rebuilding;
        drawable = DrawableLayerCount(doc, job, cache.renderedBlockCount);
        heldLayout = doc.trackLayout;
        heldHasBuild = doc.hasBuild;
    }

    // 2-4. Geometry.
    TimelineGeometry g;
    // A busy worker blocks editing, with one exception: a full render leaves it open. An
    // incremental render or any other job closes it, and a running export closes it in every case.
    g.canEdit = !(ui.workers.busy.load() && !(renderRunning && !incremental)) && !ui.workers.exportRunning.load();
    const float top = layout.titleBarHeight + layout.upperHeight + layout.transportHeight;
    ImGui::SetCursorScreenPos(ImVec2(0, top));
    // From here to EndChild there must be no early return, or ImGui's window stack is left
    // unbalanced.
    QfBeginChild("##timeline", ImVec2(layout.displayWidth, layout.timelineHeight), ImGuiWindowFlags_NoScrollbar);
    const ImVec2 origin = ImGui::GetWindowPos();
    g.originX = origin.x;
    g.originY = origin.y;
    g.frameWidth = layout.displayWidth;
    g.timelineHeight = layout.timelineHeight;
    ImFont* label = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
    const float w1 = label->CalcTextSizeA(QfFontSize(label) * 0.9f, FLT_MAX, 0.0f, "Scenes").x;
    const float w2 = ImGui::CalcTextSize(kSceneArmGlyph).x;
    // Room for the word, the arm glyph and 18 px of gaps, never under 56: text widths of 34 and 14
    // give 66, while 24 and 10 give 52 and so 56.
    g.headerWidth = std::max(56.0f, w1 + 4 + 6 + w2 + 8);
    g.headerLeft = g.originX + 8;
    g.laneLeft = g.originX + 8 + g.headerWidth;
    // Leaves 8 px free at each side: a frame of 1000 with a header of 56 has its lanes from 64 to
    // 992. At least 1, since XToTime divides by this width.
    g.laneWidth = std::max(1.0f, g.frameWidth - 16 - g.headerWidth);
    g.laneRight = g.laneLeft + g.laneWidth;
    g.rulerTop = g.originY + 4;
    g.sceneLaneTop = g.originY + 25;
    g.sceneLaneHeight = std::max(20.0f, QfFontSize(label) + 4);
    // Called before the lane mode and the view are read below, so whatever it changes there
    // already counts in this frame.
    EndDrawModeIfSelectionChanged(ui);
    g.curveLaneHeight = ui.timeline.laneMode == LaneMode::Tracks ? 24.0f : ui.timeline.laneMode == LaneMode::Curves ? 64.0f : 120.0f;
    g.bottomBarHeight = BottomBarHeight(LabelFontSize());
    // The Trace tab alone is not enough; there must be a valid trace or at least one imported
    // marker to show, else the normal timeline stays.
    g.traceMode = ui.panels.sideTab == SideTab::Trace && (ui.video.trace.valid || !ui.panels.traceTab.importedMarkers[0].empty());
    g.fps = TimelineFps(doc.fps);
    // A span of 0 or less (an old project, a bad zoom) must never reach
    // TimeToX: repair it through the clamp.
    if (!(ui.timeline.viewSpan > 0.0f) || !std::isfinite(ui.timeline.viewSpan) || !std::isfinite(ui.timeline.viewStart)) {
        // The whole content comes into view. The start is made finite before it serves as the
        // anchor, and the factor 1 leaves the span alone except for the clamp.
        ui.timeline.viewSpan = SafeViewSpan(doc.totalDuration);
        if (!std::isfinite(ui.timeline.viewStart)) ui.timeline.viewStart = 0.0f;
        ClampTimelineSpan(ui, 1.0f, ui.timeline.viewStart, doc.totalDuration);
    }
    // Copied only after the repair. Every lane maps with these two values, so a zoom later in the
    // frame cannot make lanes disagree about where a time lies.
    g.viewStart = ui.timeline.viewStart;
    g.viewSpan = ui.timeline.viewSpan;

    // 7. Backgrounds.
    drawList->AddRectFilled(origin, ImVec2(origin.x + g.frameWidth, origin.y + g.timelineHeight), ThemeColor(0));
    drawList->AddRectFilled(ImVec2(g.laneLeft, g.originY), ImVec2(g.laneRight, g.originY + g.timelineHeight),
                            ThemeColor(11));

    // The ruler draws and takes input first because its button overlaps both the seek strip and
    // the background.
    DrawRuler(drawList, g, doc, ui);
    DrawScenesLane(drawList, g, doc, ui);

    // Kept from frame to frame: the lane copies the events' order and spans
    // into it only when they change.
    static EventLaneLayout lane;
    DrawEventLane(drawList, g, doc, ui, lane, drawable);
    stats.eventLaneTop = lane.top;

    const float weightLaneTop = lane.top + lane.height + 2.0f;
    // Measured from the top of the timeline: the room two curve lanes would take, 54 px at a lane
    // height of 24. It stands only when the event lane is packed and the curve lanes are not
    // drawn; otherwise the bottom that DrawCurveLanes returns replaces it.
    float y = weightLaneTop + 2.0f * (g.curveLaneHeight + 2.0f) + 2.0f - g.originY;
    if (!lane.packed) {
        y = DrawCurveLanes(drawList, g, doc, ui, weightLaneTop, lane) - g.originY;
        stats.weightLaneTop = weightLaneTop;
        stats.curveLaneHeight = g.curveLaneHeight;
    }
    TrackLaneFrame tf;
    tf.list = drawList;
    tf.g = g;
    tf.tracksTop = g.originY + y;
    // What is left above the bottom bar, less a 4-px gap: a height of 400 with y at 180 and a bar
    // of 22 gives 194. It can be 0 or less in a low window, which is why each use below tests it
    // first.
    tf.tracksHeight = g.timelineHeight - y - 4.0f - g.bottomBarHeight;
    tf.font = gFonts.fontSmall;
    tf.resultsLocked = resultsLocked;
    tf.drawableLayerCount = drawable;
    // Points at the static copy, never at doc.trackLayout, which a render job may be writing while
    // this frame has no hold.
    tf.layout = &heldLayout;
    tf.hasBuild = heldHasBuild;
    tf.cache = cache;
    tf.blocks = &snapshot;
    tf.renderRunning = renderRunning;
    tf.incrementalRender = incremental;
    // An expanded event lane takes the tracks' place, but only when there are events to show and
    // trace mode is off.
    const bool skipTracks = ui.timeline.eventLaneExpanded && !doc.events.empty() && !g.traceMode;
    TrackRowMetrics metrics;
    if (!skipTracks && tf.tracksHeight > 0.0f) {
        stats.layersDrawn = DrawTrackLanes(tf, doc, ui);
        metrics = ComputeTrackRows(heldLayout, ui.panels.busVisible, tf.tracksHeight, tf.groupHeaderHeight);
    }

    if (!lane.packed && tf.tracksHeight > 0.0f) {
        TraceArea area;
        area.top = tf.tracksTop;
        area.height = tf.tracksHeight;
        area.videoStart = gLiveVideoPlayer.startTime;
        // Drawn in either mode, after the tracks and so above them; the composite and the marks
        // are added only in trace mode.
        DrawTraceActivity(drawList, g, ui, area);
        if (g.traceMode) {
            DrawTraceComposite(drawList, g, ui, area);
            DrawTraceMarks(drawList, g, ui, area);
        }
    }

    const float bottomBarTop = g.originY + g.timelineHeight - g.bottomBarHeight;
    // Work-area shading below the scenes lane.
    if (HasValidRange(ui)) {
        const float sepY = lane.top - 1.0f;
        float x0 = std::clamp(TimeToX(g, ui.timeline.workAreaIn), g.laneLeft, g.laneRight);
        float x1 = std::clamp(TimeToX(g, ui.timeline.workAreaOut), g.laneLeft, g.laneRight);
        // Darkens what lies outside the work area. With In left of the view x0 equals laneLeft and
        // this side is skipped; with the whole range left of the view x1 does too, and the next
        // line shades the full lane.
        if (x0 > g.laneLeft) drawList->AddRectFilled(ImVec2(g.laneLeft, sepY), ImVec2(x0, bottomBarTop), ThemeColor(11, 128));
        if (x1 < g.laneRight) drawList->AddRectFilled(ImVec2(x1, sepY), ImVec2(g.laneRight, bottomBarTop), ThemeColor(11, 128));
    }
    // Tests the held copy, so the guidance does not flicker on frames that miss the lock.
    if (!heldHasBuild && !g.traceMode && !lane.packed && tf.tracksHeight > 0.0f)
        stats.emptyState = DrawEmptyState(drawList, g, doc, ui, tf.tracksTop, tf.tracksHeight);

    TrackEditFrame edit;
    edit.tracksTop = tf.tracksTop;
    edit.tracksHeight = tf.tracksHeight;
    edit.resultsLocked = resultsLocked;
    edit.drawableLayerCount = tf.drawableLayerCount;
    edit.cache = cache;
    DrawOverlays(drawList, g, doc, ui, lane.top - 1.0f, bottomBarTop, tf.tracksTop, tf.tracksHeight,
                 metrics.overflow > 0.0f, edit);
    // Track editing gets edit by reference and may lower its count, so the smaller of the two is
    // published and readers do not count a layer that is gone.
    tf.drawableLayerCount = std::min(tf.drawableLayerCount, edit.drawableLayerCount);
    DrawBottomBar(drawList, g, doc, ui, stats);
    // After the overlays, so the draw-mode frame lies above the brackets and the play head.
    if (!lane.packed) DrawDrawModeFrame(drawList, g, doc, ui, weightLaneTop);

    ImGui::SetCursorScreenPos(origin);
    // The lanes place their items by hand, so one Dummy over the full frame tells ImGui's layout
    // the child's extent.
    ImGui::Dummy(ImVec2(g.frameWidth, g.timelineHeight));
    ImGui::EndChild();

    stats.drawableLayerCount = tf.drawableLayerCount;
    stats.resultsLocked = resultsLocked;
    stats.laneLeft = g.laneLeft;
    stats.laneWidth = g.laneWidth;
    stats.tracksTop = tf.tracksTop;
    stats.tracksHeight = tf.tracksHeight;
    stats.sceneLaneTop = g.sceneLaneTop;
    stats.sceneLaneHeight = g.sceneLaneHeight;
    stats.rulerTop = g.rulerTop;
    stats.bottomBarTop = bottomBarTop;
    // Published in one piece at the end, so until then the global still holds the previous frame's
    // values.
    gTimelineFrameStats = stats;
}
