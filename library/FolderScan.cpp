// Folder scan (see FolderScan.h).
//
// Threads and hand-over:
// - StartScan (UI thread) fixes the parameters, names the library and starts
//   the scan thread. The scan thread walks the folder, reads the old index,
//   then runs n analysis workers (or, with n = 1, the worker loop itself) and
//   joins them before it touches the results.
// - Workers share the sorted file list, the old rows and the parameters
//   read-only. Each takes positions from an atomic counter and writes only
//   the result of its own positions; a position's state byte is stored with
//   release order after its result, so a checkpoint that sees "done" with
//   acquire order may read that result.
// - The scan's worker lock serialises checkpoints. failedFiles and the three
//   status texts of the manager go under the manager's scanTextLock, because
//   the library tab reads them every frame.
// - The finished library goes to finishedScans under scanResultLock; the UI
//   thread merges it on its next poll. `libraries` is never touched here.
//
// Cancel and interruption: clearing `scanning` stops the walk at its next
// entry and every worker before its next file. Whatever the scan did not
// reach keeps its row from the old index (files the walk never listed too),
// so neither a cancelled rescan nor an interrupted one ever writes a shorter
// index or loses a file's mark. Checkpoints are written the same way.
// Old rows carried from an index of an earlier schema get modifiedTime 0,
// which makes the next rescan analyse them instead of taking them over.
//
// Files that are there but cannot be read now (no permission, an I/O error)
// and every file under a sub-folder the walk cannot open keep their old rows
// and marks too: only files that are gone leave the index. Entries named
// like sound files that are not regular files (FIFOs, devices, dangling
// links) are never opened and are listed as skipped; every failure in the
// list says why.
//
// Naming: a new folder's library name is taken by creating its index file
// exclusively (the bare header, marked as a scan not finished), so two
// programs scanning two folders of the same name at once get two names. A
// scan that indexes nothing gives the name back; one that is killed, or
// whose index cannot be written, leaves the marked placeholder, which the
// next start loads as a folder to rescan rather than an empty library.
#include "library/FolderScan.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryIndex.h"
#include "library/LibrarySummary.h"
#include "library/MultiMono.h"
#include "library/SoundFile.h"
#include "model/AtomicWrite.h"
#include "model/JobHold.h"
#include "model/Paths.h"
#include "model/ThreadJoin.h"
#include "platform/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace {

enum : uint8_t {
    kNotReached = 0, // no worker has finished this file
    kDone = 1,       // its result is valid
    kFailed = 2,     // it could not be analysed
    kUnreadable = 3, // it exists but cannot be read now: its old row stays
};

// State of one scan, shared by the scan thread and its workers.
struct ScanState {
    explicit ScanState(LibraryManager& m) : manager(m) {}

    LibraryManager& manager;
    std::vector<std::string> files;     // sorted; read-only while workers run
    std::vector<AnalysedSound> results; // slot i written only by the worker that took i
    std::unique_ptr<std::atomic<uint8_t>[]> states;

    SfxLibrary old;                 // the old index of this folder, when one was read
    bool haveOld = false;
    bool oldIsCurrent = false;      // old index is of the current schema
    bool mayReuse = false;          // unchanged files take their old row over
    std::unordered_map<std::string_view, size_t> oldRows; // path -> position in old.files

    SfxLibrary header;   // folder, name and the settings carried from the old index
    std::string indexPath;
    bool walkComplete = true;
    // Sub-folders the walk could not open or list to the end; the old rows of
    // files under them stay, as their files may well still be there.
    std::vector<std::string> unreadableFolders;

    std::atomic<size_t> next{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<uint32_t> sinceCheckpoint{0};
    std::mutex workerLock; // serialises checkpoint writes
};

std::string LastPathElement(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text from the last '.' of the file name on; empty without a dot.
std::string ExtensionOf(const std::string& fileName) {
    size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

int64_t NowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// True when path lies inside one of folders (at any depth).
bool UnderAnyFolder(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return PathUnderFolder(path, folder); });
}

// A file that failed to analyse but is still there and cannot be read now
// (no permission, an I/O error): its old row must not be dropped as if the
// file were gone. A file that reads but holds no sound is not such a file.
bool ExistsButUnreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    if (!S_ISREG(st.st_mode))
        return false;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return errno != ENOENT;
    char probe[4096];
    for (;;) {
        if (::read(fd.fd, probe, sizeof probe) >= 0)
            return false;
        if (errno != EINTR)
            return true;
    }
}

