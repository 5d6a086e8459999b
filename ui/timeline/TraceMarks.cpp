// Trace marks, selection and menu (see TraceMarks.h).
//
// The imported markers' times come from UIState; their records (on or off,
// recipe) are the trace tab's, reached through the timeline's slot.
#include "ui/timeline/TraceMarks.h"

#include "model/ThemeColors.h"
#include "interchange/MarkerImport.h"
#include "presets/Recipes.h"
#include "session/ProjectValues.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/timeline/TimelineHooks.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>

namespace {

// Draws the suggestion and marker marks over the trace area and turns mouse and key input into
// changes of the current mark, the selection, the on/off flags and the play head. DrawTraceMarks
// works in a fixed order each frame: suggestions, arrow keys, imported markers, band selection,
// then the menu, and the last two depend on the hover results of the mark loops. The current mark,
// the selections and the band live in ui.panels between frames; both kinds of mark share one
// current mark but keep separate selection lists. Suggestions are changed through session setters,
// marker records directly.
constexpr const char* kOnGlyph = "\xef\x88\x85";      // U+F205
constexpr const char* kOffGlyph = "\xef\x88\x84";     // U+F204
constexpr const char* kRecipeGlyph = "\xef\x97\x92";  // U+F5D2
constexpr const char* kImportGlyph = "\xef\x82\xab";  // U+F0AB
// Indexed by a recipe's shape; DrawMenu clamps the shape to 0..6 so that it stays inside these
// seven entries.
constexpr const char* kShapeGlyphs[7] = {"\xef\x94\xa5", "\xee\x94\xad", "\xef\x9e\xad", "\xef\x9d\xb3",
                                         "\xef\x94\xa5", "\xef\x91\xb8", "\xef\x80\xb9"};

bool Contains(const std::vector<int32_t>& v, int32_t i) { return std::find(v.begin(), v.end(), i) != v.end(); }

// Does nothing during playback, so a click or key step then changes the current mark without
// pulling the play head away. When stopped, the play head moves even with no video loaded; only
// the video seek depends on one.
void SeekTo(UIState& ui, float t) {
    if (ui.transport.playing) return;
    ui.transport.playheadTime = t;
    if (gLiveVideoPlayer.loaded) VideoSeek(gLiveVideoPlayer, t);
}

// Empties both kinds together but leaves the current mark alone; a caller that wants that dropped
// too resets currentMarkerKind and currentMarkerIndex itself.
void ClearSelections(UIState& ui) {
    ui.panels.selectedSuggestions.clear();
    ui.panels.selectedMarkers.clear();
}

// A dashed stem over [x0, x1]. The dashes are upright, so each is a thin
// rectangle, all of a stem's written in one reservation.
void Dashes(ImDrawList* list, float x0, float x1, float y0, float bottom, bool on, ImU32 base) {
    const float length = on ? 3.5f : 3.0f, every = on ? 6.0f : 7.0f;
    // Only the colour part of base is kept; the alpha is replaced by 180 for a mark that is on and
    // 35 for one that is off.
    const ImU32 c = (base & 0x00FFFFFFu) | ((ImU32)(on ? 180 : 35) << 24);
    // Without this an empty or inverted span would give a dash count of zero or less to the
    // reservation below.
    if (!(bottom > y0)) return;
    // Rounded up so that a last partial dash is kept: a stem that is on and 20 pixels tall gets
    // ceil(20 / 6) = 4 dashes at 0, 6, 12 and 18, and the min in the loop cuts the last one to 2
    // pixels.
    const int32_t n = (int32_t)std::ceil((bottom - y0) / every);
    // Each PrimRect writes 4 vertices and 6 indices, so the loop must write exactly n rectangles
    // to fill what is reserved here.
    list->PrimReserve(n * 6, n * 4);
    for (int32_t k = 0; k < n; ++k) {
        const float y = y0 + every * (float)k;
        list->PrimRect(ImVec2(x0, y), ImVec2(x1, std::min(y + length, bottom)), c);
    }
}

// A long film shows thousands of stems, closer than their width when zoomed
// out: stems of one look that touch are drawn as one stem as wide as their
// union (the dashes line up, as every stem starts at the same height).
struct StemRun {
    // While open is false the other fields are stale and nothing is drawn from them. In an open
    // run x0..x1 is the union of the merged stems, and the rest is the look and height a further
    // stem has to share to join.
    bool open = false;
    float x0 = 0, x1 = 0, y0 = 0, bottom = 0;
    bool on = false;
    ImU32 base = 0;
};

// A run reaches the draw list only here, so this must be called before drawing something that
// should lie over the pending stems, and once more after the last AddStem.
void FlushStems(ImDrawList* list, StemRun& run) {
    if (run.open) Dashes(list, run.x0, run.x1, run.y0, run.bottom, run.on, run.base);
    run.open = false;
}

void AddStem(ImDrawList* list, StemRun& run, float x, float y0, float bottom, bool on, ImU32 base) {
    const float half = (on ? 1.5f : 1.0f) * 0.5f;
    // Both ends are tested because the marks need not arrive in order of x. Stems that are on are
    // 1.5 wide: one at 100 covers 99.25 to 100.75, so one at 101 (100.25 to 101.75) widens the run
    // to 99.25..101.75, while one at 102 would start at 101.25 and open a new run. Comparing the
    // heights exactly works because the marks of one loop are passed the same values.
    if (run.open && run.on == on && run.base == base && run.y0 == y0 && run.bottom == bottom &&
        x - half <= run.x1 && x + half >= run.x0) {
        run.x0 = std::min(run.x0, x - half);
        run.x1 = std::max(run.x1, x + half);
        return;
    }
    FlushStems(list, run);
    run = StemRun{true, x - half, x + half, y0, bottom, on, base};
}

void DrawMenu(UIState& ui) {
    StyleScopePopup scope;
    // The id has to match the one DrawTraceMarks opens, in the same window. EndPopup belongs only
    // to a BeginPopup that returned true, hence the early return.
    if (!ImGui::BeginPopup("##traceMarkerCtx")) return;
    std::vector<TraceRecord>& events = ui.video.trace.events;
    // Every target's on/off flag and recipe, suggestion or marker alike.
    auto each = [&](auto&& fn) {
        // A suggestion's choices are the project's: they change through the session.
        for (int32_t i : ui.panels.menuSuggestions)
            if (i >= 0 && i < (int32_t)events.size()) {
                const TraceRecord& s = events[(size_t)i];
                bool on = s.accepted;
                // fn edits a copy, never the record itself, so that both values can be handed to
                // the setters afterwards.
                char recipe[sizeof s.presetName];
                std::memcpy(recipe, s.presetName, sizeof recipe);
                fn(on, recipe, sizeof recipe);
                // Ends the text whatever the copy or fn left in the last byte, before it is passed
                // on as a string.
                recipe[sizeof recipe - 1] = 0;
                SetTraceSuggestionAccepted(ui, i, on);
                SetTraceSuggestionRecipe(ui, i, recipe);
            }
        for (int32_t i : ui.panels.menuMarkers) {
            if (ProToolsMarker* m = TimelineImportedMarker(i)) {
                bool on = m->enabled != 0;
                // The recipe is edited in the record's own buffer, so only the flag has to be
                // written back.
                fn(on, m->recipe, sizeof m->recipe);
                m->enabled = on ? 1 : 0;
            } else {
                // A marker known by its time only is on, as it is drawn.
                bool on = true;
                char recipe[64] = {};
                // Nothing is written back here: the edits end with these locals, but the marker
                // still counts as on for the Import item.
                fn(on, recipe, sizeof recipe);
            }
        }
    };
    char label[64];
    std::snprintf(label, sizeof label, "%s  On", kOnGlyph);
    if (ImGui::MenuItem(label)) each([](bool& on, char*, size_t) { on = true; });
    std::snprintf(label, sizeof label, "%s  Off", kOffGlyph);
    if (ImGui::MenuItem(label)) each([](bool& on, char*, size_t) { on = false; });
    if (!gSavedRecipes.empty()) {
        std::snprintf(label, sizeof label, "%s  Recipe", kRecipeGlyph);
        if (ImGui::BeginMenu(label)) {
            if (ImGui::MenuItem("(none)")) each([](bool&, char* name, size_t) { name[0] = 0; });
            for (size_t r = 0; r < gSavedRecipes.size(); ++r) {
                const EventPreset& recipe = gSavedRecipes[r];
                if (RecentRow(kShapeGlyphs[std::clamp(recipe.shape, 0, 6)], recipe.name, false, recipe.shape))
                    each([&](bool&, char* name, size_t size) { std::snprintf(name, size, "%s", recipe.name); });
            }
            ImGui::EndMenu();
        }
    }
    ImGui::Separator();
    bool anyOn = false;
    // Evaluated after the On and Off items, so a choice made in this frame already counts. One
    // target that is on is enough to enable Import.
    each([&](bool& on, char*, size_t) { anyOn = anyOn || on; });
    if (!anyOn) ImGui::BeginDisabled(true);
    std::snprintf(label, sizeof label, "%s  Import", kImportGlyph);
    // Only raises a request flag; the import is not carried out here.
    if (ImGui::MenuItem(label)) ui.panels.traceImportRequest = true;
    if (!anyOn) ImGui::EndDisabled();
    ImGui::EndPopup();
}

}  // namespace

