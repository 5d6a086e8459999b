// The settings tab (see SettingsTab.h).
#include "ui/panels/SettingsTab.h"

#include "builder/LayerParams.h"
#include "documents/ProjectWriter.h"
#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "engine/PlaybackState.h"
#include "engine/SpeakerLayout.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "platform/HttpClient.h"
#include "presets/Chains.h"
#include "presets/DemoContent.h"
#include "presets/Preferences.h"
#include "presets/Recipes.h"
#include "presets/UpdateCheck.h"
#include "session/Transport.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/PanelFrame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

// Draws the settings panel and applies each change at once to the shared preferences in
// gUIState.prefs, and where needed to the running audio device and engine. DrawSettingsTab opens
// the panel and calls one function per section; each widget reads its value afresh every frame, so
// there is no separate copy to confirm or cancel. Most changes end in SavePrefs, while dragged
// values are saved when the widget is let go. Device functions run first and the preferences are
// then filled from what the device context holds. gSettingsTab carries the timers, pending-save
// flags and export counts between frames.
SettingsTabState gSettingsTab;

namespace {

// One row of the format chooser. channels is the number of device outputs the row needs, which for
// headphones is 2 even though the layout names more speakers.
struct MonitorFormat {
    const char* label;
    MonitorLayout layout;
    int32_t channels;
    bool headphones;
};
// Row order matters: DrawMonitorFormat treats rows 0 to 2 as speaker layouts and row 3 as the
// binaural one, and ChooseMonitorFormat receives the row number.
const MonitorFormat kMonitorFormats[4] = {
    {"Stereo", MonitorLayout::Stereo, 2, false},
    {"5.1", MonitorLayout::FivePointOne, 6, false},
    {"7.1.4", MonitorLayout::SevenPointOneFour, 12, false},
    {"Headphones (binaural)", MonitorLayout::SevenPointOneFour, 2, true}};

const uint32_t kBufferSizes[] = {32, 64, 128, 256, 512, 1024, 2048};

// Indexed by the role numbers found in a speaker layout, so the order is fixed; RoleName shows "?"
// for a number outside it.
const char* const kRoleNames[12] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};

// Seconds, row by row in step with kAutoSaveNames; a new interval needs an entry in both arrays
// and new bounds in the loops that run to 6.
constexpr float kAutoSaveIntervals[6] = {60, 120, 300, 600, 900, 1800};
constexpr const char* kAutoSaveNames[6] = {"1 min", "2 min", "5 min", "10 min", "15 min", "30 min"};

// Where the changelog lives when the update names no page of its own.
constexpr const char* kChangelogPage = "https://quillfen.app/changelog";

const char* RoleName(int32_t role) { return role >= 0 && role < 12 ? kRoleNames[role] : "?"; }

// Returns null when nothing is selected or the index no longer fits the list. The pointer goes
// into ctx.devices, so it must not be kept across a refresh of that list.
const AudioBackendDevice* SelectedDevice(const AudioDeviceContext& ctx) {
    if (ctx.selectedDevice < 0 || ctx.selectedDevice >= static_cast<int32_t>(ctx.devices.size()))
        return nullptr;
    return &ctx.devices[static_cast<size_t>(ctx.selectedDevice)];
}

