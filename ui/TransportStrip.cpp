// The transport strip, the Build button with the lock summary, the monitor
// trim and meters, and the close card: the drawing side of the main frame
// (see MainFrame.h; the shape toolbar is in ShapeToolbar.cpp, the footer in
// Footer.cpp). UI thread.
#include "ui/MainFrame.h"

#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "session/ProjectCommands.h"
#include "session/Transport.h"
#include "session/RenderQueue.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/UILayout.h"
#include "ui/WidgetSpots.h"
#include "ui/Widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Draws the transport strip and the question cards of the title bar. DrawTransportStrip clears the
// redraw request, opens a child window, draws the shape toolbar at the left and the transport
// cluster in the centre, then the Build group from the right edge inwards, which places the
// monitor to its own left. Meter levels, glow and mute last between frames in gMainFrame, and
// whatever is still moving asks for another frame. The cards are drawn by separate calls that
// share a running x, and act on their answers last.
struct StripColours {
    ImU32 label, secondary, dim;
    bool dark;
};

StripColours ChooseStripColours() {
    const ImU32 bg = ThemeColor(6);
    // Judges the background by its green channel alone: 127 counts as dark, 128 as light. Dark
    // strips get fixed greys, light ones the theme's text colours.
    const bool dark = ((bg >> IM_COL32_G_SHIFT) & 0xFF) < 128;
    if (dark)
        return {IM_COL32(210, 210, 210, 255), IM_COL32(145, 145, 155, 255), IM_COL32(95, 95, 105, 255), true};
    return {ThemeColor(16), ThemeColor(17), ThemeColor(18), false};
}

// An invisible button acting on the press, with a glyph centred on it.
bool GlyphButton(ImDrawList* list, const char* id, const char* glyph, ImFont* font, ImVec2 pos, float size,
                 ImU32 normal, ImU32 hovered) {
    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton(id, ImVec2(size, size));
    const bool over = ImGui::IsItemHovered();
    // InvisibleButton itself reports a click on release, so its result is ignored and the mouse
    // press is tested instead. The item is still needed for the hover test and its id.
    const bool pressed = over && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    font = FontOr(font);
    const float fs = QfFontSize(font);
    const ImVec2 ts = font->CalcTextSizeA(fs, 1e9f, 0.0f, glyph);
    // Half the difference between box and text goes on each side, so a glyph larger than the box
    // stays centred too.
    list->AddText(font, fs, ImVec2(pos.x + (size - ts.x) * 0.5f, pos.y + (size - ts.y) * 0.5f), over ? hovered : normal,
                  glyph);
    return pressed;
}