const AnalysedSound* OldRow(const ScanState& scan, const std::string& path) {
    auto found = scan.oldRows.find(path);
    return found == scan.oldRows.end() ? nullptr : &scan.old.files[found->second];
}

// An old row kept for a file the scan did not reach.
AnalysedSound CarriedRow(const ScanState& scan, const AnalysedSound& row) {
    AnalysedSound copy = row;
    if (!scan.oldIsCurrent)
        copy.modifiedTime = 0; // its columns predate the current schema: analyse it next time
    return copy;
}

// The rows the index gets now: every finished result, the old row of every
// file not reached yet and, when the walk did not finish, the old rows of
// files it never listed. Safe while workers run (see the top of this file).
std::vector<AnalysedSound> CollectScanRows(const ScanState& scan) {
    std::vector<AnalysedSound> rows;
    rows.reserve(scan.files.size());
    for (size_t i = 0; i < scan.files.size(); ++i) {
        uint8_t state = scan.states[i].load(std::memory_order_acquire);
        if (state == kDone) {
            rows.push_back(scan.results[i]);
        } else if (state == kNotReached || state == kUnreadable) {
            if (const AnalysedSound* row = OldRow(scan, scan.files[i]))
                rows.push_back(CarriedRow(scan, *row));
        }
    }
    if ((!scan.walkComplete || !scan.unreadableFolders.empty()) && scan.haveOld) {
        bool carried = false;
        for (const AnalysedSound& row : scan.old.files) {
            if (std::binary_search(scan.files.begin(), scan.files.end(), row.path))
                continue;
            if (scan.walkComplete && !UnderAnyFolder(row.path, scan.unreadableFolders))
                continue; // listed nowhere although its folder was read: gone
            rows.push_back(CarriedRow(scan, row));
            carried = true;
        }
        if (carried)
            std::stable_sort(rows.begin(), rows.end(),
                             [](const AnalysedSound& a, const AnalysedSound& b) { return a.path < b.path; });
    }
    return rows;
}

SfxLibrary LibraryWithRows(const ScanState& scan, std::vector<AnalysedSound> rows) {
    SfxLibrary library = scan.header;
    library.files = std::move(rows);
    return library;
}

void WriteCheckpoint(ScanState& scan) {
    std::lock_guard<std::mutex> lock(scan.workerLock);
    SfxLibrary library = LibraryWithRows(scan, CollectScanRows(scan));
    std::string why;
    // The scan's thread: the failure goes to the scan card, not the status line.
    if (!library.files.empty() && !SaveLibraryIndex(library, scan.indexPath, why)) {
        std::printf("[Library] checkpoint of %s not saved: %s\n", scan.indexPath.c_str(), why.c_str());
        SetScanText(scan.manager, scan.manager.scanError, "Library checkpoint not saved: " + why);
    }
}

// The old row of file i that this scan may take over, provided the file's
// size and time still match it (which the caller checks); else null.
const AnalysedSound* ReusableRow(const ScanState& scan, size_t i) {
    if (!scan.mayReuse)
        return nullptr;
    const AnalysedSound* row = OldRow(scan, scan.files[i]);
    return row && row->modifiedTime != 0 ? row : nullptr;
}

bool ReuseOldRow(ScanState& scan, size_t i) {
    const AnalysedSound* row = ReusableRow(scan, i);
    if (!row)
        return false;
    const std::string& path = scan.files[i];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    int64_t modified = FileModifiedTime(path);
    if (modified == 0 || row->size != static_cast<uint64_t>(st.st_size) || row->modifiedTime != modified)
        return false;
    // Its identity needs no registering again: reading the old index at the
    // start of this scan registered every row, and with a large library the
    // workers would otherwise queue on the registry's lock once per file.
    scan.results[i] = *row;
    scan.manager.scanReused.fetch_add(1);
    return true;
}

