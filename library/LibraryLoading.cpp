// Loading and managing libraries (see LibraryLoading.h).
//
// The index path of a library always comes from LibraryIndexPath, which
// refuses names that could leave the libraries folder; RemoveLibrary checks
// once more that what it deletes sits directly inside that folder.
#include "library/LibraryLoading.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"
#include "library/LibrarySummary.h"
#include "library/MultiMono.h"
#include "library/PaletteModes.h"
#include "library/Vocabulary.h"
#include "model/JobHold.h"
#include "model/Paths.h"
#include "model/ThreadJoin.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

LibraryIndexLoad gLibraryIndexLoad;

namespace {

namespace fs = std::filesystem;

struct LoadedIndexes {
    std::vector<SfxLibrary> libraries;
    std::vector<std::string> damagedFolders;
};

// Reads every "*.qflib" directly inside folder, in listing order. A listing
// error ends the listing with what was read so far. stop, when given, ends
// it before the next index.
LoadedIndexes ReadIndexFolder(const std::string& folder, const std::atomic<bool>* stop) {
    LoadedIndexes result;
    if (folder.empty())
        return result;
    try {
        std::error_code ec;
        fs::directory_iterator it(fs::path(folder), ec);
        const fs::directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            if (stop && stop->load())
                break;
            const std::string fileName = it->path().filename().string();
            // The extension is compared as it stands: "x.QFLIB" and
            // "x.qflib.tmp" (left by a failed write) are not indexes.
            const size_t dot = fileName.rfind('.');
            if (dot == std::string::npos || fileName.compare(dot, std::string::npos, kLibraryIndexExtension) != 0)
                continue;
            std::error_code statusError;
            if (!it->is_regular_file(statusError)) // never open a FIFO or a folder
                continue;
            SfxLibrary library;
            LibraryIndexLoadReport report;
            if (!LoadLibraryIndex(it->path().string(), library, &report))
                continue;
            library.name = fileName.substr(0, dot);
            BuildLibrarySummary(library);
            if ((report.damaged || report.unfinished) && !library.folder.empty())
                result.damagedFolders.push_back(library.folder);
            result.libraries.push_back(std::move(library));
        }
    } catch (const std::exception&) {
        // Listing or loading failed part-way: keep what was read.
    }
    return result;
}

void QueueRescans(LibraryManager& manager, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        if (std::find(manager.scanQueue.begin(), manager.scanQueue.end(), folder) != manager.scanQueue.end())
            continue;
        manager.scanQueue.push_back(folder);
        size_t slash = folder.find_last_of('/');
        manager.scanQueueNames.push_back(slash == std::string::npos ? folder : folder.substr(slash + 1));
    }
}

void RefreshDerivedState(LibraryManager& manager) {
    manager.vocabularyStale = true;
    manager.channelInfoStale = true;
    BuildKeywordVocabulary(manager.keywordVocabulary, manager);
    PublishPaletteModes(manager);
}

void SetLibrariesFolder(LibraryManager& manager) {
    manager.librariesFolder = GetAppDataDir();
    if (!manager.librariesFolder.empty()) {
        std::error_code ec;
        fs::create_directories(fs::path(manager.librariesFolder), ec);
    }
}

void LoadWorker(LibraryIndexLoad& load, std::string folder) {
    WaitWhileTestHolds(kHoldLibraryReadVariable);
    LoadedIndexes result = ReadIndexFolder(folder, &load.stop);
    {
        std::lock_guard<std::mutex> lock(load.lock);
        load.loaded = std::move(result.libraries);
        load.damagedFolders = std::move(result.damagedFolders);
        load.finished = true;
    }
    load.running.store(false);
}

// True when the index file at path sits directly inside folder, both resolved.
bool IndexInsideFolder(const std::string& path, const std::string& folder) {
    std::error_code ec;
    fs::path parent = fs::canonical(fs::path(path).parent_path(), ec);
    if (ec)
        return false;
    fs::path root = fs::canonical(fs::path(folder), ec);
    return !ec && parent == root;
}

} // namespace

void InitLibraries(LibraryManager& manager) {
    SetLibrariesFolder(manager);
    LibraryLoadAllIndexes(manager);
}

