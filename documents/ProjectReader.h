// Project reader: reads a ".qfproj" file into a Document and a
// ProjectLoadResult (video, library folders, trace, linked groups, missing
// files, messages) and, from the same parse, the settings block. Accepts
// every version up to the current one, applies the rules of older versions,
// clamps values into their ranges, and reads a newer file as far as it goes
// with a warning. UI thread; takes no lock of its own.
#pragma once

#include "documents/ProjectSettings.h"
#include "model/Document.h"
#include "model/TraceRecords.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Larger project files are refused before anything is read: a parsed tree
// costs several times the text, so an oversized or hostile file would
// exhaust memory. Real projects stay far below this.
inline constexpr uint64_t kMaxProjectFileBytes = 512ull * 1024 * 1024;

// The error text for a file over kMaxProjectFileBytes.
inline constexpr const char* kProjectTooLargeError = "Project file too large (over 512 MiB)";

// An event, a layer, a user shape or a trace record in memory (an event is
// about 4.8 KB) can be thousands of times larger than the smallest text that
// stands for it ("{}" reads as a whole event of defaults), so a file of a
// few MB could ask for gigabytes. The records a file would make are counted
// before any is built, and the file is refused when they would take more
// than kMaxRecordBytesPerFileByte times its size and more than
// kMinRecordBudgetBytes. Files the program writes need at most about 9.
inline constexpr uint64_t kMaxRecordBytesPerFileByte = 16;
inline constexpr uint64_t kMinRecordBudgetBytes = 256ull * 1024 * 1024;

// The error text for a file whose records would exceed that budget.
inline constexpr const char* kProjectTooManyRecordsError =
    "Project file damaged (it holds more events and layers than its size allows)";

// The error text for a file the JSON reader could not read to its end (a
// damaged byte inside the text); nothing of it is loaded.
inline constexpr const char* kProjectDamagedError =
    "Project file damaged (it holds text that cannot be read, so nothing was loaded)";

struct ProjectLoadResult {
    bool ok = false;
    std::string error;    // why the file was not read, when ok is false
    std::string warning;  // the newer-version warning
    std::string videoPath;  // resolved against the project folder
    float videoStartTime = 0.0f;  // seconds
    std::vector<std::string> libraryPaths;
    std::vector<std::string> missingFiles;  // referenced files not on disk
    int32_t projectSampleRate = 48000;      // Hz
    std::string projectDescription;
    TraceResult trace;  // the "optical" block
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    float spatialAmount = -1.0f;   // negative: the file stores none
    float spatialDiffuse = -1.0f;  // negative: the file stores none
    std::set<std::string> linkedGroups;
};

// Reads the project at path into document. On failure (error texts: "Could
// not open file: <path>", kProjectTooLargeError, "Empty file", "Invalid JSON"
// also for a truncated file, kProjectDamagedError, "Not a Quillfen project file",
// kProjectTooManyRecordsError) the document is untouched. On success the
// document's events, layers, user shapes, banned files with their ids,
// settings and hasBuild come from the file, the track layout keeps what the
// file does not set, and its scenes are left to the caller (they are part of
// the settings block). When settings is not null it receives the settings
// block of the same parse. Each file the project names is read for its id at
// most once (FileHashMemoScope).
ProjectLoadResult LoadProject(const std::string& path, Document& document, ProjectSettings* settings = nullptr);

// Reads the whole project file at path into text, refusing anything that is
// not a regular file or is larger than kMaxProjectFileBytes. Returns "" on
// success, else the reader's error text.
std::string ReadProjectFileText(const std::string& path, std::string& text);