// The body of one analysis worker: runs until the files are all handed out
// or the scan is cancelled. Files are handed out in list order, so the file
// `workers` places on is the next one this worker's turn brings to some
// worker: unless an old row will probably stand for it, its reading is
// started now, in the background, and arrives while this file is analysed
// instead of the analysis waiting for the disk.
void LibraryScanWorker(ScanState& scan, size_t workers) {
    LibraryManager& manager = scan.manager;
    AnalysisScratch scratch;
    const size_t count = scan.files.size();
    for (;;) {
        if (!manager.scanning.load())
            break;
        size_t i = scan.next.fetch_add(1);
        if (i >= count)
            break;
        const std::string& path = scan.files[i];
        if (const size_t ahead = i + workers; ahead < count && !ReusableRow(scan, ahead))
            HintSoundFileRead(scan.files[ahead]);

        bool done = false;
        bool reused = false;
        if (scan.mayReuse) {
            reused = ReuseOldRow(scan, i);
            done = reused;
        }
        std::string why;
        if (!done) {
            AnalysedSound sound;
            try {
                done = AnalyseFile(path, sound, &scratch, &why);
            } catch (const std::exception& error) {
                why = error.what();
                done = false;
            }
            if (done) {
                // The mark is the user's choice for this file; a fresh
                // analysis must not reset it.
                if (const AnalysedSound* row = OldRow(scan, path))
                    sound.mark = row->mark;
                scan.results[i] = std::move(sound);
                manager.scanAnalysed.fetch_add(1);
            }
        }
        const uint8_t state = done ? kDone : (ExistsButUnreadable(path) ? kUnreadable : kFailed);
        scan.states[i].store(state, std::memory_order_release);
        if (!done) {
            std::string entry = LastPathElement(path) + ": " + (why.empty() ? "could not be analysed" : why);
            if (state == kUnreadable && OldRow(scan, path))
                entry += " (its earlier analysis is kept)";
            std::lock_guard<std::mutex> lock(manager.scanTextLock);
            manager.failedFiles.push_back(std::move(entry));
        }

        uint32_t finished = scan.finished.fetch_add(1) + 1;
        manager.scanDone.store(finished);
        manager.scanProgress.store(static_cast<float>(finished) / static_cast<float>(count));

        // Reused rows are already in the old index; only new work needs a
        // checkpoint to survive an interruption.
        if (!scan.indexPath.empty() && !reused) {
            uint32_t since = scan.sinceCheckpoint.fetch_add(1) + 1;
            if (since == kScanCheckpointInterval) {
                scan.sinceCheckpoint.fetch_sub(kScanCheckpointInterval);
                WriteCheckpoint(scan);
            }
        }
    }
}

// One entry named like a sound file that is not a file the scan can read
// (a FIFO, a device, a link to one, a dangling link): listed as skipped.
void NoteSkipped(LibraryManager& manager, const std::string& path, const char* why) {
    std::lock_guard<std::mutex> lock(manager.scanTextLock);
    manager.failedFiles.push_back(LastPathElement(path) + ": skipped (" + why + ")");
}

// A sub-folder the walk could not open, or could list only in part: listed
// with the system's reason, so the scan does not look complete.
void NoteUnreadableFolder(LibraryManager& manager, const std::string& folder, const char* what, int error) {
    std::lock_guard<std::mutex> lock(manager.scanTextLock);
    manager.failedFiles.push_back(LastPathElement(folder) + "/: " + what + ": " + std::strerror(error));
}