// The preference name of an API: the library's short name in lower case
// ("alsa", "pulse", "jack"); empty for the null device.
std::string AudioApiPrefName(int32_t api) {
    if (api == kAudioApiNull || api == kAudioApiNone)
        return {};
    std::string name = AudioApiDisplayName(api);
    // The character goes through unsigned char because tolower is undefined for negative values
    // other than EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// After a driver or device change the preferences name what plays.
void RememberOutput(AudioDeviceContext& dev) {
    UIState& ui = gUIState;
    // Both values are read from dev after the change, not from the row that was clicked, so the
    // preferences hold what the device context ended up with.
    ui.prefs.audioApi = AudioApiPrefName(dev.api);
    const AudioBackendDevice* d = SelectedDevice(dev);
    ui.prefs.audioDevice = d ? d->name : std::string();
    ApplyMonitorChannelMap(gAudioEngine, dev);
    SavePrefs();
}

void Heading(const char* title, bool first) {
    if (!first) {
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::Separator();
        ImGui::Dummy(ImVec2(0, 4));
    }
    // The title is passed as an argument, so a percent sign in it is not read as a format.
    DimText("%s", title);
    ImGui::Dummy(ImVec2(0, 4));
}

void DrawDriverAndDevice(AudioDeviceContext& dev, float wideWidth) {
    const std::vector<int32_t> apis = AvailableAudioApis();
    // With a single driver there is nothing to choose, so the row is left out.
    if (apis.size() > 1) {
        ImGui::SetNextItemWidth(wideWidth);
        const std::string current = dev.instance ? AudioApiDisplayName(dev.api) : std::string("none");
        if (ImGui::BeginCombo("Driver##audioapi", current.c_str())) {
            for (int32_t api : apis)
                if (ImGui::Selectable(AudioApiDisplayName(api).c_str(), api == dev.api) && api != dev.api) {
                    SwitchAudioDevice(dev, api);
                    RememberOutput(dev);
                }
            ImGui::EndCombo();
        }
    }

    // The list follows devices that come and go while the tab is shown.
    SettingsTabState& tab = gSettingsTab;
    // DeltaTime is in seconds, so the list is refreshed a little over every three seconds, and
    // only while this tab is being drawn.
    tab.deviceRefreshTimer += ImGui::GetIO().DeltaTime;
    if (tab.deviceRefreshTimer > 3.0f) {
        tab.deviceRefreshTimer = 0.0f;
        RefreshAudioDevices(dev);
    }

    if (dev.devices.empty())
        return;
    // Taken after the possible refresh above, which may have changed the list this points into.
    const AudioBackendDevice* selected = SelectedDevice(dev);
    ImGui::SetNextItemWidth(wideWidth);
    if (ImGui::BeginCombo("Device##dev", selected ? selected->name.c_str() : "Default")) {
        for (size_t i = 0; i < dev.devices.size(); ++i) {
            const AudioBackendDevice& d = dev.devices[i];
            // The text from "##" on is an identity and is not shown; the index in it keeps two
            // devices of the same name apart.
            const std::string label = d.name + (d.isDefault ? " (Default)" : "") + "##d" + std::to_string(i);
            if (ImGui::Selectable(label.c_str(), static_cast<int32_t>(i) == dev.selectedDevice)) {
                ChangeAudioDevice(dev, static_cast<int32_t>(i));
                RememberOutput(dev);
            }
        }
        ImGui::EndCombo();
    }
}

void DrawRateAndBuffer(AudioDeviceContext& dev, float narrowWidth) {
    if (dev.devices.empty())
        return;
    char text[32];
    std::snprintf(text, sizeof text, "%d Hz", dev.deviceRate);
    // The rate is shown in the form of a combo but cannot be opened, since it follows the device.
    ImGui::BeginDisabled();
    ImGui::SetNextItemWidth(narrowWidth);
    if (ImGui::BeginCombo("Sample Rate##audiosr", text))
        ImGui::EndCombo();
    ImGui::EndDisabled();
    DisabledReason(true, "The output device's own rate; the program resamples to it");

    // This is the size asked for; when the device runs another, DrawWarnings tells the two apart.
    const uint32_t shown = dev.preferredBufferFrames;
    if (shown >= 1)
        std::snprintf(text, sizeof text, "%u", shown);
    else
        std::snprintf(text, sizeof text, "-");
    // The fallback keeps the division below from dividing by zero while no rate is known.
    const double rate = dev.deviceRate > 0 ? dev.deviceRate : 48000;
    ImGui::SetNextItemWidth(narrowWidth);
    if (ImGui::BeginCombo("Buffer Size##audiobuf", text)) {
        for (uint32_t size : kBufferSizes) {
            char item[40];
            // Frames times 1000 over the rate gives milliseconds: 512 frames at 48000 Hz show as
            // 10.7 ms.
            std::snprintf(item, sizeof item, "%u  (%.1f ms)", size, size * 1000.0 / rate);
            if (ImGui::Selectable(item, size == shown)) {
                // SetBufferSize reopens the stream and, when the device
                // refuses the size, goes back to the former one with its
                // message.
                SetBufferSize(dev, size);
                // Read back from dev instead of taken from size, so a size the device refused is
                // not saved.
                gUIState.prefs.audioBufferFrames = static_cast<int32_t>(dev.preferredBufferFrames);
                SavePrefs();
            }
        }
        ImGui::EndCombo();
    }
}

void ChooseMonitorFormat(int32_t row) {
    UIState& ui = gUIState;
    AudioEngine& engine = gAudioEngine;
    // A test tone is tied to an output channel, and the new format may use other channels, so the
    // tone is stopped first; -1 stands for no tone.
    if (engine.playback)
        engine.playback->identRequested.store(-1);
    SetMonitorFormat(ui, row);
    // Headphones keep the layout their virtual speakers use.
    if (kMonitorFormats[row].headphones)
        ui.prefs.monitorLayout = kMonitorFormats[row].layout;
    SavePrefs();
}

void DrawMonitorFormat(AudioDeviceContext& dev, float wideWidth) {
    const UIState& ui = gUIState;
    int32_t current = 0;
    // The binaural flag has to be tested first: the headphones row and the 7.1.4 row share one
    // layout value, so the layout alone cannot tell them apart. A layout found in none of the
    // first three rows shows as Stereo.
    if (ui.prefs.monitorBinaural)
        current = 3;
    else
        for (int32_t i = 0; i < 3; ++i)
            if (kMonitorFormats[i].layout == ui.prefs.monitorLayout)
                current = i;
    const AudioBackendDevice* d = SelectedDevice(dev);
    // Without a selected device two outputs are assumed, which leaves Stereo and Headphones to
    // choose from.
    const int32_t deviceChannels = d ? d->outputChannels : 2;
    ImGui::SetNextItemWidth(wideWidth);
    if (ImGui::BeginCombo("Format##mon", kMonitorFormats[current].label)) {
        for (int32_t i = 0; i < 4; ++i) {
            const MonitorFormat& f = kMonitorFormats[i];
            // With eight outputs, for example, Stereo and 5.1 can be picked and 7.1.4, which needs
            // 12, is greyed out; headphones stay available.
            const bool enabled = f.headphones || f.channels <= deviceChannels;
            if (ImGui::Selectable(f.label, i == current, enabled ? 0 : ImGuiSelectableFlags_Disabled))
                ChooseMonitorFormat(i);
            // A disabled row does not normally count as hovered, so the flag is needed for the
            // tooltip to appear.
            if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                Tooltip("This device only has %d output channels", deviceChannels);
        }
        ImGui::EndCombo();
    }
}

// The device's last outcome stays here after the status line let it go, until
// the next open clears it; with nothing to hear, how to get sound back.
void DrawDeviceMessage(const AudioDeviceContext& dev, float width) {
    if (dev.message.empty())
        return;
    // Nothing can be heard when no stream is open or when the null device is playing; either one
    // turns the message red.
    const bool silent = !dev.streamOpen.load() || dev.onNullDevice();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushStyleColor(ImGuiCol_Text, silent ? IM_COL32(255, 120, 100, 255) : ThemeColor(52));
    ImGui::TextUnformatted(dev.message.c_str());
    ImGui::PopStyleColor();
    // The advice about the sound server is held back while a crash note is pending, so that
    // message stands alone.
    if (silent && !dev.crashNotePending) {
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
        ImGui::TextUnformatted("To hear playback, start the sound server (\"pulseaudio --start\", or \"systemctl --user "
                               "start pipewire-pulse\" where PipeWire runs), then choose its driver and device above.");
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
}

void DrawWarnings(const AudioDeviceContext& dev) {
    const ImVec4 warning = QfColorVec(ThemeColor(52));
    // Both sizes must be known, that is above zero, before they are compared; otherwise a closed
    // device would raise the warning.
    if (dev.bufferFrames > 0 && dev.requestedBufferFrames > 0 && dev.bufferFrames != dev.requestedBufferFrames) {
        ImGui::TextColored(warning, "device is using %u samples, not %u", dev.bufferFrames, dev.requestedBufferFrames);
        if (ImGui::IsItemHovered())
            Tooltip("This interface only allows certain buffer sizes\nIt picked the nearest one it can run");
    }
    if (dev.hardwareRate > 0 && dev.hardwareRate != dev.deviceRate) {
        ImGui::TextColored(warning, "device is at %d Hz - the system is resampling", dev.hardwareRate);
        if (ImGui::IsItemHovered())
            Tooltip("The system is converting between the two rates\n"
                    "Set the device to the project rate for a clean path");
    }
}

void DrawRouting(AudioDeviceContext& dev, float fontSize) {
    AudioEngine& engine = gAudioEngine;
    UIState& ui = gUIState;
    // With two channels or fewer the routing table is not offered, and without a playback state
    // there is no map to edit.
    if (dev.channels <= 2 || !engine.playback)
        return;
    PlaybackState& ps = *engine.playback;
    // The speakers of the layout that plays (7.1 where a 7.1.4 format
    // opened eight channels).
    std::vector<int32_t> roles = {0, 1};
    const uint32_t playing = ps.monitorLayout.load();
    // Binaural output and a playing layout of 0 both keep the plain left and right pair set above.
    if (!ui.prefs.monitorBinaural && playing != 0)
        roles = GetSpeakerLayout(static_cast<int32_t>(playing)).roles;
    const std::string key = ChannelMapKey(dev);
    DimText("Output routing");
    // The combo scales with the font but has a floor: a font size of 13 gives 49.4, so 52 is used,
    // while 20 gives 76.
    const float comboWidth = std::max(52.0f, 3.8f * fontSize);
    float widestRole = 0.0f;
    for (int32_t role : roles)
        widestRole = std::max(widestRole, ImGui::CalcTextSize(RoleName(role)).x);
    // One column holds the combo, the tone button and the widest role name plus some space, so the
    // three columns line up whichever roles they show.
    const float column = comboWidth + ImGui::GetFrameHeight() + widestRole + 1.5f * fontSize;
    bool changed = false;
    const IconText speaker = Icon(0xF028);
    for (size_t i = 0; i < roles.size() && i < kMaxMonitorChannels; ++i) {
        ImGui::PushID(static_cast<int>(i));
        // Starts a new line after every third speaker: entries 0, 3 and 6 begin a row, the others
        // are placed beside the one before.
        if (i % 3 != 0)
            ImGui::SameLine(column * static_cast<float>(i % 3));
        // A stored channel the device does not have is shown as the straight-through one. The
        // stored value itself is not touched until the user picks a channel.
        int32_t mapped = ps.monitorChannelMap[i].load();
        if (mapped < 0 || mapped >= dev.channels)
            mapped = static_cast<int32_t>(i);
        char text[16];
        std::snprintf(text, sizeof text, "%d", mapped + 1);
        ImGui::SetNextItemWidth(comboWidth);
        if (ImGui::BeginCombo("##map", text)) {
            for (int32_t c = 1; c <= dev.channels; ++c) {
                std::snprintf(text, sizeof text, "%d", c);
                if (ImGui::Selectable(text, c - 1 == mapped)) {
                    // Channels are counted from 1 on screen and from 0 in the map. Picking a
                    // channel another speaker already uses does not swap the two; both then point
                    // to it.
                    ps.monitorChannelMap[i].store(c - 1);
                    // A tone playing on the old channel moves to the new one, so the user can hear
                    // the effect of the choice right away.
                    if (ps.identRequested.load() == mapped)
                        ps.identRequested.store(c - 1);
                    changed = true;
                }
            }
            ImGui::EndCombo();
        }
        ImGui::SameLine();
        // Kept in a constant because the click below changes identRequested; the colour is popped
        // by the same answer it was pushed with. Two speakers mapped to one channel both light up.
        const bool toneHere = ps.identRequested.load() == mapped;
        if (toneHere)
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.2f, 0.6f, 0.32f, 1.0f));
        char button[16];
        std::snprintf(button, sizeof button, "%s##idt", speaker.bytes);
        // The button is a switch, and starting a tone here replaces one running on another
        // channel, as there is a single request value.
        if (ImGui::SmallButton(button))
            ps.identRequested.store(toneHere ? -1 : mapped);
        if (toneHere)
            ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
            if (toneHere)
                Tooltip("Stop the test tone");
            else
                Tooltip("Play a test tone on channel %d\nto hear which speaker it is", mapped + 1);
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(RoleName(roles[i]));
        ImGui::PopID();
    }
    if (ImGui::SmallButton("Reset map##rstmap")) {
        // Resets every slot, including those past the speakers shown, so a larger layout opened
        // later also starts straight through.
        for (int32_t i = 0; i < kMaxMonitorChannels; ++i)
            ps.monitorChannelMap[i].store(i);
        changed = true;
    }
    if (changed) {
        // Only the speakers on screen are saved, under the key of this device and channel count,
        // so other devices keep their own maps.
        std::vector<int32_t> map;
        for (size_t i = 0; i < roles.size() && i < kMaxMonitorChannels; ++i)
            map.push_back(ps.monitorChannelMap[i].load());
        ui.prefs.channelMaps[key] = map;
        SavePrefs();
    }
}

