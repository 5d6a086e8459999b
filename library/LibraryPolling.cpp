// Library polling, identity refresh and pending folders (see LibraryPolling.h).
//
// Hand-over protocol:
// - The scan thread appends finished libraries to finishedScans under
//   scanResultLock; PollLibrary empties the list under the same lock.
// - The refresh thread works on a copy of (library name, path) pairs made by
//   StartLibraryAnalysis and reads nothing of `libraries`. It appends
//   FileIdUpdates under refreshLock; PollLibrary moves them out under the
//   lock and applies them without it, matching by library name and path, so
//   a library renamed or rescanned meanwhile simply receives nothing.
// - Updates are taken over in batches while the refresh runs: applying one
//   update means finding its path among a library's sounds, and a batch
//   costs one pass over the library instead of one per update.
// - The indexes the refresh changed are written once, at the first poll
//   after the refresh has ended and every update has been applied, and while
//   no scan runs or waits to be merged (a scan writes its own index).
#include "library/LibraryPolling.h"

#include "library/FileIdRegistry.h"
#include "library/FolderScan.h"
#include "library/FolderWalk.h"
#include "library/LibraryManager.h"
#include "library/LibraryIndex.h"
#include "library/PaletteModes.h"
#include "library/Vocabulary.h"
#include "model/ThreadJoin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace {

// Updates waiting before a running refresh's results are taken over.
constexpr size_t kRefreshApplyBatch = 1024;

void MergeFinishedScans(LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanResultLock);
    const bool merged = !manager.finishedScans.empty();
    std::unique_lock<std::shared_mutex> librariesLock(manager.librariesLock, std::defer_lock);
    if (merged) librariesLock.lock();
    if (merged) {
        manager.vocabularyStale = true;
        manager.channelInfoStale = true;
    }
    for (SfxLibrary& finished : manager.finishedScans) {
        auto same = std::find_if(manager.libraries.begin(), manager.libraries.end(),
                                 [&](const SfxLibrary& library) { return library.name == finished.name; });
        if (same == manager.libraries.end()) {
            manager.libraries.push_back(std::move(finished));
            continue;
        }
        // The user's settings of the library outlive a rescan; the rest is
        // the scan's.
        finished.enabled = same->enabled;
        finished.userTag = same->userTag;
        finished.previousName = std::move(same->previousName);
        finished.savedPalette = same->savedPalette;
        *same = std::move(finished);
    }
    manager.finishedScans.clear();
    if (manager.vocabularyStale)
        BuildKeywordVocabulary(manager.keywordVocabulary, manager);
    if (merged)
        PublishPaletteModes(manager);
}

void StartQueuedScan(LibraryManager& manager) {
    if (manager.scanning.load() || manager.scanQueue.empty())
        return;
    std::string folder = manager.scanQueue.front();
    manager.scanQueue.erase(manager.scanQueue.begin());
    std::string name;
    if (!manager.scanQueueNames.empty()) {
        name = manager.scanQueueNames.front();
        manager.scanQueueNames.erase(manager.scanQueueNames.begin());
    }
    try {
        StartScan(manager, folder, true, -1, false);
    } catch (const std::system_error&) {
        // No thread now; the folder waits for a later frame.
        manager.scanQueue.insert(manager.scanQueue.begin(), folder);
        manager.scanQueueNames.insert(manager.scanQueueNames.begin(), name);
    }
}

void WatchFolders(LibraryManager& manager, double now) {
    if (now <= 0.0)
        return;
    if (manager.lastFolderWatch == 0.0)
        manager.lastFolderWatch = now;
    if (now - manager.lastFolderWatch <= kFolderWatchPeriodSec)
        return;
    manager.lastFolderWatch = now;
    for (SfxLibrary& library : manager.libraries) {
        if (library.folder.empty()) {
            library.folderMissing = false; // a palette has no folder to miss
            continue;
        }
        bool missing = false;
        if (QueryFolderMissing(library.folder, missing))
            library.folderMissing = missing;
    }
    if (!manager.refreshStarted && !manager.scanning.load()) {
        manager.refreshStarted = true;
        try {
            StartLibraryAnalysis(manager);
        } catch (const std::system_error&) {
            // Without a thread the sounds keep their empty ids for this run.
        }
    }
}