// The meters and the trim slider share one rectangle: the input is handled first, then bars, boost
// tint, unity mark and knob are painted in that order, each over the last. The mute icon sits just
// left of it.
void DrawMonitor(ImDrawList* list, const StripColours& colours, float right, float yc, float F) {
    UIState& ui = gUIState;
    MainFrameState& frame = gMainFrame;
    const float dt = ImGui::GetIO().DeltaTime;
    const float width = std::max(5 * F, 60.0f), height = std::max(1.1f * F, 16.0f);
    const float x0 = right - width, y0 = yc - height * 0.5f;

    // The levels stay 0 unless playback runs, so after a stop the meters fall back through
    // MeterBallistics instead of freezing at their last value.
    float peakL = 0, peakR = 0, reduction = 0;
    if (ui.transport.playing)
        OutputLevels(peakL, peakR, reduction);
    frame.meterLeft = MeterBallistics(frame.meterLeft, peakL, dt);
    frame.meterRight = MeterBallistics(frame.meterRight, peakR, dt);
    frame.limiterReduction = MeterBallistics(frame.limiterReduction, reduction, dt);
    // Keeps frames coming while either bar is still falling, then lets the strip rest.
    if (frame.meterLeft > 0.0005f || frame.meterRight > 0.0005f)
        ui.shell.animating = true;

    // Working copies for the icon and its tooltip. The slider below may change the gain, so db and
    // boosted are worked out again before the knob is drawn.
    float gain = ui.prefs.monitorGain;
    float db = MonitorGainToDb(gain);
    // The margin, less than 0.01 dB above unity, keeps a gain of 1 with rounding error from
    // counting as boosted.
    bool boosted = gain > 1.0009f;

    // Mute icon.
    ImFont* small = FontOr(gFonts.fontSmall);
    const float fs = QfFontSize(small);
    const char* icon = frame.monitorMuted ? "\xEF\x9A\xA9" : "\xEF\x80\xA8"; // U+F6A9 / U+F028
    const ImVec2 is = small->CalcTextSizeA(fs, 1e9f, 0.0f, icon);
    const ImVec2 ip(x0 - 4 - is.x, yc - is.y * 0.5f);
    const ImU32 iconColour = frame.monitorMuted ? ThemeColor(37, 235)
                             : boosted          ? ThemeColor(20)
                                                : WithAlpha(colours.label, 180);
    list->AddText(small, fs, ip, iconColour, icon);
    // The click area reaches 3 past the icon on each side and 2 above and below, as the glyph
    // alone is a small target.
    ImGui::SetCursorScreenPos(ImVec2(ip.x - 3, ip.y - 2));
    if (ImGui::InvisibleButton("##monMute", ImVec2(is.x + 6, is.y + 4))) {
        // The flag is kept in the frame state and passed on at once. Unlike the gain, it is not
        // written to the preferences here.
        frame.monitorMuted = !frame.monitorMuted;
        SetMonitorMute(frame.monitorMuted);
    }
    if (ImGui::IsItemHovered()) {
        if (frame.monitorMuted)
            Tooltip("Monitor muted");
        else
            Tooltip("Monitor: %+.1f dB", db);
    }

    // Trim slider.
    ImGui::SetCursorScreenPos(ImVec2(x0, y0));
    ImGui::InvisibleButton("##monitorTr", ImVec2(width, height));
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    // Tested before the drag, so the second press of a double click resets to unity gain, which is
    // 0 dB, and is saved at once.
    if (hot && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        gain = 1.0f;
        ui.prefs.monitorGain = gain;
        SetMonitorGain(gain);
        SavePrefs();
    } else if (ImGui::IsItemActive()) {
        // The drag is relative: it adds this frame's mouse movement, so pressing away from the
        // knob does not make the gain jump.
        const float dx = ImGui::GetIO().MouseDelta.x;
        if (dx != 0.0f) {
            gain = MonitorTrimDrag(gain, dx, width);
            ui.prefs.monitorGain = gain;
            SetMonitorGain(gain);
        }
    }
    // Saves once when the slider is let go, rather than on each frame of a drag.
    if (ImGui::IsItemDeactivated())
        SavePrefs();
    if (ImGui::IsItemHovered()) {
        if (frame.monitorMuted)
            Tooltip("Monitor muted");
        else
            Tooltip("Monitor: %+.1f dB", MonitorGainToDb(gain));
    }
    db = MonitorGainToDb(gain);
    boosted = gain > 1.0009f;
    // Maps -30 to +20 dB onto 0 to 1: -5 dB lands at 0.5 and 0 dB at 0.6. Gains beyond either end
    // hold the knob there.
    const float u = std::clamp((db + 30.0f) / 50.0f, 0.0f, 1.0f);

    // Meters.
    const int warning = frame.limiterReduction > 0.15f ? 2 : frame.limiterReduction > 0.03f ? 1 : 0;
    const ImU32 meterBg = colours.dark ? IM_COL32(20, 20, 23, 255) : ThemeColor(24);
    // Two bars with a gap of 2 fill the height exactly: 17.6 gives 7.8 + 2 + 7.8.
    const float barH = (height - 2) * 0.5f;
    const float levels[2] = {frame.meterLeft, frame.meterRight};
    for (int i = 0; i < 2; ++i) {
        const float by = y0 + i * (barH + 2);
        list->AddRectFilled(ImVec2(x0, by), ImVec2(x0 + width, by + barH), meterBg, 2.0f);
        const float w = MeterLevelToUnit(levels[i]) * width;
        if (w > 0.5f) {
            const int slot = warning == 2 ? 62 : warning == 1 ? 61 : levels[i] > 0.9f ? 62 : levels[i] > 0.7f ? 61 : 60;
            list->AddRectFilled(ImVec2(x0, by), ImVec2(x0 + w, by + barH), ThemeColor(slot), 2.0f);
        }
    }
    // The 0.6 is where the mapping above puts 0 dB; a change of the dB range has to change it as
    // well.
    const float zeroX = x0 + 0.6f * width, knobX = x0 + u * width;
    if (boosted)
        list->AddRectFilled(ImVec2(zeroX, y0), ImVec2(knobX, y0 + height), ThemeColor(20, 60), 2.0f);
    list->AddLine(ImVec2(zeroX, y0 - 1), ImVec2(zeroX, y0 + height + 1), WithAlpha(colours.label, 150), 1.0f);
    const ImU32 knob = colours.dark ? (hot ? IM_COL32(238, 240, 244, 255) : IM_COL32(132, 135, 142, 255))
                                    : (hot ? IM_COL32(58, 60, 68, 255) : IM_COL32(120, 122, 130, 255));
    const ImVec2 k0(knobX - 4.5f, y0 - 2), k1(knobX + 4.5f, y0 + height + 2);
    // A shifted translucent copy, drawn first so that it shows as the knob's shadow.
    list->AddRectFilled(ImVec2(k0.x + 1, k0.y + 2), ImVec2(k1.x + 1, k1.y + 2), IM_COL32(0, 0, 0, 70), 3.0f);
    list->AddRectFilled(k0, k1, knob, 3.0f);
    list->AddRect(k0, k1, colours.dark ? IM_COL32(10, 10, 14, 200) : IM_COL32(28, 28, 34, 200), 3.0f, 0, 1.0f);
    const ImU32 grip = colours.dark ? IM_COL32(64, 66, 72, 210) : IM_COL32(200, 202, 210, 220);
    for (float off : {-1.5f, 1.5f})
        list->AddLine(ImVec2(knobX + off, k0.y + 2), ImVec2(knobX + off, k1.y - 2), grip, 1.0f);
    if (hot)
        list->AddRect(k0, k1, ThemeColor(20, 180), 3.0f, 0, 1.5f);
}

