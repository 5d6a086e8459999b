// The project tab (see ProjectTab.h).
#include "ui/panels/ProjectTab.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/ProjectValues.h"
#include "session/BusLayoutEdits.h"
#include "session/EditScope.h"
#include "session/Transport.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/ProjectSettings.h"
#include "ui/panels/SavedLayouts.h"
#include "video/VideoPlayer.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

// Draws the project's settings as immediate-mode widgets: each frame the controls are filled from
// the document, the UI state or the video player, and changes go out through the session's edit
// functions, except the description, which is written straight into the project. DrawProjectTab
// opens the side panel and DrawProjectContent stacks the three sections inside it. What has to
// outlast a frame, such as a held grip, a rename or half-typed text, sits in gProjectTab. Edits
// that add, remove or reorder busses wait until the rows are drawn, because the rows are walked by
// display position and bus index.
ProjectTabState gProjectTab;

namespace {

constexpr const char* kSlotFormats[4] = {"mono", "stereo", "5.1", "7.1"};

// Clamped, so a format outside 0 to 3 reads as "mono" or "7.1" instead of indexing past the table.
const char* SlotFormatName(int32_t fmt) { return kSlotFormats[std::clamp(fmt, 0, 3)]; }

// What a bus's deferred menu asked for.
struct BusAction {
    // Bus indices, -1 while nothing was chosen. DrawBusRow fills them in and DrawTrackLayout acts
    // on them after its loop.
    int32_t duplicate = -1;
    int32_t remove = -1;
};

} // namespace

// Builds both texts side by side in fixed buffers: first the track groups, then, for a declaring
// bus, the counts from BusLayerStats. Groups of 3 stereo and 2 mono tracks give "3 x stereo, 2 x
// mono" in the summary and one line each in the tip. A bus without groups reads "Auto" and does
// not ask for the counts.
BusSummary DescribeBus(int32_t bus) {
    BusSummary out;
    const TrackGroup& g = gDocument.trackLayout.groups[std::clamp(bus, 0, kMaxBusses - 1)];
    char summary[160] = {};
    char tip[288] = {};
    if (g.slotCount <= 0) {
        std::snprintf(summary, sizeof summary, "Auto");
        std::snprintf(tip, sizeof tip, "Auto - expands to fit every layer");
    } else {
        size_t sl = 0, tl = 0;
        // snprintf returns the length the whole text would have had, so after a cut the offset
        // lands past the buffer and the clamp brings it back to the terminator. With size 160 and
        // at 150, a 20-character piece writes 9 characters, at becomes 170 and is set to 159, and
        // later calls add nothing. A negative result counts as 0.
        auto append = [](char* text, size_t size, size_t& at, const char* format, auto... values) {
            // Stops growing within one character of the buffer's end.
            if (at + 1 < size)
                at += static_cast<size_t>(std::max(0, std::snprintf(text + at, size - at, format, values...)));
            at = std::min(at, size - 1);
        };
        for (int32_t i = 0; i < std::min(g.slotCount, kBusSlots); ++i) {
            const TrackSlot& slot = g.slots[i];
            append(summary, sizeof summary, sl, "%s%d x %s", i ? ", " : "", slot.n, SlotFormatName(slot.fmt));
            const bool labelled = slot.label[0] != 0;
            // The label is printed with an explicit length taken from FixedText; an empty one
            // prints nothing, so its separator is left out as well.
            append(tip, sizeof tip, tl, "%s%d x %s%s%.*s", i ? "\n" : "", slot.n, SlotFormatName(slot.fmt),
                   labelled ? ",  " : "", static_cast<int>(FixedText(slot.label).size()), slot.label);
        }
        const BusLayerCounts counts = BusLayerStats(bus);
        out.counts = counts;
        if (counts.declared) {
            const char* plural = counts.folds == 1 ? "" : "s";
            // The most pressing outcome wins: layers left out, then folds, then plain use. 12 used
            // tracks, 2 folds and 1 layer out end in "12 used → 2 folds, 1 OUT". When layers are
            // left out the fold count is shown even at zero, as "0 folds".
            if (counts.layersOut > 0)
                append(summary, sizeof summary, sl, ",  %d used \xE2\x86\x92 %d fold%s, %d OUT", counts.usedTracks,
                       counts.folds, plural, counts.layersOut);
            else if (counts.folds > 0)
                append(summary, sizeof summary, sl, ",  %d used \xE2\x86\x92 %d fold%s", counts.usedTracks,
                       counts.folds, plural);
            else
                append(summary, sizeof summary, sl, ",  %d used", counts.usedTracks);
            if (counts.layersOut > 0)
                append(tip, sizeof tip, tl, "\n\n%d layer%s won't fit - add tracks.\nClick to preview the delivery",
                       counts.layersOut, counts.layersOut == 1 ? "" : "s");
            else
                append(tip, sizeof tip, tl, "\n\nClick to preview the delivery on the timeline");
        }
    }
    out.text = summary;
    out.tip = tip;
    return out;
}

