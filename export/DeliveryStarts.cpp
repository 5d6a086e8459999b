// Records of deliveries under way and the start-up clean-up of killed ones
// (see DeliveryStarts.h).
#include "export/DeliveryStarts.h"

#include "engine/Eviction.h"
#include "export/DeliveryCommit.h"
#include "model/JobHold.h"
#include "model/Paths.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderAt.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kRecordsFolderName[] = "deliveries-under-way";
constexpr char kFolderLine[] = "folder ";
constexpr char kMadeLine[] = "made ";
constexpr size_t kRecordCap = 64 * 1024;

std::atomic<uint64_t> gRecordCounter{0};

// The record of the delivery under way in this process, for the folders it
// makes.
std::mutex gRecordMutex;
std::string gRecordPath;

// A folder as the record names it: as the system resolves it; "" when it
// cannot be named on one line.
std::string RecordedFolder(const std::string& folder) {
    std::error_code ec;
    const std::string resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec).string();
    return ec || resolved.find('\n') != std::string::npos ? std::string() : resolved;
}

// "<pid>-<n>" of a record's name; -1 for any other name.
long PidOfRecordName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 || dash + 1 == name.size() || name.size() - dash > 21)
        return -1;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dash && !std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    const long pid = std::strtol(name.substr(0, dash).c_str(), nullptr, 10);
    return pid > 0 ? pid : -1;
}

bool ProcessRuns(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// A recorded folder opened as it was recorded: an absolute, plain path
// ("/" and "." or ".." parts, doubled or trailing slashes refused) opened
// from the root one part at a time, no part a link. What the clean-up does
// there is done relative to the descriptor, so a folder swapped for a link
// after this steers nothing elsewhere. -1 when it is not such a folder.
int OpenRecordedFolder(const std::string& path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' || !LooksLikePath(path)) return -1;
    if (fs::path(path).lexically_normal().string() != path) return -1;
    return OpenFolderWithoutLinks(path);
}

// The made-blocks file's moment of a name: the prefix and mkostemp's six
// letters or digits.
bool IsScratchName(const std::string& name) {
    const std::string prefix = kDeliveryScratchPrefix;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

} // namespace

int32_t RemoveKilledScratchNames(const std::string& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return RemoveKilledScratchNamesAt(dir.fd);
}

int32_t RemoveKilledScratchNamesAt(int dir) {
    int32_t removed = 0;
    for (const std::string& name : NamesAt(dir)) {
        if (!IsScratchName(name)) continue;
        struct stat st {};
        // A name holding anything, or someone else's, is not what a kill left.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != 0 || st.st_uid != ::getuid())
            continue;
        removed += RemoveOwnFileAt(dir, name);
    }
    return removed;
}

namespace {

// The folders a record names, read as outside input: a regular file of
// this user's, of bounded size, opened without following a link.
bool ReadRecord(int dirFd, const std::string& name, std::vector<std::string>& folders,
                std::vector<std::string>& made) {
    FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::string text;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_uid != ::getuid() || !ReadWholeRegularFile(fd.fd, kRecordCap, text))
        return false;
    std::istringstream lines(text);
    // A folder is named once however often the delivery noted it.
    const auto add = [](std::vector<std::string>& list, std::string folder) {
        if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(std::move(folder));
    };
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(kFolderLine, 0) == 0) add(folders, line.substr(sizeof kFolderLine - 1));
        else if (line.rfind(kMadeLine, 0) == 0) add(made, line.substr(sizeof kMadeLine - 1));
    return true;
}

// One recorded folder judged and cleared: opened as it was recorded, this
// user's own, under its lock; everything relative to the folder held open.
void ClearRecordedFolder(const std::string& folder, KilledDeliveryCleanup& done) {
    FileDescriptor at(OpenRecordedFolder(folder));
    struct stat st {};
    if (at.fd < 0) {
        std::printf("[Export] start-up: left alone a recorded delivery folder that is not plain or is "
                    "reached through a link: %s\n", folder.c_str());
        ++done.pathsRefused;
        return;
    }
    if (::fstat(at.fd, &st) != 0 || st.st_uid != ::getuid()) {
        std::printf("[Export] start-up: left alone a recorded delivery folder of another user's: %s\n",
                    folder.c_str());
        ++done.pathsRefused;
        return;
    }
    // An export running there now has done this at its own start.
    const DeliveryFolderLock lock(at.fd, folder);
    if (!lock.held()) return;
    done.filesRemoved += CleanUpInterruptedExportsAt(at.fd, folder) + RemoveKilledScratchNamesAt(at.fd);
    ++done.foldersCleared;
}

