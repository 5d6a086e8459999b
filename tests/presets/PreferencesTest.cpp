// The preferences file: the first-run file, a round trip through every key
// (write format and read clamp), the steps LoadPrefs takes after reading
// (spatial fix-up, recents, forced-off switches, libraries, hooks), whole
// long lines, values that cannot add lines, a file that cannot be read
// never being replaced, the check line that tells a damaged file (every cut
// and one-byte damage flagged, the file kept as ".bad"), and a linked file
// saved through to its target.
#include "presets/Preferences.h"

#include "library/LibraryManager.h"
#include "presets/BusTemplates.h"
#include "presets/PrefsPath.h"

#include "support/ProjectFixtures.h"
#include "support/UnreadablePaths.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The line of key in text, without its line feed; "" when absent.
std::string LineOf(const std::string& text, const std::string& key) {
    const std::string prefix = key + "=";
    // The line feed in front keeps a key from matching in the middle of a line, so "theme" is not
    // found inside another key or a value. Searching from the back gives the last line when a key
    // is repeated.
    size_t at = text.rfind("\n" + prefix);
    // The first line of the text has no line feed before it, so it needs its own test, and it
    // counts only when no later line matches. For "a=1\nb=2" and key "a" the search finds nothing,
    // the start compares equal, and the result is "a=1".
    if (text.compare(0, prefix.size(), prefix) == 0 && at == std::string::npos) at = 0;
    else if (at == std::string::npos) return {};
    else ++at;
    // On a last line without a line feed, find gives npos. The count is then far larger than the
    // text, and substr stops at the end.
    return text.substr(at, text.find('\n', at) - at);
}

// The baseline for the other tests: what the writer gives for default state and no libraries. It
// is the bare key lines, without the check line that PrefsFileText adds.
std::string FirstRunText() {
    UIState ui;
    Document doc;
    return FormatPrefsText(ui, doc, {});
}

// Pins the order of the keys, the number of decimals and every default at once. Values that are
// empty by default, such as the audio device, recent projects, channel maps and libraries, have no
// line here, and tm_valid=0 stands without the other tm_ lines. A new key or a changed default
// must be entered here too.
TEST(Preferences, FirstRunFileGolden) {
    const std::string expected =
        "handleDuration=1.00\nhandleFullSource=1\navSyncOffsetMs=0.00\nfadeInDuration=0.010\nfadeOutDuration=0.050\n"
        "exportAAFMarkers=0\nexportAAFVolAuto=1\nexportAAFSourceChannels=0\nexportAAFMultichannelTracks=1\n"
        "exportFormatAAF=1\nexportFormatWAV=0\nexportWavMixdown=1\nexportWavStems=0\nexportWavLayout=0\n"
        "exportWavLUFSIndex=0\nexportSpatialMode=0\nspatialAmount=0.0000\nspatialDiffuse=0.0000\n"
        "audioBufferFrames=512\nmonitorLayout=0\nmonitorBinaural=0\nmonitorGain=1.0000\nexportWavTracks=0\n"
        "exportWavClips=0\nexportReverbStem=1\nvarCount=8\nvarChannels=1\nvarSampleRate=48000\nvarBitDepth=24\n"
        "varReverb=0\nvarShowAdvanced=0\nvarNameStyle=0\nvarNormalize=1\nvarNormalizeDb=-1\nprojectSampleRate=48000\n"
        "maxEventDuration=30.0\nprotectSilence=1\ndestructiveEQ=0\nchainsImportAsGroup=1\nembedPrintToken=0\n"
        "extendShortSources=1\nchannelOrderFallback=0\nshowSpectralHeatmap=0\nscaleType=0\nscaleRoot=0\n"
        "pitchShiftProb=0\nfreqShiftIntensity=0\nreverseProb=0\nfontSizePreset=1\nfontSizeAuto=1\nboldFonts=1\n"
        "theme=0\ncolorByWeight=1\nshowAdvancedInspector=0\nlastIntensityMode=0\nautoSaveEnabled=1\n"
        "audioFocusLatched=0\nautoSaveInterval=300\nmaxBackups=5\nweightColorLow=#440154\nweightColorMid=#21918C\n"
        "weightColorHigh=#FDE725\nreverbEnabled=1\nreverbSize=0.500\nreverbDecay=0.500\nreverbDamping=0.300\n"
        "reverbPreDelay=0.0150\nreverbDiffusion=0.700\nreverbModulation=0.500\nreverbMacro=0.650\n"
        "reverbSend0=0.200\nreverbSend1=0.200\nreverbSend2=0.200\ntm_valid=0\nshowLauncherOnStartup=1\n"
        "updateCheckEnabled=1\nlastUpdateCheck=0\n";
    EXPECT_EQ(FirstRunText(), expected);
}

