// The scenes lane (see ScenesLane.h).
//
// A press in the lane is read in a fixed order: the ghost of the work area
// (which becomes a scene and then takes the rest of the click), an edge of
// the selected scene, a scene (its menu glyph, a zoom toggle when it is the
// selected one, else selection), and empty space (deselect, or start drawing
// a scene when armed).
#include "ui/timeline/ScenesLane.h"

#include "model/EventDeletion.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/ProjectValues.h"
#include "session/SceneEdits.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/Widgets.h"
#include "ui/timeline/IconGlyphs.h"
#include "ui/timeline/SceneEditors.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Draws scene blocks along the lane and turns mouse input there into selection, zoom, edge drags
// and new scenes. Each frame paints first, then places the lane's hit button, lets a press set up
// a gesture in gSceneLaneGestures, and finally runs the edge and create drags, which read that
// state until the button is released. Hit tests and drawing share the time-to-x mapping, while the
// selection, work area and saved zoom live in UIState. A sceneZoomStart below zero means that no
// view is saved, and an index of -1 means no scene.
SceneLaneGestures gSceneLaneGestures;

namespace {

constexpr const char* kMenuGlyph = "\xef\x85\x82";     // U+F142
constexpr const char* kPrevGlyph = "\xef\x84\xb7";     // U+F137
constexpr const char* kNextGlyph = "\xef\x84\xb8";     // U+F138
constexpr const char* kArmGlyph = "\xee\x84\xb1";      // U+E131
constexpr const char* kOldArmGlyph = "\xef\x87\xbc";   // U+F1FC, the older edition's brush

void SeekVideo(float t) {
    // Without a loaded video the seek is skipped, so callers can move the play head without
    // checking first.
    if (gLiveVideoPlayer.loaded) VideoSeek(gLiveVideoPlayer, t);
}

void Deselect(UIState& ui) {
    ui.timeline.selectedScene = -1;
    // The work area goes too. If it stayed and matched no scene exactly, the ghost would appear as
    // soon as the selection was gone.
    SetWorkArea(ui, -1.0f, -1.0f);
    // Forgets the saved view without restoring it, so the timeline stays where it is and the next
    // zoom toggle saves a new one.
    ui.timeline.sceneZoomStart = ui.timeline.sceneZoomSpan = -1.0f;
}

float ProjectTime(const TimelineGeometry& g, const Document& doc, float x) {
    // The inner max keeps the clamp's upper bound from falling below its lower one when the
    // duration is negative. Clamping comes before snapping, so a pointer left of the lane or past
    // the end is first brought into the project.
    return SnapToFrame(std::clamp(XToTime(g, x), 0.0f, std::max(0.0f, doc.totalDuration)), doc.fps);
}

// The lane as last drawn, for hit tests between frames (a drop).
TimelineGeometry gLastSceneLane;
// False until the first draw and again while the lane is in trace mode, so a drop then finds no
// scene.
bool gLastSceneLaneShown = false;

// The scene whose block holds (x, y) (the last such scene wins), -1 none.
int32_t SceneBlockAt(const TimelineGeometry& g, const Document& doc, float x, float y) {
    int32_t hit = -1;
    const float top = g.sceneLaneTop, bottom = g.sceneLaneTop + g.sceneLaneHeight;
    // Runs through the whole list instead of stopping at the first hit. DrawSceneBlocks paints in
    // the same order, so where blocks overlap the last hit is the one seen on top.
    for (size_t k = 0; k < doc.scenes.size(); ++k) {
        float L, R;
        if (SceneBlock(g, doc.scenes[k].inTime, doc.scenes[k].outTime, L, R) && x >= L && x <= R && y >= top &&
            y <= bottom)
            hit = (int32_t)k;
    }
    return hit;
}

// The first scene whose range contains x, -1 none.
int32_t SceneAt(const TimelineGeometry& g, const Document& doc, float x) {
    // Compares x alone and includes both ends; callers have already established that the pointer
    // is over the lane. Where two scenes share an edge, the one earlier in the list is returned.
    for (size_t i = 0; i < doc.scenes.size(); ++i)
        if (TimeToX(g, doc.scenes[i].inTime) <= x && x <= TimeToX(g, doc.scenes[i].outTime)) return (int32_t)i;
    return -1;
}

void DrawSceneBlocks(ImDrawList* list, const TimelineGeometry& g, const Document& doc, UIState& ui, float labelY,
                     ImVec2 mouse) {
    const float top = g.sceneLaneTop, bottom = g.sceneLaneTop + g.sceneLaneHeight;
    const bool strong = gUIState.prefs.theme == 5 || gUIState.prefs.theme == 6;
    for (size_t k = 0; k < doc.scenes.size(); ++k) {
        const int32_t i = (int32_t)k;
        const Scene& s = doc.scenes[k];
        float L, R;
        // From here on L and R are the visible part of the block, so the label and the menu glyph
        // stay in view when a scene runs off the side.
        if (!SceneBlock(g, s.inTime, s.outTime, L, R)) continue;
        const bool selected = i == ui.timeline.selectedScene;
        ImU32 fill, border;
        if (strong) {
            fill = selected ? ThemeColor(23, 110) : ThemeColor(2, 90);
            border = selected ? ThemeColor(23, 180) : ThemeColor(18, 70);
        } else {
            fill = selected ? ThemeColor(23, 30) : ThemeColor(2, 40);
            border = selected ? ThemeColor(23, 100) : ThemeColor(18, 40);
        }
        list->AddRectFilled(ImVec2(L, top), ImVec2(R, bottom), fill);
        list->AddRect(ImVec2(L, top), ImVec2(R, bottom), border, 0.0f, 0, 1.0f);
        const bool inside = mouse.x >= L && mouse.x <= R && mouse.y >= top && mouse.y <= bottom;
        // Drawn before the rename check below, so a scene being renamed still shows that it is the
        // drop target.
        if (ui.timeline.dropScene == i)
            list->AddRect(ImVec2(L + 1, top + 1), ImVec2(R - 1, bottom - 1), ThemeColor(20, 200), 4.0f, 0, 2.0f);
        // Leaves out the label and the menu glyph, so the old name does not show beneath the
        // inline name field.
        if (i == ui.timeline.renameScene) continue;
        const float w = ImGui::CalcTextSize(s.name).x;
        // Centres the name, but no closer than 3 px to the left end, and drops it whole if it
        // would not end 2 px before the right. With L 100 and R 160, a 50 px name starts at 105
        // and is drawn; a 56 px name starts at 103, would end at 159, and is left out.
        const float x = std::max(L + 3, (L + R - w) / 2);
        if (x + w < R - 2) {
            ImU32 c;
            if (strong) c = selected ? ThemeColor(19, 240) : ThemeColor(16, 200);
            else if (gUIState.prefs.theme == 0) c = selected ? ThemeColor(16) : ThemeColor(16, 180);
            else c = selected ? ThemeColor(22, 200) : ThemeColor(18, 120);
            list->AddText(ImVec2(x, labelY), c, s.name);
        }
        if (inside) {
            const float gx = R - ImGui::CalcTextSize(kMenuGlyph).x - 8;
            list->AddText(ImVec2(gx, labelY), mouse.x >= gx - 4 ? ThemeColor(16) : ThemeColor(18, 160), kMenuGlyph);
        }
    }
}

void DrawPrevNext(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui, float labelY) {
    // The arrows exist only while zoomed on a scene, which is when a saved view is present.
    if (ui.timeline.sceneZoomStart < 0.0f || !HasScene(doc, ui.timeline.selectedScene) || doc.scenes.size() < 2) return;
    // Neighbours go by list index, not by time. For scene 0 the previous index comes out as -1,
    // the same "none" mark the next side uses.
    const int32_t neighbours[2] = {ui.timeline.selectedScene - 1,
                                   ui.timeline.selectedScene + 1 < (int32_t)doc.scenes.size() ? ui.timeline.selectedScene + 1 : -1};
    const char* glyphs[2] = {kPrevGlyph, kNextGlyph};
    const char* ids[2] = {"##scPrev", "##scNext"};
    const float bw = g.sceneLaneHeight + 24.0f;
    for (int k = 0; k < 2; ++k) {
        const int32_t n = neighbours[k];
        const float gw = ImGui::CalcTextSize(glyphs[k]).x;
        const ImVec2 gp(k == 0 ? g.laneLeft + 12 : g.laneRight - gw - 12, labelY);
        list->AddText(gp, n >= 0 ? ThemeColor(16, 160) : ThemeColor(18, 40), glyphs[k]);
        // An end without a neighbour gets a dim glyph but no button, so a press there still
        // reaches the lane.
        if (n < 0) continue;
        ImGui::SetCursorScreenPos(ImVec2(k == 0 ? g.laneLeft : g.laneRight - bw, g.sceneLaneTop));
        ImGui::InvisibleButton(ids[k], ImVec2(bw, g.sceneLaneHeight));
        if (!ImGui::IsItemHovered()) continue;
        list->AddText(gp, ThemeColor(16), glyphs[k]);
        Tooltip("%s", doc.scenes[(size_t)n].name);
        if (ImGui::IsMouseClicked(0)) {
            // SelectScene leaves the view alone, so the range is shown separately. The saved zoom
            // is not touched, so after several steps the toggle still returns to the view from
            // before the first zoom.
            SelectScene(doc, ui, n);
            ShowSceneRange(ui, doc.scenes[(size_t)n].inTime, doc.scenes[(size_t)n].outTime, doc.totalDuration);
        }
    }
}

void DrawGhost(ImDrawList* list, const TimelineGeometry& g, const Document& doc, const UIState& ui, float labelY,
               ImVec2 mouse) {
    float L, R;
    // Besides the conditions for a ghost, the visible part must be wider than 20 px for the frame
    // and its plus sign to be drawn.
    if (!SceneGhostShown(doc, ui) || !SceneBlock(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, L, R) || R - L <= 20.0f) return;
    const float top = g.sceneLaneTop, bottom = top + g.sceneLaneHeight;
    const bool hovered = mouse.x >= L && mouse.x <= R && mouse.y >= top && mouse.y <= bottom;
    const float px = (L + R - ImGui::CalcTextSize("+").x) / 2;
    if (hovered) {
        list->AddRectFilled(ImVec2(L, top), ImVec2(R, bottom), ThemeColor(20, 15));
        list->AddRect(ImVec2(L, top), ImVec2(R, bottom), ThemeColor(22, 140));
        list->AddText(ImVec2(px, labelY), ThemeColor(22, 240), "+");
    } else {
        list->AddRect(ImVec2(L, top), ImVec2(R, bottom), ThemeColor(20, 60));
        list->AddText(ImVec2(px, labelY), ThemeColor(20, 140), "+");
    }
}

void DrawHeader(ImDrawList* list, const TimelineGeometry& g, float labelY, ImVec2 mouse) {
    ImFont* font = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
    const float size = QfFontSize(font) * 0.9f;
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, "Scenes");
    list->AddText(font, size, ImVec2(g.originX + 12, g.sceneLaneTop + (g.sceneLaneHeight - ts.y) / 2), ThemeColor(17),
                  "Scenes");
    // A reference to the shared flag, so a click on the button below already changes the tooltip
    // and the lane's outline in this frame.
    bool& armed = gEditCommands.sceneDrawArmed;
    const char* armGlyph = IconGlyph(0xE131, kArmGlyph, kOldArmGlyph);
    const float gw = ImGui::CalcTextSize(armGlyph).x;
    const float x = g.originX + 12 + ts.x + 6;
    // These bounds are the same rectangle as the button placed below, from x - 2 with width gw +
    // 6. The colour is needed before that button exists, so keep the two in step.
    const bool hovered = mouse.x >= x - 2 && mouse.x <= x + gw + 4 && mouse.y >= g.sceneLaneTop &&
                         mouse.y <= g.sceneLaneTop + g.sceneLaneHeight;
    list->AddText(ImVec2(x, labelY), armed ? ThemeColor(22) : hovered ? ThemeColor(17, 200) : ThemeColor(18, 100),
                  armGlyph);
    ImGui::SetCursorScreenPos(ImVec2(x - 2, g.sceneLaneTop));
    ImGui::InvisibleButton("##scArm", ImVec2(gw + 6, g.sceneLaneHeight));
    if (ImGui::IsItemHovered()) {
        if (ImGui::IsMouseClicked(0)) armed = !armed;
        Tooltip("%s", armed ? "Disarm scene drawing" : "Arm scene drawing");
    }
    if (armed)
        list->AddRect(ImVec2(g.laneLeft - 1, g.sceneLaneTop - 1),
                      ImVec2(g.laneRight + 1, g.sceneLaneTop + g.sceneLaneHeight + 1), ThemeColor(20, 140), 3.0f, 0,
                      2.0f);
}