// A folder a killed delivery made, removed when it is left empty: relative
// to its parent opened as it was recorded, never through a link.
void RemoveEmptyMadeFolder(const std::string& folder) {
    const fs::path path(folder);
    FileDescriptor parent(OpenRecordedFolder(path.parent_path().string()));
    if (parent.fd >= 0) ::unlinkat(parent.fd, path.filename().c_str(), AT_REMOVEDIR);
}

} // namespace

std::string DeliveryStartsFolder() {
    const std::string data = GetAppDataDir();
    return data.empty() ? std::string() : data + "/" + kRecordsFolderName;
}

DeliveryStartRecord::DeliveryStartRecord(const std::vector<std::string>& folders) {
    const std::string records = DeliveryStartsFolder();
    if (records.empty()) return;
    std::string text;
    for (const std::string& folder : folders) {
        const std::string resolved = RecordedFolder(folder);
        if (resolved.empty()) continue;
        const std::string line = kFolderLine + resolved + "\n";
        if (text.find(line) == std::string::npos) text += line;
    }
    if (text.empty()) return;
    std::error_code ec;
    fs::create_directories(records, ec);
    const std::string path = records + "/" + std::to_string(::getpid()) + "-" + std::to_string(gRecordCounter++);
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const bool written = fd.fd >= 0 && ::write(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd.fd) == 0;
    if (fd.fd >= 0 && fd.Close() && written) {
        path_ = path;
        std::lock_guard<std::mutex> lock(gRecordMutex);
        gRecordPath = path;
        return;
    }
    if (fd.fd >= 0 || errno != EEXIST) ::unlink(path.c_str());
    std::printf("[Export] where this delivery goes could not be recorded (%s): a kill would leave its hidden files "
                "until the next export into its folder\n", path.c_str());
}

DeliveryStartRecord::~DeliveryStartRecord() {
    if (path_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(gRecordMutex);
        if (gRecordPath == path_) gRecordPath.clear();
    }
    ::unlink(path_.c_str());
}

void RecordDeliveryFolder(const std::string& folder, bool made) {
    const std::string resolved = RecordedFolder(folder);
    std::lock_guard<std::mutex> lock(gRecordMutex);
    if (gRecordPath.empty() || resolved.empty()) return;
    const std::string line = (made ? kMadeLine : kFolderLine) + resolved + "\n";
    FileDescriptor fd(::open(gRecordPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || ::write(fd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd.fd) != 0)
        std::printf("[Export] a folder of this delivery could not be recorded (%s): a kill would leave its files\n",
                    resolved.c_str());
}

KilledDeliveryCleanup RemoveWhatKilledDeliveriesLeft() {
    KilledDeliveryCleanup done;
    const std::string records = DeliveryStartsFolder();
    if (records.empty()) return done;
    FileDescriptor dir(::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || st.st_uid != ::getuid()) return done;
    std::vector<std::string> names;
    {
        const int listing = ::dup(dir.fd);
        DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!entries && listing >= 0) ::close(listing);
        if (entries) {
            while (const dirent* e = ::readdir(entries))
                if (PidOfRecordName(e->d_name) > 0) names.emplace_back(e->d_name);
            ::closedir(entries);
        }
    }
    for (const std::string& name : names) {
        const long pid = PidOfRecordName(name);
        if (pid == ::getpid() || ProcessRuns(pid)) continue;
        // A record of another user's is not this program's to read or remove.
        struct stat own {};
        if (::fstatat(dir.fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || own.st_uid != ::getuid()) continue;
        std::vector<std::string> folders, made;
        if (ReadRecord(dir.fd, name, folders, made)) {
            // A made folder the end removed already is no longer there.
            for (const std::string& folder : made) {
                struct stat there {};
                if (::lstat(folder.c_str(), &there) == 0 &&
                    std::find(folders.begin(), folders.end(), folder) == folders.end())
                    folders.push_back(folder);
            }
            for (const std::string& folder : folders) {
                WaitWhileTestHolds(kHoldCleanupVariable);
                ClearRecordedFolder(folder, done);
            }
            // What the delivery made and left empty goes, the latest first:
            // a folder that holds anything stays.
            for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveEmptyMadeFolder(*it);
        }
        ::unlinkat(dir.fd, name.c_str(), 0);
    }
    if (done.filesRemoved > 0)
        std::printf("[Export] start-up: removed %d file%s left by an interrupted export\n", done.filesRemoved,
                    done.filesRemoved == 1 ? "" : "s");
    return done;
}

std::string KilledDeliveryCleanupText(const KilledDeliveryCleanup& cleanup) {
    if (cleanup.filesRemoved < 1) return {};
    return "Removed " + std::to_string(cleanup.filesRemoved) + (cleanup.filesRemoved == 1 ? " file" : " files") +
           " left by an interrupted export";
}
