// The settings tab: its texts (export history, last check, the auto-save
// item, the channel-map key), the update address check, and the tab driven
// headless against the null device and a scripted two-output device that
// refuses one buffer size: the refused size rolls back with its message,
// surround formats are disabled on two outputs, the routing stores its map
// under the device's key, the video offset is clamped, the variation export's
// defaults reach the preferences file, "View update" and the
// export history's reveal reach a recording xdg-open only with safe
// arguments. Where RtAudio's ALSA back-end has a device, the tab lists it.
#include "ui/panels/SettingsTab.h"

#include "app/ShellOpen.h"
#include "documents/ProjectWriter.h"
#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/PlaybackState.h"
#include "ledger/LedgerFiles.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "presets/PrefsPath.h"
#include "session/Transport.h"
#include "support/ForwardingBackend.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/TempDir.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Calls the text and address helpers directly, with no fixture and no drawing. The current time is
// an argument, so the ages in the expected texts do not depend on the clock.
TEST(SettingsTexts, HistoryLastCheckIntervalAndAddresses) {
    char text[96];
    // Sizes count in powers of 1024: 3145728 is 3 x 1048576, and the 1610612736 below is 1.5 x
    // 1073741824. A whole number shows no decimal, and a count of one takes the singular.
    FormatExportHistory(1, 3145728, text, sizeof text);
    EXPECT_STREQ(text, "Export history: 1 export, 3 MB");
    FormatExportHistory(2, 1610612736ull, text, sizeof text);
    EXPECT_STREQ(text, "Export history: 2 exports, 1.5 GB");
    struct Check {
        int64_t elapsed;
        const char* text;
    };
    // The rows sit on the unit changes: 59 s is still "just now", 300 / 60 gives 5 min, 7200 /
    // 3600 gives 2 hr, and 86400 s is exactly one day, in the singular.
    const Check checks[] = {{0, "Last checked just now."},   {59, "Last checked just now."},
                            {300, "Last checked 5 min ago."}, {7200, "Last checked 2 hr ago."},
                            {86400, "Last checked 1 day ago."}, {172800, "Last checked 2 days ago."}};
    const int64_t now = 1'000'000'000;
    for (const Check& c : checks) {
        const auto ui = std::make_unique<UIState>();
        ui->prefs.updateCheckEnabled = true;
        ui->prefs.lastUpdateCheck = now - c.elapsed;
        // The age is read from the last line because other lines, such as the version, come before
        // it.
        const std::vector<std::string> lines = UpdateStatusLines(*ui, now, false);
        ASSERT_FALSE(lines.empty()) << c.elapsed;
        EXPECT_EQ(lines.back(), c.text) << c.elapsed;
    }
    // The result is an item's index, not an interval, so adding, removing or reordering the items
    // of the list changes these numbers.
    EXPECT_EQ(AutoSaveIntervalItem(450.0f), 2);
    EXPECT_EQ(AutoSaveIntervalItem(60.5f), 0);
    EXPECT_EQ(AutoSaveIntervalItem(1800.0f), 5);
    for (const char* good : {"https://example.com/releases/2026.10", "https://a.b"})
        EXPECT_TRUE(IsOpenableUpdateAddress(good)) << good;
    // Beyond other schemes, these cover a leading dash that a command could take for an option, a
    // scheme with no host, a space, a control byte, and an upper-case scheme, since the prefix
    // match is case-sensitive.
    for (const char* bad : {"http://example.com", "file:///etc/passwd", "javascript:alert(1)", "-x", "https://",
                            "https://example.com/a b", "https://example.com/\x1b[2J", "HTTPS://example.com"})
        EXPECT_FALSE(IsOpenableUpdateAddress(bad)) << bad;
}