// The drag-create's time under x, inside the gap it started in.
void CreateRange(const TimelineGeometry& g, const Document& doc, float x, float& lo, float& hi) {
    const SceneLaneGestures& s = gSceneLaneGestures;
    // Holds the moving end inside the gap found at the press, so the new range cannot run over a
    // neighbour. With a gap of 4 to 10 s and the anchor at 6, a pointer at 12 s gives t = 10 and
    // the range 6 to 10.
    const float t = std::clamp(ProjectTime(g, doc, x), s.createGapStart, std::max(s.createGapStart, s.createGapEnd));
    // Ordering by min and max lets the drag go either way from the anchor. The preview and the
    // final scene both come from here, so they cover the same range.
    lo = std::min(t, s.createAnchor);
    hi = std::max(t, s.createAnchor);
}

void LeftClick(const TimelineGeometry& g, Document& doc, UIState& ui, ImVec2 mouse) {
    SceneLaneGestures& s = gSceneLaneGestures;
    // a. The ghost becomes a scene (no undo step of its own), then the click
    // goes on with it selected; while a job owns the project the door says
    // why nothing happens.
    if (SceneGhostShown(doc, ui)) {
        float L, R;
        if (SceneBlock(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, L, R) && mouse.x >= L && mouse.x <= R) {
            if (RefuseEditWhileBusy(ui))
                return;
            MakeSceneFromWorkArea(doc, ui);
        }
    }
    // b. An edge of the selected scene.
    if (HasScene(doc, ui.timeline.selectedScene)) {
        const Scene& sc = doc.scenes[(size_t)ui.timeline.selectedScene];
        // Edges are tested before scene bodies, otherwise a press just inside the selected scene
        // would toggle the zoom instead of taking its edge.
        const bool nearIn = std::fabs(mouse.x - TimeToX(g, sc.inTime)) <= 5.0f;
        const bool nearOut = std::fabs(mouse.x - TimeToX(g, sc.outTime)) <= 5.0f;
        if (nearIn || nearOut) {
            // The door refuses the drag whole, step and all, while a job
            // owns the project.
            if (!BeginScopedGesture("Move scene edge"))
                return;
            s.edgeDrag = ui.timeline.selectedScene;
            // The in edge wins when both are within reach. On a scene spanning x 100 to 104, a
            // press at 102 is near both and drags the in edge.
            s.edgeIsOut = !nearIn;
            return;
        }
    }
    // c. A scene.
    const int32_t hit = SceneAt(g, doc, mouse.x);
    if (hit >= 0) {
        const Scene& sc = doc.scenes[(size_t)hit];
        // Measured from the visible right end, so the menu can be reached on a scene that runs
        // past the lane.
        const float glyphX = std::min(g.laneRight, TimeToX(g, sc.outTime)) - ImGui::CalcTextSize(kMenuGlyph).x - 12;
        if (mouse.x >= glyphX) {
            // Sets the work area and selection directly rather than through SelectScene, so
            // opening the menu does not move the play head or the video.
            SetWorkArea(ui, sc.inTime, sc.outTime);
            ui.timeline.selectedScene = hit;
            ImGui::OpenPopup("##sceneCtx");
        } else if (hit == ui.timeline.selectedScene) {
            if (ui.timeline.sceneZoomStart < 0.0f) {
                // The view must be saved before ShowSceneRange overwrites it.
                ui.timeline.sceneZoomStart = ui.timeline.viewStart;
                ui.timeline.sceneZoomSpan = ui.timeline.viewSpan;
                ShowSceneRange(ui, sc.inTime, sc.outTime, doc.totalDuration);
            } else {
                ui.timeline.viewStart = ui.timeline.sceneZoomStart;
                ui.timeline.viewSpan = ui.timeline.sceneZoomSpan;
                // The duration may have changed since the view was saved, so it is clamped again.
                // Factor 1 with the view's own start as anchor leaves a view that still fits
                // unchanged.
                ClampTimelineSpan(ui, 1.0f, ui.timeline.viewStart, doc.totalDuration);
                ui.timeline.sceneZoomStart = ui.timeline.sceneZoomSpan = -1.0f;
            }
        } else {
            SelectScene(doc, ui, hit);
            // A view saved for the previous scene no longer counts, so the next click on this
            // scene zooms in rather than back out.
            ui.timeline.sceneZoomStart = ui.timeline.sceneZoomSpan = -1.0f;
        }
        return;
    }
    // d. Empty space.
    if (!gEditCommands.sceneDrawArmed) {
        // Only a selected scene is cleared. A work area set without one survives a click on empty
        // space, and so does its ghost.
        if (ui.timeline.selectedScene >= 0) Deselect(ui);
        return;
    }
    const float t = ProjectTime(g, doc, mouse.x);
    // Narrows the free gap around the press from the whole project down to the nearest scene end
    // before it and the nearest start after it. With scenes at 0 to 4 and 10 to 12 s, a press at 6
    // s gives 4 to 10.
    float g0 = 0.0f, g1 = std::max(0.0f, doc.totalDuration);
    for (const Scene& sc : doc.scenes) {
        if (sc.outTime <= t) g0 = std::max(g0, sc.outTime);
        if (sc.inTime >= t) g1 = std::min(g1, sc.inTime);
    }
    s.createGapStart = g0;
    s.createGapEnd = g1;
    s.createAnchor = std::clamp(t, g0, std::max(g0, g1));
    s.createActive = true;
    ui.timeline.renameScene = -1;
}