namespace {

// The summary line of a bus; a declaring bus's line switches the delivery
// preview.
void DrawBusSummary(int32_t bus, float room) {
    const BusSummary described = DescribeBus(bus);
    const BusLayerCounts& counts = described.counts;
    // Shortened with "…" until it fits.
    std::string shown = described.text;
    // The caller subtracts the controls on the right from the space left, which can go below zero
    // in a narrow panel; 24 px is the least the text is fitted to.
    room = std::max(room, 24.0f);
    if (ImGui::CalcTextSize(shown.c_str()).x > room) {
        std::string base = shown;
        while (!base.empty()) {
            base.pop_back();
            while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80)
                base.pop_back();
            shown = base + "\xE2\x80\xA6";
            if (ImGui::CalcTextSize(shown.c_str()).x <= room)
                break;
        }
    }
    // Kept in a variable because the push and the pop of the text colour must agree. Layers left
    // out take colour 52; a declaring bus with at least one used track takes colour 20.
    const bool coloured = counts.layersOut > 0 || (counts.declared && counts.usedTracks >= 1);
    if (coloured)
        ImGui::PushStyleColor(ImGuiCol_Text, counts.layersOut > 0 ? ThemeColor(52) : ThemeColor(20));
    ImGui::TextUnformatted(shown.c_str());
    if (coloured)
        ImGui::PopStyleColor();
    // Plain text takes no press of its own, so the click is read off the
    // hovered line (the window's background holds the mouse meanwhile).
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
        // The tip contains typed group names, so it is passed as an argument; as the format
        // itself, a percent sign in a name would be read as a conversion.
        Tooltip("%s", described.tip.c_str());
        if (counts.declared && ImGui::IsMouseClicked(0))
            PressDeliverySummary(gUIState);
    }
}

// The rows of a shape's home menu: every bus by name. True when the home moved.
bool PickHome(int32_t shape, int32_t bus) {
    TrackLayout& layout = gDocument.trackLayout;
    StyleScopePopup popupStyle;
    bool changed = false;
    for (int32_t p = 0; p < layout.busCount; ++p) {
        // p is a place in the display order and other the index into groups. The home is stored as
        // a busId, the same key DrawBusDetails compares, so neither number can be passed in its
        // place. Choosing the bus that is already the home changes nothing and returns false.
        const int32_t other = DisplayBusIndex(layout, p);
        ImGui::PushID(p);
        if (ImGui::Selectable(layout.groups[other].name, other == bus) && other != bus) {
            SetShapeHome(shape, layout.groups[other].busId);
            changed = true;
        }
        ImGui::PopID();
    }
    return changed;
}

