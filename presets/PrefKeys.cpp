// The preference keys: every line the writer emits, in file order, and the
// rule the reader applies to each. Numbers are formatted and parsed without
// the process locale, the way printf and atoi/atof behave in the C locale.
//
// Index
// [SECTION] Number text
// [SECTION] Writer
// [SECTION] Reader
#include "presets/Preferences.h"

#include "model/NumberText.h"
#include "model/Paths.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>

//-----------------------------------------------------------------------------
// [SECTION] Number text
//-----------------------------------------------------------------------------

namespace {

// printf("%.<precision>f") in the C locale; NaN and infinity as printf
// writes them.
std::string Fixed(double value, int precision) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[400];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    return std::string(buf, result.ptr);
}

// atoll: blanks skipped, an optional sign, the longest run of digits;
// 0 when there is none; saturated instead of overflowing.
int64_t LeadingInt64(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t magnitude = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (magnitude > (uint64_t(INT64_MAX) + 1 - uint64_t(text[i] - '0')) / 10) saturated = true;
        else magnitude = magnitude * 10 + uint64_t(text[i] - '0');
    }
    if (saturated) return negative ? INT64_MIN : INT64_MAX;
    if (negative) return magnitude >= uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    return magnitude > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(magnitude);
}

int32_t LeadingInt(const std::string& text) {
    return static_cast<int32_t>(std::clamp<int64_t>(LeadingInt64(text), INT32_MIN, INT32_MAX));
}

// atof; a value that does not parse (or NaN) reads as 0.
double LeadingDouble(const std::string& text) {
    const double value = ParseDoublePrefix(text);
    return std::isnan(value) ? 0.0 : value;
}

float ClampedFloat(const std::string& text, float lo, float hi) {
    return static_cast<float>(std::clamp(LeadingDouble(text), double(lo), double(hi)));
}

int32_t ClampedInt(const std::string& text, int32_t lo, int32_t hi) { return std::clamp(LeadingInt(text), lo, hi); }

// A mode kept in the file as its number 0..last: a number outside that takes
// the nearer end, as every other number of the file does.
template <typename Mode>
Mode ClampedMode(const std::string& text, Mode last) {
    return static_cast<Mode>(ClampedInt(text, 0, static_cast<int32_t>(last)));
}

bool Switch(const std::string& text) { return LeadingInt(text) != 0; }

