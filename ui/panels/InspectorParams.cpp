// The inspector's parameter row (see InspectorParams.h).
#include "ui/panels/InspectorParams.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/ThemeColors.h"
#include "model/Timecode.h"
#include "model/TimelineState.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/CacheSnapshot.h"
#include "session/InspectorEdits.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/PanelFrame.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

// Draws the bottom row of the single-event inspector: the bus button, the gain drag, then the sync
// offset for a Clip or the pitch variation for other shapes except Bed, and the panner toggle. A
// linked event also gets a scene crossfade row just above. Values are read from the event into
// local copies, and changes go out through edit commands that take the event's index, with the
// undo step reported beforehand so that it holds the old state. What must outlast a frame, such as
// hover flags and the typed offset, sits in gParamRow. The conversions between seconds and
// timecode, and between gain and decibels, come first.
std::string FormatOffsetTimecode(double fps, double seconds) { return FormatTimecode(seconds, fps); }

// Returns -1 for text that does not read as a timecode. A real offset is not negative, so the
// caller tests for s >= 0.
double ParseOffsetTimecode(double fps, const std::string& text) {
    int64_t frames = 0;
    return ReadTypedTimecodeFrames(text.c_str(), fps, frames) ? TimecodeFramesToSeconds(frames, fps) : -1.0;
}

// Event gain can attenuate but not boost: -6 dB gives about 0.5, 0 dB gives 1, and anything above
// 0 dB is held at 1.
float EventGainFromDb(float db) { return std::clamp(std::pow(10.0f, db / 20.0f), 0.0f, 1.0f); }

// Gains of 0.001 and below, silence included, read as -24 dB, the bottom of the drag's range, so
// log10 does not see zero. A gain of 0.5 reads as about -6 dB.
float EventGainToDb(float gain) { return gain > 0.001f ? 20.0f * std::log10(gain) : -24.0f; }

// Returns the press and leaves the flag alone; the caller flips pannerOpen. The button's face is a
// small picture of the pan position, drawn over an empty label.
bool PannerToggleButton(ImVec2 pos, bool panManual, float panX, float panY) {
    ImGui::SetCursorScreenPos(pos);
    // Read once, so the three colours pushed for the open state are popped under the same
    // condition.
    const bool open = gEventsTab.pannerOpen;
    StyleScopeFrame frame;
    if (open) {
        ImGui::PushStyleColor(ImGuiCol_Button, WithAlpha(ThemeColor(20), 130));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlpha(ThemeColor(20), 175));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlpha(ThemeColor(20), 175));
    }
    const float h = ImGui::GetFrameHeight();
    const bool pressed = ImGui::Button("##spacemode", ImVec2(h, h));
    NoteWidgetSpot("##spacemode");
    if (open)
        ImGui::PopStyleColor(3);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    // The cross stops 4 pixels short of the button's edge: a 20 pixel button gives a radius of 6.
    const float cx = (a.x + b.x) * 0.5f, cy = (a.y + b.y) * 0.5f, r = (b.x - a.x) * 0.5f - 4.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 cross = WithAlpha(ThemeColor(17), open ? 110 : 75);
    dl->AddLine(ImVec2(cx - r, cy), ImVec2(cx + r, cy), cross, 1.0f);
    dl->AddLine(ImVec2(cx, cy - r), ImVec2(cx, cy + r), cross, 1.0f);
    // Without manual panning the dot rests at the top centre. Clamping keeps the dot within the
    // square spanned by the cross. Pan y points up while screen y points down, hence the minus
    // below: with a radius of 6, pan (0.5, -1) lands 3 right of and 6 below the centre.
    const float x = panManual ? std::clamp(panX, -1.0f, 1.0f) : 0.0f;
    const float y = panManual ? std::clamp(panY, -1.0f, 1.0f) : 1.0f;
    dl->AddCircleFilled(ImVec2(cx + x * r, cy - y * r), 2.6f, kPannerAccent, 48);
    return pressed;
}

