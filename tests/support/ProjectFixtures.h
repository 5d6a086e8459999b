// Projects for tests of the project file: a richly populated document with
// every block the file stores (events of each kind with curves, pinned and
// bed sounds, bounce sources, layers of each processing mode, user shapes,
// banned files, a five-bus layout, scenes, reverb, trace), its sources real
// sound files generated at test time, and the save context around it.
#pragma once

#include "documents/ProjectReader.h"
#include "documents/ProjectSettings.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"

#include <set>
#include <string>
#include <vector>

// What a save needs beyond the document; Context() points into it.
struct ProjectFixture {
    Document doc;
    std::string videoPath;
    float videoStartTime = 0.0f;
    std::vector<std::string> libraryPaths;
    std::string description;
    int32_t sampleRate = 48000;
    ReverbParams reverb;
    float workAreaIn = -1.0f, workAreaOut = -1.0f;
    TraceResult trace;
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    float spatialAmount = -1.0f, spatialDiffuse = -1.0f;
    std::set<std::string> linkedGroups;
    float masterGain = 1.0f, refGain = 1.0f;
    float groupGains[kMaxBusses] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ExportSettings exportSettings;  // export options and handles as the opener applies them

    // The context the save command builds (the three fixed values included).
    ProjectSaveContext Context() const;
    // Takes what an open hands back, as the opener applies it.
    void Apply(ProjectLoadResult& loaded, const ProjectSettings& settings);
};

// Fills f with the rich project. Its sources are sound files written into
// sourceFolder (outside the project); the reference video is a small file
// inside projectFolder/Picture.
void FillRichProject(ProjectFixture& f, const std::string& sourceFolder, const std::string& projectFolder);

// Layers of the sound file `tone` (2 s each; three, at 0, 1 and 2 s,
// unless asked for `count` every `step` seconds) on locked Spot events, as
// a Build leaves them: the document plays as soon as it opens, with no
// Build.
void AddBuiltToneLayers(Document& doc, const std::string& tone, int32_t count = 3, float step = 1.0f);

// Writes text to path (creating the folder); false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);
// The file's whole content ("" when it cannot be read).
std::string ReadTextFile(const std::string& path);