// A control byte would end the line (or start a new one) in the file.
bool HasControlByte(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Texts from outside (the update check's notes) lose their control bytes.
std::string LineSafe(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

} // namespace

int32_t SnapPrefsBufferFrames(int32_t frames) {
    static constexpr int32_t kSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
    int32_t best = kSizes[0];
    int64_t bestDistance = INT64_MAX;
    for (int32_t size : kSizes) {
        const int64_t distance = std::llabs(int64_t(frames) - size);
        if (distance < bestDistance) {
            best = size;
            bestDistance = distance;
        }
    }
    return best;
}

//-----------------------------------------------------------------------------
// [SECTION] Writer
//-----------------------------------------------------------------------------

namespace {

struct Lines {
    std::string out;
    void Put(const char* key, const std::string& value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    }
    void Int(const char* key, int64_t value) { Put(key, std::to_string(value)); }
    // A mode as its number.
    template <typename E>
    void Mode(const char* key, E value) { Int(key, static_cast<int32_t>(value)); }
    void Bool(const char* key, bool value) { Put(key, value ? "1" : "0"); }
    void Real(const char* key, double value, int precision) { Put(key, Fixed(value, precision)); }
};

void PutColor(Lines& l, const char* key, const ColorBytes& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
    l.Put(key, buf);
}

} // namespace

std::string FormatPrefsText(UIState& ui, const Document& doc, const std::vector<SfxLibrary>& libraries) {
    const ExportSettings& ex = ui.project.exportSettings;
    Lines l;
    l.Real("handleDuration", ex.handleDuration, 2);
    l.Bool("handleFullSource", ex.handleFullSource);
    l.Real("avSyncOffsetMs", ui.prefs.avSyncOffsetMs, 2);
    l.Real("fadeInDuration", ex.fadeInDuration, 3);
    l.Real("fadeOutDuration", ex.fadeOutDuration, 3);
    l.Bool("exportAAFMarkers", ex.exportAAFMarkers);
    l.Bool("exportAAFVolAuto", ex.exportAAFVolAuto);
    l.Bool("exportAAFSourceChannels", ex.exportAAFSourceChannels);
    l.Bool("exportAAFMultichannelTracks", ui.prefs.exportAAFMultichannelTracks);
    l.Bool("exportFormatAAF", ex.exportFormatAAF);
    l.Bool("exportFormatWAV", ex.exportFormatWAV);
    l.Bool("exportWavMixdown", ex.exportWavMixdown);
    l.Bool("exportWavStems", ex.exportWavStems);
    l.Mode("exportWavLayout", ui.prefs.exportWavLayout);
    l.Int("exportWavLUFSIndex", ui.prefs.exportWavLUFSIndex);
    const SpatialMode spatialMode =
        (ui.project.spatialAmount <= 0.0001f && ui.project.spatialDiffuse <= 0.0001f) ? SpatialMode::Off
        : ui.project.spatialDiffuse > 0.0001f                                          ? SpatialMode::Diffuse
                                                                                       : SpatialMode::Amount;
    l.Mode("exportSpatialMode", spatialMode);
    l.Real("spatialAmount", ui.project.spatialAmount, 4);
    l.Real("spatialDiffuse", ui.project.spatialDiffuse, 4);
    if (!ui.prefs.audioApi.empty() && !HasControlByte(ui.prefs.audioApi) && ui.prefs.audioApi.find('=') == std::string::npos)
        l.Put("audioApi", ui.prefs.audioApi);
    if (!ui.prefs.audioDevice.empty() && !HasControlByte(ui.prefs.audioDevice) && ui.prefs.audioDevice.find('=') == std::string::npos)
        l.Put("audioDevice", ui.prefs.audioDevice);
    l.Int("audioBufferFrames", ui.prefs.audioBufferFrames);
    l.Mode("monitorLayout", ui.prefs.monitorLayout);
    l.Bool("monitorBinaural", ui.prefs.monitorBinaural);
    l.Real("monitorGain", ui.prefs.monitorGain, 4);
    for (const auto& [device, channels] : ui.prefs.channelMaps) {  // std::map: ascending byte order
        if (HasControlByte(device) || device.find('=') != std::string::npos) continue;
        std::string list;
        for (size_t i = 0; i < channels.size(); ++i) {
            if (i) list += ',';
            list += std::to_string(channels[i]);
        }
        l.Put(("chmap." + device).c_str(), list);
    }
    l.Bool("exportWavTracks", ex.exportWavTracks);
    l.Bool("exportWavClips", ex.exportWavClips);
    l.Bool("exportReverbStem", ex.exportReverbStem);
    l.Int("varCount", ui.prefs.varCount);
    l.Int("varChannels", ui.prefs.varChannels);
    l.Int("varSampleRate", ui.prefs.varSampleRate);
    l.Int("varBitDepth", ui.prefs.varBitDepth);
    l.Bool("varReverb", ui.prefs.varReverb);
    l.Bool("varShowAdvanced", ui.prefs.varShowAdvanced);
    l.Mode("varNameStyle", ui.prefs.varNameStyle);
    l.Bool("varNormalize", ui.prefs.varNormalize);
    l.Int("varNormalizeDb", ui.prefs.varNormalizeDb);
    l.Int("projectSampleRate", ui.project.projectSampleRate);
    l.Real("maxEventDuration", doc.maxEventDuration, 1);
    l.Bool("protectSilence", ui.prefs.protectSilence);
    l.Bool("destructiveEQ", ui.prefs.destructiveEQ);
    l.Bool("chainsImportAsGroup", ui.prefs.chainsImportAsGroup);
    l.Bool("embedPrintToken", ui.prefs.embedPrintToken);
    l.Bool("extendShortSources", ui.prefs.extendShortSources);
    l.Int("channelOrderFallback", ui.prefs.channelOrderFallback.load());
    l.Bool("showSpectralHeatmap", ui.prefs.showSpectralHeatmap);
    l.Int("scaleType", doc.scaleType);
    l.Int("scaleRoot", doc.scaleRoot);
    l.Int("pitchShiftProb", doc.pitchShiftProb);
    l.Int("freqShiftIntensity", doc.freqShiftIntensity);
    l.Int("reverseProb", doc.reverseProb);
    l.Mode("fontSizePreset", ui.prefs.fontSizePreset);
    l.Bool("fontSizeAuto", ui.prefs.fontSizeAuto);
    l.Bool("boldFonts", ui.prefs.boldFonts);
    l.Int("theme", ui.prefs.theme);
    l.Bool("colorByWeight", ui.prefs.colorByWeight);
    l.Bool("showAdvancedInspector", ui.prefs.showAdvancedInspector);
    l.Mode("lastIntensityMode", ui.prefs.lastIntensityMode);
    l.Bool("autoSaveEnabled", ui.prefs.autoSaveEnabled);
    l.Bool("audioFocusLatched", ui.prefs.audioFocusLatched);
    l.Real("autoSaveInterval", ui.prefs.autoSaveInterval, 0);
    l.Int("maxBackups", ui.prefs.maxBackups);
    PutColor(l, "weightColorLow", ui.prefs.weightColors[0]);
    PutColor(l, "weightColorMid", ui.prefs.weightColors[1]);
    PutColor(l, "weightColorHigh", ui.prefs.weightColors[2]);
    const ReverbParams& rv = ui.prefs.reverb;
    l.Bool("reverbEnabled", rv.enabled);
    l.Real("reverbSize", rv.size, 3);
    l.Real("reverbDecay", rv.decay, 3);
    l.Real("reverbDamping", rv.damping, 3);
    l.Real("reverbPreDelay", rv.preDelay, 4);
    l.Real("reverbDiffusion", rv.diffusion, 3);
    l.Real("reverbModulation", rv.modulation, 3);
    l.Real("reverbMacro", rv.width, 3);
    for (int i = 0; i < 3; ++i) l.Real(("reverbSend" + std::to_string(i)).c_str(), rv.groupSends[i], 3);
    const TraceModel& tm = ui.prefs.traceModel;
    l.Bool("tm_valid", tm.valid);
    if (tm.valid) {
        l.Int("tm_totalSpots", tm.totalSpots);
        for (int i = 0; i < 5; ++i) l.Real(("tm_w" + std::to_string(i)).c_str(), tm.w[i], 6);
        l.Real("tm_defaultCompositeMean", tm.defaultCompositeMean, 6);
        l.Real("tm_thresholdScale", tm.thresholdScale, 6);
        l.Real("tm_subtleScale", tm.subtleScale, 6);
        l.Real("tm_spotCutoff", tm.spotCutoff, 6);
        l.Real("tm_gainA", tm.gainA, 6);
        l.Real("tm_gainB", tm.gainB, 6);
        l.Real("tm_weightBias", tm.weightBias, 6);
        l.Real("tm_spotDurScale", tm.spotDurScale, 6);
        l.Real("tm_sweepDurScale", tm.sweepDurScale, 6);
        l.Real("tm_minGap", tm.minGap, 6);
        l.Int("tm_posCount", tm.posCount);
        for (int i = 0; i < 5; ++i) l.Real(("tm_posMean" + std::to_string(i)).c_str(), tm.posMean[i], 6);
        l.Int("tm_negCount", tm.negCount);
        for (int i = 0; i < 5; ++i) l.Real(("tm_negMean" + std::to_string(i)).c_str(), tm.negMean[i], 6);
    }
    l.Bool("showLauncherOnStartup", ui.prefs.showLauncherOnStartup);
    l.Bool("updateCheckEnabled", ui.prefs.updateCheckEnabled);
    if (!ui.prefs.dismissedUpdateVersion.empty()) l.Put("dismissedUpdateVersion", LineSafe(ui.prefs.dismissedUpdateVersion));
    l.Int("lastUpdateCheck", ui.prefs.lastUpdateCheck);
    if (ui.prefs.updateAvailable) {
        const UpdateAvailable& u = *ui.prefs.updateAvailable;
        l.Put("updateAvailableVersion", LineSafe(u.version));
        if (!u.pageUrl.empty()) l.Put("updateAvailablePageUrl", LineSafe(u.pageUrl));
        if (!u.date.empty()) l.Put("updateAvailableDate", LineSafe(u.date));
        for (const std::string& note : u.notes) l.Put("updateAvailableNote", LineSafe(note));
    }
    for (size_t i = 0; i < ui.project.recentProjects.size(); ++i) {
        if (LooksLikePath(ui.project.recentProjects[i])) l.Put("recentProject", ui.project.recentProjects[i]);
        else std::printf("[SavePrefs] Skipping unusable recent project entry %d\n", static_cast<int>(i));
    }
    if (ui.prefs.recentsRepaired) l.Put("recentsRepaired", "1");
    for (size_t i = 0; i < libraries.size(); ++i) {
        const SfxLibrary& lib = libraries[i];
        // A palette has no folder; a folder with a control byte would break
        // the file, and changing it would name another folder.
        if (lib.folder.empty()) continue;
        if (HasControlByte(lib.folder)) {
            std::printf("[SavePrefs] Skipping unusable library folder %d\n", static_cast<int>(i));
            continue;
        }
        l.Put("libraryEx", lib.folder + "|" + (lib.enabled ? "1" : "0") + "|" + std::to_string(lib.userTag));
    }
    return std::move(l.out);
}

//-----------------------------------------------------------------------------
// [SECTION] Reader
//-----------------------------------------------------------------------------

namespace {

struct ReadContext {
    UIState& ui;
    Document& doc;
    PrefsReadNotes& notes;
};

using KeyRule = std::function<void(ReadContext&, const std::string& value)>;

// Finite only: the field keeps its value unless the text gives a finite float.
void FiniteInto(float& field, const std::string& value) {
    const float v = static_cast<float>(ParseDoublePrefix(value));
    if (std::isfinite(v)) field = v;
}

UpdateAvailable& UpdateRecord(UIState& ui) {
    if (!ui.prefs.updateAvailable) ui.prefs.updateAvailable.emplace();
    return *ui.prefs.updateAvailable;
}

// "folder|enabled|value". The two numbers are taken from the end, so a
// folder whose name holds "|" (legal here) reads back as it was written; a
// value with one "|" is the folder and the enabled text, with no "|" the
// folder alone.
void ReadLibraryLine(PrefsReadNotes& notes, const std::string& value, bool extended) {
    PrefsReadNotes::Library lib;
    const size_t last = extended ? value.rfind('|') : std::string::npos;
    const size_t before = last == std::string::npos || last == 0 ? std::string::npos : value.rfind('|', last - 1);
    if (last == std::string::npos) {
        lib.folder = value;
    } else if (before == std::string::npos) {
        lib.folder = value.substr(0, last);
    } else {
        lib.folder = value.substr(0, before);
        lib.enabled = LeadingInt(value.substr(before + 1, last - before - 1)) != 0;
        lib.userTag = LeadingInt(value.substr(last + 1));
    }
    notes.libraries.push_back(std::move(lib));
}

#define RULE(key) {key, [](ReadContext & c, const std::string& v)
#define FLAG(key, field) {key, [](ReadContext& c, const std::string& v) { c.field = Switch(v); }}

const std::unordered_map<std::string, KeyRule>& Rules() {
    static const std::unordered_map<std::string, KeyRule> rules = {
        RULE("handleDuration") { c.ui.project.exportSettings.handleDuration = ClampedFloat(v, 0.01f, 60.0f); }},
        FLAG("handleFullSource", ui.project.exportSettings.handleFullSource),
        RULE("avSyncOffsetMs") { c.ui.prefs.avSyncOffsetMs = ClampedFloat(v, -500.0f, 500.0f); }},
        RULE("fadeInDuration") { c.ui.project.exportSettings.fadeInDuration = ClampedFloat(v, 0.0f, 30.0f); }},
        RULE("fadeOutDuration") { c.ui.project.exportSettings.fadeOutDuration = ClampedFloat(v, 0.0f, 30.0f); }},
        FLAG("exportAAFMarkers", ui.project.exportSettings.exportAAFMarkers),
        FLAG("exportAAFVolAuto", ui.project.exportSettings.exportAAFVolAuto),
        FLAG("exportAAFSourceChannels", ui.project.exportSettings.exportAAFSourceChannels),
        FLAG("exportAAFMultichannelTracks", ui.prefs.exportAAFMultichannelTracks),
        FLAG("exportFormatAAF", ui.project.exportSettings.exportFormatAAF),
        FLAG("exportFormatWAV", ui.project.exportSettings.exportFormatWAV),
        FLAG("exportWavMixdown", ui.project.exportSettings.exportWavMixdown),
        FLAG("exportWavStems", ui.project.exportSettings.exportWavStems),
        RULE("exportWavLayout") { c.ui.prefs.exportWavLayout = ClampedMode(v, WavLayout::AmbiX); }},
        RULE("exportWavLUFSIndex") { c.ui.prefs.exportWavLUFSIndex = ClampedInt(v, 0, 4); }},
        RULE("exportSpatialMode") { c.ui.prefs.exportSpatialModeRead = ClampedMode(v, SpatialMode::Diffuse); }},
        RULE("spatialAmount") { c.ui.project.spatialAmount = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("spatialDiffuse") {
            c.ui.project.spatialDiffuse = ClampedFloat(v, 0.0f, 1.0f);
            c.notes.sawSpatialDiffuse = true;
        }},
        RULE("spatialEnhanced") { c.notes.spatialEnhanced = LeadingInt(v) != 0; }},
        RULE("audioApi") { c.ui.prefs.audioApi = v; }},
        RULE("audioDevice") { c.ui.prefs.audioDevice = v; }},
        RULE("audioBufferFrames") { c.ui.prefs.audioBufferFrames = SnapPrefsBufferFrames(LeadingInt(v)); }},
        RULE("monitorLayout") { c.ui.prefs.monitorLayout = ClampedMode(v, MonitorLayout::SevenPointOneFour); }},
        FLAG("monitorBinaural", ui.prefs.monitorBinaural),
        RULE("monitorGain") { c.ui.prefs.monitorGain = ClampedFloat(v, 0.0f, 10.0f); }},
        FLAG("exportWavTracks", ui.project.exportSettings.exportWavTracks),
        FLAG("exportWavClips", ui.project.exportSettings.exportWavClips),
        FLAG("exportReverbStem", ui.project.exportSettings.exportReverbStem),
        RULE("varCount") { c.ui.prefs.varCount = ClampedInt(v, 1, 999); }},
        RULE("varChannels") { c.ui.prefs.varChannels = LeadingInt(v) == 2 ? 2 : 1; }},
        RULE("varSampleRate") {
            const int32_t rate = LeadingInt(v);
            c.ui.prefs.varSampleRate = (rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000) ? rate : 48000;
        }},
        RULE("varBitDepth") { c.ui.prefs.varBitDepth = LeadingInt(v) == 16 ? 16 : 24; }},
        FLAG("varReverb", ui.prefs.varReverb),
        FLAG("varShowAdvanced", ui.prefs.varShowAdvanced),
        RULE("varNameStyle") {
            c.ui.prefs.varNameStyle = LeadingInt(v) == 1 ? VariationNameStyle::UcsTagged : VariationNameStyle::Simple;
        }},
        FLAG("varNormalize", ui.prefs.varNormalize),
        RULE("varNormalizeDb") { c.ui.prefs.varNormalizeDb = ClampedInt(v, -24, 0); }},
        RULE("projectSampleRate") {
            const int32_t rate = LeadingInt(v);
            if (rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000) c.ui.project.projectSampleRate = rate;
        }},
        RULE("maxEventDuration") { c.doc.maxEventDuration = ClampedFloat(v, 0.1f, 600.0f); }},
        FLAG("protectSilence", ui.prefs.protectSilence),
        FLAG("destructiveEQ", ui.prefs.destructiveEQ),
        FLAG("chainsImportAsGroup", ui.prefs.chainsImportAsGroup),
        FLAG("embedPrintToken", ui.prefs.embedPrintToken),
        FLAG("extendShortSources", ui.prefs.extendShortSources),
        RULE("channelOrderFallback") { c.ui.prefs.channelOrderFallback.store(ClampedInt(v, 0, 2)); }},
        FLAG("showSpectralHeatmap", ui.prefs.showSpectralHeatmap),
        RULE("scaleType") { c.doc.scaleType = ClampedInt(v, 0, 16); }},
        RULE("scaleRoot") { c.doc.scaleRoot = ClampedInt(v, 0, 11); }},
        RULE("pitchShiftProb") { c.doc.pitchShiftProb = ClampedInt(v, 0, 100); }},
        RULE("freqShiftIntensity") { c.doc.freqShiftIntensity = ClampedInt(v, 0, 100); }},
        RULE("reverseProb") { c.doc.reverseProb = ClampedInt(v, 0, 100); }},
        RULE("fontSizePreset") {
            c.ui.prefs.fontSizePreset = ClampedMode(v, FontSizePreset::Large);
        }},
        FLAG("fontSizeAuto", ui.prefs.fontSizeAuto),
        RULE("boldFonts") {
            c.ui.prefs.boldFonts = Switch(v);
        }},
        RULE("theme") {
            c.ui.prefs.theme = ClampedInt(v, 0, 6);
        }},
        FLAG("colorByWeight", ui.prefs.colorByWeight),
        FLAG("showAdvancedInspector", ui.prefs.showAdvancedInspector),
        RULE("lastIntensityMode") { c.ui.prefs.lastIntensityMode = ClampedMode(v, IntensityMode::Drawn); }},
        FLAG("autoSaveEnabled", ui.prefs.autoSaveEnabled),
        FLAG("audioFocusLatched", ui.prefs.audioFocusLatched),
        RULE("autoSaveInterval") { c.ui.prefs.autoSaveInterval = ClampedFloat(v, 30.0f, 3600.0f); }},
        RULE("maxBackups") { c.ui.prefs.maxBackups = ClampedInt(v, 1, 50); }},
        FLAG("reverbEnabled", ui.prefs.reverb.enabled),
        RULE("reverbSize") { c.ui.prefs.reverb.size = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbDecay") { c.ui.prefs.reverb.decay = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbDamping") { c.ui.prefs.reverb.damping = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbPreDelay") { c.ui.prefs.reverb.preDelay = ClampedFloat(v, 0.0f, 0.2f); }},
        RULE("reverbDiffusion") { c.ui.prefs.reverb.diffusion = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbModulation") { c.ui.prefs.reverb.modulation = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbMacro") { c.ui.prefs.reverb.width = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbSend0") { c.ui.prefs.reverb.groupSends[0] = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbSend1") { c.ui.prefs.reverb.groupSends[1] = ClampedFloat(v, 0.0f, 1.0f); }},
        RULE("reverbSend2") { c.ui.prefs.reverb.groupSends[2] = ClampedFloat(v, 0.0f, 1.0f); }},
        FLAG("tm_valid", ui.prefs.traceModel.valid),
        RULE("tm_totalSpots") { c.ui.prefs.traceModel.totalSpots = std::max(0, LeadingInt(v)); }},
        RULE("tm_w0") { FiniteInto(c.ui.prefs.traceModel.w[0], v); }},
        RULE("tm_w1") { FiniteInto(c.ui.prefs.traceModel.w[1], v); }},
        RULE("tm_w2") { FiniteInto(c.ui.prefs.traceModel.w[2], v); }},
        RULE("tm_w3") { FiniteInto(c.ui.prefs.traceModel.w[3], v); }},
        RULE("tm_w4") { FiniteInto(c.ui.prefs.traceModel.w[4], v); }},
        RULE("tm_defaultCompositeMean") { FiniteInto(c.ui.prefs.traceModel.defaultCompositeMean, v); }},
        RULE("tm_thresholdScale") { FiniteInto(c.ui.prefs.traceModel.thresholdScale, v); }},
        RULE("tm_subtleScale") { FiniteInto(c.ui.prefs.traceModel.subtleScale, v); }},
        RULE("tm_spotCutoff") { FiniteInto(c.ui.prefs.traceModel.spotCutoff, v); }},
        RULE("tm_gainA") { FiniteInto(c.ui.prefs.traceModel.gainA, v); }},
        RULE("tm_gainB") { FiniteInto(c.ui.prefs.traceModel.gainB, v); }},
        RULE("tm_weightBias") { FiniteInto(c.ui.prefs.traceModel.weightBias, v); }},
        RULE("tm_spotDurScale") { FiniteInto(c.ui.prefs.traceModel.spotDurScale, v); }},
        RULE("tm_sweepDurScale") { FiniteInto(c.ui.prefs.traceModel.sweepDurScale, v); }},
        RULE("tm_minGap") { FiniteInto(c.ui.prefs.traceModel.minGap, v); }},
        RULE("tm_posCount") { c.ui.prefs.traceModel.posCount = std::max(0, LeadingInt(v)); }},
        RULE("tm_posMean0") { FiniteInto(c.ui.prefs.traceModel.posMean[0], v); }},
        RULE("tm_posMean1") { FiniteInto(c.ui.prefs.traceModel.posMean[1], v); }},
        RULE("tm_posMean2") { FiniteInto(c.ui.prefs.traceModel.posMean[2], v); }},
        RULE("tm_posMean3") { FiniteInto(c.ui.prefs.traceModel.posMean[3], v); }},
        RULE("tm_posMean4") { FiniteInto(c.ui.prefs.traceModel.posMean[4], v); }},
        RULE("tm_negCount") { c.ui.prefs.traceModel.negCount = std::max(0, LeadingInt(v)); }},
        RULE("tm_negMean0") { FiniteInto(c.ui.prefs.traceModel.negMean[0], v); }},
        RULE("tm_negMean1") { FiniteInto(c.ui.prefs.traceModel.negMean[1], v); }},
        RULE("tm_negMean2") { FiniteInto(c.ui.prefs.traceModel.negMean[2], v); }},
        RULE("tm_negMean3") { FiniteInto(c.ui.prefs.traceModel.negMean[3], v); }},
        RULE("tm_negMean4") { FiniteInto(c.ui.prefs.traceModel.negMean[4], v); }},
        FLAG("showLauncherOnStartup", ui.prefs.showLauncherOnStartup),
        FLAG("updateCheckEnabled", ui.prefs.updateCheckEnabled),
        RULE("dismissedUpdateVersion") { c.ui.prefs.dismissedUpdateVersion = v; }},
        RULE("lastUpdateCheck") { c.ui.prefs.lastUpdateCheck = LeadingInt64(v); }},
        RULE("updateAvailableVersion") { UpdateRecord(c.ui).version = v; }},
        RULE("updateAvailablePageUrl") { UpdateRecord(c.ui).pageUrl = v; }},
        RULE("updateAvailableDate") { UpdateRecord(c.ui).date = v; }},
        RULE("updateAvailableNote") { UpdateRecord(c.ui).notes.push_back(v); }},
        RULE("recentProject") {
            if (LooksLikePath(v)) c.ui.project.recentProjects.push_back(v);
        }},
        RULE("recentsRepaired") { c.ui.prefs.recentsRepaired = !v.empty() && v[0] == '1'; }},
        RULE("libraryEx") { ReadLibraryLine(c.notes, v, true); }},
        RULE("library") { ReadLibraryLine(c.notes, v, false); }},
    };
    return rules;
}