// The expanded part of a bus row: its track groups and shape homes. True
// when the layout changed.
bool DrawBusDetails(int32_t bus) {
    Document& doc = gDocument;
    TrackLayout& layout = doc.trackLayout;
    TrackGroup& g = layout.groups[bus];
    bool changed = false;
    // Only noted inside the loop, which still holds a reference into the slots and counts up to
    // slotCount; the group is removed once the loop is done.
    int32_t removeSlot = -1;
    ImGui::Indent(8);
    for (int32_t i = 0; i < std::min(g.slotCount, kBusSlots); ++i) {
        TrackSlot& slot = g.slots[i];
        ImGui::PushID(i);
        ImGui::SetNextItemWidth(44);
        // The drag works on a copy, so slot.n changes through SetTrackGroupSize alone.
        int n = slot.n;
        const bool sized = ImGui::DragInt("##n", &n, 0.1f, 1, 32, "%d");
        // Checked before the new size is applied: the field can become active and change in the
        // same frame, and BeginGesture has to come ahead of the edit. The name field below keeps
        // the same order.
        if (ImGui::IsItemActivated())
            BeginGesture("Track group size");
        if (sized) {
            SetTrackGroupSize(bus, i, n);
            changed = true;
        }
        ImGui::SameLine();
        ImGui::SetNextItemWidth(80);
        {
            ColorScopePanel scope;
            if (ImGui::BeginCombo("##fmt", SlotFormatName(slot.fmt))) {
                for (int32_t f = 0; f < 4; ++f) {
                    // Selectable also reports a click on the format already set; the second test
                    // keeps that from counting as a layout change.
                    if (ImGui::Selectable(kSlotFormats[f], slot.fmt == f) && slot.fmt != f) {
                        SetTrackGroupFormat(bus, i, f);
                        changed = true;
                    }
                }
                ImGui::EndCombo();
            }
        }
        ImGui::SameLine();
        ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - 30));
        // Typing goes into a copy of the same size, and the slot takes it through
        // SetTrackGroupLabel. Refilling the copy each frame loses nothing, since ImGui holds the
        // text of an active field itself.
        char label[sizeof slot.label];
        std::memcpy(label, slot.label, sizeof label);
        const bool typed = ImGui::InputTextWithHint("##lbl", "name", label, sizeof label);
        if (ImGui::IsItemActivated())
            BeginGesture("Track group name");
        if (typed) {
            SetTrackGroupLabel(bus, i, label);
            changed = true;
        }
        if (ImGui::IsItemHovered() && !ImGui::IsItemActive()) {
            // Without a label the example falls back on "Name", so a bus called SFX shows "SFX
            // Name 1", "SFX Name 2".
            const char* label = slot.label[0] ? slot.label : "Name";
            Tooltip("Optional group name - tracks deliver as\n\"%s %s 1\", \"%s %s 2\"\xE2\x80\xA6", g.name, label,
                    g.name, label);
        }
        ImGui::SameLine();
        if (ImGui::Button("\xC3\x97##rmslot", ImVec2(ImGui::GetFrameHeight(), 0)))
            removeSlot = i;
        ImGui::PopID();
    }
    // changed follows the result of RemoveTrackGroup, so a removal that is turned down does not
    // make the caller restack the tracks.
    if (removeSlot >= 0 && RemoveTrackGroup(bus, removeSlot))
        changed = true;
    if (g.slotCount < kBusSlots) {
        if (ImGui::SmallButton("+ Track Group") && AddTrackGroup(bus))
            changed = true;
        if (ImGui::IsItemHovered())
            Tooltip("Add a track group");
    }

    // Homes: the shapes whose new events land on this bus.
    ImGui::TextUnformatted("Homes:");
    static const ShapeType kHomeShapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour,
                                            ShapeType::Fill, ShapeType::Clip,  ShapeType::Bed};
    for (ShapeType shape : kHomeShapes) {
        const int32_t si = ShapeIndex(shape);
        if (layout.shapeHome[si] != g.busId)
            continue;
        ImGui::SameLine();
        // The shape's index on the id stack keeps the popups apart, although all of them are
        // called "##homepick".
        ImGui::PushID(si);
        if (ImGui::SmallButton(kShapeTypeNames[si]))
            ImGui::OpenPopup("##homepick");
        if (ImGui::IsItemHovered())
            Tooltip("New %s events home here - click to move", kShapeTypeNames[si]);
        if (ImGui::BeginPopup("##homepick")) {
            // PickHome stands left of the || so that it runs in any case; the other way round, a
            // change made earlier in the same frame would skip drawing the open menu.
            changed = PickHome(si, bus) || changed;
            ImGui::EndPopup();
        }
        ImGui::PopID();
    }
    ImGui::Unindent(8);
    return changed;
}