void DrawVideoSync(const AudioDeviceContext& dev, float fontSize) {
    UIState& ui = gUIState;
    ImGui::TextUnformatted("Video Sync Offset");
    ImGui::SameLine();
    // The preference is a float but the widget edits whole milliseconds, so a stored 12.6 shows as
    // 13.
    int ms = static_cast<int>(std::lround(ui.prefs.avSyncOffsetMs));
    ImGui::SetNextItemWidth(5 * fontSize);
    // While dragging, each step takes effect at once but only sets a flag; writing the file on
    // every step would be wasteful.
    if (ImGui::DragInt("##avsync", &ms, 0.5f, -500, 500, "%d ms", ImGuiSliderFlags_AlwaysClamp)) {
        ui.prefs.avSyncOffsetMs = static_cast<float>(std::clamp(ms, -500, 500));
        gSettingsTab.avSyncChanged = true;
    }
    // This asks about the last item drawn, so no other widget may come between it and the drag
    // field. The flag prevents a write when the field was clicked but not changed.
    if (ImGui::IsItemDeactivated() && gSettingsTab.avSyncChanged) {
        gSettingsTab.avSyncChanged = false;
        SavePrefs();
    }
    const double rate = dev.deviceRate > 0 ? dev.deviceRate : 48000;
    // outputLatency is counted in frames: 960 frames at 48000 Hz come to 20 ms. A value below 1 is
    // shown as 0.
    const double latencyMs = dev.outputLatency >= 1 ? dev.outputLatency / rate * 1000.0 : 0.0;
    ImGui::SameLine();
    ImGui::TextDisabled("Automatic Compensation: %.0f ms", latencyMs);
}