// One line read into fresh state, then the line the writer gives for the key.
TEST(Preferences, EveryKeyRoundTripsWithItsClamp) {
    // An empty out means that the line is ignored: the writer gives no line for the key and the
    // text keeps its first-run length.
    struct Case {
        const char* in;
        const char* out;
    };
    // Out-of-range input ends in different ways. Ranges clamp to the nearer end: theme=9 gives 6.
    // Fixed choices go to the default: varSampleRate=22050 gives 48000, not the nearest rate.
    // Buffer sizes land on a power of two: 768, halfway between 512 and 1024, gives 512, and "x"
    // gives the low end, 32. A colour needs three parts, but the last may have one digit: #12ab3
    // reads as 12, AB, 03, while #12ab is refused. Keys match exactly, so " theme" and "Theme" set
    // nothing.
    const Case cases[] = {
        {"handleDuration=0.001", "handleDuration=0.01"},   {"handleDuration=99", "handleDuration=60.00"},
        {"handleFullSource=7", "handleFullSource=1"},      {"avSyncOffsetMs=-900", "avSyncOffsetMs=-500.00"},
        {"fadeInDuration=0.25", "fadeInDuration=0.250"},    {"fadeOutDuration=31", "fadeOutDuration=30.000"},
        {"exportAAFMarkers=1", "exportAAFMarkers=1"},      {"exportAAFVolAuto=0", "exportAAFVolAuto=0"},
        {"exportAAFSourceChannels=0", "exportAAFSourceChannels=0"},
        {"exportAAFMultichannelTracks=0", "exportAAFMultichannelTracks=0"},
        {"exportFormatAAF=0", "exportFormatAAF=0"},        {"exportFormatWAV=0", "exportFormatWAV=0"},
        {"exportWavMixdown=0", "exportWavMixdown=0"},      {"exportWavStems=1", "exportWavStems=1"},
        {"exportWavLayout=9", "exportWavLayout=3"},        {"exportWavLUFSIndex=7", "exportWavLUFSIndex=4"},
        {"spatialAmount=0.5", "spatialAmount=0.5000"},     {"spatialDiffuse=2", "spatialDiffuse=1.0000"},
        {"audioApi=pulse", "audioApi=pulse"},              {"audioDevice=Null Output", "audioDevice=Null Output"},
        {"audioBufferFrames=700", "audioBufferFrames=512"}, {"audioBufferFrames=768", "audioBufferFrames=512"},
        {"audioBufferFrames=5000", "audioBufferFrames=2048"}, {"audioBufferFrames=x", "audioBufferFrames=32"},
        {"monitorLayout=-1", "monitorLayout=0"},           {"monitorBinaural=1", "monitorBinaural=1"},
        {"monitorGain=12", "monitorGain=10.0000"},         {"chmap.Dev|6=5,4,,3", "chmap.Dev|6=5,4,3"},
        {"exportWavTracks=1", "exportWavTracks=1"},        {"exportWavClips=1", "exportWavClips=1"},
        {"exportReverbStem=0", "exportReverbStem=0"},      {"varCount=0", "varCount=1"},
        {"varChannels=3", "varChannels=1"},                {"varChannels=2", "varChannels=2"},
        {"varSampleRate=22050", "varSampleRate=48000"},    {"varSampleRate=96000", "varSampleRate=96000"},
        {"varBitDepth=32", "varBitDepth=24"},              {"varBitDepth=16", "varBitDepth=16"},
        {"varReverb=1", "varReverb=1"},                    {"varShowAdvanced=1", "varShowAdvanced=1"},
        {"varNameStyle=2", "varNameStyle=0"},              {"varNormalize=0", "varNormalize=0"},
        {"varNormalizeDb=-40", "varNormalizeDb=-24"},      {"projectSampleRate=22050", "projectSampleRate=48000"},
        {"projectSampleRate=88200", "projectSampleRate=88200"}, {"maxEventDuration=0", "maxEventDuration=0.1"},
        {"protectSilence=0", "protectSilence=0"},          {"destructiveEQ=1", "destructiveEQ=1"},
        {"chainsImportAsGroup=0", "chainsImportAsGroup=0"}, {"embedPrintToken=1", "embedPrintToken=1"},
        {"extendShortSources=0", "extendShortSources=0"},  {"channelOrderFallback=5", "channelOrderFallback=2"},
        {"showSpectralHeatmap=1", "showSpectralHeatmap=1"}, {"scaleType=40", "scaleType=16"},
        {"scaleRoot=12", "scaleRoot=11"},                  {"pitchShiftProb=101", "pitchShiftProb=100"},
        {"freqShiftIntensity=-1", "freqShiftIntensity=0"}, {"reverseProb=55", "reverseProb=55"},
        {"fontSizePreset=3", "fontSizePreset=2"},          {"fontSizeAuto=0", "fontSizeAuto=0"},
        {"boldFonts=0", "boldFonts=0"},                    {"theme=9", "theme=6"},
        {"theme=-3", "theme=0"},                           {"colorByWeight=0", "colorByWeight=0"},
        {"showAdvancedInspector=1", "showAdvancedInspector=1"}, {"lastIntensityMode=3", "lastIntensityMode=2"},
        {"autoSaveEnabled=0", "autoSaveEnabled=0"},        {"audioFocusLatched=1", "audioFocusLatched=1"},
        {"autoSaveInterval=10", "autoSaveInterval=30"},    {"maxBackups=51", "maxBackups=50"},
        {"weightColorMid=#12ab3", "weightColorMid=#12AB03"}, {"weightColorMid=#12ab", "weightColorMid=#21918C"},
        {"weightColorLow=#FFFFFF", "weightColorLow=#FFFFFF"}, {"reverbEnabled=0", "reverbEnabled=0"},
        {"reverbSize=2", "reverbSize=1.000"},              {"reverbDecay=0.25", "reverbDecay=0.250"},
        {"reverbDamping=-1", "reverbDamping=0.000"},       {"reverbPreDelay=0.5", "reverbPreDelay=0.2000"},
        {"reverbDiffusion=0.1", "reverbDiffusion=0.100"},  {"reverbModulation=0.9", "reverbModulation=0.900"},
        {"reverbMacro=0.3", "reverbMacro=0.300"},          {"reverbSend0=0.5", "reverbSend0=0.500"},
        {"reverbSend1=0.6", "reverbSend1=0.600"},          {"reverbSend2=1.5", "reverbSend2=1.000"},
        {"tm_valid=1", "tm_valid=1"},                      {"showLauncherOnStartup=0", "showLauncherOnStartup=0"},
        {"updateCheckEnabled=0", "updateCheckEnabled=0"},  {"dismissedUpdateVersion=2.1", "dismissedUpdateVersion=2.1"},
        {"lastUpdateCheck=1700000000123", "lastUpdateCheck=1700000000123"},
        {"updateAvailableVersion=3.0", "updateAvailableVersion=3.0"},
        {"updateAvailablePageUrl=https://x/y", "updateAvailablePageUrl=https://x/y"},
        {"updateAvailableDate=2026-01-01", "updateAvailableDate=2026-01-01"},
        {"updateAvailableNote=Faster", "updateAvailableNote=Faster"},
        {"recentsRepaired=1yes", "recentsRepaired=1"},     {"recentsRepaired=01", ""},
        {"recentProject=/p/a.qfproj", "recentProject=/p/a.qfproj"}, {"recentProject=noslash", ""},
        {"exportSpatialMode=2", "exportSpatialMode=0"},    {"spatialEnhanced=1", "exportSpatialMode=0"},
        {"maxLayersPerEvent=4", ""},                       {" theme=3", "theme=0"},
        {"Theme=3", "theme=0"},                            {"weightColorOther=#000000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Each case starts from fresh state, so a value set by one line cannot carry over and hide
        // a failure in the next.
        UIState ui;
        Document doc;
        PrefsReadNotes notes;
        // The line is passed without a line feed, so this also shows that the last line of a text
        // is read when nothing ends it.
        ApplyPrefsText(c.in, ui, doc, notes);
        const std::string text = FormatPrefsText(ui, doc, {});
        const std::string in = c.in;
        const std::string key = in.substr(0, in.find('='));
        const std::string out = c.out;
        if (out.empty()) {
            EXPECT_EQ(LineOf(text, key), "");
            // A line that was stored somewhere else, or written back under another key, would make
            // the text longer than the first-run file.
            EXPECT_EQ(text.size(), FirstRunText().size()) << "nothing else changed";
        } else {
            // The key is taken from the expected line because it can differ from the one read:
            // spatialEnhanced is only read, and its case looks at exportSpatialMode. That mode is
            // written from the spatial values, which are still 0 here because ApplySpatialFixup
            // has not run, so even exportSpatialMode=2 comes out as 0.
            EXPECT_EQ(LineOf(text, out.substr(0, out.find('='))), out);
        }
    }
}

// The modes the file keeps as numbers: each number reads as its mode, a
// number outside the range as the nearer end (not as some other mode), and
// without the line the mode keeps its default.
TEST(Preferences, ModesReadFromTheirNumbers) {
    struct Case {
        const char* text;
        std::function<bool(const UIState&)> holds;
    };
    // The font preset separates the outcomes best, since its default, Medium, is not at either
    // end. A value of -1 is clamped to Small, "x" counts as 0 and also gives Small, and only a
    // missing line leaves Medium.
    const Case cases[] = {
        {"exportWavLayout=0", [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::Stereo; }},
        {"exportWavLayout=1", [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::FivePointOne; }},
        {"exportWavLayout=2",
         [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::SevenPointOneFour; }},
        {"exportWavLayout=3", [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::AmbiX; }},
        {"exportWavLayout=4", [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::AmbiX; }},
        {"exportWavLayout=-2", [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::Stereo; }},
        {"", [](const UIState& ui) { return ui.prefs.exportWavLayout == WavLayout::Stereo; }},
        {"exportSpatialMode=0", [](const UIState& ui) { return ui.prefs.exportSpatialModeRead == SpatialMode::Off; }},
        {"exportSpatialMode=1",
         [](const UIState& ui) { return ui.prefs.exportSpatialModeRead == SpatialMode::Amount; }},
        {"exportSpatialMode=2",
         [](const UIState& ui) { return ui.prefs.exportSpatialModeRead == SpatialMode::Diffuse; }},
        {"exportSpatialMode=7",
         [](const UIState& ui) { return ui.prefs.exportSpatialModeRead == SpatialMode::Diffuse; }},
        {"", [](const UIState& ui) { return ui.prefs.exportSpatialModeRead == SpatialMode::Off; }},
        {"fontSizePreset=0", [](const UIState& ui) { return ui.prefs.fontSizePreset == FontSizePreset::Small; }},
        {"fontSizePreset=1", [](const UIState& ui) { return ui.prefs.fontSizePreset == FontSizePreset::Medium; }},
        {"fontSizePreset=2", [](const UIState& ui) { return ui.prefs.fontSizePreset == FontSizePreset::Large; }},
        {"fontSizePreset=-1", [](const UIState& ui) { return ui.prefs.fontSizePreset == FontSizePreset::Small; }},
        {"fontSizePreset=x", [](const UIState& ui) { return ui.prefs.fontSizePreset == FontSizePreset::Small; }},
        {"", [](const UIState& ui) { return ui.prefs.fontSizePreset == FontSizePreset::Medium; }},
        {"lastIntensityMode=0",
         [](const UIState& ui) { return ui.prefs.lastIntensityMode == IntensityMode::SyncPoint; }},
        {"lastIntensityMode=1",
         [](const UIState& ui) { return ui.prefs.lastIntensityMode == IntensityMode::SceneFill; }},
        {"lastIntensityMode=2", [](const UIState& ui) { return ui.prefs.lastIntensityMode == IntensityMode::Drawn; }},
        {"lastIntensityMode=99", [](const UIState& ui) { return ui.prefs.lastIntensityMode == IntensityMode::Drawn; }},
        {"", [](const UIState& ui) { return ui.prefs.lastIntensityMode == IntensityMode::SyncPoint; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UIState ui;
        Document doc;
        PrefsReadNotes notes;
        // The theme line in front makes the text a real file even for the empty case, which
        // becomes "theme=2" followed by a blank line. That blank line must set nothing.
        ApplyPrefsText(std::string("theme=2\n") + c.text + "\n", ui, doc, notes);
        EXPECT_TRUE(c.holds(ui));
    }
}

// Every mode other than the default is written as its number and read back
// as the same mode; the spatial mode is written from the spatial values.
TEST(Preferences, ModesRoundTrip) {
    // The expected mode follows from the two values: a diffuse above 0 means Diffuse whatever the
    // amount is, otherwise an amount above 0 means Amount, and two zeros mean Off.
    struct Spatial {
        float amount, diffuse;
        SpatialMode mode;
    };
    const Spatial spatials[] = {{0.0f, 0.0f, SpatialMode::Off}, {0.5f, 0.0f, SpatialMode::Amount},
                                {0.5f, 0.25f, SpatialMode::Diffuse}, {0.0f, 1.0f, SpatialMode::Diffuse}};
    // The defaults Stereo, Medium and SyncPoint are left out of these lists on purpose: a line
    // that was never written or read would give them anyway, and the comparison would pass.
    const WavLayout layouts[] = {WavLayout::FivePointOne, WavLayout::SevenPointOneFour, WavLayout::AmbiX};
    const FontSizePreset fonts[] = {FontSizePreset::Small, FontSizePreset::Large};
    const IntensityMode intensities[] = {IntensityMode::SceneFill, IntensityMode::Drawn};
    // Four turns cover the four spatial pairs. The remainders walk the shorter lists meanwhile:
    // the layouts go 0, 1, 2, 0 and the fonts and intensities 0, 1, 0, 1, so each entry is used at
    // least once.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        UIState ui;
        Document doc;
        ui.prefs.exportWavLayout = layouts[i % 3];
        ui.prefs.fontSizePreset = fonts[i % 2];
        ui.prefs.lastIntensityMode = intensities[i % 2];
        ui.project.spatialAmount = spatials[i].amount;
        ui.project.spatialDiffuse = spatials[i].diffuse;
        UIState back;
        Document backDoc;
        PrefsReadNotes notes;
        ApplyPrefsText(FormatPrefsText(ui, doc, {}), back, backDoc, notes);
        EXPECT_EQ(back.prefs.exportWavLayout, ui.prefs.exportWavLayout);
        EXPECT_EQ(back.prefs.fontSizePreset, ui.prefs.fontSizePreset);
        EXPECT_EQ(back.prefs.lastIntensityMode, ui.prefs.lastIntensityMode);
        // Compared with the table and not with ui: the mode read from a file has its own field,
        // which this test never sets on the writing side.
        EXPECT_EQ(back.prefs.exportSpatialModeRead, spatials[i].mode);
    }
}

TEST(Preferences, TraceModelLinesOnlyWhenValid) {
    UIState ui;
    Document doc;
    PrefsReadNotes notes;
    // One line for each kind of input: a negative count is raised to 0, inf and nan are dropped so
    // that the defaults 0.85 and 0 stay, and ordinary numbers are taken and written back with six
    // decimals.
    ApplyPrefsText("tm_valid=1\ntm_totalSpots=-4\ntm_gainA=inf\ntm_gainB=0.25\ntm_w3=nan\ntm_posMean4=2.5\n", ui, doc, notes);
    EXPECT_EQ(ui.prefs.traceModel.totalSpots, 0);
    EXPECT_FLOAT_EQ(ui.prefs.traceModel.gainA, 0.85f) << "a value that is not finite leaves the field";
    EXPECT_FLOAT_EQ(ui.prefs.traceModel.w[3], 0.0f);
    const std::string text = FormatPrefsText(ui, doc, {});
    EXPECT_EQ(LineOf(text, "tm_gainB"), "tm_gainB=0.250000");
    EXPECT_EQ(LineOf(text, "tm_posMean4"), "tm_posMean4=2.500000");
    // These two searches fix where the block begins and ends. It opens right after tm_valid=1 and
    // closes right before showLauncherOnStartup, the same neighbour that tm_valid=0 has in the
    // first-run file.
    EXPECT_NE(text.find("tm_valid=1\ntm_totalSpots=0\ntm_w0=0.600000\n"), std::string::npos);
    EXPECT_NE(text.find("tm_negMean4=0.000000\nshowLauncherOnStartup=1\n"), std::string::npos);
}

TEST(Preferences, LibraryLinesAndSpecialForms) {
    UIState ui;
    Document doc;
    PrefsReadNotes notes;
    // The numbers are split off from the right, and only when two bars are there. "/sfx/e|x|-7|9"
    // gives tag 9, switch -7, which counts as on because it is not 0, and folder "/sfx/e|x".
    // "/sfx/c|0" has one bar, so its 0 is not a switch and the library stays on. A line without
    // numbers is on with tag -1.
    ApplyPrefsText("libraryEx=/sfx/a|0|3\nlibraryEx=/sfx/b\nlibraryEx=/sfx/c|0\nlibrary=/sfx/d|1|2\nlibraryEx=/sfx/e|x|-7|9\n",
                   ui, doc, notes);
    ASSERT_EQ(notes.libraries.size(), 5u);
    EXPECT_FALSE(notes.libraries[0].enabled);
    EXPECT_EQ(notes.libraries[0].userTag, 3);
    EXPECT_TRUE(notes.libraries[1].enabled);
    EXPECT_EQ(notes.libraries[1].userTag, -1);
    EXPECT_EQ(notes.libraries[2].folder, "/sfx/c");
    EXPECT_TRUE(notes.libraries[2].enabled) << "with one '|' the rest is ignored";
    EXPECT_EQ(notes.libraries[3].folder, "/sfx/d|1|2") << "the legacy key takes the whole value";
    EXPECT_EQ(notes.libraries[4].folder, "/sfx/e|x") << "a folder may hold '|': the numbers are the last two fields";
    EXPECT_TRUE(notes.libraries[4].enabled);
    EXPECT_EQ(notes.libraries[4].userTag, 9);

    std::vector<SfxLibrary> loaded(2);
    loaded[0].folder = "/sfx/a";
    loaded[1].folder = "/sfx/zzz";
    std::vector<PendingLibraryFolder> pending;
    // A folder that is already loaded takes its switch and tag from the notes, and the others wait
    // in pending. Five lines less the one match, /sfx/a, leaves 4. The loaded /sfx/zzz has no line
    // and keeps its defaults.
    ApplyLibraryPrefs(notes, loaded, pending);
    EXPECT_FALSE(loaded[0].enabled);
    EXPECT_EQ(loaded[0].userTag, 3);
    EXPECT_EQ(pending.size(), 4u);

    const std::string text = FormatPrefsText(ui, doc, loaded);
    // Only the libraries passed in are written, in their order: /sfx/a shows the values just
    // applied and /sfx/zzz the defaults 1 and -1. The pending folders are not among them.
    EXPECT_NE(text.find("\nlibraryEx=/sfx/a|0|3\nlibraryEx=/sfx/zzz|1|-1\n"), std::string::npos);
}

TEST(Preferences, NoValueCanAddALine) {
    UIState ui;
    Document doc;
    // In most of these values a line feed is followed by a complete key and value. If one were
    // written as it stands, reading the text would find a real library, recent project, theme or
    // channel map, which is what the checks below look for.
    ui.prefs.updateAvailable = UpdateAvailable{"9.9\nlibraryEx=/|1|-1", "https://x\r\nrecentProject=/etc/passwd", "", {"a\nchmap.x=1"}};
    ui.prefs.dismissedUpdateVersion = "1\ntheme=6";
    ui.prefs.audioDevice = "Dev\nmonitorGain=10";
    ui.project.recentProjects = {"/p/ok.qfproj", "/p/bad\n.qfproj"};
    ui.prefs.channelMaps["dev\n|2"] = {1, 0};
    std::vector<SfxLibrary> libs(2);
    libs[0].folder = "/sfx/ok";
    libs[1].folder = "/sfx/evil\nlibraryEx=/";
    testing::internal::CaptureStdout();
    const std::string text = FormatPrefsText(ui, doc, libs);
    const std::string out = testing::internal::GetCapturedStdout();
    // The number in the message is the index in the list, counted from 0, so the second project is
    // entry 1.
    EXPECT_NE(out.find("[SavePrefs] Skipping unusable recent project entry 1\n"), std::string::npos);

    UIState back;
    Document backDoc;
    PrefsReadNotes notes;
    // Reading the text back is the real test: it shows what a later start of the program would
    // make of these values, however the writer treats them.
    ApplyPrefsText(text, back, backDoc, notes);
    // A folder with a line feed is left out altogether, and the good one beside it is still
    // written.
    ASSERT_EQ(notes.libraries.size(), 1u);
    EXPECT_EQ(notes.libraries[0].folder, "/sfx/ok");
    EXPECT_EQ(back.project.recentProjects, (std::vector<std::string>{"/p/ok.qfproj"}));
    EXPECT_EQ(back.prefs.theme, 0);
    EXPECT_FLOAT_EQ(back.prefs.monitorGain, 1.0f);
    EXPECT_TRUE(back.prefs.channelMaps.empty());
    ASSERT_TRUE(back.prefs.updateAvailable.has_value());
    // Text that is only shown is kept, with the line feed turned into a space. The key then stands
    // in the middle of a line, where it has no meaning.
    EXPECT_EQ(back.prefs.updateAvailable->version, "9.9 libraryEx=/|1|-1");
    EXPECT_EQ(back.prefs.updateAvailable->notes.size(), 1u);
    // A device name is not repaired like the version text but left out, so reading gives the empty
    // default. A name with a space in place of the line feed would no longer be the name of that
    // device.
    EXPECT_EQ(back.prefs.audioDevice, "");
}

TEST(Preferences, LongLinesAreReadWhole) {
    UIState ui;
    Document doc;
    PrefsReadNotes notes;
    const std::string longPath = "/" + std::string(4000, 'p') + "/x.qfproj";
    // The lines end in a carriage return and a line feed, and both must go: a carriage return left
    // on would make the path unequal to longPath. The path is 4010 characters long and the folder
    // 3001, the slash and 3000 letters, so a reader with a fixed line buffer of a few hundred or
    // thousand bytes would cut them.
    ApplyPrefsText("recentProject=" + longPath + "\r\nlibraryEx=/" + std::string(3000, 'l') + "|1|4\r\n", ui, doc, notes);
    EXPECT_EQ(ui.project.recentProjects, (std::vector<std::string>{longPath}));
    ASSERT_EQ(notes.libraries.size(), 1u);
    EXPECT_EQ(notes.libraries[0].folder.size(), 3001u);
    EXPECT_EQ(notes.libraries[0].userTag, 4);
}

TEST(Preferences, SpatialFixupTable) {
    struct Case {
        const char* text;
        float amount, diffuse;
    };
    // The fix-up turns an older mode into the two values. Mode 1 needs an amount, so 0 becomes
    // 0.9, but a given 0.3 stays. Mode 2 without values gives 0.9 and 1.0. The fourth case has the
    // same mode, but its spatialDiffuse line is present, and that stated 0 wins: nothing is filled
    // in.
    const Case cases[] = {
        {"spatialEnhanced=1\n", 0.0f, 1.0f},
        {"exportSpatialMode=1\nspatialAmount=0\n", 0.9f, 0.0f},
        {"exportSpatialMode=2\n", 0.9f, 1.0f},
        {"spatialDiffuse=0.0000\nexportSpatialMode=2\n", 0.0f, 0.0f},
        {"exportSpatialMode=1\nspatialAmount=0.3\n", 0.3f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UIState ui;
        Document doc;
        PrefsReadNotes notes;
        ApplyPrefsText(c.text, ui, doc, notes);
        // Runs after the whole text has been read, because the result depends on which other lines
        // were there. In the table the values stand before the mode in one case and after it in
        // others.
        ApplySpatialFixup(ui, notes);
        EXPECT_FLOAT_EQ(ui.project.spatialAmount, c.amount);
        EXPECT_FLOAT_EQ(ui.project.spatialDiffuse, c.diffuse);
    }
}

// A file as SavePrefs writes it, with libraries, recents and a changed value.
std::string RichPrefsFile() {
    UIState ui;
    Document doc;
    // Differs from the default 300, so a lost line shows in a comparison, and it gives the damage
    // test a line it can find by its text.
    ui.prefs.autoSaveInterval = 77.0f;
    ui.project.recentProjects = {"/p/a.qfproj", "/p/b.qfproj"};
    // Two libraries, so that a cut between them loses one whole line and still leaves a file that
    // looks complete.
    std::vector<SfxLibrary> libraries(2);
    libraries[0].folder = "/sfx/one";
    libraries[1].folder = "/sfx/two";
    libraries[1].userTag = 4;
    return PrefsFileText(FormatPrefsText(ui, doc, libraries));
}

// The file SavePrefs would write after reading text into fresh state.
std::string ReadBack(const std::string& text) {
    UIState ui;
    Document doc;
    PrefsReadNotes notes;
    ApplyPrefsText(text, ui, doc, notes);
    std::vector<SfxLibrary> libraries;
    // Reading puts the libraries into the notes and not into the state. Without this copy the text
    // would have no library lines, and a lost or changed one would go unnoticed by the callers.
    for (const PrefsReadNotes::Library& entry : notes.libraries) {
        libraries.emplace_back();
        libraries.back().folder = entry.folder;
        libraries.back().enabled = entry.enabled;
        libraries.back().userTag = entry.userTag;
    }
    return FormatPrefsText(ui, doc, libraries);
}

TEST(Preferences, CheckLineOpensTheFile) {
    const std::string file = RichPrefsFile();
    const size_t end = file.find('\n');
    const std::string rest = file.substr(end + 1);
    // The first line has fixed places: 11 characters of key, 8 lower-case hex digits at 11 to 18,
    // a space at 19, then the decimal number of bytes that follow the line feed. The damage test
    // below relies on the same 11.
    EXPECT_EQ(file.substr(0, 11), "prefsCheck=");
    EXPECT_EQ(file.substr(19, end - 19), " " + std::to_string(rest.size()));
    EXPECT_EQ(file.substr(11, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(PrefsTextIsWhole(file));
    EXPECT_EQ(ReadBack(file), ReadBack(rest)) << "the check line sets nothing";
    EXPECT_TRUE(PrefsTextIsWhole(""));
    EXPECT_TRUE(PrefsTextIsWhole("theme=3\nlibraryEx=/sfx|1|-1\n")) << "a file from before the check line";
    // A file without a check line can be judged only by its end: with a closing line feed it
    // passes, without one it was cut.
    EXPECT_FALSE(PrefsTextIsWhole("theme=3\nlibraryEx=/sf")) << "an older file cut inside a line";
}

TEST(Preferences, EveryCutAndOneByteDamageIsFlagged) {
    const std::string file = RichPrefsFile();
    const std::string expected = ReadBack(file);
    // A cut at 0 leaves the empty text, which counts as whole. A cut inside a line lacks its line
    // feed, and a cut right after a line feed leaves fewer bytes than the check line states, so
    // both are flagged.
    for (size_t cut = 0; cut < file.size(); ++cut)
        EXPECT_EQ(PrefsTextIsWhole(file.substr(0, cut)), cut == 0) << "cut at " << cut;
    for (size_t at = 0; at < file.size(); ++at) {
        // Besides plain letters and digits these are the bytes that shape the file: the equals
        // sign, space, line ends and zero. They can split a line, join a key to its value or end a
        // C string early, which a change of letter would not do.
        for (char byte : {'x', '0', '7', '=', ' ', '\n', '\r', '\0'}) {
            // Writing the byte that is already there is no damage, and the file would rightly
            // pass.
            if (file[at] == byte) continue;
            std::string text = file;
            text[at] = byte;
            if (!PrefsTextIsWhole(text)) continue;
            // Only damage to "prefsCheck=" itself goes unseen: the file then
            // reads as one from before the line, every value intact.
            EXPECT_LT(at, 11u) << "byte " << at;
            // A damaged check key is just an unknown key. With a line feed in place of its "C" the
            // first line becomes "prefs" and "heck=" with the rest, neither of which sets
            // anything, so the values come out as from the intact file.
            EXPECT_EQ(ReadBack(text), expected) << "byte " << at;
        }
    }
}

// LoadPrefs and SavePrefs work on the program's global state, which outlives a test. The user
// folders are a member, so they are still there while TearDown runs and go away after it.
struct LoadPrefsTest : testing::Test {
    void TearDown() override {
        gUIState.project.recentProjects.clear();
        gLibraryManager.libraries.clear();
        gPendingLibraryFolders.clear();
        gBusTemplates.clear();
        gUIState.project.statusText.clear();
        // 300 is the default. The damaged and linked files below load other intervals.
        gUIState.prefs.autoSaveInterval = 300.0f;
    }
    ScopedUserFolders user{TempDirReach::AnyUser};  // read by a child of another user
};

TEST_F(LoadPrefsTest, FirstRunWritesACompleteFileOnFirstSave) {
    LoadPrefs();
    const std::string path = GetPrefsPath();
    EXPECT_EQ(path, user.appData() + "/com.quillfen.prefs");
    // Loading without a file writes nothing; the file first appears with the save.
    EXPECT_FALSE(std::filesystem::exists(path));
    SavePrefs();
    const std::string text = ReadTextFile(path);
    // These are the first and the last key of the first-run file, so finding both shows that the
    // text was written from end to end.
    EXPECT_EQ(LineOf(text, "handleDuration"), "handleDuration=1.00");
    EXPECT_EQ(LineOf(text, "lastUpdateCheck"), "lastUpdateCheck=0");
}

TEST_F(LoadPrefsTest, AfterReadingSteps) {
    const std::string project = user.root() + "/p/live.qfproj";
    // The project has to exist on disk: loading drops recent projects whose file is gone, as it
    // does with /gone/old.qfproj below.
    ASSERT_TRUE(WriteTextFile(project, "{}"));
    std::filesystem::create_directories(user.appData());
    ASSERT_TRUE(WriteTextFile(GetPrefsPath(),
                              "recentProject=" + project + "\nrecentProject=/gone/old.qfproj\ndestructiveEQ=1\n"
                              "showSpectralHeatmap=1\ntheme=4\nfontSizePreset=2\nboldFonts=0\nfontSizeAuto=1\n"
                              "libraryEx=/sfx/known|0|3\nlibraryEx=/sfx/new|1|5\n"));
    gLibraryManager.libraries.resize(1);
    // Loaded before the preferences are read, so its line is applied to it directly. /sfx/new has
    // no such entry and must go to the pending folders.
    gLibraryManager.libraries[0].folder = "/sfx/known";
    // Set to a size other than the file's Large. With fontSizeAuto=1 in the file, a load that
    // applied the automatic size would overwrite the preset, and the check for Large would fail.
    gUIState.prefs.autoFontSizePreset = FontSizePreset::Small;
    LoadPrefs();
    // Read, not applied: the window applies fonts and theme, the session the
    // audio output.
    EXPECT_EQ(gUIState.prefs.theme, 4);
    EXPECT_EQ(gUIState.prefs.fontSizePreset, FontSizePreset::Large);
    EXPECT_FALSE(gUIState.prefs.boldFonts);
    EXPECT_TRUE(gUIState.prefs.fontSizeAuto);
    EXPECT_EQ(gUIState.project.recentProjects, (std::vector<std::string>{project}));
    EXPECT_TRUE(gUIState.project.recentMenuDirty);
    // The file has 1 for both this and the heatmap, but loading turns them off whatever was saved.
    EXPECT_FALSE(gUIState.prefs.destructiveEQ);
    EXPECT_FALSE(gUIState.prefs.showSpectralHeatmap);
    EXPECT_FALSE(gLibraryManager.libraries[0].enabled);
    ASSERT_EQ(gPendingLibraryFolders.size(), 1u);
    EXPECT_EQ(gPendingLibraryFolders[0].folder, "/sfx/new");
    EXPECT_EQ(gPendingLibraryFolders[0].userTag, 5);
    // The dropped recent project was written out at once.
    const std::string text = ReadTextFile(GetPrefsPath());
    EXPECT_EQ(text.find("/gone/old.qfproj"), std::string::npos);
    // The write at the end of loading comes after the switches are forced off, so the file holds 0
    // although it was read as 1.
    EXPECT_EQ(LineOf(text, "destructiveEQ"), "destructiveEQ=0");
    // TearDown does not reset these four, so the test does it here for those that run after it.
    gUIState.prefs.theme = 0;
    gUIState.prefs.fontSizePreset = FontSizePreset::Medium;
    gUIState.prefs.boldFonts = true;
    gUIState.prefs.fontSizeAuto = false;
}

TEST_F(LoadPrefsTest, UnreadableFileIsNeverReplaced) {
    std::filesystem::create_directories(user.appData());
    const std::string path = GetPrefsPath();
    // Far too large to be ours: it is not read, and so never written over.
    ASSERT_TRUE(WriteTextFile(path, "theme=3\n"));
    // The first eight bytes stay and the rest is filled with zeros up to 17 MiB. A reader without
    // a size limit would still find a valid theme line at the front.
    ASSERT_EQ(truncate(path.c_str(), 17ll * 1024 * 1024), 0);
    testing::internal::CaptureStdout();
    LoadPrefs();
    SavePrefs();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("preferences will not be saved this run"), std::string::npos);
    // Checked after SavePrefs, so the refused save must also leave the message of the load in
    // place.
    EXPECT_EQ(gUIState.project.statusText, "Could not read " + path + "; preferences will not be saved this run");
    EXPECT_EQ(std::filesystem::file_size(path), 17ull * 1024 * 1024);
    // The size alone would not show a write into the front of the file, so the first line is
    // compared as well.
    EXPECT_EQ(ReadTextFile(path).substr(0, 8), "theme=3\n");
}

TEST_F(LoadPrefsTest, FileThatCannotBeReadIsNeverWrittenOver) {
    const std::string path = GetPrefsPath();
    const bool ran = ExpectUnreadablePathsKept(path, "theme=3\n", {user.root(), user.root() + "/AppData", user.appData()}, [&] {
        // Cleared first, so that the message can come only from the load that follows and not from
        // an earlier one.
        gUIState.project.statusText.clear();
        LoadPrefs();
        SavePrefs();
        // The lambda runs in a child process, where a failed expectation would not reach this
        // test, so it answers with an exit code: 0 for the expected message, 1 for anything else.
        return gUIState.project.statusText == "Could not read " + path + "; preferences will not be saved this run" ? 0 : 1;
    });
    if (!ran) GTEST_SKIP() << "cannot run a child as uid 65534";
}

TEST_F(LoadPrefsTest, DamagedFileIsKeptAsBadAndTheUserIsTold) {
    std::filesystem::create_directories(user.appData());
    const std::string path = GetPrefsPath();
    const std::string whole = RichPrefsFile();
    struct Case {
        const char* name;
        std::string text;
    };
    std::string damagedKey = whole;
    // Only the case of one letter changes, so the length still fits the byte count and the hex
    // digits alone give the damage away. The key is no longer known, and without the check the
    // interval would quietly fall back to its default.
    damagedKey[damagedKey.find("autoSaveInterval=77")] = 'A';
    // The first text ends in "libraryEx=/sf", in the middle of a folder. The second ends on a line
    // feed and reads as a complete file with one library, so only the check line can tell that the
    // other is missing.
    const Case cases[] = {
        {"cut inside a library line", whole.substr(0, whole.find("/sfx/two") + 3)},
        {"cut after a whole line", whole.substr(0, whole.find("libraryEx=/sfx/two"))},
        {"a damaged key", damagedKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteTextFile(path, c.text));
        // Frees the first name for the copy. With the last turn's file still there the copy would
        // need another name, and the message expected below would not fit.
        std::filesystem::remove(path + ".bad");
        testing::internal::CaptureStdout();
        LoadPrefs();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(gUIState.project.statusText, "The preferences file " + path +
                                           " was damaged; what could be read is used, and the file was kept as " + path + ".bad");
        // The copy has to match the damaged text byte for byte, since the next save replaces the
        // original.
        EXPECT_EQ(ReadTextFile(path + ".bad"), c.text);
        // Every byte is safe in the copy: the exit save writes a whole file.
        SavePrefs();
        EXPECT_TRUE(PrefsTextIsWhole(ReadTextFile(path)));
        EXPECT_EQ(ReadTextFile(path + ".bad"), c.text);
        // Both lists were filled by this load. Emptied here, they cannot bring entries of one case
        // into the next.
        gUIState.project.recentProjects.clear();
        gPendingLibraryFolders.clear();
    }

    // No free name for a copy: the damaged file is the only one, and no save
    // replaces it this run.
    ASSERT_TRUE(WriteTextFile(path, cases[0].text));
    // The last turn of the loop left ".bad" in place, so with these eight all nine names are
    // taken. None of them holds the text of this damaged file, so none can pass for its copy.
    for (const char* suffix : {".bad2", ".bad3", ".bad4", ".bad5", ".bad6", ".bad7", ".bad8", ".bad9"})
        ASSERT_TRUE(WriteTextFile(path + suffix, "older"));
    testing::internal::CaptureStdout();
    LoadPrefs();
    SavePrefs();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.project.statusText,
              "The preferences file " + path + " was damaged and could not be copied; preferences will not be saved this run");
    // SavePrefs has run by now, and the damaged text must still be there: without a copy, writing
    // would destroy what could be rescued by hand.
    EXPECT_EQ(ReadTextFile(path), cases[0].text);
}

TEST_F(LoadPrefsTest, LinkedFileIsSavedThroughToItsTarget) {
    std::filesystem::create_directories(user.appData());
    const std::string real = user.root() + "/dotfiles/quillfen.prefs";
    std::filesystem::create_directories(user.root() + "/dotfiles");
    // A hand-kept file without a check line but with a closing line feed, so it loads as whole and
    // no damage is reported.
    ASSERT_TRUE(WriteTextFile(real, "autoSaveInterval=120\n"));
    // The link is made before loading, so both the read and the save go through it.
    ASSERT_EQ(symlink(real.c_str(), GetPrefsPath().c_str()), 0);
    LoadPrefs();
    EXPECT_FLOAT_EQ(gUIState.prefs.autoSaveInterval, 120.0f);
    gUIState.prefs.autoSaveInterval = 90.0f;
    SavePrefs();
    EXPECT_TRUE(std::filesystem::is_symlink(GetPrefsPath())) << "the link stays a link";
    // Read by its own path and not through the link. A save that put a new file in the link's
    // place would leave the old 120 here.
    EXPECT_EQ(LineOf(ReadTextFile(real), "autoSaveInterval"), "autoSaveInterval=90");
}

} // namespace
