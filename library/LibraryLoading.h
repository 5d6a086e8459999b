// Loading and managing libraries: the libraries folder and its ".qflib"
// index files, loading them all at start-up (in one call, or on a worker the
// UI polls so a large library never freezes the first frame), moving a
// library to another folder ("  Relink…") and removing one ("  Remove").
// Everything that changes `libraries` runs on the UI thread.
#pragma once

#include "library/LibraryManager.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// UI thread. Sets librariesFolder to the per-user application-data folder
// (created when missing; a failure is not reported) and loads every index in
// it. Called once, on the first frame, before the preferences are read.
void InitLibraries(LibraryManager& manager);

// UI thread. Replaces `libraries` with the libraries read from the index
// files of librariesFolder (files named exactly "*.qflib", in listing order;
// a library's name is its index file's name without ".qflib"). Unreadable
// indexes are skipped; a damaged one loads what it could read and its folder
// is queued for a rescan (scanQueue) so the lost rows come back, as is the
// folder of a placeholder a scan left unfinished (killed, or its index write
// failed). Then marks
// the vocabulary and channel index stale, rebuilds the vocabulary and
// republishes the palette modes.
void LibraryLoadAllIndexes(LibraryManager& manager);

// UI thread. The library tab's "  Relink…": moves library libraryIndex to
// newFolder, keeping every sound whose path lies under the old folder and
// exists at the same place under the new one, drops the rest, writes the
// index and returns how many sounds were kept. 0 and no change while busy
// (a busy task runs) or for an index out of range.
int32_t RelinkLibraryFolder(LibraryManager& manager, int32_t libraryIndex, const std::string& newFolder, bool busy);

// UI thread. The library tab's "  Remove": deletes the library's index file
// (only a file directly inside librariesFolder; a failure is ignored) and
// removes the library from the list. Nothing while busy or out of range.
void RemoveLibrary(LibraryManager& manager, int32_t libraryIndex, bool busy);

// Why newName cannot become the name of library libraryIndex, or "" when it
// can: a name that SanitizeLibraryName would change (control bytes, '/',
// '\', blanks at its ends, too long), "." or "..", or the name of another
// library. The message is for the status line.
std::string LibraryNameRefusal(const std::vector<SfxLibrary>& libraries, int32_t libraryIndex,
                               const std::string& newName);

// UI thread. The library tab's in-place rename. An empty name, or the
// library's own name, changes nothing (false, message empty); a refused name
// changes nothing (false, message says why). Otherwise the index is written
// under the new name first (atomically; a name whose index file already
// exists is refused, so no other library's index is replaced) and the old
// index is deleted only after that write succeeded; then the library takes
// the new name and keeps the old one among its former names. A failed write
// or delete leaves the library, its name and its old index as they were.
bool RenameLibrary(LibraryManager& manager, int32_t libraryIndex, const std::string& newName, std::string& message);

//-----------------------------------------------------------------------------
// Loading on a worker
//-----------------------------------------------------------------------------

// One background load of every index. The worker reads into `loaded`; the UI
// thread takes the result over in PollLibraryIndexLoad.
struct LibraryIndexLoad {
    LibraryIndexLoad() = default;
    ~LibraryIndexLoad(); // asks the worker to stop and joins it
    LibraryIndexLoad(const LibraryIndexLoad&) = delete;
    LibraryIndexLoad& operator=(const LibraryIndexLoad&) = delete;

    std::thread thread;
    std::atomic<bool> running{false}; // a load is under way (for the library tab)
    std::atomic<bool> stop{false};    // asks the worker to stop before its next index
    std::mutex lock;                  // guards the three fields below
    std::vector<SfxLibrary> loaded;
    std::vector<std::string> damagedFolders; // folders of indexes that lost rows
    bool finished = false;
};

// The program's background index load; owned by the UI thread, fields as
// guarded above.
extern LibraryIndexLoad gLibraryIndexLoad;

// UI thread. Like InitLibraries, but the indexes are read on a worker: sets
// librariesFolder, creates it, and starts the load. Call
// PollLibraryIndexLoad every frame until it returns true.
void InitLibrariesAsync(LibraryManager& manager, LibraryIndexLoad& load = gLibraryIndexLoad);

// UI thread. Starts reading every index of librariesFolder on a worker
// unless a load runs. Throws std::system_error when no thread can be
// started (the load is then not running).
void StartLibraryIndexLoad(LibraryManager& manager, LibraryIndexLoad& load = gLibraryIndexLoad);

// UI thread (or the worker shutdown). Asks a running load to stop before its
// next index and waits for it; what it read is dropped.
void StopLibraryIndexLoad(LibraryIndexLoad& load = gLibraryIndexLoad);

// UI thread. When the worker has finished: takes its libraries over (a
// library that arrived meanwhile, from a scan or a palette, wins over the
// loaded one of the same name), queues rescans of damaged indexes, rebuilds
// the vocabulary and palette modes, and returns true. False while the load
// runs or when none was started.
bool PollLibraryIndexLoad(LibraryManager& manager, LibraryIndexLoad& load = gLibraryIndexLoad);