void DrawAudio(float width, float fontSize) {
    AudioDeviceContext& dev = gAudioDevice;
    // Takes 22 font heights where there is room, otherwise what remains after the label, its
    // spacing and a margin of 16.
    const float wideWidth =
        std::min(22 * fontSize, width - ImGui::CalcTextSize("Device").x - 16 - ImGui::GetStyle().ItemSpacing.x);
    // At least 120 wide and growing with the font, but leaving 140 for the label: a font size of
    // 20 gives 160, or 110 in a panel 250 wide.
    const float narrowWidth = std::min(std::max(120.0f, 8 * fontSize), width - 140);
    Heading("Audio", true);
    DrawDriverAndDevice(dev, wideWidth);
    DrawRateAndBuffer(dev, narrowWidth);
    DrawMonitorFormat(dev, wideWidth);
    DrawWarnings(dev);
    // A rate mismatch is said by the warnings in their own words.
    if (dev.hardwareRate <= 0 || dev.hardwareRate == dev.deviceRate)
        DrawDeviceMessage(dev, width - 16);
    DrawRouting(dev, fontSize);
    DrawVideoSync(dev, fontSize);
}

// A checkbox that writes the preferences when it changes; true on a change.
bool PrefCheckbox(const char* label, bool* value, const char* tip) {
    // Only the value is changed here; calling SavePrefs is left to the caller, and DrawAutoSave
    // makes use of that by not saving at once.
    const bool changed = ImGui::Checkbox(label, value);
    // strstr returns the rest of the label from "##" on, so "Follow selection##af" is noted as
    // "##af". A label without that mark is not noted.
    if (const char* id = std::strstr(label, "##"))
        NoteWidgetSpot(id);
    if (ImGui::IsItemHovered() && tip)
        Tooltip("%s", tip);
    return changed;
}

