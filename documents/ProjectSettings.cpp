/*
 * Turns the parsed JSON of a project into a ProjectSettings, either from a root the caller already
 * holds or by reading and parsing the file itself. Both ways end in ReadProjectSettingsJson, which
 * starts from a default-built struct and overwrites it key by key, then hands the scenes and the
 * reverb block to the two helpers. The scene test is shared with code outside, so that both agree
 * on which scenes exist.
 */
#include "documents/ProjectSettings.h"

#include "documents/ProjectReader.h"
#include "model/FixedText.h"

#include <cmath>
#include <cstdio>

namespace {

void ReadScenes(const JsonValue& scenes, std::vector<Scene>& out) {
    for (const JsonValue& element : scenes.elements()) {
        // A skipped element leaves no gap: if element 0 is dropped, element 1 becomes out[0].
        // Positions in the file and in memory can therefore differ, and whatever maps one to the
        // other must apply this same test.
        if (!IsKeptSceneJson(element)) continue;
        Scene scene;
        SetFixedText(scene.name, GetJsonString(element, "name"));
        scene.inTime = GetJsonFloat(element, "inTime", 0.0f);
        scene.outTime = GetJsonFloat(element, "outTime", 0.0f);
        SetFixedText(scene.keywords, GetJsonString(element, "keywords"));
        out.push_back(scene);
    }
}

void ReadReverb(const JsonValue& reverb, ReverbParams& out) {
    // Without a reverb block the struct keeps its own defaults. Once the block exists, a missing
    // key takes the literal given below instead, so an empty object turns the reverb on.
    if (!reverb.IsObject()) return;
    out.enabled = GetJsonBool(reverb, "enabled", true);
    out.size = GetJsonFloat(reverb, "size", 0.5f);
    out.decay = GetJsonFloat(reverb, "decay", 0.5f);
    out.damping = GetJsonFloat(reverb, "damping", 0.3f);
    out.preDelay = GetJsonFloat(reverb, "preDelay", 0.015f);
    out.diffusion = GetJsonFloat(reverb, "diffusion", 0.7f);
    out.modulation = GetJsonFloat(reverb, "modulation", 0.5f);
    // Files of older programs hold three sends; newer ones one per bus of the
    // layout. Whatever is stored (up to 16) is taken.
    const JsonValue& sends = reverb["groupSends"];
    if (sends.IsArray()) {
        const JsonElements& elements = sends.elements();
        // Bounded by both the stored array and groupSends. With three stored sends, entries 0 to 2
        // are set and the rest keep the values they came with.
        size_t count = elements.size() < size_t(kReverbSendCount) ? elements.size() : size_t(kReverbSendCount);
        for (size_t i = 0; i < count; ++i) out.groupSends[i] = GetJsonFloat(elements[i], 0.2f);
    }
}

}  // namespace

bool IsKeptSceneJson(const JsonValue& element) {
    // The 0 fallbacks must match those in ReadScenes. An element with neither time compares 0 > 0
    // and is dropped, while one with only an outTime of 3 is kept.
    return GetJsonFloat(element, "outTime", 0.0f) > GetJsonFloat(element, "inTime", 0.0f);
}

ProjectSettings ReadProjectSettingsJson(const JsonValue& root) {
    // The defaults live in the struct alone: each read below passes the field's present value as
    // its fallback.
    ProjectSettings s;
    s.exportWithHandles = GetJsonBool(root, "exportWithHandles", s.exportWithHandles);
    s.exportSettings.handleDuration = GetJsonFloat(root, "handleDuration", s.exportSettings.handleDuration);
    s.exportSettings.handleFullSource = GetJsonBool(root, "handleFullSource", s.exportSettings.handleFullSource);
    s.exportSettings.fadeInDuration = GetJsonFloat(root, "fadeInDuration", s.exportSettings.fadeInDuration);
    s.exportSettings.fadeOutDuration = GetJsonFloat(root, "fadeOutDuration", s.exportSettings.fadeOutDuration);
    s.snapToFrames = GetJsonBool(root, "snapToFrames", s.snapToFrames);
    s.exportSettings.exportAAFMarkers = GetJsonBool(root, "exportAAFMarkers", s.exportSettings.exportAAFMarkers);
    s.exportSettings.exportAAFVolAuto = GetJsonBool(root, "exportAAFVolAuto", s.exportSettings.exportAAFVolAuto);
    s.exportFillVirtual = GetJsonBool(root, "exportFillVirtual", s.exportFillVirtual);
    s.exportSettings.exportFormatAAF = GetJsonBool(root, "exportFormatAAF", s.exportSettings.exportFormatAAF);
    s.exportSettings.exportFormatWAV = GetJsonBool(root, "exportFormatWAV", s.exportSettings.exportFormatWAV);
    s.exportSettings.exportWavMixdown = GetJsonBool(root, "exportWavMixdown", s.exportSettings.exportWavMixdown);
    s.exportSettings.exportWavStems = GetJsonBool(root, "exportWavStems", s.exportSettings.exportWavStems);
    s.exportSettings.exportWavTracks = GetJsonBool(root, "exportWavTracks", s.exportSettings.exportWavTracks);
    s.exportSettings.exportWavClips = GetJsonBool(root, "exportWavClips", s.exportSettings.exportWavClips);
    s.exportSettings.exportReverbStem = GetJsonBool(root, "exportReverbStem", s.exportSettings.exportReverbStem);
    s.exportSettings.exportAAFSourceChannels = GetJsonBool(root, "exportAAFSourceChannels", s.exportSettings.exportAAFSourceChannels);
    // Not clamped like the gains, so the -1 of an unset work area survives saving and loading.
    s.workAreaIn = GetJsonFloat(root, "workAreaIn", s.workAreaIn);
    s.workAreaOut = GetJsonFloat(root, "workAreaOut", s.workAreaOut);
    s.masterGain = GetJsonClampedFloat(root["masterGain"], s.masterGain, 0.0f, 100.0f);
    s.refGain = GetJsonClampedFloat(root["refGain"], s.refGain, 0.0f, 100.0f);
    s.refMuted = GetJsonBool(root, "refMuted", s.refMuted);
    // Tries all the buses, though the writer stores gains only for those in the layout. With four
    // buses, groupGain0 to groupGain3 are read and the others stay at 1.0.
    for (int i = 0; i < kMaxBusses; ++i) {
        char key[24];
        std::snprintf(key, sizeof key, "groupGain%d", i);
        s.groupGains[i] = GetJsonClampedFloat(root[key], s.groupGains[i], 0.0f, 100.0f);
    }
    ReadScenes(root["scenes"], s.scenes);
    ReadReverb(root["reverb"], s.reverb);
    return s;
}

ProjectSettings ReadProjectSettings(const std::string& path) {
    std::string text;
    // A non-empty return is the error text, which is dropped here, so the caller cannot tell an
    // unreadable file from one that holds the defaults.
    if (!ReadProjectFileText(path, text).empty()) return ProjectSettings();
    return ReadProjectSettingsJson(ParseJsonText(text));
}
