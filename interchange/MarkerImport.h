// Markers of a workstation's session-text export as event candidates: each
// marker's name is a short instruction ("bloom high rain", or a saved
// recipe's name and words) read into a ProToolsMarker; a marker whose name
// starts with "scene," becomes a ProToolsScene. UI thread.
//
// Marker times share the clips' time line: a time reference in samples counts
// from the session start, so the start timecode (converted when the file
// ends, at the final frame rate) is added; a marker at 01:00:00:00 of a
// session starting there is at 3600 s, like its clips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Document;

struct ProToolsMarker {
    int32_t shape = 0;          // 0 Spot, 1 Bloom
    double time = 0.0;          // seconds from timecode zero, exact to the sample
    float length = 3.0f;        // seconds
    float level = 0.3f;         // 0.1 .. 0.9; the event's weight centre
    float spread = -1.0f;       // -1: not given
    float gain = -1.0f;         // -1: not given
    float syncFraction = -1.0f; // -1: not given
    char keywords[128] = {};
    char text[128] = {};        // the name field as read
    char recipe[64] = {};       // a saved recipe the name starts with
    uint8_t enabled = 1;
    uint8_t unsupportedShape = 0;  // the name asked for a shape markers cannot make
};

struct ProToolsScene {
    float time = 0.0f;
    char name[64] = {};
    char keywords[128] = {};
};

// Reads the marker listing of path; both lists are emptied first (scenes may
// be null: scene markers then stay markers). fps is the rate to assume until
// the file names its own.
void ParseProToolsMarkers(const std::string& path, float fps, std::vector<ProToolsMarker>& markers,
                          std::vector<ProToolsScene>* scenes, const std::vector<std::string>& recipeNames);

// Reads one marker name into shape, level, keywords and recipe.
void ParseMarkerText(const std::string& name, const std::vector<std::string>& recipeNames, ProToolsMarker& marker);

// Appends imported scenes to `document`: sorted by time, each running to the
// next one's time (the last to the project's end). Returns how many were
// added. The caller holds the edit that records the step.
int32_t AppendImportedScenes(Document& document, std::vector<ProToolsScene> scenes);