#undef RULE
#undef FLAG

} // namespace

void ApplyPrefLine(const std::string& key, const std::string& value, UIState& ui, Document& doc, PrefsReadNotes& notes) {
    ReadContext c{ui, doc, notes};
    if (key.rfind("chmap.", 0) == 0) {
        std::vector<int32_t> list;
        size_t start = 0;
        while (start <= value.size() && list.size() < 12) {
            const size_t comma = std::min(value.find(',', start), value.size());
            if (comma > start) list.push_back(LeadingInt(value.substr(start, comma - start)));
            start = comma + 1;
        }
        if (!list.empty()) ui.prefs.channelMaps[key.substr(6)] = std::move(list);
        return;
    }
    if (key.rfind("weightColor", 0) == 0) {
        const int index = key == "weightColorLow" ? 0 : key == "weightColorMid" ? 1 : key == "weightColorHigh" ? 2 : -1;
        unsigned r = 0, g = 0, b = 0;
        if (index >= 0 && std::sscanf(value.c_str(), "#%02x%02x%02x", &r, &g, &b) == 3)
            ui.prefs.weightColors[index] = ColorBytes{uint8_t(r), uint8_t(g), uint8_t(b), 255};
        return;
    }
    const auto& rules = Rules();
    if (const auto it = rules.find(key); it != rules.end()) it->second(c, value);
}