void ApplyRefreshResults(LibraryManager& manager) {
    std::vector<FileIdUpdate> updates;
    {
        std::lock_guard<std::mutex> lock(manager.refreshLock);
        if (manager.refreshResults.empty())
            return;
        if (manager.refreshRunning.load() && manager.refreshResults.size() < kRefreshApplyBatch)
            return;
        updates.swap(manager.refreshResults);
    }
    // Per library name, each path's first update (a later one for the same
    // path would find the id already set).
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, const FileIdUpdate*>> byLibrary;
    for (const FileIdUpdate& update : updates)
        byLibrary[update.libraryName].emplace(update.path, &update);

    std::unique_lock<std::shared_mutex> librariesLock(manager.librariesLock);
    for (SfxLibrary& library : manager.libraries) {
        auto entry = byLibrary.find(library.name);
        if (entry == byLibrary.end())
            continue;
        const auto& byPath = entry->second;
        for (AnalysedSound& sound : library.files) {
            if (!sound.fileId.empty())
                continue;
            auto found = byPath.find(sound.path);
            if (found == byPath.end())
                continue;
            sound.fileId = found->second->fileId;
            sound.hash = found->second->hash;
            sound.size = found->second->size;
        }
        if (std::find(manager.librariesToSave.begin(), manager.librariesToSave.end(), library.name) ==
            manager.librariesToSave.end())
            manager.librariesToSave.push_back(library.name);
    }
}

void SaveRefreshedLibraries(LibraryManager& manager) {
    if (manager.refreshRunning.load() || manager.librariesToSave.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(manager.refreshLock);
        if (!manager.refreshResults.empty())
            return; // applied on a later frame, then written
    }
    // A running scan writes its library's index when it ends, and one that
    // ended after this frame's merge has written it already: writing the
    // library as it stands in memory now could put the older rows back over
    // the scan's. The writing waits until the scan is merged (the merged
    // library keeps its name in librariesToSave). Only the UI thread starts
    // scans, and a scan hands its library over before it clears `scanning`.
    if (manager.scanning.load())
        return;
    {
        std::lock_guard<std::mutex> lock(manager.scanResultLock);
        if (!manager.finishedScans.empty())
            return;
    }
    if (!manager.librariesFolder.empty()) {
        for (const SfxLibrary& library : manager.libraries) {
            if (std::find(manager.librariesToSave.begin(), manager.librariesToSave.end(), library.name) ==
                manager.librariesToSave.end())
                continue;
            std::string indexPath = LibraryIndexPath(manager.librariesFolder, library.name);
            if (!indexPath.empty())
                SaveLibraryIndexOrSay(library, indexPath); // a failed write is retried on the next change
        }
    }
    manager.librariesToSave.clear();
}

} // namespace

bool QueryFolderMissing(const std::string& folder, bool& missing) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        missing = !S_ISDIR(st.st_mode);
        return true;
    }
    switch (errno) {
    case ENOENT:       // not found
    case ENOTDIR:      // a path element is not a folder
    case ENAMETOOLONG: // invalid name
    case EINVAL:
    case ELOOP:
    case ESTALE:       // network share gone
    case ENODEV:
    case ENXIO:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
        missing = true;
        return true;
    default:
        return false;
    }
}

void PollLibrary(LibraryManager& manager, double now) {
    MergeFinishedScans(manager);
    StartQueuedScan(manager);
    WatchFolders(manager, now);
    ApplyRefreshResults(manager);
    SaveRefreshedLibraries(manager);
}

void StartLibraryAnalysis(LibraryManager& manager) {
    if (manager.refreshRunning.load())
        return;
    std::vector<RefreshItem> items;
    for (const SfxLibrary& library : manager.libraries) {
        for (const AnalysedSound& sound : library.files) {
            if (sound.fileId.empty() || sound.hash == 0)
                items.push_back(RefreshItem{library.name, sound.path});
        }
    }
    if (items.empty())
        return;
    // A refresh stopped by the worker shutdown may still be finishing its
    // current file. It is joined before the flag goes up again: raised
    // first, the old thread would read it as "go on", work through its whole
    // list while this thread waits, and clear it at its end, which would
    // stop the new refresh before its first file.
    JoinWorkerThread(manager.refreshThread);
    manager.refreshRunning.store(true);
    manager.refreshDone.store(0);
    manager.refreshTotal.store(static_cast<uint32_t>(items.size()));
    try {
        manager.refreshThread = std::thread(RefreshLibraryFiles, std::ref(manager), std::move(items));
    } catch (...) {
        manager.refreshRunning.store(false);
        throw;
    }
}

