// The export tab (see ExportTab.h).
#include "ui/panels/ExportTab.h"

#include "engine/AudioEngine.h"
#include "engine/SpeakerLayout.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "session/ProjectValues.h"
#include "session/ExportCommands.h"
#include "ui/FileDialogRequests.h"
#include "ui/MainFrame.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <algorithm>
#include <cmath>

namespace {

// Draws the export tab anew on each frame and writes what the user changes straight into the
// project's export settings and the preferences. DrawExportTab measures the columns, then runs the
// AAF, WAV and reverb rows inside one disabled scope, and the footer button outside it. Nested
// disabled scopes share one reason pointer, which the option helpers read to choose the hover
// text. The button asks for a target path and hands it to StartExport. The functions outside the
// namespace work out labels, blockers and tooltips from their arguments without drawing.
constexpr int kLabel = 17, kAccent = 20, kRule = 14;

// The choices of the combos whose names run longest.
const char* const kChannelChoices[] = {"Conform to layout", "Keep source channels"};
// The position in this array is the value kept in prefs.exportWavLUFSIndex, so reordering changes
// what a stored index means. The combo's count of 5 and the clamp to 0..4 must follow its length.
const char* const kLoudnessChoices[] = {"Off", "-14 LUFS (streaming)", "-16 LUFS", "-18 LUFS", "-23 LUFS (EBU R128)"};

// Why the options drawn now are disabled; null while they are enabled. The
// outermost reason holds: while an export runs, that is what to wait for.
const char* gOptionsDisabledWhy = nullptr;

// ImGui::BeginDisabled/EndDisabled with the reason the options inside give
// on hover.
class OptionsDisabled {
public:
    // BeginDisabled is called even with false, because the destructor calls EndDisabled
    // unconditionally and ImGui needs the two balanced. An inner scope leaves a reason that is
    // already set: with an export running and AAF unticked, the hover text stays the one about the
    // export.
    OptionsDisabled(bool disabled, const char* why) : saved_(gOptionsDisabledWhy) {
        ImGui::BeginDisabled(disabled);
        if (disabled && !gOptionsDisabledWhy)
            gOptionsDisabledWhy = why;
    }
    ~OptionsDisabled() {
        ImGui::EndDisabled();
        gOptionsDisabledWhy = saved_;
    }
    // A copy would call EndDisabled a second time on destruction and unbalance ImGui's disabled
    // stack.
    OptionsDisabled(const OptionsDisabled&) = delete;
    OptionsDisabled& operator=(const OptionsDisabled&) = delete;

private:
    const char* saved_;
};

// The hover text of the option just drawn: why it is disabled, else its own
// tooltip.
void OptionTooltip(const char* tooltip) {
    // Both hover tests refer to the last submitted item, so this must be called before another
    // item is drawn. The AllowWhenDisabled flag lets the option's own tooltip show on an item
    // disabled without a shared reason, as the wet stem box is.
    DisabledReason(gOptionsDisabledWhy != nullptr, gOptionsDisabledWhy);
    if (!gOptionsDisabledWhy && tooltip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", tooltip);
}

// Filled once per frame by DrawExportTab and passed to the sections, so that their controls line
// up.
struct ExportColumns {
    float label = 0.0f; // x of the controls
    float combo = 0.0f; // combo width
    float drag = 0.0f;  // handle drag width
};

// Leaves the cursor on the same line at the control column, so the next item submitted becomes
// this row's control.
void RowLabel(const char* text, const ExportColumns& columns) {
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(kLabel));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::SameLine(columns.label);
}

// A checkbox whose label and mark fade while it is off.
bool OptionBox(const char* label, bool* value, const char* tooltip) {
    // Remembered before the checkbox runs, since a click flips the value in between and the style
    // pop would then no longer match the push. The fade multiplies the current alpha, so a box
    // that is off inside a disabled section is dimmed twice.
    const bool faded = !*value;
    if (faded)
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 96.0f / 255.0f);
    const bool changed = ImGui::Checkbox(label, value);
    if (faded)
        ImGui::PopStyleVar();
    OptionTooltip(tooltip);
    return changed;
}

void Rule() {
    ImGui::Dummy(ImVec2(0, 6));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y),
                                        ThemeColor(kRule, 80));
    ImGui::Dummy(ImVec2(0, 6));
}

bool Combo(const char* id, int* value, const char* const items[], int count, float width, const char* tooltip) {
    ImGui::SetNextItemWidth(width);
    const bool changed = ImGui::Combo(id, value, items, count);
    OptionTooltip(tooltip);
    return changed;
}