// The results are indices into trace.events, not copies. The list is cleared first, so a caller
// can reuse its vector, and it is empty when no suggestion passes.
void ShownSuggestions(const UIState& ui, std::vector<int32_t>& out) {
    out.clear();
    for (size_t i = 0; i < ui.video.trace.events.size(); ++i)
        if (ThresholdExceeded(ui.video.trace.events[i], ui.project.opticalDetail, ui.project.traceKeepAbove)) out.push_back((int32_t)i);
}

void GoToTraceSuggestion(UIState& ui, const std::vector<int32_t>& list, int32_t i, float videoStart) {
    if (list.empty()) return;
    // i is a position in the list, while currentMarkerIndex stores the event index found there.
    // With the list {2, 5, 9} and i = 7, i becomes 2 and event 9 becomes current.
    i = std::clamp(i, 0, (int32_t)list.size() - 1);
    ui.panels.currentMarkerKind = MarkKind::Suggestion;
    ui.panels.currentMarkerIndex = list[(size_t)i];
    // Suggestion times count from the start of the video, so videoStart turns them into timeline
    // time.
    SeekTo(ui, videoStart + ui.video.trace.events[(size_t)list[(size_t)i]].time);
}

void StepTraceSuggestion(UIState& ui, int32_t direction, bool shift, float videoStart) {
    std::vector<int32_t> S;
    ShownSuggestions(ui, S);
    if (S.empty()) return;
    // Position of the current mark among the shown suggestions. It stays -1 when a marker or
    // nothing is current, or when the slice level now hides the current suggestion.
    int32_t c = -1;
    if (ui.panels.currentMarkerKind == MarkKind::Suggestion)
        for (size_t k = 0; k < S.size(); ++k)
            if (S[k] == ui.panels.currentMarkerIndex) c = (int32_t)k;
    if (direction > 0) {
        // With no current suggestion, stepping right begins at the first one. At the last one the
        // function returns before it touches the selection.
        const int32_t n = c >= 0 ? c + 1 : 0;
        if (n >= (int32_t)S.size()) return;
        if (!shift) {
            ui.panels.selectedSuggestions.clear();
        } else {
            // Both the mark being left and the one reached are selected, so the first shift step
            // already gives two. The checks keep an index from entering the list twice.
            if (c >= 0 && !Contains(ui.panels.selectedSuggestions, S[(size_t)c])) ui.panels.selectedSuggestions.push_back(S[(size_t)c]);
            if (!Contains(ui.panels.selectedSuggestions, S[(size_t)n])) ui.panels.selectedSuggestions.push_back(S[(size_t)n]);
        }
        GoToTraceSuggestion(ui, S, n, videoStart);
    } else if (!shift) {
        ui.panels.selectedSuggestions.clear();
        // With no current suggestion the step starts past the end and lands on the last one. From
        // the first, c - 1 is -1, which GoToTraceSuggestion clamps back to 0.
        GoToTraceSuggestion(ui, S, (c < 0 ? (int32_t)S.size() : c) - 1, videoStart);
    } else if (!ui.panels.selectedSuggestions.empty()) {
        // Shrinking removes the entry added last; the current mark and the play head stay where
        // they are.
        ui.panels.selectedSuggestions.pop_back();
    }
}