// Widget ids hang on the bus, not on its position, so the expanded state stays with the bus when
// the order changes. position serves the dragging only. Duplicate and Remove are handed back
// through action, while renames, loudness and track group edits are applied here.
void DrawBusRow(int32_t position, int32_t bus, BusAction& action, float width) {
    Document& doc = gDocument;
    TrackGroup& g = doc.trackLayout.groups[bus];
    ProjectTabState& tab = gProjectTab;
    ImGui::PushID(bus);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 rowTop = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Indent(4);

    // Grip in the bus's colour.
    const float h = ImGui::GetFrameHeight();
    ImGui::InvisibleButton("##grip", ImVec2(h * 0.6f, h));
    const bool dragging = tab.draggedPosition == position;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const int alpha = dragging ? 210 : ImGui::IsItemHovered() ? 255 : 235;
    dl->AddRectFilled(a, b, WithAlpha(GroupColor(g.colorIdx), alpha), 3.0f);
    for (int k = 1; k <= 2; ++k) {
        const float y = a.y + (b.y - a.y) * (k == 1 ? 0.4f : 0.6f);
        dl->AddLine(ImVec2(a.x + 3, y), ImVec2(b.x - 3, y), IM_COL32(255, 255, 255, 140));
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        if (tab.draggedPosition < 0)
            Tooltip("Drag to reorder");
    }
    // Set again on each frame the grip is held. DrawTrackLayout reads it after the rows and clears
    // it when the mouse button is up.
    if (ImGui::IsItemActive())
        tab.draggedPosition = position;

    // Expander.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The open flag is kept in the window's ImGui storage under an id that includes the bus, so it
    // needs no field in ProjectTabState. Rows start closed.
    const ImGuiID openId = ImGui::GetID("open");
    const bool open = storage->GetBool(openId, false);
    ImGui::SameLine();
    if (ImGui::ArrowButton("##ar", open ? ImGuiDir_Down : ImGuiDir_Right))
        storage->SetBool(openId, !open);

    // Name, renamed in place.
    ImGui::SameLine();
    if (tab.renamingBus == bus) {
        ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x * 0.5f));
        // Asked for once. Taking the keyboard on every frame would keep the field from losing it,
        // and the rename would not end by clicking elsewhere.
        if (tab.renameFocus) {
            ImGui::SetKeyboardFocusHere();
            tab.renameFocus = false;
        }
        const bool entered = ImGui::InputText("##rn", tab.renameBuffer, sizeof tab.renameBuffer,
                                              ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways,
                                              SelectAllOnce, &tab.renameSelectAll);
        // With EnterReturnsTrue the field itself reports Enter only, so leaving it in another way
        // is caught by the deactivation. Either way the buffer is stored and the row goes back to
        // plain text.
        if (entered || ImGui::IsItemDeactivated()) {
            RenameBus(bus, tab.renameBuffer);
            tab.renamingBus = -1;
        }
    } else {
        ImGui::TextUnformatted(g.name);
        // A press on plain text makes the window's background the active
        // item, so the double-click is taken while that holds the mouse.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
            Tooltip("Double-click to rename");
            if (ImGui::IsMouseDoubleClicked(0)) {
                tab.renamingBus = bus;
                // Filled before the field first appears on the next frame. The buffer takes 31
                // bytes and the terminator, so a longer name is cut.
                std::snprintf(tab.renameBuffer, sizeof tab.renameBuffer, "%s", g.name);
                tab.renameFocus = true;
                tab.renameSelectAll = true;
            }
        }
    }

    // Summary, loudness target and the overflow menu on the same line.
    const bool normalize = doc.normalizeLUFS;
    // The width kept free at the right end: the menu button and 8 px, plus 76 px for the loudness
    // field when it is shown. With a frame height of 20, tail is 104: the field runs from width -
    // 104 to width - 36, and the button starts at width - 24.
    const float tail = (normalize ? 68 + 8 : 0) + h + 8;
    ImGui::SameLine();
    DrawBusSummary(bus, ImGui::GetContentRegionAvail().x - tail);
    if (normalize) {
        ImGui::SameLine(width - tail);
        ImGui::SetNextItemWidth(68);
        // The drag edits the tab's copy; the bus takes it when the edit ends.
        const ImGuiID lufsId = ImGui::GetID("##lufs");
        // Refilled from the bus only while the field is idle, so changes made elsewhere show up.
        // Doing it during a drag would throw the dragged value away on each frame.
        if (ImGui::GetActiveID() != lufsId)
            tab.targetLufs[bus] = g.targetLUFS;
        ImGui::DragFloat("##lufs", &tab.targetLufs[bus], 0.5f, -60.0f, -6.0f, "%.0f LUFS");
        if (ImGui::IsItemHovered())
            Tooltip("Target loudness (LUFS)");
        if (ImGui::IsItemDeactivatedAfterEdit())
            SetBusTargetLufs(bus, tab.targetLufs[bus]);
    }
    ImGui::SameLine(width - h - 4);
    const IconText more = Icon(0xF141);
    char ovf[16];
    std::snprintf(ovf, sizeof ovf, "%s##ovf", more.bytes);
    if (ImGui::Button(ovf, ImVec2(h, h)))
        ImGui::OpenPopup("##busovf");
    if (ImGui::BeginPopup("##busovf")) {
        {
            StyleScopePopup popupStyle;
            if (ImGui::MenuItem("Duplicate"))
                action.duplicate = bus;
            // The last bus has no Remove item; the count is tested first, so the item is not even
            // drawn.
            if (doc.trackLayout.busCount >= 2 && ImGui::MenuItem("Remove"))
                action.remove = bus;
        }
        ImGui::EndPopup();
    }

    // The flag is read again instead of reusing open, so a click on the arrow takes effect in this
    // same frame. RestackTracks runs once per row, however many details changed.
    if (storage->GetBool(openId, false) && DrawBusDetails(bus))
        RestackTracks();
    ImGui::Unindent(4);
    ImGui::Dummy(ImVec2(0, 3));
    // The cursor already stands one item spacing below the row, so that is taken off again before
    // 2 px are added for the outline.
    const ImVec2 rowBottom(rowTop.x + width, ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y + 2);
    OutlineRect(dl, rowTop, rowBottom, ThemeColor(14), 255);
    ImGui::PopID();
}