// The update section's lines: a failed check never claims the latest
// version; it says it failed, why, and when the last successful one was.
TEST(SettingsTexts, UpdateLinesTellAFailedCheckFromASuccessfulOne) {
    const std::string own = kAppVersionText;
    const int64_t now = 1000000;
    // In lastSuccess 0 means that no check has succeeded; failedAt 0 goes with an empty failure
    // and means that none has failed. With offerShown the version line is left out. A recorded
    // failure is reported even when automatic checks are off, as the fourth row shows.
    struct Case {
        int64_t lastSuccess, failedAt;
        const char* failure;
        bool enabled, offerShown;
        std::vector<std::string> lines;
    } cases[] = {
        {now - 10, 0, "", true, false, {"You're on " + own + " - the latest version.", "Last checked just now."}},
        {now - 7200, now - 5, "Could not connect to server", true, false,
         {"You're on " + own + ".", "The update check failed (Could not connect to server).",
          "Last successful check 2 hr ago."}},
        {0, now - 5, "HTTP status 404", true, false,
         {"You're on " + own + ".", "The update check failed (HTTP status 404).",
          "No update check has succeeded yet."}},
        {now - 172800, now - 5, "HTTP status 500", false, true,
         {"The update check failed (HTTP status 500).", "Last successful check 2 days ago."}},
        {0, 0, "", false, false, {"Automatic update checks are off.", "This app never connects on its own."}},
        {now - 300, 0, "", true, true, {"Last checked 5 min ago."}},
    };
    for (const Case& c : cases) {
        UIState ui;
        ui.prefs.lastUpdateCheck = c.lastSuccess;
        ui.prefs.updateCheckFailedAt = c.failedAt;
        ui.prefs.updateCheckFailure = c.failure;
        ui.prefs.updateCheckEnabled = c.enabled;
        // Comparing whole vectors also catches an extra line or a changed order. The message adds
        // lastSuccess because several rows share an empty failure text.
        EXPECT_EQ(UpdateStatusLines(ui, now, c.offerShown), c.lines) << c.failure << " " << c.lastSuccess;
    }
}

// The null device seen through a scripted list: one device "default" with
// `outputs` outputs that refuses a buffer of `refusedBuffer` frames.
class ScriptedBackend final : public ForwardingBackend {
public:
    // The base class takes over `inner`, so the parameter is empty by the time the body runs and
    // the body has to go through inner_. Tests that want no buffer size refused pass 0.
    ScriptedBackend(std::unique_ptr<AudioBackend> inner, int32_t outputs, uint32_t refusedBuffer)
        : ForwardingBackend(std::move(inner)), outputs_(outputs), refused_(refusedBuffer) {
        AudioBackendDevice d;
        inner_->DeviceInfo(inner_->DefaultOutputDevice(), d);
        // Callers see this device as kId, while calls passed on need the wrapped backend's own id,
        // so that id is kept here.
        innerId_ = d.id;
    }
    // The flag is read on each call, so a test can unplug the device in mid-run. Only the list
    // changes: DeviceInfo and OpenStream go on answering for kId.
    std::vector<AudioBackendDevice> ListDevices() override {
        AudioBackendDevice d;
        if (unplugged)
            return {};
        DeviceInfo(kId, d);
        return {d};
    }
    bool unplugged = false; // the device is gone from the system's list
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override {
        // The wrapped backend fills the whole record first; the id, name and output count are then
        // replaced and the other fields stay as the null device gave them. An unknown id returns
        // before `out` is touched.
        if (id != kId || !inner_->DeviceInfo(innerId_, out))
            return false;
        out.id = kId;
        out.name = "default";
        out.outputChannels = outputs_;
        return true;
    }
    uint32_t DefaultOutputDevice() override { return kId; }
    // Both refusals come before the wrapped backend is asked, so a refused request never reaches
    // it. The size must match exactly: with 1024 refused, 512 and 256 pass. bufferFrames is handed
    // on by reference, so a size the wrapped backend writes there gets back to the caller.
    bool OpenStream(uint32_t, int32_t channels, int32_t rate, uint32_t& bufferFrames, AudioStreamCallback callback,
                    void* userData, const std::vector<int32_t>& roles) override {
        if (bufferFrames == refused_ || channels > outputs_)
            return false;
        return inner_->OpenStream(innerId_, channels, rate, bufferFrames, callback, userData, roles);
    }

private:
    // ListDevices, DefaultOutputDevice and DeviceInfo have to agree on this id, or the listed
    // device could not be looked up.
    static constexpr uint32_t kId = 77;
    int32_t outputs_;
    uint32_t refused_;
    uint32_t innerId_ = 0;
};

