// Folder scan: turns a folder of sound files into a library on a background
// thread with several analysis workers, writes its ".qflib" index and hands
// the finished library to the UI thread through finishedScans. A rescan takes
// unchanged files' rows over from the old index instead of decoding them.
// The thread protocol (who writes what, cancel, checkpoints) is described at
// the top of FolderScan.cpp.
#pragma once

#include "library/LibraryManager.h"

#include <cstdint>
#include <string>
#include <vector>

// Rows a scan writes to its index before it ends, so an interrupted scan
// keeps its work: one checkpoint per this many files analysed anew.
inline constexpr uint32_t kScanCheckpointInterval = 500;

// What a scan is started with. StartScan fills it on the UI thread.
struct ScanParameters {
    std::string folder;
    std::string name;       // the library's name, unique among the libraries
    bool enabled = true;
    int32_t userTag = -1;
    bool deep = false;      // analyse every file anew, even with a current index
    int32_t workerLimit = 16; // copy of maxScanWorkers; 0 or less: no limit
    // Copy of the manager's librariesFolder: the scan thread never reads the
    // UI thread's string. Empty: no index is read or written.
    std::string librariesFolder;
};

// True for the extensions of the formats the scan reads (".wav", ".aif",
// ".aiff", ".caf", ".w64", ".rf64", ".au", ".snd", ".raw", ".sd2", ".paf",
// ".iff", ".svx"), in any letter case. extension includes its '.'.
bool IsSupportedAudioFile(const std::string& extension);

// UI thread. Starts a scan of folder on its own thread unless one runs (then
// nothing happens). deep re-analyses every file ("  Deep Rescan"). The
// library keeps the name of the library that already holds folder; a new
// folder gets its stem, made unique ("Doors", "Doors 2", ...) against the
// loaded libraries, finished scans and index files of other folders; the
// name is reserved by creating its index file exclusively. "Done! N files
// indexed." counts the files analysed or taken over; a failed index write
// sets scanStatus and scanError to "Library index not saved: <reason>"
// (the library is still handed over, the old index stays). Throws
// std::system_error when the thread cannot be started (scanning is then
// clear again).
void StartScan(LibraryManager& manager, const std::string& folder, bool enabled, int32_t userTag, bool deep);

// UI thread. The name a scan of folder gives its library (see StartScan).
// A new name is reserved on disk (its index file created exclusively, header
// only) when librariesFolder is set.
std::string LibraryNameForFolder(LibraryManager& manager, const std::string& folder);

// The scan thread's body; also callable directly (tests run it on their own
// thread). Expects `scanning` set; clears it at the end whatever happens.
void ScanLibraryFolder(LibraryManager& manager, ScanParameters params);

// A copy of failedFiles: "<file name>: <why>" for each file that could not
// be analysed or was skipped, and "<folder name>/: <why>" for each sub-folder
// that could not be opened or listed. The scan appends to it under scanTextLock, so
// readers on other threads take that lock too (this function does).
std::vector<std::string> GetFailedFiles(const LibraryManager& manager);