void DrawBuildGroup(ImDrawList* list, float stripRight, float yc, float F) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    MainFrameState& frame = gMainFrame;
    // Gathers once per frame whether Build is enabled, its label and the tooltips. The two worker
    // flags are read here, so all the facts used below come from the same reading.
    const BuildButtonFacts facts = ComputeBuildButton(doc, !gLibraryManager.libraries.empty(),
                                                      ui.workers.exportRunning.load(), ui.video.traceRunning.load());
    ImFont* small = FontOr(gFonts.fontSmall);
    const float h = QfFontSize(small) + 2 * ImGui::GetStyle().FramePadding.y;
    const float bw = std::max(7.5f * F, 80.0f);
    // Laid out from the right edge inwards. With F = 16 the button is 120 wide and starts 132 left
    // of the edge; the lock button ends 6.4 before that.
    const ImVec2 b0(stripRight - 12 - bw, yc - h * 0.5f);
    const float lw = ImGui::GetFrameHeight();
    const ImVec2 l0(b0.x - 0.4f * F - lw, b0.y);
    list->AddRect(ImVec2(l0.x - 3, l0.y - 3), ImVec2(b0.x + bw + 3, b0.y + h + 3), ThemeColor(14, 80), 5.0f, 0, 1.0f);

    // Lock summary.
    char lockLabel[32];
    std::snprintf(lockLabel, sizeof lockLabel, "%s##tblock", facts.lockedCount > 0 ? "\xEF\x80\xA3" : "\xEF\x82\x9C");
    ImGui::PushStyleColor(ImGuiCol_Button, ThemeColor(27));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(28));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ThemeColor(28));
    ImGui::PushStyleColor(ImGuiCol_Text, facts.lockedCount > 0 ? ThemeColor(20, 200) : ThemeColor(18, 80));
    ImGui::SetCursorScreenPos(l0);
    // The button is drawn either way, but a press counts only when something is locked.
    if (ImGui::Button(lockLabel, ImVec2(lw, h)) && facts.lockedCount > 0)
        PressLockSummary(doc);
    if (ImGui::IsItemHovered())
        Tooltip(facts.lockTooltipFormat, facts.lockedCount);
    ImGui::PopStyleColor(4);

    // Build.
    bool hovered = false;
    {
        ColorScope scope;
        // Overrides the hover colour that ColorScope has just pushed. It is popped by hand below,
        // before the scope ends and pops its own.
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(22));
        if (gFonts.fontEmphasis)
            ImGui::PushFont(gFonts.fontEmphasis);
        ImGui::SetCursorScreenPos(b0);
        ImGui::BeginDisabled(!facts.enabled);
        if (ImGui::Button(facts.label, ImVec2(bw, h)))
            PressBuild(doc, ui.workers.busy.load());
        ImGui::EndDisabled();
        // The flag is needed because a disabled button otherwise reports no hover, and its tooltip
        // may have to say why it is disabled.
        hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        if (gFonts.fontEmphasis)
            ImGui::PopFont();
        ImGui::PopStyleColor();
    }
    if (hovered && facts.tooltip && (facts.enabled || facts.tooltipWhenDisabled))
        Tooltip("%s", facts.tooltip);
    const float target = hovered && facts.enabled ? 1.0f : 0.0f;
    // Moves a share of 12 times the frame time towards the target: at 60 frames a second 0, 0.2,
    // 0.36 and so on. The limit of 1 keeps a frame longer than about 83 ms from overshooting.
    frame.buildGlow += (target - frame.buildGlow) * std::min(12.0f * ImGui::GetIO().DeltaTime, 1.0f);
    if (std::fabs(frame.buildGlow - target) > 0.004f)
        ui.shell.animating = true;
    if (frame.buildGlow > 0.02f) {
        // Alphas of three outlines, each 2 further out and fainter than the last. At half glow
        // they are 21, 14 and 8; an outline whose alpha truncates to 0 is skipped.
        const int base[3] = {42, 29, 16};
        for (int k = 0; k < 3; ++k) {
            const int alpha = static_cast<int>(base[k] * frame.buildGlow);
            if (alpha > 0)
                list->AddRect(ImVec2(b0.x - 2 * k, b0.y - 2 * k), ImVec2(b0.x + bw + 2 * k, b0.y + h + 2 * k),
                              ThemeColor(20, alpha), 3.0f + 2 * k, 0, 2.0f);
        }
    }
    // The monitor ends max(3 F, 40) left of the lock button.
    DrawMonitor(list, ChooseStripColours(), l0.x - std::max(3 * F, 40.0f), yc, F);
}

} // namespace

