// Library polling: the UI thread's once-per-frame collection of what the
// library threads produced (finished scans, identities found by the identity
// refresh), the queue of folders waiting for a scan, the five-second folder
// watch, and the library folders the preferences ask for. The refresh thread
// and the hand-over rules are described at the top of LibraryPolling.cpp.
#pragma once

#include "library/LibraryManager.h"
#include "model/UIState.h"

#include <string>
#include <vector>

// Seconds of the user-interface clock between two folder watches.
inline constexpr double kFolderWatchPeriodSec = 5.0;

// One sound the identity refresh has to hash: its library's name and path.
struct RefreshItem {
    std::string libraryName;
    std::string path;
};

// UI thread, every frame while no busy task or export runs. now is the
// user-interface clock in seconds (the caller's clock, so tests drive it):
// merges finished scans (a rescanned library keeps its place, its switch,
// its userTag, its previous names and its palette flag), starts the next
// queued scan, watches the libraries' folders every 5 s (from the first
// positive now), starts the identity refresh once per run, applies its
// results and rewrites the indexes they changed once it has ended (and no
// scan runs or waits to be merged).
void PollLibrary(LibraryManager& manager, double now);

// UI thread. Starts the identity refresh for every sound without a file id
// or content hash, unless it runs or there is nothing to do. Throws
// std::system_error when the thread cannot be started (refreshRunning is
// then clear again).
void StartLibraryAnalysis(LibraryManager& manager);

// The refresh thread's body: hashes each item's file and acquires its id,
// appending a FileIdUpdate under refreshLock; stops early when
// refreshRunning is cleared, and clears it at the end.
void RefreshLibraryFiles(LibraryManager& manager, std::vector<RefreshItem> items);

// UI thread. Scans every pending folder (trailing '/' removed) that no
// library holds yet and that is not queued already: the first with its own
// enabled/userTag when no scan runs, the others queued. A folder that is not
// a readable directory (gone, a FIFO, no permission) is not scanned and
// scanError says so. Empties the pending list. The no-argument form works on
// gLibraryManager and gPendingLibraryFolders.
void ProcessPendingLibraryFolders(LibraryManager& manager, std::vector<PendingLibraryFolder>& pending);
void ProcessPendingLibraryFolders();

// UI thread. The folders an opened project names that no library holds and
// no scan has queued replace the previous project's offers (a system folder
// is refused as by ProcessPendingLibraryFolders and never offered). Returns
// how many are offered.
size_t OfferLibraryFolders(LibraryManager& manager, const std::vector<std::string>& folders);

// UI thread. The user's answer to offer i: an accepted folder is scanned or
// queued as a dropped one is; either way the offer goes. Out of range: nothing.
void AnswerLibraryOffer(LibraryManager& manager, size_t offer, bool scan);

// The folder watch's test of one folder (links followed). True with missing
// set when the answer is known: an existing directory is not missing; a
// path that is not found, not a directory, gone from the network or an
// invalid name is missing. False, missing untouched, for any other failure
// (permission, I/O), so one unreadable folder keeps its last state.
bool QueryFolderMissing(const std::string& folder, bool& missing);