void DrawTrackLayout(float width) {
    Document& doc = gDocument;
    TrackLayout& layout = doc.trackLayout;
    ProjectTabState& tab = gProjectTab;
    DimText("Track Layout");
    ImGui::Dummy(ImVec2(0, 4));
    DrawLayoutsButton();
    ImGui::SameLine();
    const float checkWidth = ImGui::CalcTextSize("Normalize").x + ImGui::GetFrameHeight() + 8;
    ImGui::SetCursorPosX(std::max(0.0f, width - checkWidth));
    bool normalize = doc.normalizeLUFS;
    if (ImGui::Checkbox("Normalize##s", &normalize))
        SetNormalizeLoudness(normalize);
    if (ImGui::IsItemHovered())
        Tooltip("Balance each bus to its target loudness so busses sit apart for contrast.");

    BusAction action;
    const int32_t count = std::clamp(layout.busCount, 0, kMaxBusses);
    // Measured while the rows are drawn, so the drop line fits rows of different heights, expanded
    // ones included. tops has one entry more for the lower edge of the last row.
    float mids[kMaxBusses] = {};
    float tops[kMaxBusses + 1] = {};
    for (int32_t p = 0; p < count; ++p) {
        tops[p] = ImGui::GetCursorScreenPos().y;
        DrawBusRow(p, DisplayBusIndex(layout, p), action, width);
        mids[p] = (tops[p] + ImGui::GetCursorScreenPos().y) * 0.5f;
    }
    tops[count] = ImGui::GetCursorScreenPos().y;

    // The drop line of a dragged grip.
    const bool held = tab.draggedPosition >= 0 && ImGui::IsMouseDown(0);
    if (held) {
        const float my = ImGui::GetIO().MousePos.y;
        // drop numbers the gaps from 0, above the first row, to count, below the last, and equals
        // the number of rows whose middle lies above the mouse. With middles at 10, 30 and 50 and
        // the mouse at 35 it is 2, the gap between the second and third rows.
        int32_t drop = 0;
        for (int32_t p = 0; p < count; ++p)
            if (mids[p] < my)
                ++drop;
        tab.dropIndex = drop;
        const float y = drop == 0 ? tops[0] - 3 : drop == count ? tops[count] + 3 : tops[drop];
        const float x = ImGui::GetCursorScreenPos().x;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(x, y), ImVec2(x + width, y), ThemeColor(20), 2.5f);
    }

    // Not drawn once kMaxBusses is reached. The row loop is over by now, so a bus added here gets
    // its row on the next frame.
    if (layout.busCount < kMaxBusses && ImGui::Button("+ Add bus"))
        AddBus();

    // Deferred: reorder once the grip is let go, then the row menus' choices.
    if (tab.draggedPosition >= 0 && !held) {
        const int32_t from = tab.draggedPosition;
        // dropIndex counts gaps with the dragged row still in place, so a move downwards loses one
        // once the row is taken out. From position 1, gap 3 gives 2 and gap 0 gives 0; gaps 1 and
        // 2, on either side of the row, both give 1 and leave it where it was.
        const int32_t to = tab.dropIndex - (from < tab.dropIndex ? 1 : 0);
        MoveBusInOrder(from, to);
        // Without the reset the move would be repeated on the next frame.
        tab.draggedPosition = -1;
        tab.dropIndex = -1;
    }
    if (action.duplicate >= 0)
        DuplicateBus(action.duplicate);
    if (action.remove >= 0)
        RemoveBus(action.remove);
    DrawSectionSeparator(width);
}