void LibraryLoadAllIndexes(LibraryManager& manager) {
    LoadedIndexes result = ReadIndexFolder(manager.librariesFolder, nullptr);
    {
        std::unique_lock<std::shared_mutex> lock(manager.librariesLock);
        manager.libraries = std::move(result.libraries);
    }
    QueueRescans(manager, result.damagedFolders);
    // Also without a libraries folder: the list was just emptied, so a
    // vocabulary and palette modes kept from before would name sounds that
    // are no longer loaded.
    RefreshDerivedState(manager);
}

int32_t RelinkLibraryFolder(LibraryManager& manager, int32_t libraryIndex, const std::string& newFolder, bool busy) {
    if (busy || libraryIndex < 0 || libraryIndex >= static_cast<int32_t>(manager.libraries.size()))
        return 0;
    SfxLibrary& library = manager.libraries[static_cast<size_t>(libraryIndex)];
    auto trimmed = [](std::string folder) {
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        return folder;
    };
    const std::string oldRoot = trimmed(library.folder);
    const std::string newRoot = trimmed(newFolder);
    library.folder = newRoot;

    int32_t found = 0;
    std::vector<AnalysedSound> kept;
    kept.reserve(library.files.size());
    for (AnalysedSound& sound : library.files) {
        if (sound.path.compare(0, oldRoot.size(), oldRoot) != 0)
            continue;
        std::string candidate = newRoot + sound.path.substr(oldRoot.size());
        std::error_code ec;
        if (!fs::exists(fs::path(candidate), ec) || ec)
            continue;
        sound.path = std::move(candidate);
        if (!sound.fileId.empty())
            RegisterSource(gFileIdRegistry, FileIdRecord{sound.fileId, sound.path, sound.hash, sound.size});
        kept.push_back(std::move(sound));
        ++found;
    }
    library.files = std::move(kept);
    library.folderMissing = false;
    library.scanned = static_cast<int64_t>(std::time(nullptr));

    RegroupLibraryFiles(library.files, library.mmDisableGrouping);
    BuildLibrarySummary(library);
    manager.vocabularyStale = true;
    manager.channelInfoStale = true;
    PublishPaletteModes(manager);

    std::string indexPath = LibraryIndexPath(manager.librariesFolder, library.name);
    if (!indexPath.empty())
        SaveLibraryIndexOrSay(library, indexPath);
    return found;
}

void RemoveLibrary(LibraryManager& manager, int32_t libraryIndex, bool busy) {
    if (busy || libraryIndex < 0 || libraryIndex >= static_cast<int32_t>(manager.libraries.size()))
        return;
    const SfxLibrary& library = manager.libraries[static_cast<size_t>(libraryIndex)];
    std::string indexPath = LibraryIndexPath(manager.librariesFolder, library.name);
    if (!indexPath.empty() && IndexInsideFolder(indexPath, manager.librariesFolder)) {
        std::error_code ec;
        fs::file_status status = fs::symlink_status(fs::path(indexPath), ec);
        // A folder that happens to carry the name is never removed.
        if (!ec && (fs::is_regular_file(status) || fs::is_symlink(status)))
            fs::remove(fs::path(indexPath), ec);
    }
    manager.vocabularyStale = true;
    manager.channelInfoStale = true;
    {
        std::unique_lock<std::shared_mutex> lock(manager.librariesLock);
        manager.libraries.erase(manager.libraries.begin() + libraryIndex);
    }
    PublishPaletteModes(manager);
}

std::string LibraryNameRefusal(const std::vector<SfxLibrary>& libraries, int32_t libraryIndex,
                               const std::string& newName) {
    if (newName == "." || newName == "..")
        return "\".\" and \"..\" cannot name a library";
    if (newName.find_first_of("/\\") != std::string::npos)
        return "A library name cannot contain \"/\" or \"\\\"";
    if (newName.size() > kLibraryNameMax)
        return "A library name can be at most " + std::to_string(kLibraryNameMax) + " bytes long";
    if (SanitizeLibraryName(newName) != newName)
        return "A library name cannot contain control characters or start or end with a blank";
    for (size_t i = 0; i < libraries.size(); ++i) {
        if (static_cast<int32_t>(i) != libraryIndex && libraries[i].name == newName)
            return "Another library is already named \"" + newName + "\"";
    }
    return {};
}