// Counts the ledger's print records and the bytes under its folder.
void TakeExportHistory(SettingsTabState& tab) {
    // The time is stored whether or not the count succeeds, so a folder that cannot be walked is
    // tried again after the same wait and not on every frame.
    tab.historyTakenAt = gUIState.shell.uiClock;
    const LedgerFolderStats stats = LedgerCountRecords();
    tab.historyWalked = stats.walked;
    tab.historyRecords = stats.records;
    tab.historyBytes = stats.bytes;
}

void DrawWorkflow() {
    UIState& ui = gUIState;
    SettingsTabState& tab = gSettingsTab;
    Heading("Workflow", false);
    if (PrefCheckbox("Follow selection##af", &ui.prefs.audioFocusLatched, "Stay zoomed and follow each event you select (A)"))
        SavePrefs();
    if (PrefCheckbox("Import Chains as groups##chain", &ui.prefs.chainsImportAsGroup, "Place each Chain as one linked group"))
        SavePrefs();
    if (PrefCheckbox("Source stamp in filenames##ptok", &ui.prefs.embedPrintToken,
                     "So Revert to Source survives another program rewriting the file"))
        SavePrefs();
    if (PrefCheckbox("Extend short sources##extshort", &ui.prefs.extendShortSources,
                     "Loop short sources to fill the event")) {
        // gExtendShortSources is a second copy of the setting outside the preferences, so it has
        // to be updated with each change.
        gExtendShortSources.store(ui.prefs.extendShortSources);
        SavePrefs();
    }
    if (PrefCheckbox("Band heat map##heat", &ui.prefs.showSpectralHeatmap,
                     "Colour the track lanes where layers pile up in the same band")) {
        // The timeline keeps its own display flag, which is set from the preference here so that
        // the lanes follow the tick.
        ui.timeline.spectralHeatmapDisplay = ui.prefs.showSpectralHeatmap;
        SavePrefs();
    }
    // Counting walks the ledger folder, too much work for each frame, so the figures may be up to
    // a minute old while the tab is open.
    if (ui.shell.uiClock - tab.historyTakenAt > 60.0)
        TakeExportHistory(tab);
    if (tab.historyWalked) {
        char line[96];
        FormatExportHistory(tab.historyRecords, tab.historyBytes, line, sizeof line);
        ImGui::TextDisabled("%s", line);
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            Tooltip("Click to show the folder - copy it anywhere to back it up");
        }
        // The click does something only when the shell has supplied a way to show a folder, and an
        // empty folder path is not passed to it.
        if (ImGui::IsItemClicked(0) && ui.shell.revealInExplorer) {
            const std::string dir = LedgerDir();
            if (!dir.empty())
                ui.shell.revealInExplorer(dir);
        }
    }
}