// One "HH:MM:SS:FF" field (index 0 the start timecode, the others spans);
// true when the text gave a new value.
bool TimeField(const char* label, int index, float* seconds, float controlWidth) {
    // index picks the row of timeText and must be 0 to 2. Callers pass a local copy in seconds,
    // which changes only when the typed text could be read.
    ProjectTabState& tab = gProjectTab;
    char* text = tab.timeText[index];
    const ImGuiID id = ImGui::GetID(label);
    const bool start = index == 0;  // the start timecode: a label, not a span
    // The text follows the value while the field is idle, so a new frame rate or an edit made
    // elsewhere shows. During typing it is left alone, or half-typed text would be reformatted
    // under the cursor.
    if (ImGui::GetActiveID() != id) {
        if (start)
            FormatProjectStartTimecode(*seconds, gDocument.fps, text, sizeof tab.timeText[index]);
        else
            FormatProjectTimecode(*seconds, gDocument.fps, text, sizeof tab.timeText[index]);
    }
    ImGui::SetNextItemWidth(controlWidth);
    // InputText reports each edit, so the value is read while it is being typed. A stage such as
    // "01:30" holds fewer than three numbers, gives false and leaves the value as it was.
    if (!ImGui::InputText(label, text, sizeof tab.timeText[index], ImGuiInputTextFlags_CallbackCharFilter,
                          TimecodeCharFilter))
        return false;
    return start ? ReadProjectStartTimecode(text, gDocument.fps, *seconds)
                 : ReadProjectTimecode(text, gDocument.fps, *seconds);
}