// Walks folder and every sub-folder (links to folders are not followed) for
// supported files while the scan is not cancelled. Sub-folders that cannot
// be opened or listed go to unreadableFolders; their files keep their old
// rows. False when the walk did not reach its end (cancelled, or the folder
// itself could not be read).
bool WalkFolder(LibraryManager& manager, const std::string& folder, std::vector<std::string>& out,
                std::vector<std::string>& unreadableFolders) {
    std::vector<std::string> pending{folder};
    bool root = true;
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(current.c_str());
        if (!dir) {
            const int error = errno;
            if (root) {
                SetScanText(manager, manager.scanError, std::string("Scan interrupted: ") + std::strerror(error));
                return false;
            }
            unreadableFolders.push_back(current);
            NoteUnreadableFolder(manager, current, "folder cannot be opened", error);
            continue;
        }
        root = false;
        const std::string prefix = current.empty() || current.back() == '/' ? current : current + "/";
        for (;;) {
            if (!manager.scanning.load()) {
                ::closedir(dir);
                return false;
            }
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    const int error = errno;
                    unreadableFolders.push_back(current);
                    NoteUnreadableFolder(manager, current, "folder listed only in part", error);
                }
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = prefix + std::string(name);
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISLNK(st.st_mode) ? DT_LNK : DT_REG);
            }
            if (type == DT_DIR) {
                pending.push_back(std::move(path));
                continue;
            }
            if (!IsSupportedAudioFile(ExtensionOf(std::string(name))))
                continue;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                    NoteSkipped(manager, path, "a link to nothing");
                else
                    out.push_back(std::move(path)); // there, but unreadable: the worker says why
            } else if (S_ISREG(st.st_mode)) {
                out.push_back(std::move(path));
            } else if (!S_ISDIR(st.st_mode)) {
                NoteSkipped(manager, path, "not a regular file");
            }
        }
        ::closedir(dir);
    }
    return true;
}

// Reads the old index of the library, if it is this folder's, and decides
// what the scan may take over from it.
void ReadOldIndex(ScanState& scan, bool deep) {
    if (scan.indexPath.empty())
        return;
    LibraryIndexLoadReport report;
    report.ownScan = true; // the placeholder, when there is one, is this scan's reservation
    if (!LoadLibraryIndex(scan.indexPath, scan.old, &report) || scan.old.folder != scan.header.folder) {
        scan.old = SfxLibrary();
        return;
    }
    scan.haveOld = true;
    scan.oldIsCurrent = scan.old.schemaVersion >= kLibraryIndexSchemaVersion;
    // The library's own settings survive the rescan.
    scan.header.paletteInterpret = scan.old.paletteInterpret;
    scan.header.mmDisableGrouping = scan.old.mmDisableGrouping;
    scan.header.previousName = scan.old.previousName;
    scan.header.savedPalette = scan.old.savedPalette;
    scan.header.scanned = scan.old.scanned;
    if (!scan.oldIsCurrent) {
        std::printf("[Library] %s was written by schema v%d (current v%d) - re-analysing every file.\n",
                    scan.indexPath.c_str(), scan.old.schemaVersion, kLibraryIndexSchemaVersion);
    }
    scan.oldRows.reserve(scan.old.files.size());
    for (size_t i = 0; i < scan.old.files.size(); ++i)
        scan.oldRows.emplace(scan.old.files[i].path, i);
    scan.mayReuse = !deep && scan.oldIsCurrent;
}

size_t WorkerCount(size_t files, int32_t limit) {
    size_t n = std::thread::hardware_concurrency();
    if (n == 0)
        n = 4;
    if (limit > 0)
        n = std::min(n, static_cast<size_t>(limit));
    n = std::min(n, files);
    return std::max<size_t>(n, 1);
}

void RunWorkers(ScanState& scan, size_t n) {
    if (n <= 1) {
        LibraryScanWorker(scan, 1);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) {
        try {
            workers.emplace_back(LibraryScanWorker, std::ref(scan), n);
        } catch (...) {
            // No thread now (system_error, or no memory for its state): the
            // threads that did start, or this one, do the work. Nothing may
            // leave here while started threads are unjoined.
            break;
        }
    }
    if (workers.empty())
        LibraryScanWorker(scan, 1);
    for (std::thread& worker : workers)
        worker.join();
}

// Takes indexPath for folder when no file stands there: true when it did,
// or when folder's own index is already there.
bool ReserveIndexName(const std::string& indexPath, const std::string& folder, std::string& why) {
    struct stat st {};
    if (::lstat(indexPath.c_str(), &st) == 0)
        return false;
    return CreateFileExclusive(indexPath, LibraryIndexPlaceholderText(folder), why);
}