void DrawAutoSave(float narrowWidth) {
    UIState& ui = gUIState;
    Heading("Auto-Save", false);
    // These three reach the preferences file with its next write.
    if (PrefCheckbox("Auto-save enabled##as", &ui.prefs.autoSaveEnabled,
                     "Save at intervals, keeping rotating backups. Requires a saved project"))
        ui.project.autoSaveTimer = 0.0;
    ImGui::BeginDisabled(!ui.prefs.autoSaveEnabled);
    // The stored interval is turned into a row number, which always lies in 0 to 5 and so can
    // index the names directly.
    const int32_t item = AutoSaveIntervalItem(ui.prefs.autoSaveInterval);
    ImGui::SetNextItemWidth(narrowWidth);
    if (ImGui::BeginCombo("Interval##as", kAutoSaveNames[item])) {
        for (int32_t i = 0; i < 6; ++i)
            if (ImGui::Selectable(kAutoSaveNames[i], i == item)) {
                ui.prefs.autoSaveInterval = kAutoSaveIntervals[i];
                // Restarting the timer makes the new interval count from now; otherwise time
                // already passed could trigger a save at once.
                ui.project.autoSaveTimer = 0.0;
            }
        ImGui::EndCombo();
    }
    DisabledReason(!ui.prefs.autoSaveEnabled, "Tick Auto-save enabled first");
    ImGui::SetNextItemWidth(narrowWidth);
    // A stored number outside 1 to 20 is shown clamped, but the preference is rewritten only when
    // the slider is moved.
    int backups = std::clamp(ui.prefs.maxBackups, 1, 20);
    if (ImGui::SliderInt("Backups to keep##as", &backups, 1, 20, "%d", ImGuiSliderFlags_AlwaysClamp))
        ui.prefs.maxBackups = backups;
    if (!ui.prefs.autoSaveEnabled)
        DisabledReason(true, "Tick Auto-save enabled first");
    else if (ImGui::IsItemHovered())
        Tooltip("Rotating backups, kept in the project's Backups folder");
    ImGui::EndDisabled();
}

void DrawVariations(float narrowWidth, float fontSize) {
    UIState& ui = gUIState;
    Heading("Export Variations", false);
    static const char* const kStyles[2] = {"Simple", "UCS-tagged"};
    // Any style other than UcsTagged shows as the first row.
    const int32_t style = ui.prefs.varNameStyle == VariationNameStyle::UcsTagged ? 1 : 0;
    ImGui::SetNextItemWidth(narrowWidth);
    if (ImGui::BeginCombo("Filename style##var", kStyles[style])) {
        for (int32_t i = 0; i < 2; ++i)
            if (ImGui::Selectable(kStyles[i], i == style)) {
                // The row number is cast straight to the enum, so the names in kStyles must stay
                // in the order of its values.
                ui.prefs.varNameStyle = static_cast<VariationNameStyle>(i);
                SavePrefs();
            }
        ImGui::EndCombo();
    }
    if (ImGui::Checkbox("Normalize takes to##var", &ui.prefs.varNormalize))
        SavePrefs();
    ImGui::SameLine();
    ImGui::BeginDisabled(!ui.prefs.varNormalize);
    int db = std::clamp(ui.prefs.varNormalizeDb, -24, 0);
    ImGui::SetNextItemWidth(5 * fontSize);
    // As with the video offset, dragging changes the value live and the file is written once, when
    // the field is released.
    if (ImGui::DragInt("##vardb", &db, 0.05f, -24, 0, "%d dBFS", ImGuiSliderFlags_AlwaysClamp)) {
        ui.prefs.varNormalizeDb = std::clamp(db, -24, 0);
        gSettingsTab.normalizeDbChanged = true;
    }
    if (ImGui::IsItemDeactivated() && gSettingsTab.normalizeDbChanged) {
        gSettingsTab.normalizeDbChanged = false;
        SavePrefs();
    }
    ImGui::EndDisabled();
    DisabledReason(!ui.prefs.varNormalize, "Tick Normalize takes to first");
}

