#include "documents/ProjectBackups.h"

#include "documents/ProjectWriter.h"
#include "model/AtomicWrite.h"
#include "platform/FileDescriptor.h"
#include "platform/ProcessQuery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <string>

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

}  // namespace

std::string GetBackupPath(const std::string& projectPath, int slot) {
    std::string folder, name;
    SplitProjectPath(projectPath, folder, name);
    // A file name holds at most 255 bytes. A long stem is shortened, at a
    // character boundary, rather than the slot number: cutting the tail made
    // every slot the same file, so rotation deleted the only backup.
    const std::string tail = ".backup" + std::to_string(slot) + ".qfproj";
    std::string stem = StemOf(name);
    constexpr size_t kNameMax = 255;
    if (stem.size() + tail.size() > kNameMax) {
        size_t n = kNameMax > tail.size() ? kNameMax - tail.size() : 0;
        while (n > 0 && (static_cast<unsigned char>(stem[n]) & 0xC0) == 0x80) --n;
        stem.resize(n);
    }
    return BackupsFolder(projectPath) + "/" + stem + tail;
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

LockHolder InspectProjectLock(const std::string& projectPath) {
    const std::string lockPath = GetLockPath(projectPath);
    if (!HasProjectLock(projectPath)) return LockHolder::None;
    const int pid = ReadLockPid(lockPath);
    if (pid == CurrentProcessId()) return LockHolder::ThisProcess;
    if (IsSameProgramRunning(pid)) return LockHolder::OtherRunning;
    return LockHolder::Stale;
}

void WriteLockFile(UIState& ui, const std::string& projectPath) {
    const std::string lockPath = GetLockPath(projectPath);
    char text[32];
    std::snprintf(text, sizeof text, "pid=%d\n", CurrentProcessId());
    AtomicWriteFile(lockPath, text);  // a lock that cannot be written is not reported
    ui.project.lockPath = lockPath;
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
    if (!ui.project.lockPath.empty() && ReadLockPid(ui.project.lockPath) == CurrentProcessId()) {
        std::error_code ec;
        fs::remove(ui.project.lockPath, ec);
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
