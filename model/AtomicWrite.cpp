// Atomic file writes (see AtomicWrite.h).
//
// Order: create "<name>.tmp-<pid>-<n>" exclusively in the target's folder,
// write it completely, fsync it, close it, rename it over the target, fsync
// the folder. rename(2) within one file system replaces the target in one
// step, so a reader or a crash sees either the old or the new content. Every
// step is checked: a short write, a failed fsync (delayed write errors such
// as a full disk surface there) or a failed close deletes the temporary file
// and leaves the target alone.
//
// Why a temporary file per writer: two processes (or threads) that shared
// one "<target>.tmp" would truncate and write it at once, so a reader could
// find lines of both, and one writer could rename the other's unfinished
// file and report a save that never reached the disk. With O_EXCL and the
// writer's pid in the name, each temporary file has exactly one writer.
//
// Stale temporary files: a writer killed mid-write leaves its file behind.
// The next write of the same target lists the folder and removes the files
// of its target whose pid no longer runs and that no one holds locked (the
// writer keeps an exclusive flock while it writes, which also covers a
// writer in another pid namespace whose pid means nothing here). A file of
// a live pid is never touched, so a writer between its close and its rename
// is safe.
//
// Text and binary are the same on this platform: bytes are written as given,
// with no CR LF translation.
#include "model/AtomicWrite.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// File names longer than this keep only this much before the temporary
// suffix, so "<name>.tmp-<pid>-<n>" stays within NAME_MAX (255).
constexpr size_t kMaxTempStem = 200;

std::string ErrorText(int error) {
    return error == 0 ? std::string("Unknown error") : std::string(std::strerror(error));
}

// The folder part of path ("" for a bare name) and its last element.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

// "<name>.tmp-": what every temporary file of the target starts with.
std::string TempPrefix(const std::string& name) {
    return name.substr(0, std::min(name.size(), kMaxTempStem)) + ".tmp-";
}

bool WriteAll(int fd, const char* data, size_t size, int& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            error = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SyncFile(int fd, int& error) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

// SyncFolder for the folder that holds path.
void SyncFolderOf(const std::string& path) {
    std::string folder, name;
    SplitPath(path, folder, name);
    SyncFolder(folder);
}

// A writer's pid is running (or exists in a way we may not signal).
bool ProcessRuns(long pid) {
    if (pid <= 0 || pid > 0x7fffffff)
        return false;
    if (pid == static_cast<long>(::getpid()))
        return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pid a temporary file name carries after prefix, or -1 when the rest
// is not "<digits>-<digits>".
long PidInTempName(const std::string& entry, const std::string& prefix) {
    size_t i = prefix.size();
    long pid = 0;
    const size_t pidStart = i;
    while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && i - pidStart < 10)
        pid = pid * 10 + (entry[i++] - '0');
    if (i == pidStart || i >= entry.size() || entry[i] != '-')
        return -1;
    const size_t seqStart = ++i;
    while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9')
        ++i;
    if (i == seqStart || i != entry.size())
        return -1;
    return pid;
}

// Removes path when it is a regular file no one holds locked, and still the
// file that was checked when it is unlinked.
void RemoveIfUnlocked(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return;
    struct stat held {};
    if (::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode))
        return;
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
        return;
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        ::unlink(path.c_str());
}

} // namespace

void RemoveStaleTempFiles(const std::string& targetPath) {
    if (targetPath.empty())
        return;
    std::string folder, name;
    SplitPath(targetPath, folder, name);
    if (name.empty())
        return;
    const std::string prefix = TempPrefix(name);
    const std::string legacy = name + ".tmp";
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == legacy) {
            stale.push_back(entryName);
        } else if (entryName.compare(0, prefix.size(), prefix) == 0) {
            const long pid = PidInTempName(entryName, prefix);
            if (pid >= 0 && !ProcessRuns(pid))
                stale.push_back(entryName);
        }
    }
    ::closedir(dir);
    for (const std::string& entryName : stale)
        RemoveIfUnlocked(folder + entryName);
}

bool WriterProcessRuns(long pid) { return ProcessRuns(pid); }

namespace {

// A small text file of /proc, whole; "" when it cannot be read.
std::string ReadProcText(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return {};
    std::string text(4096, '\0');
    size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    text.resize(used);
    return text;
}

// Field 22 of /proc/<pid>/stat (the start time); the name in field 2 may
// hold blanks and parentheses, so fields are counted after its last ')'.
uint64_t ProcessStartTicks(long pid) {
    const std::string stat = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ')
            ++at;
        const size_t end = stat.find(' ', at);
        if (field == 22) {
            uint64_t ticks = 0;
            for (size_t i = at; i < std::min(end, stat.size()); ++i) {
                if (stat[i] < '0' || stat[i] > '9')
                    return 0;
                ticks = ticks * 10 + static_cast<uint64_t>(stat[i] - '0');
            }
            return ticks;
        }
        if (end == std::string::npos)
            return 0;
        at = end;
    }
    return 0;
}

