// The events tab's frame and the single-event inspector's top rows (see
// EventsTab.h). The cards below the header live in their own files; this
// file places them on the grid in their order.
#include "ui/panels/EventsTab.h"
#include "ui/panels/EventList.h"

#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/InspectorEdits.h"
#include "session/RenderQueue.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/BedLayersCard.h"
#include "ui/panels/ClipSourceCard.h"
#include "ui/panels/EventCurveEditors.h"
#include "ui/panels/InspectorParams.h"
#include "ui/panels/InspectorTools.h"
#include "ui/panels/KeywordField.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/PannerView.h"
#include "ui/panels/RecipePanel.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// pannerOpen in here swaps the inspector's cards for the panner view, and the header and keyword
// rows leave out controls while it is set.
EventsTabState gEventsTab;

// ---- shared helpers -------------------------------------------------------

InspectorGrid StartInspectorGrid(ImVec2 pos, float inspectorWidth, float panelHeight, float fontSize,
                                 float rowHeight) {
    // Positions other than pos are relative to the window. With width 400, font size 20 and
    // rowHeight 30, pad is 12, gap 7.2, innerWidth 376, curveWidth 338.8 and toolX 358, so the
    // tool column ends at 388, one pad short of the edge.
    InspectorGrid g;
    g.pos = pos;
    g.inspectorWidth = inspectorWidth;
    g.panelHeight = panelHeight;
    g.fontSize = fontSize;
    g.pad = std::max(fontSize * 0.6f, 10.0f);
    g.gap = g.pad * 0.6f;
    g.innerWidth = inspectorWidth - 2.0f * g.pad;
    g.rowHeight = rowHeight;
    g.bottomRowY = panelHeight - g.pad - rowHeight;
    g.curveWidth = g.innerWidth - rowHeight - g.gap;
    g.toolX = g.pad + g.curveWidth + g.gap;
    // Leaves room for one more square button beside the row, but keeps at least two row heights in
    // a narrow column.
    g.rowWidth = std::max(g.curveWidth - rowHeight - g.gap, 2.0f * rowHeight);
    g.headerBottom = g.contentBottom = g.pad + rowHeight + g.gap;
    return g;
}

void FinishInspectorGrid(InspectorGrid& g, bool xfade) {
    // Call this when contentBottom is final, since the curves start below the last row drawn. One
    // row under the header stays reserved even when no keyword row was drawn.
    g.xfadeRow = xfade ? g.rowHeight + g.gap : 0.0f;
    g.curveTop = std::max(g.headerBottom + g.rowHeight + g.gap, g.contentBottom);
    // The curve height is half of what is left above the bottom row. With bottomRowY 560, curveTop
    // 80, gap 7 and no xfadeRow it is (560 - 80 - 14) / 2 = 233; a short panel falls back to this
    // least height.
    const float least = g.xfadeRow > 0.0f ? g.rowHeight : g.gap + 2.0f * g.rowHeight;
    g.curveHeight = std::max(least, (g.bottomRowY - g.curveTop - g.xfadeRow - 2.0f * g.gap) * 0.5f);
}

float NextRowY(const InspectorGrid& grid) {
    // The cursor already stands one ItemSpacing below the last item; that is swapped for the
    // grid's own gap.
    return ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + grid.gap;
}

namespace {

// A gesture's one undo step, named `scope` when given.
void GestureUndoStep(bool changed, const UndoScope* scope) {
    // Call this right after the widget, as it reads ImGui's last item. In a drag, activation
    // stores the id, the first change finds it and starts a step, and later changes find 0 with
    // the item still active, so they start none. One variable serves all callers, since ImGui has
    // one active item at a time.
    static ImGuiID pending = 0;
    const ImGuiID id = ImGui::GetItemID();
    if (ImGui::IsItemActivated())
        pending = id;
    if (!changed)
        return;
    // A change without a fresh activation (a second change of the same
    // gesture) records nothing; a change of an item never activated (a
    // keyboard step) is its own gesture.
    const bool newStep = pending == id || !ImGui::IsItemActive();
    if (newStep)
        pending = 0;
    RecordGestureChange(newStep, scope);
}

} // namespace

void UndoStepForGesture(bool changed) { GestureUndoStep(changed, nullptr); }

void UndoStepForEventGesture(bool changed, int32_t event) {
    const UndoScope scope{{event}, {}};
    GestureUndoStep(changed, &scope);
}

void UndoStepForEventsGesture(bool changed, const std::vector<int32_t>& events) {
    const UndoScope scope{events, {}};
    GestureUndoStep(changed, &scope);
}

bool ToolColumnButton(unsigned int glyph, const char* id, ImVec2 at, float size) {
    ImGui::SetCursorScreenPos(at);
    StyleScopeFrame frame;
    return ImGui::Button((std::string(Icon(glyph).bytes) + id).c_str(), ImVec2(size, size));
}