void DrawTransportStrip(ImDrawList* list, const UILayout& layout) {
    UIState& ui = gUIState;
    const Document& doc = gDocument;
    const float F = layout.fontSize;
    // The strip's animations (label fit, Build glow, meters) and the
    // footer's spinner, drawn after it, are what set the redraw request:
    // each frame asks anew, so it ends when the last of them settles.
    ui.shell.animating = false;
    // Places the strip directly under the title bar and the upper area.
    ImGui::SetCursorPos(ImVec2(0, layout.titleBarHeight + layout.upperHeight));
    ImGui::BeginChild("##transport", ImVec2(layout.displayWidth, layout.transportHeight), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Fetched after BeginChild, so it is the child's own list and is clipped to the strip. The
    // list passed in belongs to the caller and is not drawn to here.
    ImDrawList* strip = ImGui::GetWindowDrawList();
    (void)list;
    const ImVec2 p0 = ImGui::GetWindowPos();
    const ImVec2 p1(p0.x + layout.displayWidth, p0.y + layout.transportHeight);
    strip->AddRectFilled(p0, p1, ThemeColor(6));
    strip->AddLine(p0, ImVec2(p1.x, p0.y), ThemeColor(14));
    // One pixel up, so the bottom line falls inside the child's clip rectangle.
    strip->AddLine(ImVec2(p0.x, p1.y - 1), ImVec2(p1.x, p1.y - 1), ThemeColor(14));
    const StripColours colours = ChooseStripColours();
    const float yc = p0.y + layout.transportHeight * 0.5f;

    DrawShapeToolbar(p0, layout.displayWidth, yc, F, colours.label);

    // Transport cluster, centred.
    const float play = std::max(1.6f * F, 26.0f), stop = std::max(1.25f * F, 20.0f), step = std::max(1.35f * F, 22.0f);
    // These sizes mirror TransportClusterWidth, which gives the total used for centring. If the
    // two differ, the cluster drifts off the middle.
    const float gap = std::max(0.4f * F, 6.0f), tcGap = std::max(0.5f * F, 8.0f);
    ImFont* heading = FontOr(gFonts.fontHeading);
    // The real text is measured here, while the toolbar's label fit uses a fixed one.
    const std::string tc = TransportTimecode(ui, doc);
    const float tcW = heading->CalcTextSizeA(QfFontSize(heading), 1e9f, 0.0f, tc.c_str()).x;
    const float total = TransportClusterWidth(F, tcW);
    // With F = 16 and a timecode 90 wide the total is 208.8, so on a strip 1200 wide the cluster
    // starts at 495.6.
    float x = p0.x + layout.displayWidth * 0.5f - total * 0.5f;
    if (GlyphButton(strip, "##play", ui.transport.playing ? "\xEF\x8A\x8B" : "\xEF\x85\x84", gFonts.fontHeading,
                    ImVec2(x, yc - play * 0.5f), play, colours.label, colours.secondary))
        TransportPlayPause(ui, doc);
    x += play + gap;
    if (GlyphButton(strip, "##stop", "\xEF\x8A\x8D", gFonts.fontBody, ImVec2(x, yc - stop * 0.5f), stop, colours.dim,
                    colours.secondary))
        TransportStop(ui);
    x += stop + gap;
    if (GlyphButton(strip, "##stepback", "\xEF\x81\x88", gFonts.fontSmall, ImVec2(x, yc - step * 0.5f), step,
                    colours.secondary, colours.label))
        TransportStep(ui, doc, -1);
    x += step + tcGap;
    const float hs = QfFontSize(heading);
    strip->AddText(heading, hs, ImVec2(x, yc - hs * 0.5f), colours.label, tc.c_str());
    x += tcW + tcGap;
    if (GlyphButton(strip, "##stepfwd", "\xEF\x81\x91", gFonts.fontSmall, ImVec2(x, yc - step * 0.5f), step,
                    colours.secondary, colours.label))
        TransportStep(ui, doc, +1);

    // The delivery fitting refreshes the summary the footer shows.
    DrawBuildGroup(strip, p1.x, yc, F);
    // Closes the child whatever BeginChild returned, as Dear ImGui requires.
    ImGui::EndChild();
}

namespace {

// The parts of a title-bar card (a question with its answers), left to
// right from x, which each moves past itself; h is the bar height.
void CardLabel(ImDrawList* list, ImVec2 origin, float& x, float h, const char* text) {
    ImFont* small = FontOr(gFonts.fontSmall);
    const float F = QfFontSize(small);
    // The card leaves 4 above and below, and the text is centred in the rest: h = 32 and a font
    // size of 13 put it 9.5 below the origin.
    list->AddText(small, F, ImVec2(origin.x + x, origin.y + 4 + (h - 8 - F) * 0.5f), ThemeColor(18, 130), text);
    x += small->CalcTextSizeA(F, 1e9f, 0.0f, text).x + 8;
}

// Takes theme slots for the two backgrounds. It moves x past the button and a gap of 4, so the
// default width advances it by 60. The caller gets the press back and acts on it later.
bool CardButton(ImVec2 origin, float& x, float h, const char* label, int colour, int hovered, bool darkText,
                float width = 56.0f) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + x, origin.y + 4));
    ImGui::PushStyleColor(ImGuiCol_Button, ThemeColor(colour));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(hovered));
    // Black text replaces the style's own on request; the pop below counts this third colour under
    // the same condition.
    if (darkText) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 255));
    const bool pressed = ImGui::Button(label, ImVec2(width, h - 8));
    ImGui::PopStyleColor(darkText ? 3 : 2);
    x += width + 4;
    return pressed;
}