namespace {

// One instance serves whichever event is inspected. The hover flags hold last frame's result,
// because a drag's text colour has to be pushed before the drag exists to be tested.
struct ParamRowState {
    bool gainHovered = false;
    bool pitchHovered = false;
    // The ImGui id of the offset field while it is being typed in; 0 while it is a drag field.
    ImGuiID offsetEditId = 0;
    char offsetEditText[32] = {};
    // The text as it stood when typing began, compared on leaving to tell an edit from a mere
    // visit.
    char offsetStartText[32] = {};
    bool offsetFocus = false;
    int offsetEditFrame = 0;
    // Mouse travel not yet turned into whole timecode frames.
    float offsetDragAccum = 0.0f;
};
ParamRowState gParamRow;

void DrawBusButton(TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    Document& doc = gDocument;
    const TrackLayout& layout = doc.trackLayout;
    // At least one bus is assumed, so n - 1 is a valid upper bound for the clamps below even when
    // the layout holds none.
    const int32_t n = std::clamp(layout.busCount, 1, kMaxBusses);
    // The bus the event's shape leads to by default, named in the Auto entry; `bus` is the one the
    // event is on now, override included.
    const int32_t home = std::clamp(DefaultBusForKind(layout, static_cast<int32_t>(e.shape)), 0, n - 1);
    const int32_t bus = std::clamp(BusOfEvent(layout, e), 0, n - 1);
    const TrackGroup& group = layout.groups[bus];
    ImGui::SetCursorScreenPos(ImVec2(grid.pos.x + grid.toolX, grid.pos.y + grid.bottomRowY));
    const float p = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(p, p));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    const ImVec4 c = QfColorVec(GroupColor(group.colorIdx));
    const float a = e.muted ? 0.35f : 1.0f;
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(c.x, c.y, c.z, a * 0.55f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(c.x, c.y, c.z, a * 0.75f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(c.x, c.y, c.z, a * 0.45f));
    if (ImGui::Button("##busmenu", ImVec2(grid.rowHeight, grid.rowHeight)))
        ImGui::OpenPopup("##buspick");
    char initials[8];
    // The initials are drawn by hand over the empty button, at 0.9 of the font size and centred on
    // its rectangle. That rectangle is still the last item's, as drawing text into the draw list
    // submits no item.
    BusInitials(group.name, initials, sizeof initials);
    ImFont* font = ImGui::GetFont();
    const float size = QfFontSize(font) * 0.9f;
    const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, initials);
    const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddText(font, size,
                                        ImVec2((mn.x + mx.x - text.x) * 0.5f, (mn.y + mx.y - text.y) * 0.5f),
                                        e.muted ? WithAlpha(ThemeColor(16), 90) : ThemeColor(16), initials);
    // Popped before the tooltip and the popup, so neither takes on the bus colour or the tight
    // padding.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    if (ImGui::IsItemHovered())
        Tooltip("Bus: %s", group.name);
    StyleScopePopup popupStyle;
    if (ImGui::BeginPopup("##buspick")) {
        for (int32_t i = 0; i < n; ++i) {
            // The menu lists busses in display order, while groups[] is indexed by layout order.
            // The loop number serves as the ImGui id, so two busses with the same name remain
            // separate entries.
            const int32_t g = std::clamp(DisplayBusIndex(layout, i), 0, n - 1);
            ImGui::PushID(i);
            // The current bus is ticked, and marked "Auto" when no override put the event there.
            // The command receives the bus's id, not its place in the list.
            if (ImGui::MenuItem(layout.groups[g].name, g == bus && e.groupOverride < 0 ? "Auto" : nullptr, g == bus))
                SetEventBusOverride(index, layout.groups[g].busId);
            ImGui::PopID();
        }
        if (e.groupOverride >= 0) {
            ImGui::Separator();
            char autoText[64];
            // The precision limits the name to 47 bytes, so the text needs at most 55 of the 64
            // bytes with its brackets and terminator. Choosing this entry passes -1, which stands
            // for no override.
            std::snprintf(autoText, sizeof autoText, "Auto (%.47s)", layout.groups[home].name);
            if (ImGui::MenuItem(autoText))
                SetEventBusOverride(index, -1);
        }
        ImGui::EndPopup();
    }
}