std::string CurrentBootId() {
    std::string id = ReadProcText("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

} // namespace

ProcessInstance ThisProcessInstance() {
    ProcessInstance self;
    self.pid = static_cast<long>(::getpid());
    self.startTicks = ProcessStartTicks(self.pid);
    self.bootId = CurrentBootId();
    return self;
}

bool ProcessInstanceRuns(const ProcessInstance& instance) {
    if (!instance.bootId.empty()) {
        const std::string boot = CurrentBootId();
        if (!boot.empty() && boot != instance.bootId)
            return false;
    }
    if (!ProcessRuns(instance.pid))
        return false;
    const uint64_t started = ProcessStartTicks(instance.pid);
    return started == 0 || instance.startTicks == 0 || started == instance.startTicks;
}

void RemoveFileIfUnlocked(const std::string& path) { RemoveIfUnlocked(path); }

int CreateTempFileFor(const std::string& targetPath, std::string& tempPath, std::string& why) {
    static std::atomic<unsigned long> sequence{0};
    std::string folder, name;
    SplitPath(targetPath, folder, name);
    if (name.empty()) {
        why = ErrorText(EISDIR);
        return -1;
    }
    const std::string base = folder + TempPrefix(name) + std::to_string(::getpid()) + "-";
    // Another process of the same pid (another pid namespace sharing this
    // folder) may hold a name: O_EXCL refuses it and the next one is tried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate = base + std::to_string(sequence.fetch_add(1));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            tempPath = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) {
            why = ErrorText(errno);
            return -1;
        }
    }
    why = ErrorText(EEXIST);
    return -1;
}

namespace {

// Creates this writer's temporary file for targetPath holding data, synced
// and closed. On failure the file is removed again and why is set.
bool WriteTempFile(const std::string& targetPath, const char* data, size_t size, std::string& tempPath,
                   std::string& why) {
    FileDescriptor fd(CreateTempFileFor(targetPath, tempPath, why));
    if (fd.fd < 0)
        return false;
    // Marks the file as in use for RemoveStaleTempFiles in other processes.
    ::flock(fd.fd, LOCK_EX | LOCK_NB);
    int error = 0;
    bool ok = WriteAll(fd.fd, data, size, error) && SyncFile(fd.fd, error);
    if (!fd.Close() && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        why = ErrorText(error);
        ::unlink(tempPath.c_str());
        return false;
    }
    return true;
}

// The temporary file lies on another file system than the target: copy it
// into a temporary file of its own beside the target, then rename that, so
// the target is still replaced in one step. The source temporary file is
// removed either way by the caller.
bool CopyThenRename(const std::string& tempPath, const std::string& targetPath, std::string& why) {
    FileDescriptor in(::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        why = ErrorText(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "Not a regular file";
        return false;
    }
    std::string local;
    FileDescriptor out(CreateTempFileFor(targetPath, local, why));
    if (out.fd < 0)
        return false;
    ::flock(out.fd, LOCK_EX | LOCK_NB);
    bool ok = true;
    int error = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out.fd, buffer, static_cast<size_t>(n), error)) {
            ok = false;
            break;
        }
    }
    ok = ok && SyncFile(out.fd, error);
    if (!out.Close() && ok) {
        error = errno;
        ok = false;
    }
    if (ok && ::rename(local.c_str(), targetPath.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        why = ErrorText(error);
        ::unlink(local.c_str());
    }
    return ok;
}

// The common start of writing a whole new file under path: a name is
// required, temporary files that crashed writers left behind are removed,
// and content goes into this writer's own temporary file (its name in temp).
bool StageContent(const std::string& path, std::string_view content, std::string& temp, std::string& why) {
    if (path.empty()) {
        why = ErrorText(ENOENT);
        return false;
    }
    RemoveStaleTempFiles(path);
    return WriteTempFile(path, content.data(), content.size(), temp, why);
}

} // namespace

bool AtomicWriteFile(const std::string& path, std::string_view content) {
    std::string why;
    return AtomicWriteFile(path, content, why);
}

bool AtomicWriteFile(const std::string& path, std::string_view content, std::string& why) {
    std::string temp;
    if (!StageContent(path, content, temp, why))
        return false;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        // Another file system under the target's name cannot happen here
        // (the temporary file lies in the same folder); any failure is final.
        why = ErrorText(error);
        return false;
    }
    SyncFolderOf(path);
    return true;
}

bool AtomicReplaceFile(const std::string& tempPath, const std::string& targetPath) {
    std::string why;
    return AtomicReplaceFile(tempPath, targetPath, why);
}