void DrawAafSection(UIState& ui, const ExportColumns& columns) {
    ExportSettings& ex = ui.project.exportSettings;
    // The format's checkbox; the rest of its section is disabled while it is off.
    OptionBox("AAF Session", &ex.exportFormatAAF, nullptr);
    // Built after the format's own checkbox, which therefore stays clickable and takes effect on
    // the rows below in the same frame. The scope lasts until the function returns.
    OptionsDisabled section(!ex.exportFormatAAF, "Tick AAF Session first");
    ImGui::Dummy(ImVec2(0, 2));
    RowLabel("Tracks", columns);
    static const char* const kTracks[] = {"Multi-mono", "Multichannel"};
    // The combo works on an index while the preference is a bool, so a local copy is converted
    // back when the user picks a row: 0 is multi-mono, 1 is multichannel.
    int tracks = ui.prefs.exportAAFMultichannelTracks ? 1 : 0;
    if (Combo("##aaftracklayout", &tracks, kTracks, 2, columns.combo,
              "Multi-mono - one mono track per channel\nMultichannel - one stereo / 5.1 / 7.1 track"))
        ui.prefs.exportAAFMultichannelTracks = tracks == 1;
    ImGui::Dummy(ImVec2(0, 4));
    RowLabel("Channels", columns);
    int channels = ex.exportAAFSourceChannels ? 1 : 0;
    if (Combo("##aafchannelmode", &channels, kChannelChoices, 2, columns.combo,
              "Conform to layout - folds and converts to your declared tracks\n"
              "Keep source channels - every layer as it is, nothing folded"))
        ex.exportAAFSourceChannels = channels == 1;
    ImGui::Dummy(ImVec2(0, 4));
    RowLabel("Handles", columns);
    {
        // The braces end this scope before the Full source box is drawn. If the box were inside,
        // ticking it would disable it and it could not be unticked.
        OptionsDisabled whole(ex.handleFullSource, "Untick Full source to set the handle length");
        ImGui::SetNextItemWidth(columns.drag);
        // AlwaysClamp holds typed values to the range as well as dragged ones, so entering 25
        // gives 10 seconds.
        ImGui::DragFloat("##hdl", &ex.handleDuration, 0.1f, 0.1f, 10.0f, "%.1fs", ImGuiSliderFlags_AlwaysClamp);
        OptionTooltip("Handle length (each side)");
    }
    ImGui::SameLine();
    OptionBox("Full source", &ex.handleFullSource, "Include entire source file as handles");
    ImGui::Dummy(ImVec2(0, 4));
    RowLabel("Include", columns);
    OptionBox("Clip gain", &ex.exportAAFVolAuto, "Intensity curves as clip gain automation");
    ImGui::SameLine();
    OptionBox("Markers", &ex.exportAAFMarkers, "Include sync point markers");
}

void DrawWavSection(UIState& ui, const ExportColumns& columns) {
    ExportSettings& ex = ui.project.exportSettings;
    OptionBox("WAV Bounce", &ex.exportFormatWAV, nullptr);
    OptionsDisabled section(!ex.exportFormatWAV, "Tick WAV Bounce first");
    ImGui::Dummy(ImVec2(0, 2));
    RowLabel("Bounce", columns);
    OptionBox("Mix", &ex.exportWavMixdown, "Single mixdown file");
    ImGui::SameLine();
    OptionBox("Stems", &ex.exportWavStems, "One file per group");
    ImGui::SameLine();
    OptionBox("Tracks", &ex.exportWavTracks, "One file per track slot");
    ImGui::SameLine();
    OptionBox("Clips", &ex.exportWavClips, "Each layer as a timestamped BWF");
    ImGui::Dummy(ImVec2(0, 2));
    RowLabel("Layout", columns);
    static const char* const kLayouts[] = {"Stereo", "5.1", "7.1.4", "AmbiX"};
    // The combo row is cast directly to WavLayout, so the names must stand in the enum's order.
    // The clamp keeps the cast within the four rows.
    int32_t layout = static_cast<int32_t>(ui.prefs.exportWavLayout);
    if (Combo("##wavlayout", &layout, kLayouts, 4, columns.combo,
              "Channel layout for Mix and Stems. Tracks and Clips are unaffected."))
        ui.prefs.exportWavLayout = static_cast<WavLayout>(std::clamp(layout, 0, 3));
    // Worked out after the combo, so the line already matches a layout picked in this frame.
    // Stereo gives an empty string and takes no row.
    if (const std::string line = ExportChannelsLine(ui.prefs.exportWavLayout); !line.empty()) {
        ImGui::Dummy(ImVec2(0, 2));
        ImGui::SetCursorPosX(columns.label);
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(kLabel, 178));
        ImGui::TextUnformatted(line.c_str());
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0, 2));
    RowLabel("Normalize", columns);
    if (Combo("##wavlufs", &ui.prefs.exportWavLUFSIndex, kLoudnessChoices, 5, columns.combo,
              "Loudness-match the Mixdown on export. Stems, Tracks and Clips are unaffected.")) {
        // ImGui wrote the picked index straight into the preferences; the clamp holds it to the
        // rows of kLoudnessChoices before it is saved.
        ui.prefs.exportWavLUFSIndex = std::clamp(ui.prefs.exportWavLUFSIndex, 0, 4);
        SavePrefs();
    }
}

