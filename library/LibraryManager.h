// The library manager: the one owner of every loaded library, of the state the
// scan and identity-refresh threads share with the UI thread, and of the
// library tab's progress read-outs.
//
// Threads: `libraries` and everything in it belong to the UI thread. The scan
// hands a finished library over through `finishedScans` (under
// `scanResultLock`), the refresh its identities through `refreshResults`
// (under `refreshLock`); the UI thread collects both once per frame. The
// progress fields are atomics. The three status texts are written by the scan
// thread and read by the UI thread, so they go only through SetScanText /
// GetScanText, which hold `scanTextLock`.
#pragma once

#include "library/SfxLibrary.h"
#include "model/Fnv1a.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// One identity the refresh found and the UI thread has not applied yet.
struct FileIdUpdate {
    std::string libraryName;
    std::string path;
    std::string fileId;
    uint64_t hash = 0;
    uint64_t size = 0;
};

// One word of the keyword vocabulary.
struct VocabularyEntry {
    std::string word;        // lower case (ASCII)
    std::string writtenForm; // the form written most often
    uint32_t count = 0;
};

// What the channel index keeps of one sound, looked up by path.
struct ChannelInfo {
    int32_t channels = 0;
    int32_t channelLayout = -1;
    uint64_t groupId = 0;
    int32_t groupChannel = -1;
    int32_t mark = 0; // the file's own channel interpretation, from its first record in library order
};

// FNV-1a-64 over a path's bytes: the channel index's hash.
struct PathFnvHash {
    size_t operator()(const std::string& path) const noexcept {
        return static_cast<size_t>(Fnv1a64(path.data(), path.size()));
    }
};

using ChannelInfoIndex = std::unordered_map<std::string, ChannelInfo, PathFnvHash>;

struct LibraryManager {
    LibraryManager();
    // Clears `scanning` and `refreshRunning`; the worker shutdown has joined
    // both threads by then, and a thread still running is joined here rather
    // than left to std::terminate. Such a thread runs on while other statics
    // are destroyed (those built after the manager go first), so what the
    // scan and the refresh read is never destroyed: gFileIdRegistry, the
    // index write locks and the tables the analysis builds on first use
    // (gUIState.prefs.channelOrderFallback, also read, is an atomic integer that
    // its destruction leaves as it was).
    ~LibraryManager();
    LibraryManager(const LibraryManager&) = delete;
    LibraryManager& operator=(const LibraryManager&) = delete;

    std::vector<SfxLibrary> libraries; // changed by the UI thread only
    // Held exclusively by the UI thread while it replaces, merges, removes
    // or re-identifies libraries; another thread (the recipe preview bake)
    // reads `libraries` only while it holds it shared, so the sound records
    // its candidate lists point into stay where they are.
    mutable std::shared_mutex librariesLock;
    std::vector<VocabularyEntry> keywordVocabulary; // sorted by word
    bool vocabularyStale = true;
    ChannelInfoIndex channelInfoIndex; // rebuilt while channelInfoStale is set
    bool channelInfoStale = true;      // set whenever libraries are added or replaced

    // Folder scan progress (written by the scan thread, read every frame).
    std::atomic<bool> scanning{false}; // clearing it asks the scan to stop
    std::atomic<float> scanProgress{0.0f}; // files done / files found
    std::atomic<uint32_t> scanDone{0};
    std::atomic<uint32_t> scanFound{0};
    char scanStatus[256] = {};     // under scanTextLock
    char scanFolderName[128] = {}; // under scanTextLock
    std::thread scanThread;
    int32_t maxScanWorkers = 16;
    std::atomic<uint32_t> scanReused{0};
    std::atomic<uint32_t> scanAnalysed{0};

    // Identity refresh.
    std::atomic<bool> refreshRunning{false}; // clearing it asks the refresh to stop
    std::atomic<uint32_t> refreshDone{0};
    std::atomic<uint32_t> refreshTotal{0};
    std::thread refreshThread;
    std::mutex refreshLock;                   // guards refreshResults
    std::vector<FileIdUpdate> refreshResults;
    std::vector<std::string> librariesToSave; // names whose index must be rewritten after the refresh
    bool refreshStarted = false;

    std::mutex scanResultLock;              // guards finishedScans
    std::vector<SfxLibrary> finishedScans;  // waiting for the UI thread to merge them
    std::string librariesFolder;            // folder of the ".qflib" index files
    std::vector<std::string> scanQueue;      // folders waiting for the running scan
    std::vector<std::string> scanQueueNames; // last path element of each queued folder
    // Folders an opened project names that no library holds: a project is
    // outside input, so they are only offered and scanned once the user
    // accepts (UI thread).
    std::vector<std::string> offeredFolders;
    // Folders the program indexes by itself (the delivered demo libraries):
    // such a library is a measured value, never written into a project's
    // library list, so it never asks for a save (UI thread).
    std::vector<std::string> programFolders;
    std::vector<std::string> failedFiles;    // "<name>: <why>" of files (and "<name>/: <why>" of sub-folders)
                                             // the last scan did not index; under scanTextLock
    char scanError[256] = {};                // under scanTextLock
    double lastFolderWatch = 0.0;            // user-interface clock seconds

    // Guards scanStatus, scanFolderName and scanError.
    mutable std::mutex scanTextLock;
};

// Writes text into one of the manager's status buffers (scanStatus,
// scanFolderName, scanError), cut to the buffer, under scanTextLock.
template <size_t N>
void SetScanText(LibraryManager& manager, char (&field)[N], std::string_view text) {
    std::lock_guard<std::mutex> lock(manager.scanTextLock);
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = '\0';
}

// A copy of one status buffer, taken under scanTextLock.
template <size_t N>
std::string GetScanText(const LibraryManager& manager, const char (&field)[N]) {
    std::lock_guard<std::mutex> lock(manager.scanTextLock);
    return std::string(field);
}

// Writes library's index to path (SaveLibraryIndex). A failed write is not
// silent: "[Library] <name> not saved to <path>: <reason>" is printed and
// "Library \"<name>\" not saved: <reason>" shown on the status line, the
// reason the system's (or that the index was damaged when read). The library
// stays in memory either way. UI thread. False when the write failed.
bool SaveLibraryIndexOrSay(const SfxLibrary& library, const std::string& path);

// The program's library manager, built before main and destroyed at exit.
// Ownership and locks as described at the top of this file.
extern LibraryManager gLibraryManager;