void DrawDemoContent() {
    Heading("Demo Content", false);
    if (LinkButton("Restore Demo Content", ThemeColor(20))) {
        const DemoDelivery restored = InstallDemoContent(true);
        // The recipe and chain lists are read again so that restored items show up without a
        // restart.
        RefreshRecipes();
        RefreshChains();
        // Either kind of trouble makes the whole result an error, even when other items were
        // restored.
        const bool failed = restored.failedCount > 0 || !restored.unavailable.empty();
        SetStatus(gUIState, failed ? StatusKind::Error : StatusKind::Success, DemoDeliveryMessage(restored, true),
                  failed ? 8.0f : 3.0f);
    }
    if (ImGui::IsItemHovered())
        Tooltip("Your own files are never overwritten");
}

void DrawUpdates() {
    UIState& ui = gUIState;
    Heading("Updates", false);
    const ImVec4 dim = QfColorVec(ThemeColor(18));
    // Dismissing is remembered by version: the dismissed one stays hidden, while a record with a
    // different version is offered again.
    bool offerShown =
        ui.prefs.updateAvailable && ui.prefs.updateAvailable->version != ui.prefs.dismissedUpdateVersion;
    if (offerShown) {
        const UpdateAvailable& update = *ui.prefs.updateAvailable;
        ImGui::Text("Version %s is available.", update.version.c_str());
        ImGui::TextColored(dim, "You're on %s.", kAppVersionText);
        for (const std::string& note : update.notes)
            ImGui::TextColored(dim, "  \xE2\x80\xA2 %s", note.c_str());
        {
            ColorScope accent;
            if (ImGui::Button("View update") && ui.shell.openExternal) {
                const std::string address = update.pageUrl.empty() ? kChangelogPage : update.pageUrl;
                // The record came from the network: only a secure web
                // address is handed to the desktop.
                if (IsOpenableUpdateAddress(address))
                    ui.shell.openExternal(address);
                else
                    SetStatus(gUIState, StatusKind::Error,
                              "The update names an address that cannot be opened safely", 5.0f);
            }
        }
        if (ImGui::IsItemHovered())
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SameLine();
        if (LinkButton("Dismiss", ThemeColor(17))) {
            ui.prefs.dismissedUpdateVersion = update.version;
            // Cleared at once so that the status lines below already leave out the offer in this
            // frame.
            offerShown = false;
            SavePrefs();
        }
    }
    for (const std::string& line : UpdateStatusLines(ui, static_cast<int64_t>(std::time(nullptr)), offerShown))
        ImGui::TextColored(dim, "%s", line.c_str());
    if (ImGui::Checkbox("Check for updates automatically", &ui.prefs.updateCheckEnabled))
        SavePrefs();
    // Read once into a constant because the check may finish in between; the disabled block, the
    // label and the reason then agree within the frame.
    const bool running = UpdateCheckRunning();
    ImGui::BeginDisabled(running);
    // The text after "###" alone forms the identity, so the button stays the same item when its
    // label changes.
    if (ImGui::Button(running ? "Checking\xE2\x80\xA6###checknow" : "Check now###checknow"))
        CheckForUpdatesAsync();
    ImGui::EndDisabled();
    DisabledReason(running, "A check is under way");
}

} // namespace

// The channel count is part of the key because a map made for one count need not fit another: "USB
// Out" opened with eight channels gives "USB Out|8". Changing the form of the key would orphan
// saved maps.
std::string ChannelMapKey(const AudioDeviceContext& ctx) {
    const AudioBackendDevice* d = SelectedDevice(ctx);
    return (d ? d->name : std::string("default")) + "|" + std::to_string(ctx.channels);
}

