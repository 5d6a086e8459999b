// Project settings block: the part of a project file that configures export
// and mixing (export options, handles and fades, work area, master, reference
// and bus gains, scenes, reverb). The opener applies it after LoadProject
// has read the rest of the same file.
#pragma once

#include "documents/Json.h"
#include "model/Document.h"
#include "model/ExportSettings.h"
#include "model/ReverbParams.h"

#include <string>
#include <vector>

// Every field starts at the value kept when its key is missing or holds
// another JSON type.
struct ProjectSettings {
    // Saved as fixed values by the program (true, true, false below are the
    // reading defaults); the opener ignores these three on reading.
    bool exportWithHandles = true;
    // Handles, fades and deliveries, as the export tab keeps them.
    ExportSettings exportSettings;
    bool snapToFrames = true;
    bool exportFillVirtual = false;
    // Applied whole: what the file does not store comes back as the defaults.
    ReverbParams reverb;
    float workAreaIn = -1.0f;   // seconds; -1 unset
    float workAreaOut = -1.0f;  // seconds; -1 unset
    // Only scenes whose out time is after their in time.
    std::vector<Scene> scenes;
    float masterGain = 1.0f;  // linear, 0..100
    float refGain = 1.0f;     // linear, 0..100
    bool refMuted = false;    // the reference video's sound muted in the mixer
    float groupGains[kMaxBusses] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};

// Reads the settings block of the project file at path. Never fails: a file
// that cannot be opened, is too large or does not parse gives the defaults,
// and each missing or mistyped key its default. Prints nothing. Opening a
// project should prefer LoadProject with a settings pointer, which reads both
// from one parse of the file.
ProjectSettings ReadProjectSettings(const std::string& path);

// The same from an already parsed root (every key counts as missing when the
// root is not an object).
ProjectSettings ReadProjectSettingsJson(const JsonValue& root);

// Whether a "scenes" element is kept: its out time lies after its in time.
// The project reader maps stored scene links through the same rule.
bool IsKeptSceneJson(const JsonValue& element);