void EdgeDrag(const TimelineGeometry& g, Document& doc, UIState& ui, ImVec2 mouse) {
    SceneLaneGestures& s = gSceneLaneGestures;
    if (s.edgeDrag < 0) return;
    // Ends the drag on release, and also when the scene's index stops being valid during the drag.
    if (!ImGui::GetIO().MouseDown[0] || !HasScene(doc, s.edgeDrag)) {
        s.edgeDrag = -1;
        return;
    }
    float t = ProjectTime(g, doc, mouse.x);
    for (size_t k = 0; k < doc.scenes.size(); ++k) {
        if ((int32_t)k == s.edgeDrag) continue;
        // Magnetism is measured in pixels, so its reach in seconds shrinks as the view zooms in.
        // The first scene in list order with an edge under 8 px away wins, its in edge before its
        // out edge, and its exact time replaces the frame-snapped one so the two scenes meet.
        if (std::fabs(TimeToX(g, t) - TimeToX(g, doc.scenes[k].inTime)) < 8.0f) {
            t = doc.scenes[k].inTime;
            break;
        }
        if (std::fabs(TimeToX(g, t) - TimeToX(g, doc.scenes[k].outTime)) < 8.0f) {
            t = doc.scenes[k].outTime;
            break;
        }
    }
    SetSceneEdge(doc, ui, s.edgeDrag, s.edgeIsOut, t);
    // While stopped, the play head and video follow the edge, showing the frame being cut on;
    // during playback they are left alone.
    if (!ui.transport.playing) {
        ui.transport.playheadTime = t;
        SeekVideo(t);
    }
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
}