// Has two modes under the same ImGui id: a hand-drawn field that is dragged, and after a
// double-click a text input. The first mode returns early, so the input appears from the next
// frame on.
void DrawOffsetField(TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    ParamRowState& st = gParamRow;
    ImGui::SameLine(0, grid.gap);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(QfColorVec(WithAlpha(ThemeColor(18), 120)), "Offset");
    ImGui::SameLine(0, grid.gap);
    const double fps = gDocument.fps > 0.0f ? gDocument.fps : 25.0;
    const std::string text = FormatOffsetTimecode(fps, e.syncOffset);
    const ImGuiID id = ImGui::GetID("##evoffTC");
    // What is left of the row after the gain drag and the label. With a row width of 300, a pad of
    // 10 and the cursor at 170, that is 140. The minimum of 8 keeps the invisible button from
    // getting a zero or negative width.
    const float w = std::max(grid.rowWidth - (ImGui::GetCursorPosX() - grid.pad), 8.0f);
    const float fh = ImGui::GetFrameHeight();
    if (st.offsetEditId != id) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(at, ImVec2(at.x + w, at.y + fh), ImGui::GetColorU32(ImGuiCol_FrameBg),
                          ImGui::GetStyle().FrameRounding);
        const float th = ImGui::GetTextLineHeight();
        dl->AddText(ImVec2(at.x + ImGui::GetStyle().FramePadding.x, at.y + (fh - th) * 0.5f),
                    ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
        ImGui::InvisibleButton("##evoffTC", ImVec2(w, fh));
        if (ImGui::IsItemHovered())
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        if (ImGui::IsItemActive()) {
            if (ImGui::IsItemActivated())
                st.offsetDragAccum = 0.0f;
            // Moving up lowers mouse y, so the subtraction makes an upward drag increase the
            // offset, by one timecode frame per two pixels.
            st.offsetDragAccum -= ImGui::GetIO().MouseDelta.y * 0.5f;
            // Only whole frames are applied and the rest is carried over: 3 pixels up gives 1.5,
            // which moves one frame and keeps 0.5, so one more pixel completes the next.
            const int k = static_cast<int>(std::trunc(st.offsetDragAccum));
            if (k != 0) {
                st.offsetDragAccum -= static_cast<float>(k);
                const float target = e.syncOffset + static_cast<float>(k / fps);
                // The clamped target is compared, so pulling further at either end of the clip
                // records no undo step. The step must come before the move to capture the old
                // offset.
                if (std::fabs(std::clamp(target, 0.0f, e.duration) - e.syncOffset) > 0.0001f)
                    UndoStepForGesture(true);
                MoveClipSyncPoint(index, target);
            } else {
                UndoStepForGesture(false);
            }
        } else {
            st.offsetDragAccum = 0.0f;
        }
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
            st.offsetEditFrame = ImGui::GetFrameCount();
            st.offsetFocus = true;
            st.offsetEditId = id;
            std::snprintf(st.offsetEditText, sizeof st.offsetEditText, "%s", text.c_str());
            std::snprintf(st.offsetStartText, sizeof st.offsetStartText, "%s", text.c_str());
        }
        if (ImGui::IsItemHovered())
            Tooltip("Drag: frame-by-frame  |  Double-click: type");
        return;
    }
    ImGui::PushItemWidth(w);
    if (st.offsetFocus) {
        // Focuses the item submitted next, so it has to stand before the InputText. The flag is
        // cleared at once, or the field would grab the focus back on later frames.
        ImGui::SetKeyboardFocusHere(0);
        st.offsetFocus = false;
    }
    const bool entered = ImGui::InputText("##evoffTC", st.offsetEditText, sizeof st.offsetEditText,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll |
                                              ImGuiInputTextFlags_CallbackCharFilter,
                                          TimecodeCharFilter);
    // Losing focus ends the edit, except in the first frames after the double-click, while
    // activation is still passing to the text field. With a double-click in frame 10, a
    // deactivation counts from frame 13.
    const bool left = ImGui::IsItemDeactivated() && ImGui::GetFrameCount() - st.offsetEditFrame >= 3;
    if (entered || left) {
        // Only a changed text moves the sync point: a double-click and a
        // click elsewhere leave the clip where it was.
        if (std::strcmp(st.offsetEditText, st.offsetStartText) != 0) {
            const double s = ParseOffsetTimecode(fps, st.offsetEditText);
            if (s >= 0.0) {
                // A time past the clip's end becomes its duration. Text that cannot be read
                // changes nothing, and the edit closes all the same.
                const float target = std::clamp(static_cast<float>(s), 0.0f, e.duration);
                if (std::fabs(target - e.syncOffset) > 0.0001f)
                    SetClipSyncPoint(index, target);
            }
        }
        st.offsetEditId = 0;
    }
    // Escape closes the field without waiting for it to lose focus, so it also works in those
    // first frames.
    if (QfKeyPressed(QfKey_Escape, true))
        st.offsetEditId = 0;
    ImGui::PopItemWidth();
}

// Indexes doc.scenes with e.sceneLink unchecked, so it must be called for a linked event, which
// the caller tells from a crossfade row height above 0.
void DrawCrossfadeRow(const TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    const Document& doc = gDocument;
    ImGui::SetCursorPos(ImVec2(grid.pad, grid.bottomRowY - grid.xfadeRow));
    const float dragW = std::max(grid.fontSize * 3.2f, 40.0f);
    char label[96];
    std::snprintf(label, sizeof label, "%s  %s", Icon(0xE131).bytes,
                  doc.scenes[static_cast<size_t>(e.sceneLink)].name);
    size_t len = std::strlen(label);
    // Shortens the text until it fits beside the drag field. It stops at 8 bytes or fewer, which
    // leaves the icon, the two spaces and the start of the name even in a very narrow row.
    while (len > 8 && ImGui::CalcTextSize(label).x > grid.rowWidth - dragW - grid.gap) {
        // Cut whole characters only, so no half of a UTF-8 sequence is left.
        do
            --len;
        while (len > 0 && (static_cast<unsigned char>(label[len]) & 0xC0) == 0x80);
        label[len] = '\0';
    }
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(17));
    ImGui::TextEx(label, nullptr, ImGuiTextFlags_NoWidthForLargeClippedText);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        Tooltip("Linked scene - use the clapperboard to change or unlink");
    ImGui::SameLine();
    ImGui::SetCursorPosX(grid.pad + grid.rowWidth - dragW);
    ImGui::PushItemWidth(dragW);
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(17));
    int v = e.sceneCrossfade;
    const bool changed = ImGui::DragInt("##scenexf", &v, 0.2f, 0, 120, "%df");
    ImGui::PopStyleColor();
    ImGui::PopItemWidth();
    // A typed number can exceed the drag's range, so the clamped value decides whether there is
    // something to undo: typing 500 at a crossfade of 120 records no step.
    UndoStepForGesture(changed && std::clamp(v, 0, 120) != e.sceneCrossfade);
    if (changed)
        DragSceneCrossfade(index, v);
    if (ImGui::IsItemHovered())
        Tooltip("Crossfade at scene boundaries (frames)");
}

} // namespace

