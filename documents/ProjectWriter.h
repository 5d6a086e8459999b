// Project writer: turns the Document and the values around it (video,
// library folders, export options, reverb, work area, scenes, picture trace,
// mixer gains) into one ".qfproj" JSON file. The target is replaced whole or
// left as it was. UI thread; must not overlap a render job that rebuilds the
// layers.
#pragma once

#include "documents/FileRefs.h"
#include "model/Document.h"
#include "model/ExportSettings.h"
#include "model/ReverbParams.h"
#include "model/TraceRecords.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The application's version text, stored as "savedBy".
// FIXME: belongs in one app-wide header once the shell defines the version.
inline constexpr const char* kAppVersionText = "2026.9.1";

// The project file's format version and the oldest reader version that can
// read it.
inline constexpr int32_t kProjectFileVersion = 9;
inline constexpr int32_t kProjectMinReaderVersion = 1;

// What the file stores beyond the Document. Pointers may be null, which
// writes the empty value (no document: nothing is written).
struct ProjectSaveContext {
    const Document* document = nullptr;
    const std::string* videoPath = nullptr;
    float videoStartTime = 0.0f;  // project seconds at which the video starts
    const std::vector<std::string>* libraryPaths = nullptr;  // in library order
    const std::string* projectDescription = nullptr;
    int32_t projectSampleRate = 48000;  // Hz
    // The save and autosave commands always pass true, false and true for
    // exportWithHandles, snapToFrames and exportFillVirtual.
    bool exportWithHandles = true;
    // Handles, fades and deliveries, as the export tab keeps them.
    ExportSettings exportSettings;
    bool snapToFrames = false;
    bool exportFillVirtual = true;
    const ReverbParams* reverb = nullptr;
    float workAreaIn = -1.0f;   // seconds
    float workAreaOut = -1.0f;  // seconds
    const std::vector<Scene>* scenes = nullptr;
    const TraceResult* trace = nullptr;
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    float spatialAmount = -1.0f;
    float spatialDiffuse = -1.0f;
    const std::set<std::string>* linkedGroups = nullptr;
    float masterGain = 1.0f;  // linear
    // The name the log gives the saved file: the path it takes once the
    // caller renames it (an autosave's backup slot); the path itself when null.
    const std::string* savedAs = nullptr;
    float refGain = 1.0f;     // linear, the reference video's sound
    bool refMuted = false;    // the reference video's sound muted in the mixer
    float groupGains[kMaxBusses] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};

// Collects the project's audio into the "Audio" folder beside path, then
// writes the project to path with AtomicWriteFile (a temporary file of this
// save's own, synced to disk, then renamed over path). True only when the
// new file stands under path; on false the previous file is untouched, no
// temporary file remains and why (in the overload that takes it) holds the
// reason, the system's own for a failed write ("No space left on device").
// Prints "[Project] Save failed: <why>" or "[Project] Saved %s - %d audio
// files collected" (with savedAs, when given, for the path).
bool SaveProject(const std::string& path, const ProjectSaveContext& ctx);
bool SaveProject(const std::string& path, const ProjectSaveContext& ctx, std::string& why);
// Lets go of the text the last save kept for the next one, when the project
// it was written for closes (a new or another opened project); skipped while
// a save is writing into it. Returns the bytes handed back.
size_t ReleaseKeptSaveText();

// The file's text for ctx, with source paths written through paths and the
// video path stored as given. Used by SaveProject; tests and benchmarks call
// it to look at the text without touching the disk.
std::string BuildProjectJson(const ProjectSaveContext& ctx, const ProjectPaths& paths,
                             const std::string& storedVideoPath);
// The same text written into `out`, which is emptied first and keeps its
// capacity: a caller that keeps `out` from one save to the next writes a
// large project again into memory it already holds, rather than into tens
// of megabytes of fresh pages.
void BuildProjectJson(const ProjectSaveContext& ctx, const ProjectPaths& paths, const std::string& storedVideoPath,
                      std::string& out);