// Fixture for the tests that draw the tab. The tab reads and writes globals (gUIState,
// gAudioDevice, gSettingsTab), so what one test leaves there would reach the next unless it is
// reset. Preferences not listed in SetUp, such as the variation defaults, are set by the tests
// that depend on them.
class SettingsTabTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        // A fresh state makes the tab walk the export history again; the ledger test relies on
        // that to see the record it has just written.
        gSettingsTab = SettingsTabState{};
        gUIState.prefs.monitorLayout = MonitorLayout::Stereo;
        gUIState.prefs.monitorBinaural = false;
        gUIState.prefs.channelMaps.clear();
        gUIState.prefs.avSyncOffsetMs = 0.0f;
        gUIState.prefs.updateAvailable.reset();
        gUIState.prefs.dismissedUpdateVersion.clear();
    }
    // The shell hooks are global function pointers, so they are cleared here to keep a later test
    // from launching a real command. The base class comes last, mirroring SetUp.
    void TearDown() override {
        gUIState.shell.openExternal = nullptr;
        gUIState.shell.revealInExplorer = nullptr;
        gUIState.prefs.updateAvailable.reset();
        ProjectCommandTest::TearDown();
    }
    // The null device behind a scripted device list.
    void OpenScriptedDevice(int32_t outputs, uint32_t refusedBuffer) {
        // The null device is opened first, then its backend is swapped for the scripted one. The
        // list must be read again after the swap, because the ids in the old list belong to the
        // replaced backend. The helper returns void, as ASSERT_TRUE requires.
        OpenNullDevice(48000);
        AudioDeviceContext& dev = gAudioDevice;
        dev.instance = std::make_unique<ScriptedBackend>(MakeNullAudioBackend(), outputs, refusedBuffer);
        dev.devices = dev.instance->ListDevices();
        dev.selectedDevice = 0;
        ASSERT_TRUE(OpenStream(dev, dev.devices[0].id, 48000));
    }
    // The driver draws the tab while it is being built, so the device, preferences and files a
    // test needs on the first frame must be in place before this call.
    static std::unique_ptr<PanelDriver> Tab() {
        return std::make_unique<PanelDriver>(
            [](const UILayout& layout) { DrawSettingsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Opens the combo `label` and clicks its item `item`; false when the
    // item cannot be hovered (missing or disabled).
    static bool ChooseInCombo(PanelDriver& tab, const char* label, const char* item) {
        // ImGui draws an open combo list in a window of its own, named "##Combo_" and a number, so
        // the item is searched for there and not in the settings window. True means only that the
        // item was clicked; whether the setting took effect is for the caller to check.
        const auto combo = tab.Find("##settingsscroll", label);
        if (!combo)
            return false;
        tab.Click(*combo);
        const auto entry = tab.Find("##Combo_", item, 2.0f);
        if (!entry) {
            tab.PressKey(256); // close the list
            return false;
        }
        tab.Click(*entry);
        return true;
    }
};

// The context is a local one and opens no audio. With no device listed the key falls back to the
// name "default". The channel count is part of the key because a map made for 12 outputs can name
// channels that a 6-channel stream lacks.
TEST_F(SettingsTabTest, ChannelMapKeysDifferByOpenChannels) {
    AudioDeviceContext ctx;
    ctx.channels = 12;
    EXPECT_EQ(ChannelMapKey(ctx), "default|12");
    ctx.channels = 6;
    EXPECT_EQ(ChannelMapKey(ctx), "default|6");
    AudioBackendDevice d;
    d.name = "Scarlett 18i20";
    ctx.devices.push_back(d);
    ctx.selectedDevice = 0;
    EXPECT_EQ(ChannelMapKey(ctx), "Scarlett 18i20|6");
}

TEST_F(SettingsTabTest, RefusedBufferSizeRollsBackWithItsMessage) {
    OpenScriptedDevice(2, 1024);
    auto tab = Tab();
    ASSERT_EQ(gAudioDevice.preferredBufferFrames, 512u);
    // Item labels carry the duration at the stream's rate, 1024 / 48000 = 21.3 ms and 256 / 48000
    // = 5.3 ms, so these texts hold only for the 48000 Hz opened above.
    ASSERT_TRUE(ChooseInCombo(*tab, "Buffer Size##audiobuf", "1024  (21.3 ms)"));
    // After the refusal the device and the preference must both still say 512 and the stream must
    // be running, so a failed change does not leave the user without sound.
    EXPECT_EQ(gAudioDevice.preferredBufferFrames, 512u);
    EXPECT_TRUE(gAudioDevice.streamOpen.load());
    EXPECT_EQ(gAudioDevice.message, "The audio device refused this buffer size");
    EXPECT_EQ(gUIState.prefs.audioBufferFrames, 512);
    // An accepted size right after the refused one shows that the rollback leaves the control
    // usable.
    ASSERT_TRUE(ChooseInCombo(*tab, "Buffer Size##audiobuf", "256  (5.3 ms)"));
    EXPECT_EQ(gAudioDevice.preferredBufferFrames, 256u);
    EXPECT_EQ(gUIState.prefs.audioBufferFrames, 256);
    EXPECT_TRUE(PrefsSaved());
}

TEST_F(SettingsTabTest, TwoOutputsDisableSurroundButNotHeadphones) {
    OpenScriptedDevice(2, 0);
    auto tab = Tab();
    for (const char* surround : {"5.1", "7.1.4"}) {
        // The result is ignored on purpose: 5.1 needs 6 channels and 7.1.4 needs 12, so on two
        // outputs the items are disabled and the helper returns false. The unchanged layout and
        // channel count are what matter.
        ChooseInCombo(*tab, "Format##mon", surround);
        EXPECT_EQ(gUIState.prefs.monitorLayout, MonitorLayout::Stereo) << surround;
        EXPECT_EQ(gAudioDevice.channels, 2) << surround;
        tab->PressKey(256);
    }
    // Headphones select the 12-channel layout but still open two channels, since the binaural
    // stage folds it down. That is why this entry stays available on a stereo device.
    ASSERT_TRUE(ChooseInCombo(*tab, "Format##mon", "Headphones (binaural)"));
    EXPECT_TRUE(gUIState.prefs.monitorBinaural);
    EXPECT_EQ(gUIState.prefs.monitorLayout, MonitorLayout::SevenPointOneFour);
    EXPECT_EQ(gAudioDevice.channels, 2);
    EXPECT_TRUE(gAudioEngine.playback->binaural.load());
}

TEST_F(SettingsTabTest, RoutingStoresTheMapUnderTheOpenStreamsKey) {
    OpenNullDevice(48000);
    auto tab = Tab();
    // Choosing 5.1 reopens the null device with six channels, and that count becomes the second
    // half of the map's key.
    ASSERT_TRUE(ChooseInCombo(*tab, "Format##mon", "5.1"));
    ASSERT_EQ(gAudioDevice.channels, 6);
    EXPECT_EQ(gUIState.prefs.monitorLayout, MonitorLayout::FivePointOne);
    // Role 0 (L) to channel 3.
    const auto map0 = tab->Find("##settingsscroll", {0, "##map"});
    ASSERT_TRUE(map0);
    tab->Click(*map0);
    // Items count channels from 1 while the map stores them from 0, so "3" is stored as 2. Role 0
    // moves there and the others keep their places, giving {2, 1, 2, 3, 4, 5}; two roles may share
    // a channel.
    const auto three = tab->Find("##Combo_", "3", 2.0f);
    ASSERT_TRUE(three);
    tab->Click(*three);
    const std::string key = "Null Output|6";
    // Asserted before the map is read, because operator[] would insert an empty entry under a
    // missing key.
    ASSERT_EQ(gUIState.prefs.channelMaps.count(key), 1u);
    const std::vector<int32_t> want = {2, 1, 2, 3, 4, 5};
    EXPECT_EQ(gUIState.prefs.channelMaps[key], want);
    EXPECT_EQ(gUIState.prefs.channelMaps.count("Null Output|12"), 0u);
    // The test tone follows a second press off.
    const auto tone = tab->Find("##settingsscroll", {1, "\xEF\x80\xA8##idt"}); // the speaker glyph
    ASSERT_TRUE(tone);
    tab->Click(*tone);
    // identRequested holds the role whose tone should sound, here row 1, and -1 stands for none.
    EXPECT_EQ(gAudioEngine.playback->identRequested.load(), 1);
    tab->Click(*tone);
    EXPECT_EQ(gAudioEngine.playback->identRequested.load(), -1);
}

TEST_F(SettingsTabTest, AVanishedDeviceLeavesTheListWhileTheTabIsShown) {
    OpenScriptedDevice(2, 0);
    // This borrowed pointer is valid only while gAudioDevice keeps the same backend instance; a
    // switch of audio API would replace it.
    auto* backend = static_cast<ScriptedBackend*>(gAudioDevice.instance.get());
    auto tab = Tab();
    EXPECT_TRUE(tab->Find("##settingsscroll", "Device##dev"));
    backend->unplugged = true;
    // 200 frames pass 3 s only if each one advances the clock by more than 15 ms; at 60 frames a
    // second they make 3.3 s.
    for (int frame = 0; frame < 200; ++frame) // past the 3 s refresh
        tab->Frame();
    EXPECT_TRUE(gAudioDevice.devices.empty());
    // The device and buffer size controls need a listed device and go away with it, while the
    // monitor format stays.
    EXPECT_FALSE(tab->Find("##settingsscroll", "Device##dev"));
    EXPECT_FALSE(tab->Find("##settingsscroll", "Buffer Size##audiobuf"));
    EXPECT_TRUE(tab->Find("##settingsscroll", "Format##mon"));
}

TEST_F(SettingsTabTest, VideoOffsetIsClampedAndSavedWhenReleased) {
    OpenNullDevice(48000);
    auto tab = Tab();
    const auto field = tab->Find("##settingsscroll", "##avsync");
    ASSERT_TRUE(field);
    PrefsSaved();
    // SetUp starts the offset at 0, and 1400 pixels is far enough to run past the limit, so
    // exactly 500 shows the clamp and not the drag's length.
    tab->Drag(*field, ImVec2(field->x + 1400, field->y));
    EXPECT_FLOAT_EQ(gUIState.prefs.avSyncOffsetMs, 500.0f);
    EXPECT_TRUE(PrefsSaved());
}

// The defaults of the event menu's variation export: each control writes the
// preferences file (the dBFS field when its edit ends), and what it wrote
// reads back into the same defaults; with normalising off the field is
// disabled and keeps its value.
TEST_F(SettingsTabTest, ExportVariationsDefaultsReachThePreferencesFile) {
    gUIState.prefs.varNameStyle = VariationNameStyle::Simple;
    gUIState.prefs.varNormalize = true;
    gUIState.prefs.varNormalizeDb = -1;
    auto tab = Tab();
    PrefsSaved();
    // The preferences file's text (then removed), "" when none was written.
    const auto saved = [] {
        // Removing the file after each read makes the next result speak only for what was written
        // since. A missing file reads as "", and fs::remove does not throw for one.
        std::ifstream in(GetPrefsPath());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(GetPrefsPath());
        return text;
    };
    // Parsing into a fresh UIState keeps the live gUIState values from hiding something missing in
    // the file. The tuple holds style, normalising and level, with style 0 for Simple and 1 for
    // UcsTagged.
    const auto readBack = [](const std::string& text) {
        UIState ui;
        Document doc;
        PrefsReadNotes notes;
        ApplyPrefsText(text, ui, doc, notes);
        return std::make_tuple(static_cast<int32_t>(ui.prefs.varNameStyle), ui.prefs.varNormalize, ui.prefs.varNormalizeDb);
    };

    ASSERT_TRUE(ChooseInCombo(*tab, "Filename style##var", "UCS-tagged"));
    EXPECT_EQ(gUIState.prefs.varNameStyle, VariationNameStyle::UcsTagged);
    EXPECT_EQ(readBack(saved()), std::make_tuple(1, true, -1));

    const auto field = tab->Find("##settingsscroll", "##vardb");
    ASSERT_TRUE(field);
    tab->Drag(*field, ImVec2(field->x - 1400, field->y));
    EXPECT_EQ(gUIState.prefs.varNormalizeDb, -24) << "clamped to the range";
    EXPECT_EQ(readBack(saved()), std::make_tuple(1, true, -24));

    const auto normalize = tab->Find("##settingsscroll", "Normalize takes to##var");
    ASSERT_TRUE(normalize);
    tab->Click(*normalize);
    EXPECT_FALSE(gUIState.prefs.varNormalize);
    EXPECT_EQ(readBack(saved()), std::make_tuple(1, false, -24));

    // The value stands at the lower limit, so a drag to the right would raise it if the field
    // still answered. The empty text shows that the attempt did not write the file either.
    tab->Drag(*field, ImVec2(field->x + 1400, field->y));
    EXPECT_EQ(gUIState.prefs.varNormalizeDb, -24) << "a disabled field keeps its value";
    EXPECT_EQ(saved(), "");

    ASSERT_TRUE(ChooseInCombo(*tab, "Filename style##var", "Simple"));
    EXPECT_EQ(readBack(saved()), std::make_tuple(0, false, -24));
}

// A recording xdg-open first on PATH (and a gdbus that finds no file
// manager), for the duration of one test.
class RecordingDesktop {
public:
    // Each script logs every argument on its own line behind the tool's name, so an address split
    // in two would show as two lines. Exit status 1 makes gdbus look as if it had failed, which
    // leads the caller on to xdg-open.
    RecordingDesktop() {
        for (const char* tool : {"gdbus", "xdg-open"}) {
            std::ofstream script(dir_ / tool);
            script << "#!/bin/sh\nfor a in \"$@\"; do printf '" << tool << ":%s\\n' \"$a\"; done >> '" << log()
                   << "'\nexit 1\n";
            // Closing flushes the text and ends the write access; Linux refuses to execute a file
            // that is still open for writing.
            script.close();
            fs::permissions(dir_ / tool, fs::perms::owner_all);
        }
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset PATH gives a null pointer and is kept as "".
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_.str() + ":" + oldPath_).c_str(), 1);
    }
    // PATH is process-wide, so it is put back here. The destructor's body runs before the members
    // are destroyed, so the folder leaves PATH before it is deleted.
    ~RecordingDesktop() { setenv("PATH", oldPath_.c_str(), 1); }
    std::string log() const { return dir_ / "calls"; }
    // What was recorded once `expected` shows up (or after a wait).
    std::string Calls(const std::string& expected) const {
        // The launched command may finish after the click returns, so the log is read again every
        // 10 ms, up to 300 times or about 3 s. A log not yet created reads as empty, and an empty
        // `expected` waits the full time.
        std::string calls;
        for (int i = 0; i < 300; ++i) {
            std::ifstream in(log());
            calls.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!expected.empty() && calls.find(expected) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return calls;
    }

private:
    ScopedTempDir dir_{"qf-desktop"};
    std::string oldPath_;
};

TEST_F(SettingsTabTest, ViewUpdateOpensOnlyHttpsAsOneArgument) {
    RecordingDesktop desktop;
    gUIState.shell.openExternal = OpenExternal;
    auto tab = Tab();
    // The last address is the good one below plus a space and a word, so it tells a check of the
    // whole text from a check of its beginning.
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "-x", "https://evil.example/\x01x",
                                "https://example.com/releases/2026.10 notes"}) {
        gUIState.prefs.updateAvailable = UpdateAvailable{"2026.10.0", address, "", {"Faster builds"}};
        const auto view = tab->Find("##settingsscroll", "View update");
        ASSERT_TRUE(view) << address;
        tab->Click(*view);
        EXPECT_EQ(gUIState.project.statusText, "The update names an address that cannot be opened safely") << address;
    }
    gUIState.prefs.updateAvailable = UpdateAvailable{"2026.10.0", "https://example.com/releases/2026.10", "", {}};
    // Looked up again because this offer has no notes, which can move the button.
    const auto view = tab->Find("##settingsscroll", "View update");
    ASSERT_TRUE(view);
    tab->Click(*view);
    // The newline at the end matters: it proves that the argument stops there, so a longer address
    // starting the same way would not match.
    const std::string calls = desktop.Calls("xdg-open:https://example.com/releases/2026.10\n");
    EXPECT_NE(calls.find("xdg-open:https://example.com/releases/2026.10\n"), std::string::npos) << calls;
    for (const char* refused : {"file:", "javascript:", "-x", "evil", "notes"})
        EXPECT_EQ(calls.find(refused), std::string::npos) << refused << " in " << calls;

    // Dismissed, the card gives way to the version line.
    const auto dismiss = tab->Find("##settingsscroll", "Dismiss");
    ASSERT_TRUE(dismiss);
    tab->Click(*dismiss);
    // Dismissal is remembered by version text, which is why SetUp clears it; otherwise a later
    // test offering the same version would find no card.
    EXPECT_EQ(gUIState.prefs.dismissedUpdateVersion, "2026.10.0");
    EXPECT_FALSE(tab->Find("##settingsscroll", "View update"));
}