TimelineEvent* InspectedEvent(int32_t index) {
    Document& doc = gDocument;
    // Null for -1 or a stale index. The pointer goes into the events vector, so it must not be
    // kept past a change of that vector's size.
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()))
        return nullptr;
    return &doc.events[static_cast<size_t>(index)];
}

// ---- header row -----------------------------------------------------------

std::string PinnedFilesTooltip(const TimelineEvent& event) {
    std::string text = "Pinned files - click to unpin all:\n";
    for (const std::string& path : event.pinnedFiles) {
        // Just the file name is listed: sounds/rain/heavy.wav shows as heavy.wav, and a path
        // without a slash is shown whole.
        const size_t slash = path.rfind('/');
        text += "  ";
        text += slash == std::string::npos ? path : path.substr(slash + 1);
        text += '\n';
    }
    return text;
}

namespace {

// These two shapes get a fixed lock, no rebuild button and no keyword or pinned rows.
bool IsClipOrBed(const TimelineEvent& e) { return e.shape == ShapeType::Clip || e.shape == ShapeType::Bed; }

std::string IconLabel(unsigned int codePoint, const char* id) { return std::string(Icon(codePoint).bytes) + id; }

void DrawMuteButton(TimelineEvent& e, int32_t index, float h) {
    const int shape = std::clamp(static_cast<int>(e.shape), 0, kShapeTypeCount - 1);
    const ImU32 c = ShapeColor(shape, 200);
    // Takes red from the low byte, ImGui's default packing, to build the three button tints from
    // the shape's colour; the tints differ in alpha alone.
    const float r = (c & 0xFF) / 255.0f, g = ((c >> 8) & 0xFF) / 255.0f, b = ((c >> 16) & 0xFF) / 255.0f;
    const float p = ImGui::GetStyle().FramePadding.y;
    const bool muted = e.muted;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(p, p));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(r, g, b, muted ? 0.12f : 0.28f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(r, g, b, muted ? 0.18f : 0.42f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(r, g, b, muted ? 0.25f : 0.55f));
    ImGui::PushStyleColor(ImGuiCol_Text, muted ? WithAlpha(c, 80) : WithAlpha(c, 220));
    char label[32];
    std::snprintf(label, sizeof label, "%s##shapemute", RecipeShapeIcon(shape));
    if (ImGui::Button(label, ImVec2(h, h)))
        ToggleEventMute(index);
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    if (ImGui::IsItemHovered()) {
        const std::string name = ShapeName(gDocument, e);
        if (e.muted)
            Tooltip("Unmute %s (M)", name.c_str());
        else
            Tooltip("%s - click to mute (M)", name.c_str());
    }
}

void DrawHeaderRow(TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    UIState& ui = gUIState;
    const float h = grid.rowHeight;
    ImGui::SetCursorPos(ImVec2(grid.pad, grid.pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    // Drawn before the disabled block, or a muted event could not be unmuted from here.
    DrawMuteButton(e, index, h);
    ImGui::SameLine(0, grid.gap);
    // Read after the mute button, so a toggle made there already counts, and held in a local so
    // the begin and end calls below stay paired whatever the other buttons do to the event.
    const bool muted = e.muted;
    if (muted)
        ImGui::BeginDisabled(true);

    if (IsClipOrBed(e)) {
        {
            StyleScopeFrame frame;
            ImGui::BeginDisabled(true);
            ImGui::Button(IconLabel(0xF023, "##lock").c_str(), ImVec2(h, h));
            ImGui::EndDisabled();
        }
        // ImGui reports no hover on a disabled item without this flag; the muted test keeps the
        // tip away from a muted event.
        if (!muted && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            Tooltip(e.shape == ShapeType::Clip ? "Clip events are always locked" : "Bed events are always locked");
    } else {
        const int colour = e.sceneLink >= 0 ? 23 : (e.locked ? 17 : 18);
        bool pressed = false;
        {
            StyleScopeFrame frame;
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(colour));
            pressed = ImGui::Button(IconLabel(e.locked ? 0xF023 : 0xF09C, "##lock").c_str(), ImVec2(h, h));
            ImGui::PopStyleColor();
        }
        if (pressed)
            ToggleEventLock(index);
        if (ImGui::IsItemHovered())
            Tooltip(e.locked ? "Locked - click to unlock" : "Click to lock (protect from rebuilding)");

        if (!gEventsTab.pannerOpen) {
            ImGui::SameLine(0, grid.gap);
            // Rebuilding needs an existing build and no busy job. A disabled button returns false,
            // so pressed needs no second check.
            const bool enabled = gDocument.hasBuild && !ui.workers.busy.load();
            if (!enabled)
                ImGui::BeginDisabled(true);
            {
                StyleScopeFrame frame;
                pressed = ImGui::Button(IconLabel(0xF021, "##revise").c_str(), ImVec2(h, h));
            }
            if (!enabled)
                ImGui::EndDisabled();
            if (pressed)
                RebuildEvent(index);
            if (!muted && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                Tooltip("Rebuild this event");
        }
    }

    if (!gEventsTab.pannerOpen) {
        ImGui::SameLine(0, grid.gap);
        bool pressed = false;
        {
            StyleScopeFrame frame;
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(e.hero ? 54 : 18));
            pressed = ImGui::Button(IconLabel(0xF621, "##hero").c_str(), ImVec2(h, h));
            ImGui::PopStyleColor();
        }
        if (pressed)
            ToggleEventHero(index);
        if (ImGui::IsItemHovered())
            Tooltip(e.hero ? "Hero - click to clear" : "Mark as Hero");
    }
    ImGui::PopStyleVar();
    if (muted) {
        // A muted event leaves one disabled level open on return, an unmuted one none;
        // DrawSingleEventInspector depends on that count.
        ImGui::EndDisabled();
        ImGui::BeginDisabled(true); // closed after the last row
    }
}

// The keyword field, the library-filter line and the pinned-files line.
void DrawKeywordRows(TimelineEvent& e, int32_t index, InspectorGrid& grid) {
    UIState& ui = gUIState;
    float y = grid.headerBottom;
    if (!gEventsTab.pannerOpen && !IsClipOrBed(e)) {
        ImGui::SetCursorPos(ImVec2(grid.pad, y));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ThemeColor(0));
        // The widget edits a copy, so the event still has its old text when SetEventKeywords is
        // called, and an untouched field writes nothing. The comparison covers the full buffer,
        // not just the text up to its end.
        char typed[sizeof e.keywords];
        std::memcpy(typed, e.keywords, sizeof typed);
        KeywordInputAutocomplete("##evkeywords", "keywords\xE2\x80\xA6", typed, sizeof typed,
                                 &gLibraryManager.keywordVocabulary, grid.curveWidth, 0);
        ImGui::PopStyleColor();
        if (std::memcmp(typed, e.keywords, sizeof typed) != 0)
            SetEventKeywords(index, typed);
        y = NextRowY(grid);
        if (e.libFilter[0]) {
            ImGui::SetCursorPos(ImVec2(grid.pad, y));
            const std::string icon = Icon(0xE51E).bytes;
            if (std::strcmp(e.libFilter, "~none~") == 0)
                ImGui::TextColored(ImVec4(0.8f, 0.5f, 0.5f, 0.6f), "%s  No libraries assigned", icon.c_str());
            else
                ImGui::TextColored(QfColorVec(WithAlpha(ThemeColor(55), 153)), "%s  %s", icon.c_str(), e.libFilter);
            // Plain text has no click of its own, so hover plus click stands in for a button.
            // Under BeginDisabled the hover is false, so a muted event keeps its filter.
            if (ImGui::IsItemHovered()) {
                Tooltip("Click to clear palette filter");
                if (ImGui::IsMouseClicked(0))
                    ClearLibraryFilters(std::vector<int32_t>(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end()));
            }
            y = NextRowY(grid);
        }
    }
    // Unlike the rows above, this one also shows while the panner is open.
    if (!IsClipOrBed(e) && !e.pinnedFiles.empty()) {
        ImGui::SetCursorPos(ImVec2(grid.pad, y));
        ImGui::TextColored(ImVec4(0.4f, 0.7f, 1.0f, 0.7f), "%s %d pinned", Icon(0xF276).bytes,
                           static_cast<int>(e.pinnedFiles.size()));
        if (ImGui::IsItemHovered()) {
            Tooltip("%s", PinnedFilesTooltip(e).c_str());
            if (ImGui::IsMouseClicked(0))
                UnpinAllFiles(index);
        }
        y = NextRowY(grid);
    }
    // Tells FinishInspectorGrid how far down the rows reached, so the curves don't cover them.
    grid.contentBottom = e.shape == ShapeType::Bed ? grid.headerBottom : y;
}

bool LinkedToScene(const TimelineEvent& e) {
    // Decides whether FinishInspectorGrid keeps room for the xfade row; a link past the end of the
    // scenes doesn't count.
    return (e.shape == ShapeType::Fill || e.shape == ShapeType::Bed) && e.sceneLink >= 0 &&
           e.sceneLink < static_cast<int32_t>(gDocument.scenes.size());
}

// Where the event list is drawn: the right-hand column of the tab.
} // namespace

void DrawSingleEventInspector(TimelineEvent& e, int32_t index, const UILayout& layout) {
    ImFont* label = gFonts.fontSmall;
    if (label)
        ImGui::PushFont(label);
    InspectorGrid grid = StartInspectorGrid(ImGui::GetWindowPos(), layout.sideColumnWidth, layout.upperHeight,
                                            layout.fontSize, ImGui::GetFrameHeight());
    ImDrawList* idl = ImGui::GetWindowDrawList();
    // The order matters: header row, its real bottom from the cursor, keyword rows, clip card, and
    // then FinishInspectorGrid, because each step starts where the one before ended and the curves
    // take the rest.
    DrawHeaderRow(e, index, grid);
    grid.headerBottom = NextRowY(grid);
    grid.contentBottom = grid.headerBottom;
    DrawKeywordRows(e, index, grid);
    if (e.shape == ShapeType::Clip && !gEventsTab.pannerOpen)
        grid.contentBottom = DrawClipSourceCard(e, grid);
    FinishInspectorGrid(grid, LinkedToScene(e));

    if (!gEventsTab.pannerOpen) {
        if (e.shape == ShapeType::Bed)
            DrawBedLayersCard(e, index, grid);
        DrawInspectorCurves(e, index, grid, idl);
        DrawRecipeButton(e, index, grid);
        DrawInspectorTools(e, index, grid, idl);
    } else {
        DrawPannerView(e, index, grid, idl);
    }
    DrawInspectorParameterRow(e, index, grid);
    // Closes the level DrawHeaderRow left open, so nothing drawn in between may change e.muted.
    if (e.muted)
        ImGui::EndDisabled();
    if (label)
        ImGui::PopFont();
}

void DrawEventsTab(ImDrawList* dl, const UILayout& layout) {
    UIState& ui = gUIState;
    const float width = layout.sideColumnWidth;
    const float height = layout.upperHeight;
    ImGui::BeginChild("##inspector", ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar);
    const ImVec2 pos = ImGui::GetWindowPos();
    dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + height), ThemeColor(3), 0.0f);
    dl->AddRect(pos, ImVec2(pos.x + width, pos.y + height), ThemeColor(15), 0.0f, 0, 1.0f);
    const TimelineEvent* primary = InspectedEvent(ui.editing.primaryEvent);
    gEventsTab.inspectorDropHover = ui.timeline.addToSelectedBed;
    // While a file is dragged over and the primary event is a bed, an outline marks the inspector,
    // stronger (alpha 180 against 70) when addToSelectedBed is set.
    if (ui.timeline.fileDragOver && primary && primary->shape == ShapeType::Bed)
        dl->AddRect(ImVec2(pos.x + 3, pos.y + 3), ImVec2(pos.x + width - 3, pos.y + height - 3),
                    WithAlpha(ThemeColor(20), gEventsTab.inspectorDropHover ? 180 : 70), 6.0f, 0, 2.0f);

    ImGui::SetCursorPos(ImVec2(0, 0));
    ImGui::BeginChild("##inspscroll", ImVec2(width, height), false, 0);
    // An export reads the events as they stand, a Build writes them: the
    // inspector shows them and says why it does not take edits until the
    // job has finished.
    const bool shut = GesturesShut(ui);
    // The disabled widgets would swallow this click without a word, so it is caught at the window
    // and reported as refused.
    if (shut && ImGui::IsWindowHovered() && ImGui::IsMouseClicked(0))
        RefuseGestureFrame();
    ImGui::BeginDisabled(shut);
    const size_t n = ui.editing.selectedEvents.size();
    // One selected event with a primaryEvent out of range ends in the last branch, so the message
    // also covers a stale index.
    if (n > 1) {
        DrawBatchSection(width, height);
    } else if (TimelineEvent* e = n == 1 ? InspectedEvent(ui.editing.primaryEvent) : nullptr) {
        DrawSingleEventInspector(*e, ui.editing.primaryEvent, layout);
    } else {
        ImFont* label = gFonts.fontSmall;
        if (label)
            ImGui::PushFont(label);
        const char* text = "No event selected";
        const ImVec2 size = ImGui::CalcTextSize(text);
        ImGui::SetCursorPos(ImVec2((width - size.x) * 0.5f, (height - size.y) * 0.5f));
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s", text);
        if (label)
            ImGui::PopFont();
    }
    // The disabled block closes inside the child it was opened in, then the inner and the outer
    // child end. ImGui wants EndChild whatever BeginChild returned.
    ImGui::EndDisabled();
    ImGui::EndChild();
    ImGui::EndChild();
    // Puts the list flush against the inspector. It is drawn outside the disabled block above, so
    // that block doesn't grey its rows when the inspector is shut.
    ImGui::SameLine(0, 0);
    DrawEventList(dl, layout);
}