void DrawTraceMarks(ImDrawList* list, const TimelineGeometry& g, UIState& ui, const TraceArea& a) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    const float top = a.top, bottom = a.top + a.height;
    const bool menuOpen = ImGui::IsPopupOpen("##traceMarkerCtx");
    // False while the menu is open, so a click that belongs to the menu cannot also hit a line,
    // start a band or reopen the menu. The head tests below check menuOpen themselves, because
    // they reach 2 pixels above the area.
    const bool areaHovered = !menuOpen && mouse.x >= g.laneLeft && mouse.x <= g.laneRight && mouse.y >= top &&
                             mouse.y <= bottom;
    const size_t selectionCount = ui.panels.selectedSuggestions.size() + ui.panels.selectedMarkers.size();
    bool hovered = false;
    // Cleared every frame and set again by the loops below, where a later mark under the mouse
    // replaces an earlier one.
    ui.panels.hoveredSuggestion = ui.panels.hoveredMarker = -1;
    const ImU32 accent = ThemeColor(20);
    auto withAlpha = [](ImU32 c, int alpha) { return (c & 0x00FFFFFFu) | ((ImU32)std::clamp(alpha, 0, 255) << 24); };
    const bool resultShown = ui.video.trace.valid && ui.video.trace.frames.size() >= 2;

    // 1. Suggestions.
    StemRun stems;
    if (resultShown && ui.panels.traceSourceFilter != TraceSourceFilter::Markers) {
        for (size_t k = 0; k < ui.video.trace.events.size(); ++k) {
            TraceRecord& s = ui.video.trace.events[k];
            const int32_t i = (int32_t)k;
            if (!ThresholdExceeded(s, ui.project.opticalDetail, ui.project.traceKeepAbove)) continue;
            const float tt = a.videoStart + s.time;
            const float x = TimeToX(g, tt);
            // Marks outside the lane are skipped before the hit tests, so they can be neither
            // hovered nor clicked.
            if (x < g.laneLeft || x > g.laneRight) continue;
            const bool current = ui.panels.currentMarkerKind == MarkKind::Suggestion && ui.panels.currentMarkerIndex == i;
            const bool selected = Contains(ui.panels.selectedSuggestions, i);
            const ImU32 M = ThemeColor(67, (int)(255.0f / ((float)s.peelLayer * 0.5f + 1.0f)));
            const bool onLine = !menuOpen && areaHovered && std::fabs(mouse.x - x) <= 4.0f;
            const bool onHead = !menuOpen && std::fabs(mouse.x - x) <= 9.0f && mouse.y >= top - 2 && mouse.y <= top + 14;
            if (ImGui::IsMouseClicked(0) && !ui.panels.bandSelecting) {
                // Tested before the line because the two zones overlap. A click on the head
                // switches the suggestion without making it current or moving the play head.
                if (onHead) {
                    SetTraceSuggestionAccepted(ui, i, !s.accepted);
                    ClearSelections(ui);
                } else if (onLine) {
                    ui.panels.currentMarkerKind = MarkKind::Suggestion;
                    ui.panels.currentMarkerIndex = i;
                    ClearSelections(ui);
                    SeekTo(ui, tt);
                }
            }
            if (onLine || onHead) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                ui.panels.hoveredSuggestion = i;
                hovered = true;
            }
            if (current || selected) {
                // Draws the pending stems first, so that this highlighted line lies over the marks
                // that came before it.
                FlushStems(list, stems);
                list->AddLine(ImVec2(x, top + 12), ImVec2(x, bottom), withAlpha(accent, 200), 2.0f);
            } else {
                // Stems may be drawn later than the heads because they do not overlap: a head is
                // centred at top + 6 with radius 5 and so ends near top + 11, and the stem starts
                // at top + 12.
                AddStem(list, stems, x, top + 12, bottom, s.accepted, M);
            }
            if (current) {
                // Shows the time the suggestion would cover, cut to the lane. With tt = 10, an
                // offset of 0.5 and a duration of 2 it spans 9.5 to 11.5.
                const float x0 = std::max(g.laneLeft, TimeToX(g, tt - s.suggestedSyncOffset));
                const float x1 = std::min(g.laneRight, TimeToX(g, tt - s.suggestedSyncOffset + s.suggestedDuration));
                list->AddRectFilled(ImVec2(x0, top), ImVec2(x1, bottom), withAlpha(accent, 15));
                list->AddLine(ImVec2(x0, bottom - 2), ImVec2(x1, bottom - 2), withAlpha(accent, 80), 1.5f);
            }
            const ImVec2 head(x, top + 6);
            if (s.accepted)
                list->AddCircleFilled(head, 5, (current || selected) ? withAlpha(accent, 220) : withAlpha(M, 220), 12);
            else
                list->AddCircle(head, 5, (current || selected) ? withAlpha(accent, 140) : withAlpha(M, 100), 12, 1.5f);
            if (s.presetName[0]) {
                list->AddCircleFilled(head, 2, IM_COL32(255, 255, 255, s.accepted ? 200 : 100), 6);
                if (onHead) Tooltip("%s", s.presetName);
            }
        }
    }

    FlushStems(list, stems);

    // 2. Arrow keys.
    if (resultShown && ui.panels.traceSourceFilter != TraceSourceFilter::Markers && !io.WantTextInput) {
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow), true))
            StepTraceSuggestion(ui, 1, io.KeyShift, a.videoStart);
        else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow), true))
            StepTraceSuggestion(ui, -1, io.KeyShift, a.videoStart);
    }

    // 3. Imported markers.
    const std::vector<float>& markers = ui.panels.traceTab.importedMarkers[0];
    if (!markers.empty() && ui.panels.traceSourceFilter != TraceSourceFilter::Suggestions) {
        const ImU32 B = ThemeColor(69);
        for (size_t k = 0; k < markers.size(); ++k) {
            const int32_t i = (int32_t)k;
            // Marker times are used as timeline times, without the videoStart that suggestions
            // need.
            const float x = TimeToX(g, markers[k]);
            if (x < g.laneLeft || x > g.laneRight) continue;
            const bool current = ui.panels.currentMarkerKind == MarkKind::Marker && ui.panels.currentMarkerIndex == i;
            const bool selected = Contains(ui.panels.selectedMarkers, i);
            ProToolsMarker* record = TimelineImportedMarker(i);
            const bool onLine = !menuOpen && areaHovered && std::fabs(mouse.x - x) <= 5.0f;
            const bool onHead = !menuOpen && std::fabs(mouse.x - x) <= 7.0f && mouse.y >= top - 2 && mouse.y <= top + 13;
            if (ImGui::IsMouseClicked(0) && !ui.panels.bandSelecting) {
                if (onHead) {
                    // A marker without a record has no flag to switch; the click still clears the
                    // selections.
                    if (record) record->enabled = record->enabled ? 0 : 1;
                    ClearSelections(ui);
                } else if (onLine) {
                    ui.panels.currentMarkerKind = MarkKind::Marker;
                    ui.panels.currentMarkerIndex = i;
                    ClearSelections(ui);
                    SeekTo(ui, markers[k]);
                }
            }
            if (onLine || onHead) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                ui.panels.hoveredMarker = i;
                hovered = true;
            }
            // A marker without a record is drawn as on, which matches how the menu counts it.
            const bool on = !record || record->enabled;
            if (current || selected) {
                FlushStems(list, stems);
                list->AddLine(ImVec2(x, top + 13), ImVec2(x, bottom), withAlpha(accent, 200), 2.0f);
            } else {
                AddStem(list, stems, x, top + 13, bottom, on, B);
            }
            const float y = top + 6;
            const ImU32 headColor = withAlpha(selected ? accent : B, on ? 220 : 100);
            if (on)
                list->AddQuadFilled(ImVec2(x, y - 5), ImVec2(x + 5, y), ImVec2(x, y + 5), ImVec2(x - 5, y), headColor);
            else
                list->AddQuad(ImVec2(x, y - 5), ImVec2(x + 5, y), ImVec2(x, y + 5), ImVec2(x - 5, y), headColor, 1.5f);
            if (record && record->recipe[0]) {
                list->AddCircleFilled(ImVec2(x, y), 2, IM_COL32(255, 255, 255, on ? 200 : 100), 6);
                if (onHead) Tooltip("%s", record->recipe);
            }
        }
    }

    // The run is local to this call, so one still open here would be lost without this flush.
    FlushStems(list, stems);

    // 4. Band selection.
    if (areaHovered && !hovered && !ui.panels.sliceDragging && ImGui::IsMouseClicked(0) && !ui.panels.bandSelecting) {
        ui.panels.bandSelecting = true;
        ui.panels.bandAdditive = io.KeyShift;
        ui.panels.bandStartX = ui.panels.bandEndX = mouse.x;
        // Shift keeps the selection as the base that the band adds to; without it the base is
        // empty and the band replaces what was selected.
        ui.panels.bandBaseSuggestions = ui.panels.bandAdditive ? ui.panels.selectedSuggestions : std::vector<int32_t>{};
        ui.panels.bandBaseMarkers = ui.panels.bandAdditive ? ui.panels.selectedMarkers : std::vector<int32_t>{};
    }
    if (ui.panels.bandSelecting) {
        if (io.MouseDown[0]) {
            ui.panels.bandEndX = mouse.x;
            // Up to 3 pixels the gesture still counts as a click, and the selection is left alone
            // until the button is released.
            if (std::fabs(ui.panels.bandEndX - ui.panels.bandStartX) > 3.0f) {
                const float t0 = XToTime(g, std::min(ui.panels.bandStartX, ui.panels.bandEndX));
                const float t1 = XToTime(g, std::max(ui.panels.bandStartX, ui.panels.bandEndX));
                ui.panels.currentMarkerKind = MarkKind::None;
                ui.panels.currentMarkerIndex = -1;
                // Rebuilt from the base on every frame of the drag, so marks drop out again when
                // the band gets narrower. Marks already in the base are skipped below to avoid
                // duplicates.
                ui.panels.selectedSuggestions = ui.panels.bandBaseSuggestions;
                ui.panels.selectedMarkers = ui.panels.bandBaseMarkers;
                if (ui.video.trace.valid && ui.panels.traceSourceFilter != TraceSourceFilter::Markers)
                    for (size_t k = 0; k < ui.video.trace.events.size(); ++k) {
                        const TraceRecord& s = ui.video.trace.events[k];
                        const float tt = a.videoStart + s.time;
                        if (ThresholdExceeded(s, ui.project.opticalDetail, ui.project.traceKeepAbove) && tt >= t0 && tt <= t1 &&
                            !Contains(ui.panels.bandBaseSuggestions, (int32_t)k))
                            ui.panels.selectedSuggestions.push_back((int32_t)k);
                    }
                if (ui.panels.traceSourceFilter != TraceSourceFilter::Suggestions)
                    for (size_t k = 0; k < markers.size(); ++k)
                        if (markers[k] >= t0 && markers[k] <= t1 && !Contains(ui.panels.bandBaseMarkers, (int32_t)k))
                            ui.panels.selectedMarkers.push_back((int32_t)k);
                // Only the drawn rectangle is cut to the lane; the time range above comes from the
                // uncut mouse positions.
                const float l = std::max(g.laneLeft, std::min(ui.panels.bandStartX, ui.panels.bandEndX));
                const float r = std::min(g.laneRight, std::max(ui.panels.bandStartX, ui.panels.bandEndX));
                list->AddRectFilled(ImVec2(l, top), ImVec2(r, bottom), withAlpha(accent, 20));
                list->AddRect(ImVec2(l, top), ImVec2(r, bottom), withAlpha(accent, 80), 0.0f, 0, 1.0f);
            }
        } else {
            // A plain click on empty space clears everything, while one with shift keeps the
            // selection.
            if (std::fabs(ui.panels.bandEndX - ui.panels.bandStartX) <= 3.0f && !ui.panels.bandAdditive) {
                ui.panels.currentMarkerKind = MarkKind::None;
                ui.panels.currentMarkerIndex = -1;
                ClearSelections(ui);
            }
            ui.panels.bandSelecting = false;
        }
    }

    // 5. The mark menu.
    if (areaHovered && ImGui::IsMouseClicked(1) && (selectionCount > 0 || hovered)) {
        ui.panels.menuSuggestions.clear();
        ui.panels.menuMarkers.clear();
        // An existing selection takes precedence over the mark under the mouse, even if that mark
        // is not part of it.
        if (selectionCount > 0) {
            ui.panels.menuSuggestions = ui.panels.selectedSuggestions;
            ui.panels.menuMarkers = ui.panels.selectedMarkers;
        } else {
            if (ui.panels.hoveredSuggestion >= 0) ui.panels.menuSuggestions.push_back(ui.panels.hoveredSuggestion);
            if (ui.panels.hoveredMarker >= 0) ui.panels.menuMarkers.push_back(ui.panels.hoveredMarker);
        }
        // The target lists are filled before this, as DrawMenu reads them in this same frame.
        ImGui::OpenPopup("##traceMarkerCtx");
    }
    DrawMenu(ui);
}