TEST_F(SettingsTabTest, ExportHistoryRevealsTheLedgerFolder) {
    RecordingDesktop desktop;
    gUIState.shell.revealInExplorer = RevealInFileBrowser;
    const fs::path records = fs::path(LedgerDir()) / "records" / "2026" / "12";
    fs::create_directories(records);
    {
        // The inner block closes the stream before the tab is built, so the full 3145728 bytes are
        // on disk when the first frame walks the folder. The content is not valid JSON, so the
        // record must be counted without being parsed.
        std::ofstream f(records / "0123456789abcdef0123456789abcdef.json", std::ios::binary);
        f << std::string(3145728, 'x');
    }
    auto tab = Tab();
    EXPECT_TRUE(gSettingsTab.historyWalked);
    EXPECT_EQ(gSettingsTab.historyRecords, 1);
    EXPECT_EQ(gSettingsTab.historyBytes, 3145728u);
    // The history line is the one text item that answers a click: find it by
    // scanning the Workflow section for the hand cursor.
    const auto follow = tab->Find("##settingsscroll", "Extend short sources##extshort");
    ASSERT_TRUE(follow);
    bool clicked = false;
    // Each step moves the mouse 3 pixels further down and draws a frame, since the cursor shape is
    // known only after the item under the mouse has been drawn. The line must lie less than 60
    // pixels below the check box to be found.
    for (float dy = 8; dy < 60 && !clicked; dy += 3) {
        const ImVec2 at(follow->x + 20, follow->y + dy);
        tab->Frame(at);
        if (ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand) {
            tab->Click(at);
            clicked = true;
        }
    }
    ASSERT_TRUE(clicked);
    // The folder expected is the parent of LedgerDir(): for "/a/ledger" it would be "/a".
    const std::string want = "xdg-open:" + LedgerDir().substr(0, LedgerDir().rfind('/')) + "\n";
    const std::string calls = desktop.Calls(want);
    // Both tools must appear: gdbus is tried first, and its failing exit status brings on the
    // xdg-open call.
    EXPECT_NE(calls.find("gdbus:"), std::string::npos) << calls;
    EXPECT_NE(calls.find(want), std::string::npos) << calls;
}