void CreateDrag(const TimelineGeometry& g, Document& doc, UIState& ui, ImVec2 mouse) {
    SceneLaneGestures& s = gSceneLaneGestures;
    if (!s.createActive) return;
    // Nothing is added to the project while the button is held; DrawScenesLane only paints a
    // preview.
    if (ImGui::GetIO().MouseDown[0]) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        return;
    }
    // Cleared before any of the exits below, so a refused or too short drag does not carry on into
    // the next frame.
    s.createActive = false;
    float lo, hi;
    CreateRange(g, doc, mouse.x, lo, hi);
    // Needs at least two frames, 0.08 s at 25 fps, so a plain click makes no scene. It clears the
    // selection instead, and drawing stays armed for another try.
    if (hi - lo < 2.0f / g.fps || RefuseEditWhileBusy(ui)) {
        if (ui.timeline.selectedScene >= 0) Deselect(ui);
        return;
    }
    const int32_t made = AddSceneOverRange(doc, ui, lo, hi);
    // The rename starts only if a scene was really added. The lane draws the name field after this
    // call, in the same frame.
    if (made >= 0) BeginSceneRename(doc, ui, made, true);
    gEditCommands.sceneDrawArmed = false;
}

}  // namespace

void SelectScene(const Document& doc, UIState& ui, int32_t i) {
    if (!HasScene(doc, i)) return;
    const Scene& s = doc.scenes[(size_t)i];
    SetWorkArea(ui, s.inTime, s.outTime);
    ui.timeline.selectedScene = i;
    // During playback the play head keeps running and only the selection and work area change.
    if (!ui.transport.playing) {
        ui.transport.playheadTime = s.inTime;
        SeekVideo(s.inTime);
    }
    // A scene without keywords leaves the ones already held in place.
    if (s.keywords[0]) std::snprintf(ui.timeline.sceneKeywords, sizeof ui.timeline.sceneKeywords, "%s", s.keywords);
}