// A scan that ends without a library removes the reservation it made, and
// nothing else: only a file still holding the bare header of folder.
void ReleaseIndexReservation(const std::string& indexPath, const std::string& folder) {
    if (indexPath.empty())
        return;
    SfxLibrary existing;
    LibraryIndexLoadReport report;
    report.ownScan = true;
    if (!LoadLibraryIndex(indexPath, existing, &report))
        return;
    if (existing.folder == folder && existing.files.empty() && !report.damaged && existing.scanned == 0 &&
        existing.previousName.empty() && !existing.savedPalette)
        ::unlink(indexPath.c_str());
}

void RunScan(LibraryManager& manager, const ScanParameters& params) {
    ScanState scan(manager);
    scan.header.folder = params.folder;
    scan.header.name = params.name;
    scan.header.enabled = params.enabled;
    scan.header.userTag = params.userTag;
    SetScanText(manager, manager.scanError, "");
    {
        std::lock_guard<std::mutex> lock(manager.scanTextLock);
        manager.failedFiles.clear();
    }

    scan.walkComplete = WalkFolder(manager, params.folder, scan.files, scan.unreadableFolders);
    manager.scanFound.store(static_cast<uint32_t>(scan.files.size()));
    if (scan.files.empty()) {
        ReleaseIndexReservation(LibraryIndexPath(params.librariesFolder, params.name), params.folder);
        SetScanText(manager, manager.scanStatus, "No audio files found.");
        return;
    }
    std::sort(scan.files.begin(), scan.files.end());

    scan.indexPath = LibraryIndexPath(params.librariesFolder, params.name);
    ReadOldIndex(scan, params.deep);

    const size_t count = scan.files.size();
    scan.results.resize(count);
    scan.states = std::make_unique<std::atomic<uint8_t>[]>(count);
    for (size_t i = 0; i < count; ++i)
        scan.states[i].store(kNotReached, std::memory_order_relaxed);

    RunWorkers(scan, WorkerCount(count, params.workerLimit));

    bool complete = scan.walkComplete;
    uint32_t indexed = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t state = scan.states[i].load();
        if (state == kNotReached)
            complete = false;
        else if (state == kDone)
            ++indexed;
    }

    SfxLibrary library = LibraryWithRows(scan, CollectScanRows(scan));
    manager.scanDone.store(static_cast<uint32_t>(count));
    manager.scanProgress.store(1.0f);
    if (complete || library.scanned <= 0)
        library.scanned = NowSeconds();

    RegroupLibraryFiles(library.files, library.mmDisableGrouping);
    BuildLibrarySummary(library);

    std::string writeError;
    if (!library.files.empty()) {
        // A failed write keeps the old index on disk (for a new folder, the
        // placeholder that marks its scan unfinished, so the next start
        // scans it again); the library is still handed over, so what this
        // run found stays loaded until it ends.
        if (!scan.indexPath.empty() && !SaveLibraryIndex(library, scan.indexPath, writeError) &&
            writeError.empty())
            writeError = "unknown error";
        std::lock_guard<std::mutex> lock(manager.scanResultLock);
        manager.finishedScans.push_back(std::move(library));
    } else {
        ReleaseIndexReservation(scan.indexPath, params.folder);
    }
    if (!writeError.empty()) {
        const std::string message = "Library index not saved: " + writeError;
        SetScanText(manager, manager.scanError, message);
        SetScanText(manager, manager.scanStatus, message);
        return;
    }
    char status[64];
    std::snprintf(status, sizeof status, "Done! %u files indexed.", indexed);
    SetScanText(manager, manager.scanStatus, status);
}

// True when an index file stands at indexPath and is not the index of folder
// (another folder's, a palette's, or one whose folder cannot be read).
bool IndexBelongsElsewhere(const std::string& indexPath, const std::string& folder) {
    struct stat st {};
    if (::stat(indexPath.c_str(), &st) != 0)
        return errno != ENOENT;
    if (!S_ISREG(st.st_mode))
        return true;
    std::string owner;
    if (!ReadLibraryIndexFolder(indexPath, owner))
        return true;
    return owner != folder;
}

} // namespace