// RtAudio's ALSA back-end, where this machine has an ALSA device.
TEST_F(SettingsTabTest, AlsaDeviceIsListedAndItsMapKeyed) {
    StartAudioEngine(gUIState, false);
    AudioDeviceContext& dev = gAudioDevice;
    const int32_t alsa = 1; // RtAudio::LINUX_ALSA
    bool offered = false;
    for (int32_t api : AvailableAudioApis())
        offered = offered || api == alsa;
    // The order counts: the switch is tried only when the ALSA back-end is offered, and the device
    // list and stream are looked at only after it. A machine without such a device skips the test
    // instead of failing it.
    if (!offered || !SwitchAudioDevice(dev, alsa) || dev.devices.empty() || !dev.streamOpen.load())
        GTEST_SKIP() << "no ALSA output device on this machine";
    auto tab = Tab();
    EXPECT_TRUE(tab->Find("##settingsscroll", "Device##dev"));
    EXPECT_EQ(ChannelMapKey(dev), dev.devices[static_cast<size_t>(dev.selectedDevice)].name + "|" +
                                      std::to_string(dev.channels));
    ASSERT_TRUE(ChooseInCombo(*tab, "Buffer Size##audiobuf", "256  (5.3 ms)"));
    // Compared with the device's own value and not with 256, because real hardware may refuse the
    // size; the preference has to match what is in use either way.
    EXPECT_EQ(gUIState.prefs.audioBufferFrames, static_cast<int32_t>(dev.preferredBufferFrames));
}

} // namespace

