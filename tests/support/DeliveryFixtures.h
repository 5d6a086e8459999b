// A small project built and rendered by the program's own engines, with one
// of its Clip events delivered as a Broadcast Wave file the way an export
// delivers it (the clip's render, its recipe and manifest in the iXML, the
// print token in bext, the print recorded in the ledger with a sidecar),
// for tests of reading provenance back and restoring from it.
#pragma once

#include "ledger/PrintIdentity.h"

#include <cstdint>
#include <string>
#include <vector>

struct DeliveredClipProject {
    std::string delivered;      // the delivered WAV
    PrintIdentity identity;
    int32_t event = -1;         // the delivered event's index in gDocument
    float start = 0.0f;         // its start on the timeline, seconds
    float duration = 0.0f;      // the file's length, seconds
    std::vector<float> layerStarts;  // its layers' starts, session seconds
    int32_t eventCount = 0;     // events of the project
};

// One generated stereo tone placed as a Clip event.
struct FixtureClip {
    const char* name;  // file name inside the folder
    float time;        // seconds on the timeline
    double seconds, hz;
};

// Writes each clip's tone into folder, adds its Clip event to gDocument (at
// 48 kHz, 30 s long) and builds and renders them into gAudioEngine
// (RenderAll). False when a tone cannot be written or a clip gets no layer.
bool PlaceRenderedClips(const std::string& folder, const std::vector<FixtureClip>& clips);

// Fills gDocument with three Clip events on generated tones in folder (at 1,
// 3 and 6 s), builds and renders them into gAudioEngine (RenderAll), writes
// the second as "<folder>/Reel 3 Spot.wav" through WriteBWFStereo and
// records it as an "export" of kind "clip" (sidecar "Reel.qfprints.json" in
// folder). The per-user folders must point at a temporary place.
bool MakeDeliveredClipProject(const std::string& folder, DeliveredClipProject& out);