void ApplyPrefsText(const std::string& text, UIState& ui, Document& doc, PrefsReadNotes& notes) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // A file written with CR LF line ends reads the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        ApplyPrefLine(line.substr(0, eq), line.substr(eq + 1), ui, doc, notes);
    }
}

void ApplySpatialFixup(UIState& ui, const PrefsReadNotes& notes) {
    if (notes.sawSpatialDiffuse) return;
    const SpatialMode mode = ui.prefs.exportSpatialModeRead;
    ui.project.spatialDiffuse = (notes.spatialEnhanced || mode == SpatialMode::Diffuse) ? 1.0f : 0.0f;
    if (mode != SpatialMode::Off && ui.project.spatialAmount <= 0.0001f) ui.project.spatialAmount = 0.9f;
}

void ApplyLibraryPrefs(const PrefsReadNotes& notes, std::vector<SfxLibrary>& libraries,
                       std::vector<PendingLibraryFolder>& pending) {
    for (const PrefsReadNotes::Library& entry : notes.libraries) {
        if (entry.folder.empty()) continue;
        auto it = std::find_if(libraries.begin(), libraries.end(),
                               [&](const SfxLibrary& lib) { return !lib.folder.empty() && lib.folder == entry.folder; });
        if (it != libraries.end()) {
            it->enabled = entry.enabled;
            it->userTag = entry.userTag;
        } else {
            pending.push_back(PendingLibraryFolder{entry.folder, entry.enabled, entry.userTag});
        }
    }
}