// A setting that waits for another says so on hover, naming the box to tick.
TEST_F(SettingsTabTest, DisabledSettingsSayWhy) {
    struct Case {
        const char* label;
        // A pointer to member lets the single loop below switch a different preference for each
        // row.
        bool PreferenceValues::*gate;
        const char* reason;
    };
    const Case cases[] = {
        {"Interval##as", &PreferenceValues::autoSaveEnabled, "Tick Auto-save enabled first"},
        {"Backups to keep##as", &PreferenceValues::autoSaveEnabled, "Tick Auto-save enabled first"},
        {"##vardb", &PreferenceValues::varNormalize, "Tick Normalize takes to first"},
    };
    for (const Case& c : cases) {
        // Both gates start on because a disabled item cannot be hovered and so would not be found.
        // The position found here then serves for the disabled state too.
        gUIState.prefs.autoSaveEnabled = gUIState.prefs.varNormalize = true;
        auto tab = Tab();
        const auto at = tab->Find("##settingsscroll", c.label);
        ASSERT_TRUE(at) << c.label;
        for (const bool enabled : {false, true}) {
            gUIState.prefs.*c.gate = enabled;
            // Two frames are needed: ImGui takes a window's content size from what the previous
            // frame drew, so a tooltip that has just appeared has no usable width yet.
            tab->Frame(*at);
            tab->Frame(*at);
            // ImGui keeps a window after it stops being shown, so finding it is not enough; Active
            // tells whether it was drawn in this frame. The pointer is null if no tooltip has
            // appeared so far.
            const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
            const bool shown = tip && tip->Active;
            // The window does not keep its text, so the tooltip is recognised by its width, to
            // within a pixel of the reason's width. An enabled control may show some other
            // tooltip; only the reason must be absent.
            const bool reasonShown = shown && std::abs(tip->ContentSize.x - ImGui::CalcTextSize(c.reason).x) < 1.0f;
            EXPECT_EQ(reasonShown, !enabled) << c.label << (enabled ? " enabled" : " disabled");
            tab->Frame();
        }
    }
    gUIState.prefs.autoSaveEnabled = gUIState.prefs.varNormalize = true;
}