bool IsSupportedAudioFile(const std::string& extension) {
    static constexpr std::string_view kSupported[] = {".wav", ".aif", ".aiff", ".caf", ".w64", ".rf64", ".au",
                                                      ".snd", ".raw", ".sd2",  ".paf", ".iff",  ".svx"};
    std::string lower = extension;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return std::find(std::begin(kSupported), std::end(kSupported), lower) != std::end(kSupported);
}

std::string LibraryNameForFolder(LibraryManager& manager, const std::string& folder) {
    // A rescan keeps the name the library has (it may have been renamed).
    for (const SfxLibrary& library : manager.libraries) {
        if (library.folder == folder)
            return library.name;
    }
    std::vector<std::string> finishedNames;
    {
        std::lock_guard<std::mutex> lock(manager.scanResultLock);
        for (const SfxLibrary& library : manager.finishedScans) {
            if (library.folder == folder)
                return library.name;
            finishedNames.push_back(library.name);
        }
    }
    // A new folder: its stem, unless another library or another folder's
    // index already answers to that name.
    auto taken = [&](const std::string& candidate) {
        for (const SfxLibrary& library : manager.libraries) {
            if (library.name == candidate)
                return true;
        }
        if (std::find(finishedNames.begin(), finishedNames.end(), candidate) != finishedNames.end())
            return true;
        if (manager.librariesFolder.empty())
            return false;
        std::string indexPath = LibraryIndexPath(manager.librariesFolder, candidate);
        if (indexPath.empty())
            return true; // a name that cannot be a file name inside the folder
        if (IndexBelongsElsewhere(indexPath, folder))
            return true;
        // Free here; another program scanning a folder of the same name may
        // be choosing at this moment. Creating the index file exclusively
        // settles it: the loser finds the winner's folder in it.
        std::string why;
        if (ReserveIndexName(indexPath, folder, why))
            return false;
        return IndexBelongsElsewhere(indexPath, folder);
    };
    const std::string base = PathStem(folder);
    for (int k = 1; k < 10000; ++k) {
        std::string candidate = k == 1 ? base : base + " " + std::to_string(k);
        if (!taken(candidate))
            return candidate;
    }
    return base;
}

void StartScan(LibraryManager& manager, const std::string& folder, bool enabled, int32_t userTag, bool deep) {
    if (manager.scanning.load())
        return;
    // The previous scan has cleared `scanning`, so it is ending or ended.
    JoinWorkerThread(manager.scanThread);

    ScanParameters params;
    params.folder = folder;
    params.name = LibraryNameForFolder(manager, folder);
    params.enabled = enabled;
    params.userTag = userTag;
    params.deep = deep;
    params.workerLimit = manager.maxScanWorkers;
    params.librariesFolder = manager.librariesFolder;

    manager.scanning.store(true);
    manager.scanProgress.store(0.0f);
    manager.scanDone.store(0);
    manager.scanFound.store(0);
    manager.scanReused.store(0);
    manager.scanAnalysed.store(0);
    SetScanText(manager, manager.scanStatus, "");
    SetScanText(manager, manager.scanFolderName, LastPathElement(folder));
    try {
        manager.scanThread = std::thread(ScanLibraryFolder, std::ref(manager), std::move(params));
    } catch (...) {
        manager.scanning.store(false);
        throw;
    }
}

void ScanLibraryFolder(LibraryManager& manager, ScanParameters params) {
    WaitWhileTestHolds(kHoldLibraryReadVariable);
    try {
        RunScan(manager, params);
    } catch (const std::exception& error) {
        // Nothing half-done is written or published; the old index stays.
        SetScanText(manager, manager.scanError, std::string("Scan interrupted: ") + error.what());
    } catch (...) {
        SetScanText(manager, manager.scanError, "Scan interrupted: folder became inaccessible");
    }
    manager.scanning.store(false);
}

std::vector<std::string> GetFailedFiles(const LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanTextLock);
    return manager.failedFiles;
}
