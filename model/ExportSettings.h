// Export options of a project: handles, fades and which deliveries an export
// writes. Plain data; the application state holds the live values and the
// project file saves and restores them.
#pragma once

// Export options the project file carries in its settings block. Lengths
// in seconds.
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
};
