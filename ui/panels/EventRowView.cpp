// One event row of the list: background, caret, lock, shape, name, marks,
// timecode and weight cells, its clicks, drag source and context menu.
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/EventListDraw.h"

#include <algorithm>

namespace {

// One glyph per shape type, indexed by the shape's number, so the order must follow ShapeType and
// a new type needs its entry here.
constexpr const char* kShapeGlyphs[kShapeTypeCount] = {"\xef\x94\xa5", "\xee\x94\xad", "\xef\x9e\xad", "\xef\x9d\xb3",
                                                      "\xef\x94\xa5", "\xef\x91\xb8", "\xef\x80\xb9"};

void GlyphCentredY(ImDrawList* list, const char* glyph, float size, float x, float centreY, ImU32 colour) {
    list->AddText(ImGui::GetFont(), size, ImVec2(x, centreY - size * 0.5f), colour, glyph);
}

} // namespace

// The row is one invisible button over its full width. The clicks, the drag source and the context
// menu read that last item, so they run before another item is submitted; the look is painted
// through the draw list, which takes no layout space.
bool DrawEventRow(const ListFrame& f, int32_t index) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    EventListState& st = gEventList;
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()))
        return false;
    const EventRowModel& rows = st.rows;
    // The row model can be behind the events, so an index past its end counts as no layers.
    const int32_t layers = index < static_cast<int32_t>(rows.layerCountByEvent.size())
                               ? rows.layerCountByEvent[static_cast<size_t>(index)]
                               : 0;
    const bool expanded = ui.editing.expandedEvent == index;
    const bool selected = IsSelected(ui, index);
    const bool revealing = selected && ui.editing.primaryEvent == index && ui.editing.scrollToPrimary;
    const float span = f.metrics.RowSpan(expanded, layers);
    const float top = ImGui::GetCursorPosY();
    // A row outside the visible band just takes up its span, which keeps the scroll height right
    // without painting. The row to be revealed is exempt, because the scroll request further down
    // needs its real button.
    if (!revealing && (top + span < f.bandTop || top > f.bandBottom)) {
        ImGui::Dummy(ImVec2(f.rowWidth, span));
        return false;
    }

    const TimelineEvent& e = doc.events[static_cast<size_t>(index)];
    ImDrawList* list = f.list;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float x = p.x, y = p.y, right = x + f.rowWidth, H = f.metrics.eventRowHeight, bottom = y + H;
    const float centre = y + H * 0.5f, FS = f.FontSize;
    const float iconGap = std::max(0.25f * f.fontSize, 4.0f), menuZone = std::max(1.1f * f.fontSize, 18.0f);
    const float lineGap = std::max(0.08f * f.fontSize, 1.0f);

    if (selected) {
        list->AddRectFilled(ImVec2(x, y), ImVec2(right, bottom), ThemeColor(20, 0x2D), 5.0f);
        OutlineRect(list, ImVec2(x + 1, y + 1), ImVec2(right - 1, bottom - 1), ThemeColor(20), 0xDC);
    } else {
        list->AddRectFilled(ImVec2(x, y), ImVec2(right, bottom), ThemeColor(2, ui.editing.selectedEvents.empty() ? 0x64 : 0x32),
                            5.0f);
    }

    ImGui::PushID(index);
    ImGui::InvisibleButton("##row", ImVec2(f.rowWidth, H));
    NoteWidgetRect("eventRow", index, ImVec2(x, y), ImVec2(right - menuZone, bottom));
    const bool hovered = ImGui::IsItemHovered();
    const ImGuiIO& io = ImGui::GetIO();
    const bool inMenuZone = hovered && io.MousePos.x >= right - menuZone;
    if (ImGui::IsItemClicked(0)) {
        // The right end of the row opens the menu. An unselected row is selected first so that the
        // menu acts on it, while a row in a larger selection keeps that selection.
        if (inMenuZone) {
            if (!selected)
                SelectEventMulti(ui, index, doc.events, io.KeyAlt);
            ImGui::OpenPopup("##eventCtx");
        } else {
            ClickEventRow(index, io.KeyShift, io.KeyCtrl, io.KeyAlt);
        }
    }
    if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
        // Asked again instead of using the earlier result, since the click above may have changed
        // the selection in this frame.
        if (!IsSelected(ui, index))
            SelectEventMulti(ui, index, doc.events, io.KeyAlt);
        ImGui::SetDragDropPayload("EVENT_TO_FOLDER", &index, sizeof index);
        const int n = static_cast<int>(ui.editing.selectedEvents.size());
        ImGui::Text("Move %d event%s", n, n > 1 ? "s" : "");
        ImGui::EndDragDropSource();
    }
    if (ImGui::IsItemClicked(1)) {
        if (!IsSelected(ui, index))
            SelectEventMulti(ui, index, doc.events, io.KeyAlt);
        ImGui::OpenPopup("##eventCtx");
    }
    // After a delete e may refer to a removed or moved event, so the row stops here, with the id
    // popped first to keep ImGui's stack balanced.
    if (EventContextMenu("##eventCtx")) {
        ImGui::PopID();
        return true;
    }

    // Content.
    if (layers > 0)
        GlyphCentredY(list, expanded ? "\xef\x83\x97" : "\xef\x83\x9a", FS * 0.85f, x + 10 - FS * 0.25f, centre,
                      ThemeColor(18, expanded ? 0x78 : 0x5A));
    const float x1 = x + 16 + iconGap;
    const ImU32 lockColour = e.sceneLink >= 0 ? ThemeColor(23, 0xA0) : e.locked ? ThemeColor(20, 0x8C) : ThemeColor(18, 0x32);
    GlyphCentredY(list, e.locked ? "\xef\x80\xa3" : "\xef\x82\x9c", FS * 0.7f, x1, centre, lockColour);
    const float x2 = x1 + std::max(0.6f * f.fontSize, 10.0f) + iconGap;
    // An out-of-range shape is pulled to the nearest valid one, since it indexes kShapeGlyphs.
    const int shape = std::clamp(static_cast<int>(e.shape), 0, kShapeTypeCount - 1);
    const ImU32 shapeColour = e.muted ? WithAlpha(ShapeColor(shape, 0xC8), 0x32) : ShapeColor(shape, 0xC8);
    GlyphCentredY(list, kShapeGlyphs[shape], FS * 0.85f, x2, centre, shapeColour);
    const float xt = x2 + std::max(0.9f * f.fontSize, 14.0f) + iconGap;
    // The two text lines and their gap are centred as one block: with H 36, FS 14 and lineGap 2
    // the block is 30 high, so line1 is at y + 3 and line2 at y + 19.
    const float line1 = y + (H - (2 * FS + lineGap)) * 0.5f, line2 = line1 + FS + lineGap;
    const std::string name = EventDisplayName(doc, e);
    float cx = xt;
    list->AddText(ImVec2(cx, line1), e.muted ? ThemeColor(18, 0x50) : selected ? ThemeColor(16) : ThemeColor(16, 0xAA),
                  name.c_str());
    cx += ImGui::CalcTextSize(name.c_str()).x + 4;
    if (e.hero) {
        list->AddText(ImGui::GetFont(), FS * 0.7f, ImVec2(cx, line1 + FS * 0.15f), ThemeColor(54, e.muted ? 0x46 : 255),
                      "\xef\x98\xa1");
        cx += FS * 0.7f + 5;
    }
    if (e.sceneFill && e.presetName[0] == '\0') {
        list->AddText(ImVec2(cx, line1), ThemeColor(18, 0x64), "(no sound)");
        cx += ImGui::CalcTextSize("(no sound)").x + 4;
    }
    if (e.muted)
        list->AddText(ImVec2(cx, line1), ThemeColor(18, 0x50), "\xef\x9a\xa9");
    const std::string tc = EventRowTimecode(doc, e);
    list->AddText(ImVec2(xt, line2), ThemeColor(18), tc.c_str());
    const int32_t samples = index < static_cast<int32_t>(rows.weightSampleCount.size())
                                ? rows.weightSampleCount[static_cast<size_t>(index)]
                                : 0;
    float cellX = xt + ImGui::CalcTextSize(tc.c_str()).x + 6;
    const float c = FS * 0.55f, cellTop = line2 + (FS - c) * 0.5f;
    // Cells stop where the next one would reach the last 18 pixels, so a narrow row shows fewer
    // than its samples.
    for (int32_t k = 0; k < samples; ++k) {
        if (cellX + c >= right - 18)
            break;
        list->AddRectFilled(ImVec2(cellX, cellTop), ImVec2(cellX + c, cellTop + c),
                            ValueToRampColor(rows.weightSamples[static_cast<size_t>(index)][static_cast<size_t>(k)]),
                            1.5f);
        cellX += c + 1;
    }
    const float glyphW = ImGui::CalcTextSize("\xef\x85\x82").x;
    const bool mouseInZone = ImGui::IsMouseHoveringRect(ImVec2(right - menuZone, y), ImVec2(right, bottom));
    // Centred in the menu zone: with a zone of 20 and a glyph of 6 it starts 13 left of the edge,
    // leaving 7 on both sides.
    list->AddText(ImVec2(right - (menuZone + glyphW) * 0.5f, y + (H - f.fontSize) * 0.5f),
                  mouseInZone ? ThemeColor(16, 0xC8) : hovered ? ThemeColor(18, 0x64) : ThemeColor(18, 0x28),
                  "\xef\x85\x82");

    // SetScrollHereY centres on the last item submitted, still the row's button here, so it comes
    // before the layer rows. Clearing the flag makes the reveal happen once and lets the user
    // scroll away.
    if (revealing) {
        ImGui::SetScrollHereY(0.5f);
        ui.editing.scrollToPrimary = false;
    }
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(x, bottom + f.metrics.rowGap));
    // Without the layers lock the layers may not be read, so blank space of the size RowSpan
    // counts stands in and the rows below don't jump: three layers at layerRowHeight 22 take 3 *
    // 36 + 2 = 110.
    if (expanded && f.layersLocked && layers > 0)
        DrawLayerRows(f, index);
    else if (expanded)
        ImGui::Dummy(ImVec2(0, static_cast<float>(layers) * (f.metrics.layerRowHeight + 14.0f) + 2.0f));
    else
        ImGui::Dummy(ImVec2(0, 1));
    return false;
}