void RefreshLibraryFiles(LibraryManager& manager, std::vector<RefreshItem> items) {
    for (RefreshItem& item : items) {
        if (!manager.refreshRunning.load())
            break;
        uint64_t hash = 0;
        uint64_t size = 0;
        if (ComputeFileId(item.path, hash, size)) {
            FileIdRecord record = gFileIdRegistry.AcquireId(item.path, hash, size);
            // An empty id means no id could be drawn: the sound stays
            // unidentified and is tried again in a later run.
            if (!record.fileId.empty()) {
                std::lock_guard<std::mutex> lock(manager.refreshLock);
                manager.refreshResults.push_back(
                    FileIdUpdate{std::move(item.libraryName), std::move(item.path), record.fileId, hash, size});
            }
        }
        manager.refreshDone.fetch_add(1);
    }
    manager.refreshRunning.store(false);
}

namespace {

// "rain/" and "rain" are one folder: a drop of either never adds a second library.
std::string_view WithoutSlash(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    return folder;
}

// Held by a library or waiting in the scan queue already.
bool FolderKnown(const LibraryManager& manager, const std::string& folder) {
    return std::any_of(manager.libraries.begin(), manager.libraries.end(),
                       [&](const SfxLibrary& library) { return WithoutSlash(library.folder) == folder; }) ||
           std::find(manager.scanQueue.begin(), manager.scanQueue.end(), folder) != manager.scanQueue.end();
}

std::string ShownFolderName(const std::string& folder) {
    const size_t nameAt = folder.find_last_of('/');
    const std::string shown = nameAt == std::string::npos ? folder : folder.substr(nameAt + 1);
    return shown.empty() ? folder : shown;
}

// True, with scanError saying why, for a folder no library may be made of.
bool RefuseSystemFolder(LibraryManager& manager, const std::string& folder) {
    if (!IsSystemFolder(folder)) return false;
    SetScanText(manager, manager.scanError,
                "Cannot scan \"" + ShownFolderName(folder) + "\": a system folder is never made a library");
    return true;
}

}  // namespace

void ProcessPendingLibraryFolders(LibraryManager& manager, std::vector<PendingLibraryFolder>& pending) {
    for (const PendingLibraryFolder& entry : pending) {
        const std::string folder(WithoutSlash(entry.folder));
        if (FolderKnown(manager, folder) || RefuseSystemFolder(manager, folder))
            continue;
        // Dropped or added while a project offers it: the offer is answered.
        std::erase(manager.offeredFolders, folder);
        const std::string shown = ShownFolderName(folder);
        std::error_code ec;
        const std::filesystem::path path(folder);
        // A FIFO, a dangling link or a folder without read permission would
        // end in an empty library; the user is told instead.
        const bool directory = std::filesystem::is_directory(path, ec);
        const bool readable = directory && (std::filesystem::directory_iterator(path, ec), !ec);
        if (!readable) {
            SetScanText(manager, manager.scanError, "Cannot scan \"" + shown + "\": not a readable folder");
            continue;
        }
        if (!manager.scanning.load()) {
            try {
                StartScan(manager, folder, entry.enabled, entry.userTag, false);
                continue;
            } catch (const std::system_error&) {
                // No thread now: the folder waits in the queue instead.
            }
        }
        manager.scanQueue.push_back(folder);
        size_t slash = folder.find_last_of('/');
        manager.scanQueueNames.push_back(slash == std::string::npos ? folder : folder.substr(slash + 1));
    }
    pending.clear();
}

void ProcessPendingLibraryFolders() {
    ProcessPendingLibraryFolders(gLibraryManager, gPendingLibraryFolders);
}

size_t OfferLibraryFolders(LibraryManager& manager, const std::vector<std::string>& folders) {
    manager.offeredFolders.clear();
    for (const std::string& named : folders) {
        const std::string folder(WithoutSlash(named));
        if (folder.empty() || FolderKnown(manager, folder) || RefuseSystemFolder(manager, folder) ||
            std::find(manager.offeredFolders.begin(), manager.offeredFolders.end(), folder) !=
                manager.offeredFolders.end())
            continue;
        manager.offeredFolders.push_back(folder);
    }
    return manager.offeredFolders.size();
}

void AnswerLibraryOffer(LibraryManager& manager, size_t offer, bool scan) {
    if (offer >= manager.offeredFolders.size()) return;
    std::vector<PendingLibraryFolder> pending;
    if (scan) pending.push_back(PendingLibraryFolder{manager.offeredFolders[offer], true, -1});
    manager.offeredFolders.erase(manager.offeredFolders.begin() + static_cast<std::ptrdiff_t>(offer));
    ProcessPendingLibraryFolders(manager, pending);
}