void DrawTimeline(float width, float fontSize) {
    Document& doc = gDocument;
    UIState& ui = gUIState;
    // Eight font sizes but at least 120 px, unless that leaves less than 140 px for the label to
    // the right. With font size 16 a width of 300 gives 128 px, and a width of 250 gives 110.
    const float controlWidth = std::min(std::max(8 * fontSize, 120.0f), width - 140);
    DimText("Timeline");
    ImGui::Dummy(ImVec2(0, 4));
    {
        ColorScopePanel scope;
        char current[16];
        // Shown when the project's rate is not among the offered ones.
        int32_t shown = 48000;
        for (int32_t rate : kProjectSampleRates)
            if (rate == ui.project.projectSampleRate)
                shown = rate;
        std::snprintf(current, sizeof current, "%d Hz", shown);
        ImGui::SetNextItemWidth(controlWidth);
        if (ImGui::BeginCombo("Sample Rate##s", current)) {
            for (int32_t rate : kProjectSampleRates) {
                char item[16];
                std::snprintf(item, sizeof item, "%d Hz", rate);
                // Compared with the project's own rate, not with shown: if the project has a rate
                // that is not offered, the 48000 row is marked, yet picking it must still apply
                // it.
                if (ImGui::Selectable(item, rate == shown) && rate != ui.project.projectSampleRate)
                    ApplyProjectSampleRate(ui, rate);
            }
            ImGui::EndCombo();
        }
    }
    if (ImGui::IsItemHovered())
        Tooltip("Playback and export rate - match your DAW session.");

    const bool videoLoaded = gLiveVideoPlayer.loaded;
    // Starts at the "24" entry, which stays when no rate matches. The tolerance absorbs rounding,
    // such as 24000/1001 against 23.976, and is well below the smallest distance in the table,
    // 0.024 between 23.976 and 24.
    int32_t fpsIndex = 1;
    for (int32_t i = 0; i < 10; ++i)
        if (std::fabs(kProjectFrameRates[i] - doc.fps) < 0.005f)
            fpsIndex = i;
    {
        ColorScopePanel scope;
        ImGui::BeginDisabled(videoLoaded);
        ImGui::SetNextItemWidth(controlWidth);
        if (ImGui::BeginCombo("Framerate##s", kProjectFrameRateNames[fpsIndex])) {
            for (int32_t i = 0; i < 10; ++i)
                if (ImGui::Selectable(kProjectFrameRateNames[i], i == fpsIndex))
                    SetProjectFrameRate(kProjectFrameRates[i]);
            ImGui::EndCombo();
        }
        ImGui::EndDisabled();
    }
    // A disabled item does not count as hovered by default; the flag lets the tooltip explain why
    // the choice is locked.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip(videoLoaded ? "Framerate is locked to the loaded video."
                            : "Project framerate - a loaded video overrides this.");

    // The time fields edit local copies, and the session's setters carry an accepted value over to
    // the document or the video.
    float startTC = doc.startTC;
    if (TimeField("Start timecode##s", 0, &startTC, controlWidth))
        SetProjectStartTimecode(startTC);
    if (ImGui::IsItemHovered())
        Tooltip("Start timecode - offsets clip positions in AAF/BWF export.");
    float duration = doc.totalDuration;
    if (TimeField("Timeline duration##dur", 1, &duration, controlWidth))
        SetProjectDuration(duration);
    if (ImGui::IsItemHovered())
        Tooltip("Timeline duration. Loading a video overrides this.");
    if (videoLoaded) {
        float start = gLiveVideoPlayer.startTime;
        if (TimeField("Video start##vst", 2, &start, controlWidth))
            SetVideoStart(start);
        if (ImGui::IsItemHovered())
            Tooltip("Where the video starts on the timeline (HH:MM:SS:FF).");
    }

    ImGui::Dummy(ImVec2(0, 4));
    ProjectTabState& tab = gProjectTab;
    const ImGuiID descId = ImGui::GetID("##projdesc");
    // Refilled from the project while the field is idle, so a description set elsewhere appears
    // here; an active field keeps its buffer.
    if (ImGui::GetActiveID() != descId)
        std::snprintf(tab.descriptionBuffer, sizeof tab.descriptionBuffer, "%s", ui.project.projectDescription.c_str());
    ImGui::SetNextItemWidth(width - 4);
    if (ImGui::InputTextWithHint("##projdesc", "Project description\xE2\x80\xA6", tab.descriptionBuffer,
                                 sizeof tab.descriptionBuffer)) {
        // Stored on each edit without a session call in between, so the project has to be marked
        // dirty here.
        ui.project.projectDescription = tab.descriptionBuffer;
        ui.project.projectDirty = true;
    }
    DrawSectionSeparator(width);
}