// The card's dismiss button: a cross.
bool CardCross(ImDrawList* list, ImVec2 origin, float& x, float h, const char* id) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + x, origin.y + 4));
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(28));
    // The label holds nothing but an id, so the button shows no text and the two lines below draw
    // the cross over it.
    const bool pressed = ImGui::Button(id, ImVec2(h - 8, h - 8));
    const ImVec2 c(origin.x + x + (h - 8) * 0.5f, origin.y + 4 + (h - 8) * 0.5f);
    // The arms reach a fifth of the side from the centre: 4.8 for a bar height of 32.
    const float r = (h - 8) * 0.2f;
    list->AddLine(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r), ThemeColor(18), 1.5f);
    list->AddLine(ImVec2(c.x - r, c.y + r), ImVec2(c.x + r, c.y - r), ThemeColor(18), 1.5f);
    ImGui::PopStyleColor(2);
    x += (h - 8) + 2;
    return pressed;
}

} // namespace

// Returns with x unchanged unless the card is shown, so a hidden card takes no room in the bar.
// The buttons just record their presses; the chosen answer runs after the font and style are
// popped, so a handler starts with this card's pushes undone.
void DrawCloseCard(ImDrawList* list, ImVec2 origin, float& x, float h) {
    UIState& ui = gUIState;
    if (ui.shell.closeCardState != CloseCardState::Shown)
        return;
    ImGui::PushFont(FontOr(gFonts.fontSmall));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    CardLabel(list, origin, x, h, "Unsaved");
    const bool save = CardButton(origin, x, h, "Save##cnf", 20, 21, true);
    NoteWidgetSpot("closeCardSave");
    const bool discard = CardButton(origin, x, h, "Discard##cnf", 27, 28, false);
    NoteWidgetSpot("closeCardDiscard");
    const bool cancel = CardCross(list, origin, x, h, "##cnfx");
    ImGui::PopStyleVar();
    ImGui::PopFont();
    // At most one answer runs per frame, with Save ahead of Discard and Discard ahead of the
    // cross.
    if (save)
        CloseCardSave(ui, gMainFrame);
    else if (discard)
        CloseCardDiscard(ui, gMainFrame);
    else if (cancel)
        CloseCardCancel(ui, gMainFrame);
}