void ShowSceneRange(UIState& ui, float in, float out, float contentLength) {
    ui.timeline.viewStart = in;
    ui.timeline.viewSpan = out - in;
    // The anchor equals the new start, so the scene begins at the left edge unless the project's
    // end pushes the view back. An empty scene at 10 s gets the 0.5 s minimum span and, with no
    // usable anchor fraction, is centred from 9.75 to 10.25.
    ClampTimelineSpan(ui, 1.0f, in, contentLength);
}

bool SceneBlock(const TimelineGeometry& g, float in, float out, float& L, float& R) {
    const float xi = TimeToX(g, in), xo = TimeToX(g, out);
    // L and R are left unwritten on false, so callers must test the result first. Touching the
    // lane's border counts as in view and can give a block of zero width.
    if (xo < g.laneLeft || xi > g.laneRight) return false;
    L = std::max(g.laneLeft, xi);
    R = std::min(g.laneRight, xo);
    return true;
}

int32_t SceneDropTargetAt(const Document& doc, float x, float y) {
    return gLastSceneLaneShown ? SceneBlockAt(gLastSceneLane, doc, x, y) : -1;
}

bool SceneGhostShown(const Document& doc, const UIState& ui) {
    if (!HasValidRange(ui) || ui.timeline.selectedScene >= 0) return false;
    // Both ends must match within 0.01 s. A scene at 2 to 5 s hides the ghost of a work area at
    // 2.005 to 4.995, so clicking cannot lay a second scene over it.
    for (const Scene& s : doc.scenes)
        if (std::fabs(s.inTime - ui.timeline.workAreaIn) < 0.01f && std::fabs(s.outTime - ui.timeline.workAreaOut) < 0.01f) return false;
    return true;
}