bool RenameLibrary(LibraryManager& manager, int32_t libraryIndex, const std::string& newName, std::string& message) {
    message.clear();
    if (libraryIndex < 0 || libraryIndex >= static_cast<int32_t>(manager.libraries.size()))
        return false;
    SfxLibrary& library = manager.libraries[static_cast<size_t>(libraryIndex)];
    if (newName.empty() || newName == library.name)
        return false;
    message = LibraryNameRefusal(manager.libraries, libraryIndex, newName);
    if (!message.empty())
        return false;
    const std::string oldName = library.name;
    if (!manager.librariesFolder.empty()) {
        const std::string newPath = LibraryIndexPath(manager.librariesFolder, newName);
        std::error_code ec;
        // An index of that name belongs to a library not loaded, or to a
        // scan that reserved it: never replace it.
        if (newPath.empty() || fs::exists(fs::symlink_status(fs::path(newPath), ec))) {
            message = "An index named \"" + newName + "\" already exists";
            return false;
        }
        // The index is written as the renamed library, then put back if
        // anything fails, so the list never shows a name without its file.
        library.name = newName;
        library.previousName.push_back(oldName);
        std::string why;
        if (!SaveLibraryIndex(library, newPath, why)) {
            library.name = oldName;
            library.previousName.pop_back();
            message = "Library not renamed: " + why;
            return false;
        }
        const std::string oldPath = LibraryIndexPath(manager.librariesFolder, oldName);
        if (!oldPath.empty()) {
            const fs::file_status status = fs::symlink_status(fs::path(oldPath), ec);
            if (!ec && (fs::is_regular_file(status) || fs::is_symlink(status)) && !fs::remove(fs::path(oldPath), ec) &&
                ec) {
                // Both indexes would load at the next start as two
                // libraries; keep the old one and drop the new.
                std::error_code ignored;
                fs::remove(fs::path(newPath), ignored);
                library.name = oldName;
                library.previousName.pop_back();
                message = "Library not renamed: " + ec.message();
                return false;
            }
        }
        return true;
    }
    library.name = newName;
    library.previousName.push_back(oldName);
    return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Loading on a worker
//-----------------------------------------------------------------------------

LibraryIndexLoad::~LibraryIndexLoad() {
    stop.store(true);
    JoinWorkerThread(thread);
}

void InitLibrariesAsync(LibraryManager& manager, LibraryIndexLoad& load) {
    SetLibrariesFolder(manager);
    StartLibraryIndexLoad(manager, load);
}

void StartLibraryIndexLoad(LibraryManager& manager, LibraryIndexLoad& load) {
    if (load.running.load())
        return;
    JoinWorkerThread(load.thread);
    {
        std::lock_guard<std::mutex> lock(load.lock);
        load.loaded.clear();
        load.damagedFolders.clear();
        load.finished = false;
    }
    // A stop raised for an earlier load (shutdown of a previous project)
    // must not end this one before it starts.
    load.stop.store(false);
    load.running.store(true);
    try {
        load.thread = std::thread(LoadWorker, std::ref(load), manager.librariesFolder);
    } catch (...) {
        load.running.store(false);
        throw;
    }
}

void StopLibraryIndexLoad(LibraryIndexLoad& load) {
    load.stop.store(true);
    JoinWorkerThread(load.thread);
    std::lock_guard<std::mutex> lock(load.lock);
    load.loaded.clear();
    load.damagedFolders.clear();
    load.finished = false;
}

bool PollLibraryIndexLoad(LibraryManager& manager, LibraryIndexLoad& load) {
    LoadedIndexes result;
    {
        std::lock_guard<std::mutex> lock(load.lock);
        if (!load.finished)
            return false;
        load.finished = false;
        result.libraries = std::move(load.loaded);
        result.damagedFolders = std::move(load.damagedFolders);
        load.loaded.clear();
        load.damagedFolders.clear();
    }
    JoinWorkerThread(load.thread);

    // Libraries that reached the list while the load ran are newer than
    // their indexes as read.
    std::vector<SfxLibrary> merged = std::move(result.libraries);
    for (SfxLibrary& current : manager.libraries) {
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](const SfxLibrary& loaded) { return loaded.name == current.name; });
        if (same != merged.end())
            *same = std::move(current);
        else
            merged.push_back(std::move(current));
    }
    {
        std::unique_lock<std::shared_mutex> lock(manager.librariesLock);
        manager.libraries = std::move(merged);
    }
    QueueRescans(manager, result.damagedFolders);
    RefreshDerivedState(manager);
    return true;
}