void FormatExportHistory(int64_t records, uint64_t bytes, char* out, size_t outSize) {
    // Megabytes are counted as 1024 times 1024 bytes, and from 1024 of them on the line switches
    // to gigabytes: 1610612736 bytes are 1536 MB and show as 1.5 GB.
    const double mb = static_cast<double>(bytes) / 1048576.0;
    const char* plural = records == 1 ? "" : "s";
    if (mb < 1024.0)
        std::snprintf(out, outSize, "Export history: %lld export%s, %.0f MB", static_cast<long long>(records), plural,
                      mb);
    else
        std::snprintf(out, outSize, "Export history: %lld export%s, %.1f GB", static_cast<long long>(records), plural,
                      mb / 1024.0);
}

namespace {

// "<lead> just now." and "<lead> %lld min/hr/day(s) ago." for e seconds ago.
std::string AgoLine(const char* lead, int64_t e) {
    const long long v = static_cast<long long>(e);
    char text[96];
    // Division drops the remainder, so 7300 seconds read "2 hr ago" and 90000 read "1 day ago". A
    // negative value, as after the clock was set back, falls into "just now".
    if (e < 60)
        std::snprintf(text, sizeof text, "%s just now.", lead);
    else if (e < 3600)
        std::snprintf(text, sizeof text, "%s %lld min ago.", lead, v / 60);
    else if (e < 86400)
        std::snprintf(text, sizeof text, "%s %lld hr ago.", lead, v / 3600);
    else
        std::snprintf(text, sizeof text, "%s %lld day%s ago.", lead, v / 86400, v / 86400 == 1 ? "" : "s");
    return text;
}

} // namespace

// Builds the text without drawing it, with the time passed in. A failed check takes precedence
// over everything else and returns early, so the claim of having the latest version cannot appear
// beside it.
std::vector<std::string> UpdateStatusLines(const UIState& ui, int64_t now, bool offerShown) {
    std::vector<std::string> lines;
    const PreferenceValues& p = ui.prefs;
    const bool failed = p.updateCheckFailedAt >= 1;
    if (failed) {
        // A failed check says nothing about what is newest.
        if (!offerShown)
            lines.push_back(std::string("You're on ") + kAppVersionText + ".");
        lines.push_back("The update check failed (" + p.updateCheckFailure + ").");
        lines.push_back(p.lastUpdateCheck >= 1 ? AgoLine("Last successful check", now - p.lastUpdateCheck)
                                               : std::string("No update check has succeeded yet."));
        return lines;
    }
    // With an offer on screen both branches are skipped, leaving just the time of the last check.
    if (!offerShown && p.updateCheckEnabled) {
        lines.push_back(std::string("You're on ") + kAppVersionText + " - the latest version.");
    } else if (!offerShown) {
        lines.push_back("Automatic update checks are off.");
        lines.push_back("This app never connects on its own.");
    }
    if (p.lastUpdateCheck >= 1)
        lines.push_back(AgoLine("Last checked", now - p.lastUpdateCheck));
    return lines;
}

bool IsOpenableUpdateAddress(const std::string& address) {
    return IsHttpsAddress(address);
}

int32_t AutoSaveIntervalItem(float seconds) {
    // The tolerance of one second absorbs small differences in a stored float: 299.5 finds the 5
    // minute row. A value that fits none, such as 90, also falls back to that row.
    for (int32_t i = 0; i < 6; ++i)
        if (std::fabs(kAutoSaveIntervals[i] - seconds) <= 1.0f)
            return i;
    return 2;
}

void DrawSettingsTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    BeginSidePanel("##settings_tab", layout, "SETTINGS");
    // Decided once, so the font is popped exactly when it was pushed.
    const bool smallFont = gFonts.fontSmall != nullptr;
    if (smallFont)
        ImGui::PushFont(gFonts.fontSmall);
    BeginPanelBody("##settingsscroll");
    const float width = PanelBodyWidth();
    // Measured after the font is pushed, since all widths below are multiples of the size in use.
    const float fontSize = ImGui::GetFontSize();
    const float narrowWidth = std::min(std::max(120.0f, 8 * fontSize), width - 140);
    // Settings changed while the preferences cannot be written last only
    // until the program closes: said here for as long as that holds.
    if (const std::string& problem = PrefsSaveProblem(); !problem.empty()) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 16);
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(52));
        ImGui::TextUnformatted((problem + ". Settings changed now last until Quillfen closes.").c_str());
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
    }
    DrawAudio(width, fontSize);
    DrawWorkflow();
    DrawAutoSave(narrowWidth);
    DrawVariations(narrowWidth, fontSize);
    DrawDemoContent();
    DrawUpdates();
    EndPanelBody();
    if (smallFont)
        ImGui::PopFont();
    EndSidePanel();
}