void DrawScenesLane(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    SceneLaneGestures& s = gSceneLaneGestures;
    ImFont* label = gFonts.fontSmall;
    if (label) ImGui::PushFont(label);
    const float labelY = g.sceneLaneTop + (g.sceneLaneHeight - ImGui::GetFontSize()) / 2;
    gLastSceneLane = g;
    gLastSceneLaneShown = !g.traceMode;
    list->AddRectFilled(ImVec2(g.laneLeft, g.sceneLaneTop), ImVec2(g.laneRight, g.sceneLaneTop + g.sceneLaneHeight),
                        ThemeColor(12));
    if (!g.traceMode) {
        // Set before the blocks are drawn, so the drop outline follows the pointer without a
        // frame's delay.
        ui.timeline.dropScene = ui.timeline.fileDragOver ? SceneBlockAt(g, doc, mouse.x, mouse.y) : -1;
        DrawSceneBlocks(list, g, doc, ui, labelY, mouse);
        if (s.createActive && io.MouseDown[0]) {
            float lo, hi;
            CreateRange(g, doc, mouse.x, lo, hi);
            // The preview appears from one frame of length, although releasing needs two to make a
            // scene.
            if (hi - lo >= 1.0f / g.fps) {
                const float a = std::max(g.laneLeft, TimeToX(g, lo)), b = std::min(g.laneRight, TimeToX(g, hi));
                const float top = g.sceneLaneTop, bottom = top + g.sceneLaneHeight;
                list->AddRectFilled(ImVec2(a, top), ImVec2(b, bottom), ThemeColor(20, 40));
                list->AddRect(ImVec2(a, top), ImVec2(b, bottom), ThemeColor(22, 180), 0.0f, 0, 1.0f);
            }
        }
        DrawPrevNext(list, g, doc, ui, labelY);
        DrawGhost(list, g, doc, ui, labelY, mouse);
        DrawHeader(list, g, labelY, mouse);
    }
    if (label) ImGui::PopFont();

    if (!g.traceMode) {
        // Placed after the arrows' buttons because ImGui gives the hover to the first of two
        // overlapping items. Put earlier, the lane would swallow the clicks meant for previous and
        // next.
        ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, g.sceneLaneTop));
        ImGui::InvisibleButton("##scenelane", ImVec2(std::max(1.0f, g.laneWidth), g.sceneLaneHeight));
        const bool hovered = ImGui::IsItemHovered();
        // While a name is being edited the lane ignores presses, so a click cannot change the
        // selection under the open field.
        if (ui.timeline.renameScene < 0) {
            if (hovered && s.edgeDrag < 0 && !s.createActive) {
                bool nearEdge = false;
                if (HasScene(doc, ui.timeline.selectedScene)) {
                    const Scene& sc = doc.scenes[(size_t)ui.timeline.selectedScene];
                    nearEdge = std::fabs(mouse.x - TimeToX(g, sc.inTime)) <= 5.0f ||
                               std::fabs(mouse.x - TimeToX(g, sc.outTime)) <= 5.0f;
                }
                if (nearEdge) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
                else if (gEditCommands.sceneDrawArmed) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
            }
            if (hovered && ImGui::IsMouseClicked(0)) LeftClick(g, doc, ui, mouse);
            if (hovered && ImGui::IsMouseClicked(1)) {
                const int32_t hit = SceneAt(g, doc, mouse.x);
                if (hit >= 0) {
                    // A right click selects without moving the play head. On empty space the
                    // selection stays as it was and the menu opens all the same.
                    ui.timeline.selectedScene = hit;
                    SetWorkArea(ui, doc.scenes[(size_t)hit].inTime, doc.scenes[(size_t)hit].outTime);
                }
                ImGui::OpenPopup("##sceneCtx");
            }
        }
        const bool showHint = doc.scenes.empty() && hovered && gEditCommands.sceneDrawArmed;
        // The capped step moves the fade by at most 4/30, about 0.13, in one frame, so a long
        // pause between frames cannot make the hint jump in. At full speed it takes a quarter of a
        // second.
        const float dt = std::min(io.DeltaTime, 1.0f / 30.0f);
        s.hintAlpha = std::clamp(s.hintAlpha + (showHint ? 4.0f : -4.0f) * dt, 0.0f, 1.0f);
        if (s.hintAlpha > 0.01f) {
            ImFont* font = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
            const float size = QfFontSize(font);
            const char* hint = "Drag to create a scene";
            const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, hint);
            list->AddText(font, size,
                          ImVec2(g.laneLeft + (g.laneWidth - ts.x) / 2, g.sceneLaneTop + (g.sceneLaneHeight - ts.y) / 2),
                          ThemeColor(18, (int)(s.hintAlpha * 120)), hint);
            ui.shell.animating = true;
        }
    }
    // Both drags run after the click handling, so a gesture acts in the frame of its press. They
    // also run in trace mode, so a release there still ends a drag.
    EdgeDrag(g, doc, ui, mouse);
    CreateDrag(g, doc, ui, mouse);

    DrawSceneMenu(g, doc, ui);
    DrawSceneRename(g, doc, ui);
    DrawSceneBackgroundPopup(g, doc, ui);
}