bool AtomicReplaceFile(const std::string& tempPath, const std::string& targetPath, std::string& why) {
    if (tempPath.empty() || targetPath.empty()) {
        why = ErrorText(ENOENT);
        return false;
    }
    // Commit the temporary file before it takes the target's name: a rename
    // that reaches the disk before the data would leave an empty target
    // after a crash. A file that cannot even be opened is left to the rename
    // to report; a failed sync is a failed write.
    int error = 0;
    bool synced = true;
    {
        FileDescriptor fd(::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd >= 0)
            synced = SyncFile(fd.fd, error);
    }
    bool moved = false;
    bool copied = false;
    if (synced) {
        if (::rename(tempPath.c_str(), targetPath.c_str()) == 0) {
            moved = true;
        } else if (errno == EXDEV) {
            moved = copied = CopyThenRename(tempPath, targetPath, why);
        } else {
            error = errno;
        }
    }
    if (!moved && !copied && why.empty())
        why = ErrorText(error);
    // After a rename the temporary name is gone; after a copy or a failure
    // the temporary file is removed here. unlink never removes a folder.
    if (!moved || copied)
        ::unlink(tempPath.c_str());
    if (moved) {
        why.clear();
        SyncFolderOf(targetPath);
    }
    // Only now: the caller's own file may carry a name the search matches
    // ("<target>.tmp"), and it is gone from there by this point.
    RemoveStaleTempFiles(targetPath);
    return moved;
}

std::string LinkedFilePath(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40 && !current.empty(); ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size())
            break;
        target.resize(static_cast<size_t>(n));
        if (target[0] != '/') {
            std::string folder, name;
            SplitPath(current, folder, name);
            target = folder + target;
        }
        current = std::move(target);
    }
    return current;
}

bool CreateFileExclusive(const std::string& path, std::string_view content, std::string& why) {
    std::string temp;
    if (!StageContent(path, content, temp, why))
        return false;
    // link(2) never replaces an existing name: exactly one creator wins.
    bool linked = ::link(temp.c_str(), path.c_str()) == 0;
    int error = errno;
    ::unlink(temp.c_str());
    if (!linked && (error == EPERM || error == EOPNOTSUPP)) {
        // A file system without hard links: O_EXCL still lets one creator
        // win, though a reader may see the few bytes before they are all in.
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        error = errno;
        if (fd.fd >= 0) {
            linked = WriteAll(fd.fd, content.data(), content.size(), error) && SyncFile(fd.fd, error);
            if (!fd.Close() && linked) {
                error = errno;
                linked = false;
            }
            if (!linked)
                ::unlink(path.c_str());
        }
    }
    if (!linked) {
        why = ErrorText(error);
        return false;
    }
    SyncFolderOf(path);
    return true;
}

void SyncFolder(const std::string& folder) {
    FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0)
        ::fsync(dir.fd);
}

void SyncFolders(const std::vector<std::string>& folders) {
    if (folders.size() < 2) {
        for (const std::string& folder : folders) SyncFolder(folder);
        return;
    }
    // Side by side, so the file system commits them in one go.
    std::vector<std::thread> threads;
    for (size_t i = 1; i < folders.size(); ++i) {
        try {
            threads.emplace_back([&folder = folders[i]] { SyncFolder(folder); });
        } catch (const std::system_error&) {
            SyncFolder(folders[i]);
        }
    }
    SyncFolder(folders.front());
    for (std::thread& thread : threads) thread.join();
}

bool SyncFilesData(const std::vector<std::string>& paths, std::string& failed, std::string& why) {
    // Only started here: the waits below report any failure of the writing.
    for (const std::string& path : paths) {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd >= 0) ::sync_file_range(fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Waited for on a few threads at once, so the file system commits the
    // waits together instead of one commit after another.
    std::atomic<size_t> next{0};
    std::atomic<size_t> firstFailed{paths.size()};
    std::mutex whyMutex;
    const auto wait = [&] {
        for (size_t i; (i = next.fetch_add(1)) < paths.size() && firstFailed.load() == paths.size();) {
            std::string reason;
            if (SyncFileData(paths[i], reason)) continue;
            std::lock_guard<std::mutex> lock(whyMutex);
            if (i < firstFailed.load()) {
                firstFailed.store(i);
                why = reason;
            }
        }
    };
    const size_t helpers = std::min<size_t>(7, paths.size() / 8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(wait);
    wait();
    for (std::thread& t : threads) t.join();
    if (firstFailed.load() == paths.size()) return true;
    failed = paths[firstFailed.load()];
    return false;
}

bool SyncFileData(const std::string& path, std::string& why) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    while (::fdatasync(fd.fd) != 0) {
        if (errno != EINTR) {
            why = std::strerror(errno);
            return false;
        }
    }
    return true;
}
