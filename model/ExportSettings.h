// Export options of a project: handles, fades and which deliveries an export
// writes. Plain data; the application state holds the live values and the
// project file saves and restores them.
#pragma once

#include <cstdint>

// The channel layout of the exported mix and stems (the preferences keep it
// as 0..3, which is also its speaker layout's number).
enum class WavLayout : int32_t { Stereo, FivePointOne, SevenPointOneFour, AmbiX };
// What an older preferences file's spatial export did: nothing, the spatial
// amount only, or diffusion too (kept as 0, 1, 2).
enum class SpatialMode : int32_t { Off, Amount, Diffuse };

// Export options the project file carries in its settings block. Lengths
// in seconds. These defaults are what a project file without the keys
// reads; a first run starts from FirstRunExportSettings.
struct ExportSettings {
    float handleDuration = 1.0f;
    bool handleFullSource = false;
    float fadeInDuration = 0.01f;
    float fadeOutDuration = 0.05f;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool exportFormatAAF = true;
    bool exportFormatWAV = true;
    bool exportWavMixdown = true;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    bool exportReverbStem = true;
    bool exportAAFSourceChannels = true;

    bool operator==(const ExportSettings&) const = default;
};

// What a new user starts with before any preferences file exists: handles
// take the whole source, an AAF conforms to the declared tracks and the
// export writes the AAF only.
inline ExportSettings FirstRunExportSettings() {
    ExportSettings s;
    s.handleFullSource = true;
    s.exportAAFSourceChannels = false;
    s.exportFormatWAV = false;
    return s;
}