void DrawInspectorParameterRow(TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    ParamRowState& st = gParamRow;
    DrawBusButton(e, index, grid);
    const bool linked = grid.xfadeRow > 0.0f;
    if (linked && !gEventsTab.pannerOpen)
        DrawCrossfadeRow(e, index, grid);

    // The bus button and the crossfade row have moved the cursor, so it is set back to the start
    // of the row.
    ImGui::SetCursorPos(ImVec2(grid.pad, grid.bottomRowY));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ThemeColor(25));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ThemeColor(26));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ThemeColor(26));

    const bool clip = e.shape == ShapeType::Clip;
    const float span = grid.rowWidth - grid.gap;
    // Without an offset, gain takes half the span. For a Clip the label and its gap come off first
    // and gain gets 40 percent: a span of 300, a gap of 6 and a label of 42 give 252 * 0.4 =
    // 100.8, leaving 151.2 for the timecode.
    const float gainWidth = clip ? (span - (grid.gap + ImGui::CalcTextSize("Offset").x)) * 0.4f : span * 0.5f;
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(st.gainHovered ? 16 : 17));
    ImGui::PushItemWidth(gainWidth);
    float db = EventGainToDb(e.gain);
    const bool gainChanged = ImGui::DragFloat("##evgain", &db, 0.1f, -24.0f, 0.0f, "%.1f dB",
                                              ImGuiSliderFlags_AlwaysClamp);
    NoteWidgetSpot("##evgain");
    ImGui::PopItemWidth();
    ImGui::PopStyleColor();
    // Compared as stored gain rather than decibels, so a drag that converts to the same gain
    // records no step. Since gain changes in place on one event, the step names that event.
    UndoStepForEventGesture(gainChanged && EventGainFromDb(db) != e.gain, index);
    if (gainChanged)
        SetEventGain(index, EventGainFromDb(db));
    st.gainHovered = ImGui::IsItemHovered();
    if (st.gainHovered)
        Tooltip("Event volume (dB)");

    if (clip) {
        DrawOffsetField(e, index, grid);
    } else if (e.shape != ShapeType::Bed) {
        ImGui::SameLine(0, grid.gap);
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(st.pitchHovered ? 16 : 17));
        ImGui::PushItemWidth(span * 0.5f);
        float v = PitchVariationSemitones(e.pitchVariation);
        const bool changed = ImGui::DragFloat("##evpitch", &v, 0.5f, 0.0f, kPitchVariationSemitones,
                                              kPitchVariationFormat, ImGuiSliderFlags_AlwaysClamp);
        ImGui::PopItemWidth();
        ImGui::PopStyleColor();
        // The drag shows semitones while the event stores its own unit, so the comparison converts
        // back first.
        UndoStepForGesture(changed && PitchVariationFromSemitones(v) != e.pitchVariation);
        if (changed)
            DragPitchVariation(index, v);
        st.pitchHovered = ImGui::IsItemHovered();
        if (st.pitchHovered)
            Tooltip("Pitch variation (\xC2\xB1 semitones, 0=off)");
    } else {
        // A Bed draws no pitch drag to test, so the flag is cleared here; otherwise a highlight
        // could linger for the next event that has one.
        st.pitchHovered = false;
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();

    if (PannerToggleButton(ImVec2(grid.pos.x + grid.pad + grid.curveWidth - grid.rowHeight,
                                  grid.pos.y + grid.bottomRowY),
                           e.panManual, e.panX, e.panY))
        gEventsTab.pannerOpen = !gEventsTab.pannerOpen;
    // Still refers to the toggle, the last item submitted. The flag may have just flipped, so the
    // text already names what the next press does.
    if (ImGui::IsItemHovered())
        Tooltip(gEventsTab.pannerOpen ? "Close Panner (P)" : "Open Panner (P)");
}