// The path doubles as the switch: the card shows while it is not empty. As with the close card,
// the answer is given after the styles are popped.
void DrawSaveQuestionCard(ImDrawList* list, ImVec2 origin, float& x, float h) {
    UIState& ui = gUIState;
    if (ui.project.saveQuestionPath.empty())
        return;
    ImGui::PushFont(FontOr(gFonts.fontSmall));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    CardLabel(list, origin, x, h, "Changed on disk");
    // The label is plain drawn text with no item to hover, so the mouse is tested against a
    // rectangle. It runs from the bar's origin to the end of the label, as x already stands past
    // it, and shows the full question.
    if (ImGui::IsMouseHoveringRect(ImVec2(origin.x, origin.y), ImVec2(origin.x + x, origin.y + h)))
        ImGui::SetTooltip("%s", ui.project.saveQuestion.c_str());
    // Wider than the default 56 to hold the longer word.
    const bool overwrite = CardButton(origin, x, h, "Overwrite##svq", 20, 21, true, 72.0f);
    NoteWidgetSpot("saveQuestionOverwrite");
    const bool cancel = CardCross(list, origin, x, h, "##svqx");
    NoteWidgetSpot("saveQuestionDismiss");
    ImGui::PopStyleVar();
    ImGui::PopFont();
    // True overwrites, false dismisses. With neither pressed nothing is answered, and the card
    // stays for the next frame.
    if (overwrite)
        AnswerSaveQuestion(true);
    else if (cancel)
        AnswerSaveQuestion(false);
}