void DrawReverbRow(UIState& ui, const ExportColumns& columns) {
    ExportSettings& ex = ui.project.exportSettings;
    const bool formatChosen = ex.exportFormatAAF || ex.exportFormatWAV;
    const TrackLayout& l = gDocument.trackLayout;
    // True when at least one bus has a track slot. It affects just the tooltip's wording, not
    // whether the box is enabled. The clamped count keeps the loop inside groups[].
    bool declares = false;
    for (int32_t b = 0; b < std::clamp(l.busCount, 0, kMaxBusses); ++b)
        declares = declares || l.groups[b].slotCount > 0;
    RowLabel("Reverb", columns);
    // Its own tooltip says what it waits for.
    ImGui::BeginDisabled(!formatChosen || !ui.prefs.reverb.enabled);
    // The plain BeginDisabled above leaves the shared reason null, so this tooltip can explain the
    // disabled state itself. While an export runs, the outer scope's reason takes its place.
    OptionBox("Wet stem", &ex.exportReverbStem, ReverbStemTooltip(ui.prefs.reverb.enabled, formatChosen, declares));
    ImGui::EndDisabled();
}

// Used both to reserve room below the scrolling body and to place the strip, so the two meet. A
// frame height of 20 gives 44.
float ExportFooterHeight() { return ImGui::GetFrameHeight() + 24.0f; }

// The footer: a rule and the Export button with its reason when disabled.
void DrawExportButton(UIState& ui) {
    const ExportSettings& ex = ui.project.exportSettings;
    // The atomic is read once, so the label and the blocker agree within a frame even if the
    // export ends meanwhile.
    const bool exporting = ui.workers.exportRunning.load();
    const char* blocker = ExportButtonBlocker(exporting, gDocument.hasBuild,
                                              static_cast<bool>(gMainFrame.browseSaveFile), ex,
                                              gAudioEngine.cacheReady.load());
    // The strip at the panel's bottom: a faint line, the button centred in it.
    const ImVec2 size = ImGui::GetWindowSize();
    const float strip = ExportFooterHeight();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float top = origin.y + size.y - strip;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(origin.x + 16, top), ImVec2(origin.x + size.x - 16, top),
                                        ThemeColor(kLabel, 30));
    // The cursor is relative to the window, whereas the line above uses screen coordinates. With a
    // window height of 600, a strip of 44 and a frame of 20, the button starts at 556 + 12 = 568.
    ImGui::SetCursorPos(ImVec2(16, size.y - strip + (strip - ImGui::GetFrameHeight()) * 0.5f));
    const std::string label = ExportButtonLabel(exporting, ex.exportFormatAAF, ex.exportFormatWAV) + "##exportGo";
    ImGui::BeginDisabled(blocker != nullptr);
    const bool pressed = ImGui::Button(label.c_str());
    ImGui::EndDisabled();
    if (blocker && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", blocker);
    if (!pressed || blocker)
        return;
    // The callback captures nothing and reads gUIState when it runs, so it does not depend on this
    // call's locals. An empty target starts nothing.
    AskExportTarget([](const std::string& target) {
        if (!target.empty())
            StartExport(target, gUIState);
    });
}

} // namespace

std::string ExportButtonLabel(bool exporting, bool aaf, bool wav) {
    std::string label = "\xee\x82\x9a";
    if (exporting)
        return label + " Exporting\xe2\x80\xa6";
    return label + (aaf && wav ? " Export AAF + WAV" : aaf ? " Export AAF" : wav ? " Export WAV" : " Export");
}