void DrawMusicalScale(float width, float fontSize) {
    Document& doc = gDocument;
    const float controlWidth = std::min(std::max(8 * fontSize, 120.0f), width - 140);
    DimText("Musical Scale");
    ImGui::Dummy(ImVec2(0, 4));
    ColorScopePanel scope;
    const int32_t type = std::clamp(doc.scaleType, 0, kScaleTypeCount - 1);
    ImGui::SetNextItemWidth(controlWidth);
    if (ImGui::BeginCombo("Scale##ms", kScaleNames[type])) {
        // Indices into kScaleNames, with -1 for a separator line, which must be caught before it
        // is used as an index. A scale that is not offered, such as 5, still shows its name on the
        // closed combo, but no row is marked.
        static const int32_t kOffered[] = {0, 1, 2, 10, -1, 11, 12, 16};
        for (int32_t t : kOffered) {
            if (t < 0) {
                ImGui::Separator();
                continue;
            }
            const bool selected = t == type;
            if (ImGui::Selectable(kScaleNames[t], selected))
                SetProjectScale(t);
            // Puts the initial focus on the current scale when the list opens.
            if (selected)
                ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    if (ImGui::IsItemHovered())
        Tooltip("Quantize clip pitches to a scale. Best on tonal material.");
    if (doc.scaleType != 0) {
        const int32_t root = std::clamp(doc.scaleRoot, 0, kScaleRootCount - 1);
        ImGui::SetNextItemWidth(controlWidth);
        if (ImGui::BeginCombo("Root note##ms", kScaleRootNames[root])) {
            for (int32_t r = 0; r < kScaleRootCount; ++r) {
                if (ImGui::Selectable(kScaleRootNames[r], r == root))
                    SetProjectScaleRoot(r);
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered())
            Tooltip("Root note (tonic) of the scale.");
    }
}

} // namespace

// Needs CallbackAlways, which runs it on each frame the field is active. The first run selects
// from 0 to the text's end and clears the flag; if the selection were renewed every frame, each
// typed character would replace the whole text. A null UserData does nothing.
int SelectAllOnce(ImGuiInputTextCallbackData* data) {
    bool* flag = static_cast<bool*>(data->UserData);
    if (flag && *flag) {
        data->CursorPos = data->BufTextLen;
        data->SelectionStart = 0;
        data->SelectionEnd = data->BufTextLen;
        *flag = false;
    }
    return 0;
}

void DrawSectionSeparator(float width) {
    // AddLine takes no layout space, so the two dummies provide the 6 px above and below the line.
    ImGui::Dummy(ImVec2(0, 6));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), ThemeColor(14, 80));
    ImGui::Dummy(ImVec2(0, 6));
}

void DrawProjectContent(float width, float fontSize) {
    DrawTrackLayout(width);
    DrawTimeline(width, fontSize);
    DrawMusicalScale(width, fontSize);
}

void DrawProjectTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    // The body is nested in the side panel, so the two are closed in reverse order.
    BeginSidePanel("##project_tab", layout, "PROJECT");
    BeginPanelBody("##projectscroll");
    DrawProjectContent(PanelBodyWidth(), ImGui::GetFontSize());
    EndPanelBody();
    EndSidePanel();
}
