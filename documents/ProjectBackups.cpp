#include "documents/ProjectBackups.h"

#include "documents/ProjectWriter.h"
#include "model/AtomicWrite.h"
#include "model/Sha256.h"
#include "model/TsvEscape.h"
#include "platform/FileDescriptor.h"
#include "platform/ProcessQuery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// The folder part of a path (up to its last '/', without it) and the file
// name after it. A backslash is an ordinary character of a name.
void SplitProjectPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

std::string StemOf(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string BackupsFolder(const std::string& projectPath) {
    std::string folder, name;
    SplitProjectPath(projectPath, folder, name);
    return folder.empty() ? std::string("Backups") : folder + "/Backups";
}

// Existence as the lock and backup queries define it: following links; a
// missing file or folder is false, any other error is thrown.
bool ExistsOrThrow(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("cannot check", path, ec);
    return fs::exists(status);
}

// The pid a lock file names; 0 when the file holds no "pid=<n>" line. The
// lock's name is the project's plus ".lock", so anything can stand there: it
// is opened without blocking (a FIFO), read only when it is a regular file,
// and only its first 64 bytes (a link to an endless device).
int ReadLockPid(const std::string& lockPath) {
    FileDescriptor file(::open(lockPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    char buffer[64];
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got <= 0) return 0;
    std::string line(buffer, static_cast<size_t>(got));
    line = line.substr(0, line.find('\n'));
    if (line.rfind("pid=", 0) != 0) return 0;
    int pid = 0;
    for (size_t i = 4; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r') break;
        if (c < '0' || c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A file in the Backups folder: the project's stem and then tail. A file
// name holds at most 255 bytes. A long stem is shortened, at a character
// boundary, rather than the tail: cutting the tail made every slot the same
// file, so rotation deleted the only backup.
std::string InBackupsFolder(const std::string& projectPath, const std::string& tail) {
    std::string folder, name;
    SplitProjectPath(projectPath, folder, name);
    std::string stem = StemOf(name);
    constexpr size_t kNameMax = 255;
    if (stem.size() + tail.size() > kNameMax) {
        size_t n = kNameMax > tail.size() ? kNameMax - tail.size() : 0;
        while (n > 0 && (static_cast<unsigned char>(stem[n]) & 0xC0) == 0x80) --n;
        stem.resize(n);
    }
    return BackupsFolder(projectPath) + "/" + stem + tail;
}

}  // namespace

std::string GetBackupPath(const std::string& projectPath, int slot) {
    return InBackupsFolder(projectPath, ".backup" + std::to_string(slot) + ".qfproj");
}

void RotateBackups(const std::string& projectPath, int maxSlots) {
    if (projectPath.empty() || maxSlots < 1) return;
    std::error_code ec;
    fs::create_directories(BackupsFolder(projectPath), ec);
    fs::remove(GetBackupPath(projectPath, maxSlots), ec);
    for (int k = maxSlots - 1; k >= 1; --k) {
        // rename replaces the target in one step; a missing slot just fails.
        fs::rename(GetBackupPath(projectPath, k), GetBackupPath(projectPath, k + 1), ec);
    }
}

bool HasBackups(const std::string& projectPath) { return ExistsOrThrow(GetBackupPath(projectPath, 1)); }

std::string GetLockPath(const std::string& projectPath) { return projectPath + ".lock"; }

bool HasProjectLock(const std::string& projectPath) { return ExistsOrThrow(GetLockPath(projectPath)); }

namespace {

// The lock file this process holds open, with an exclusive flock on it for
// as long as the project is open here. The flock is what another instance
// tests: it holds whatever runtime folder, session or pid namespace either
// instance runs in, and goes with the process however it ends. The pid in
// the file is for the people reading it (and for earlier versions, which
// hold no flock).
struct HeldLock {
    std::mutex mutex;
    std::string path;
    FileDescriptor fd;
    int pid = 0;  // the process that took it (a forked child does not hold it)
};

HeldLock& TheHeldLock() {
    static HeldLock held;
    return held;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file now at lockPath is the one this process holds.
bool HoldsLockFile(HeldLock& held, const std::string& lockPath) {
    struct stat mine {}, there {};
    return held.fd.fd >= 0 && held.pid == CurrentProcessId() && held.path == lockPath &&
           ::fstat(held.fd.fd, &mine) == 0 && ::stat(lockPath.c_str(), &there) == 0 && SameFile(mine, there);
}

// Whether some process holds a flock on the (regular) file at lockPath.
bool LockFileHeldElsewhere(const std::string& lockPath) {
    FileDescriptor file(::open(lockPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::flock(file.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

LockHolder InspectProjectLock(const std::string& projectPath) {
    const std::string lockPath = GetLockPath(projectPath);
    if (!HasProjectLock(projectPath)) return LockHolder::None;
    {
        HeldLock& held = TheHeldLock();
        std::lock_guard<std::mutex> guard(held.mutex);
        if (HoldsLockFile(held, lockPath)) return LockHolder::ThisProcess;
    }
    if (LockFileHeldElsewhere(lockPath)) return LockHolder::OtherRunning;
    const int pid = ReadLockPid(lockPath);
    if (pid == CurrentProcessId()) return LockHolder::ThisProcess;
    if (IsSameProgramRunning(pid)) return LockHolder::OtherRunning;
    return LockHolder::Stale;
}

void WriteLockFile(UIState& ui, const std::string& projectPath) {
    const std::string lockPath = GetLockPath(projectPath);
    ui.project.lockPath = lockPath;
    HeldLock& held = TheHeldLock();
    std::lock_guard<std::mutex> guard(held.mutex);
    if (HoldsLockFile(held, lockPath)) return;  // ours already, pid and flock
    char text[32];
    std::snprintf(text, sizeof text, "pid=%d\n", CurrentProcessId());
    AtomicWriteFile(lockPath, text);  // a lock that cannot be written is not reported
    FileDescriptor file(::open(lockPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0)
        return;
    // One project is open at a time: the lock held before is let go.
    held.fd.Close();
    held.fd.fd = file.fd;
    file.fd = -1;
    held.path = lockPath;
    held.pid = CurrentProcessId();
}

void WriteLockFile(const std::string& projectPath) { WriteLockFile(gUIState, projectPath); }

bool TakeProjectLock(UIState& ui, const std::string& projectPath) {
    LockHolder holder = LockHolder::None;
    try {
        holder = InspectProjectLock(projectPath);
    } catch (const fs::filesystem_error&) {
        // Unknown: writing is what an unreadable lock would get anyway.
    }
    if (holder == LockHolder::OtherRunning) {
        if (ui.project.lockPath == GetLockPath(projectPath)) ui.project.lockPath.clear();
        return false;
    }
    WriteLockFile(ui, projectPath);
    return true;
}

void ReleaseProjectLock(UIState& ui) {
    HeldLock& held = TheHeldLock();
    std::lock_guard<std::mutex> guard(held.mutex);
    if (!ui.project.lockPath.empty() &&
        (HoldsLockFile(held, ui.project.lockPath) || ReadLockPid(ui.project.lockPath) == CurrentProcessId())) {
        std::error_code ec;
        fs::remove(ui.project.lockPath, ec);
    }
    if (held.path == ui.project.lockPath) {
        held.fd.Close();
        held.path.clear();
    }
    ui.project.lockPath.clear();
}

void ReleaseProjectLock() { ReleaseProjectLock(gUIState); }

std::vector<std::string> RecoverableBackups(const std::string& projectPath) {
    std::error_code projectError;
    const auto projectTime = fs::last_write_time(projectPath, projectError);
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    for (int slot = 1; slot <= kMaxBackupSlots; ++slot) {
        const std::string backup = GetBackupPath(projectPath, slot);
        std::error_code ec;
        if (!fs::is_regular_file(backup, ec)) continue;
        const auto time = fs::last_write_time(backup, ec);
        if (ec || (!projectError && time <= projectTime)) continue;
        found.emplace_back(time, backup);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return paths;
}

bool BackupIsNewerThanProject(const std::string& projectPath) {
    std::error_code backupError, projectError;
    const auto backupTime = fs::last_write_time(GetBackupPath(projectPath, 1), backupError);
    const auto projectTime = fs::last_write_time(projectPath, projectError);
    if (backupError) return false;
    if (projectError) return true;
    return backupTime > projectTime;
}

// [SECTION] The recovery mark

namespace {

constexpr std::string_view kMarkHeader = "#qf_recovery_mark\tv1";
// A mark is a few short lines; anything longer is not one.
constexpr size_t kMaxMarkBytes = 8192;

// The project a mark names, as one text for any spelling of its path: the
// absolute path with links and "." / ".." resolved as far as it exists.
std::string ProjectIdentity(const std::string& projectPath) {
    std::error_code ec;
    fs::path identity = fs::weakly_canonical(fs::absolute(projectPath, ec), ec);
    if (ec) identity = fs::absolute(projectPath, ec).lexically_normal();
    return identity.string();
}

// The size and SHA-256 of the regular file at path; false when it is none.
bool FileSizeAndHash(const std::string& path, uint64_t& size, std::string& sha256) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string content;
    if (!ReadWholeRegularFile(file.fd, static_cast<uint64_t>(st.st_size), content)) return false;
    size = content.size();
    sha256 = DigestHex(Sha256(content));
    return true;
}

// The marked fields, from the mark's text; false when the text is not a
// mark this program writes.
struct MarkFields {
    std::string project, backup, sha256;
    uint64_t size = 0;
};

bool ParseMark(std::string_view text, MarkFields& fields) {
    bool header = false, project = false, backup = false, size = false, hash = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;  // a whole mark ends with a line end
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!header) {
            if (line != kMarkHeader) return false;
            header = true;
            continue;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        const std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "project" && !project) {
            fields.project = TsvUnescape(value);
            project = !fields.project.empty();
        } else if (key == "backup" && !backup) {
            fields.backup = TsvUnescape(value);
            backup = !fields.backup.empty();
        } else if (key == "size" && !size) {
            if (value.empty() || value.size() > 19) return false;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                fields.size = fields.size * 10 + static_cast<uint64_t>(c - '0');
            }
            size = true;
        } else if (key == "sha256" && !hash) {
            if (value.size() != 64 || !std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }))
                return false;
            fields.sha256 = std::string(value);
            hash = true;
        } else {
            return false;
        }
    }
    return header && project && backup && size && hash;
}

// The backup slot of the project whose file name is name; 0 for none.
int BackupSlotNamed(const std::string& projectPath, const std::string& name) {
    for (int slot = 1; slot <= kMaxBackupSlots; ++slot)
        if (fs::path(GetBackupPath(projectPath, slot)).filename().string() == name) return slot;
    return 0;
}

RecoveryMark Ignored(RecoveryMarkState state, std::string reason) {
    RecoveryMark mark;
    mark.state = state;
    mark.reason = std::move(reason);
    return mark;
}

}  // namespace

std::string GetRecoveryMarkPath(const std::string& projectPath) { return InBackupsFolder(projectPath, ".recovery"); }

bool WriteRecoveryMark(const std::string& projectPath, const std::string& backupPath, std::string& why) {
    const std::string name = fs::path(backupPath).filename().string();
    const int slot = BackupSlotNamed(projectPath, name);
    if (slot == 0 || GetBackupPath(projectPath, slot) != backupPath) {
        why = "not a backup of this project";
        return false;
    }
    uint64_t size = 0;
    std::string sha256;
    if (!FileSizeAndHash(backupPath, size, sha256)) {
        why = "the backup cannot be read";
        return false;
    }
    std::string text(kMarkHeader);
    text += "\nproject\t" + TsvEscape(ProjectIdentity(projectPath));
    text += "\nbackup\t" + TsvEscape(name);
    text += "\nsize\t" + std::to_string(size);
    text += "\nsha256\t" + sha256 + "\n";
    return AtomicWriteFile(GetRecoveryMarkPath(projectPath), text, why);
}

RecoveryMark CheckRecoveryMark(const std::string& projectPath) {
    const std::string markPath = GetRecoveryMarkPath(projectPath);
    std::string text;
    {
        FileDescriptor file(::open(markPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (file.fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return RecoveryMark{};
        if (!ReadWholeRegularFile(file.fd, kMaxMarkBytes, text))
            return Ignored(RecoveryMarkState::Unreadable, "the mark cannot be read");
    }
    MarkFields fields;
    if (!ParseMark(text, fields)) return Ignored(RecoveryMarkState::Unreadable, "not a recovery mark");
    if (fields.project != ProjectIdentity(projectPath))
        return Ignored(RecoveryMarkState::OtherProject, "it was written for " + fields.project);
    const int slot = BackupSlotNamed(projectPath, fields.backup);
    if (slot == 0) return Ignored(RecoveryMarkState::Unreadable, "it names no backup of this project");
    const std::string backupPath = GetBackupPath(projectPath, slot);
    uint64_t size = 0;
    std::string sha256;
    if (!FileSizeAndHash(backupPath, size, sha256))
        return Ignored(RecoveryMarkState::BackupMissing, "its backup " + fields.backup + " is gone");
    if (size != fields.size || sha256 != fields.sha256)
        return Ignored(RecoveryMarkState::BackupChanged, "its backup " + fields.backup + " changed since");
    std::error_code backupError, projectError;
    const auto backupTime = fs::last_write_time(backupPath, backupError);
    const auto projectTime = fs::last_write_time(projectPath, projectError);
    if (backupError || (!projectError && backupTime <= projectTime))
        return Ignored(RecoveryMarkState::NotNewer, "the project was saved after its backup " + fields.backup);
    RecoveryMark mark;
    mark.state = RecoveryMarkState::Valid;
    mark.backupPath = backupPath;
    return mark;
}

void RemoveRecoveryMark(const std::string& projectPath) {
    std::error_code ec;
    fs::remove(GetRecoveryMarkPath(projectPath), ec);
}