// The first failing test wins. The cache matters just for WAV: with a build and a dialog present,
// AAF alone passes while the cache is not ready, but AAF + WAV is held back.
const char* ExportButtonBlocker(bool exporting, bool built, bool dialog, const ExportSettings& ex,
                                bool cacheReady) {
    if (exporting)
        return "Export in progress\xe2\x80\xa6";
    if (!built || !dialog)
        return "Build the timeline first";
    if (!ex.exportFormatAAF && !ex.exportFormatWAV)
        return "Select at least one format";
    if (ex.exportFormatWAV && !ex.exportWavMixdown && !ex.exportWavStems && !ex.exportWavTracks && !ex.exportWavClips)
        return "Select at least one WAV output type";
    if (ex.exportFormatWAV && !cacheReady)
        return "Waiting for audio cache\xe2\x80\xa6";
    return nullptr;
}

std::string ExportChannelsLine(WavLayout wavLayout) {
    if (wavLayout == WavLayout::AmbiX)
        return "Channels: W Y Z X (ACN / SN3D)";
    if (wavLayout != WavLayout::FivePointOne && wavLayout != WavLayout::SevenPointOneFour)
        return {};
    static const char* const kNames[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
    std::string line = "Channels:";
    // Names follow the speaker table's own channel order. A role outside 0..11 prints "?" instead
    // of reading past kNames.
    for (int32_t role : GetSpeakerLayout(static_cast<int32_t>(wavLayout)).roles) {
        line += ' ';
        line += role >= 0 && role < 12 ? kNames[role] : "?";
    }
    return line;
}

// Tests reverb before format, so with both missing the user is sent to the Mixer tab first.
const char* ReverbStemTooltip(bool reverbOn, bool formatChosen, bool busDeclaresTracks) {
    if (!reverbOn)
        return "Enable reverb in the Mixer tab first";
    if (!formatChosen)
        return "Select a format above first";
    return busDeclaresTracks ? "Wet reverb as its own track,\nadded after your declared busses"
                             : "Wet reverb as its own track";
}

// Copies the project's options before drawing and compares them at the end, which saves the single
// controls from reporting their changes. Preferences are not part of the comparison, so picking a
// WAV layout does not mark the project.
void DrawExportTab(ImDrawList* drawList, const UILayout& layout) {
    // The project file keeps the options: any change marks it unsaved.
    const ExportSettings before = gUIState.project.exportSettings;
    (void)drawList;
    UIState& ui = gUIState;
    BeginSidePanel("##export_panel", layout, "EXPORT");
    // A negative bound means there is no work area; 0 is a valid start. Empty or reversed ranges
    // show no mark.
    if (ui.timeline.workAreaIn >= 0.0f && ui.timeline.workAreaOut >= 0.0f && ui.timeline.workAreaIn < ui.timeline.workAreaOut) {
        const ImVec2 origin = ImGui::GetWindowPos();
        ImGui::GetWindowDrawList()->AddText(ImVec2(origin.x + layout.sidePanelWidth - 112, origin.y + 10),
                                            ThemeColor(kAccent, 160), "work area");
    }
    BeginPanelBody("##exp_content", ExportFooterHeight());
    ExportColumns columns;
    // The control column starts after the widest label listed here. A row label wider than these
    // must be added, or its control would be drawn over it.
    for (const char* label : {"Normalize", "Placement", "Bounce", "Include", "Handles"})
        columns.label = std::max(columns.label, std::ceil(ImGui::CalcTextSize(label).x));
    columns.label += ImGui::GetStyle().ItemSpacing.x;
    // Wide enough that no choice is cut.
    float widest = 0.0f;
    for (const char* choice : kChannelChoices)
        widest = std::max(widest, ImGui::CalcTextSize(choice).x);
    for (const char* choice : kLoudnessChoices)
        widest = std::max(widest, ImGui::CalcTextSize(choice).x);
    // The room a combo needs beside its text: the square arrow button and the padding on both
    // sides. With a widest text of 150, a frame of 20 and padding of 4, that makes 178.
    const float comboChrome = ImGui::GetFrameHeight() + 2.0f * ImGui::GetStyle().FramePadding.x;
    columns.combo = std::max({10.0f * layout.fontSize, 140.0f, std::ceil(widest + comboChrome)});
    columns.drag = std::max(4.0f * layout.fontSize, 48.0f);
    // Delivery options feed the running export's snapshot: they wait for it.
    {
        // The braces end this scope before EndPanelBody, so the disabled stack is balanced inside
        // the body and the footer decides its own state.
        OptionsDisabled running(ui.workers.exportRunning.load(), kExportOptionsWait);
        DrawAafSection(ui, columns);
        Rule();
        DrawWavSection(ui, columns);
        Rule();
        DrawReverbRow(ui, columns);
    }
    EndPanelBody();
    DrawExportButton(ui);
    EndSidePanel();
    if (!(ui.project.exportSettings == before))
        MarkProjectValueChanged();
}
