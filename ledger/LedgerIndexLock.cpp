// The ledger's index lock.
//
// Protocol. Writers of this program on this machine serialise on an flock(2)
// of "<ledger>/index.flock", a file that is never deleted: the kernel drops
// the lock when its holder exits or crashes, so a dead holder can never
// block the ledger and a live one is never judged stale. With the flock held
// the writer creates the marker directory "<ledger>/index.lock" (mode 0700)
// that peers without the flock (a copy of the ledger on a share, another
// build) look for, and writes an "owner" file into it: pid, host, start time
// and a token unique to this lock object. While it holds the lock a
// heartbeat thread rewrites the owner file and touches the directory every
// refreshEvery, so a long rebuild is never mistaken for a dead writer.
//
// A marker found in place is judged by this process's own clock only (the
// file times may come from another machine's clock): it is stale at once
// when its owner is this host and its pid is gone (or is this process, which
// holds the flock and so cannot hold the marker too), and otherwise once it
// has stayed unchanged for staleAge while watched. A stale marker is renamed
// to a unique name before it is deleted, so two removers never delete a
// fresh marker between them; anything at "index.lock" that is not a
// directory owned by this user (a file, a symbolic link) is never removed and
// counts as held. Release removes the marker only when the owner file still
// carries this object's token.
//
// A writer that cannot get the lock within giveUpAfter goes on unlocked;
// its caller then leaves the needs-rebuild mark (see the header).
#include "ledger/LedgerIndexLock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

LedgerLockTiming gLedgerLockTiming;

namespace {

using Clock = std::chrono::steady_clock;

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string NewToken() {
    static std::atomic<uint64_t> counter{0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::string token = std::to_string(::getpid());
    token.append("-").append(std::to_string(counter.fetch_add(1) + 1)).append("-").append(std::to_string(ns));
    return token;
}

bool ReadSmallFile(const std::string& path, std::string& text) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd < 0) return false;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0) return false;
    text.assign(buffer, static_cast<size_t>(n));
    return true;
}

bool WriteSmallFile(const std::string& path, const std::string& text, int flags) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    if (fd.fd < 0) return false;
    return ::write(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fd.Close();
}

// The value after "key=" on its own line of the owner file, or "".
std::string OwnerField(const std::string& owner, const std::string& key) {
    const std::string tag = key + "=";
    for (size_t at = 0; at < owner.size();) {
        size_t end = owner.find('\n', at);
        if (end == std::string::npos) end = owner.size();
        if (owner.compare(at, tag.size(), tag) == 0) return owner.substr(at + tag.size(), end - at - tag.size());
        at = end + 1;
    }
    return {};
}

// The owner file: who holds the marker, and a beat count the heartbeat raises.
std::string OwnerText(const std::string& token, uint64_t beat) {
    std::string text;
    text.append("pid=").append(std::to_string(::getpid()));
    text.append("\nhost=").append(HostName());
    text.append("\ntime=").append(std::to_string(static_cast<long long>(std::time(nullptr))));
    text.append("\ntoken=").append(token);
    text.append("\nbeat=").append(std::to_string(beat)).append("\n");
    return text;
}

// What a waiter watches of a marker: any change means its holder is alive.
struct MarkerLook {
    bool exists = false;
    bool removable = false;  // a directory owned by this user
    std::string signature;
    std::string owner;
};

MarkerLook LookAtMarker(const std::string& path) {
    MarkerLook look;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return look;
    look.exists = true;
    look.removable = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    look.signature = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode) + ":" +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (look.removable && ReadSmallFile(path + "/owner", look.owner)) {
        struct stat ost {};
        if (::lstat((path + "/owner").c_str(), &ost) == 0)
            look.signature.append(":")
                .append(std::to_string(ost.st_mtim.tv_sec))
                .append(".")
                .append(std::to_string(ost.st_mtim.tv_nsec));
        look.signature += ":" + look.owner;
    }
    return look;
}

// Marker left by a writer of this host that is gone, or by this process
// (which holds the flock, so no live lock object of it holds the marker).
bool OwnerIsGone(const std::string& owner, const std::string& host, bool holdingFlock) {
    if (owner.empty() || host.empty() || OwnerField(owner, "host") != host) return false;
    const std::string pidText = OwnerField(owner, "pid");
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (pidText.empty() || *end != '\0' || pid <= 0) return false;
    if (pid == ::getpid()) return holdingFlock;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Renames the marker away first, then deletes it (never following links).
void RemoveMarker(const std::string& path, const std::string& token) {
    const std::string away = path + ".stale-" + token;
    if (::rename(path.c_str(), away.c_str()) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(away, ec);
}

} // namespace

LedgerIndexLock::LedgerIndexLock(const std::string& dir) : dir_(dir), token_(NewToken()) {
    path_ = dir + "/index.lock";
    const Clock::time_point deadline = Clock::now() + gLedgerLockTiming.giveUpAfter;
    auto pause = std::chrono::milliseconds(1);
    auto nap = [&pause] {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    };

    if (dir.empty()) {
        std::printf("[Ledger] index lock busy - appending unlocked (rebuild will heal)\n");
        return;
    }
    // The flock first; a missing ledger folder or a file we cannot own
    // leaves only the marker to go by.
    flock_.fd = ::open((dir + "/index.flock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (flock_.fd >= 0 && (::fstat(flock_.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        flock_.Close();
    bool gaveUp = false;
    if (flock_.fd >= 0) {
        while (::flock(flock_.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                flock_.Close();
                break;
            }
            if (Clock::now() >= deadline) {
                gaveUp = true;
                break;
            }
            nap();
        }
    }

    if (!gaveUp) {
        const std::string host = HostName();
        std::string watched;
        Clock::time_point unchangedSince = Clock::now();
        pause = std::chrono::milliseconds(1);
        for (;;) {
            if (TryTakeMarker()) break;
            if (errno != EEXIST) break;  // no ledger folder, no permission: nothing to wait for
            const MarkerLook look = LookAtMarker(path_);
            if (!look.exists) {  // removed meanwhile: try again at once
                if (Clock::now() >= deadline) break;
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (look.signature != watched) {
                watched = look.signature;
                unchangedSince = now;
            }
            const bool stale = (look.removable && OwnerIsGone(look.owner, host, flock_.fd >= 0)) ||
                               now - unchangedSince >= gLedgerLockTiming.staleAge;
            if (stale && look.removable) {
                std::printf("[Ledger] removing a stale index lock\n");
                RemoveMarker(path_, token_);
                watched.clear();
                continue;
            }
            if (stale || now >= deadline) break;  // a marker we may not remove counts as held
            nap();
        }
    }

    if (held_) {
        StartHeartbeat();
        return;
    }
    std::printf("[Ledger] index lock busy - appending unlocked (rebuild will heal)\n");
}

bool LedgerIndexLock::TryTakeMarker() {
    if (::mkdir(path_.c_str(), 0700) != 0) return false;
    WriteSmallFile(path_ + "/owner", OwnerText(token_, 0), O_CREAT | O_EXCL);
    held_ = true;
    return true;
}

void LedgerIndexLock::Refresh() {
    if (!held_) return;
    static std::atomic<uint64_t> beats{0};
    const std::string owner = OwnerText(token_, beats.fetch_add(1) + 1);
    // Only a marker that is still ours is touched.
    std::string current;
    if (!ReadSmallFile(path_ + "/owner", current) || OwnerField(current, "token") != token_) return;
    WriteSmallFile(path_ + "/owner", owner, O_TRUNC);
    ::utimensat(AT_FDCWD, path_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

void LedgerIndexLock::StartHeartbeat() {
    heartbeat_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(heartbeatMutex_);
        while (!heartbeatWake_.wait_for(lock, gLedgerLockTiming.refreshEvery, [this] { return heartbeatStop_; })) {
            lock.unlock();
            Refresh();
            lock.lock();
        }
    });
}

void LedgerIndexLock::StopHeartbeat() {
    if (!heartbeat_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(heartbeatMutex_);
        heartbeatStop_ = true;
    }
    heartbeatWake_.notify_all();
    heartbeat_.join();
}

LedgerIndexLock::~LedgerIndexLock() {
    StopHeartbeat();
    if (held_) {
        std::string owner;
        // A marker that is no longer ours (removed as stale and taken by
        // another writer) is left to its new holder.
        if (ReadSmallFile(path_ + "/owner", owner) && OwnerField(owner, "token") == token_) RemoveMarker(path_, token_);
    }
    // flock_ closes after this body: the marker goes before the flock.
}

//-----------------------------------------------------------------------------
// [SECTION] Needs-rebuild mark
//-----------------------------------------------------------------------------

namespace {

constexpr std::string_view kRecordingMarkPrefix = "index.pending-";

// The recording marks in dir whose writer is gone: its pid (the name's first
// number) no longer runs on this host and no one holds the file locked. A
// writer's own pid always runs, so the moment between its create and its
// flock is safe.
std::vector<std::string> DeadRecordingMarks(const std::string& dir) {
    std::vector<std::string> dead;
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return dead;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, kRecordingMarkPrefix.size()) != kRecordingMarkPrefix) continue;
        const std::string rest(name.substr(kRecordingMarkPrefix.size()));
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (end == rest.c_str() || *end != '-' || pid <= 0) continue;
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = dir + "/" + std::string(name);
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) dead.push_back(path);
    }
    ::closedir(folder);
    return dead;
}

} // namespace

LedgerRecordingMark::LedgerRecordingMark(const std::string& dir) {
    if (dir.empty()) return;
    path_ = dir + "/" + std::string(kRecordingMarkPrefix) + NewToken();
    fd_.fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_.fd < 0) {
        path_.clear();
        LedgerMarkIndexNeedsRebuild(dir);
        return;
    }
    ::flock(fd_.fd, LOCK_EX | LOCK_NB);
}

LedgerRecordingMark::~LedgerRecordingMark() {
    // Removed before the flock goes, so no one sees it unlocked.
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::string LedgerNeedsRebuildPath(const std::string& dir) {
    return dir + "/index.needs-rebuild";
}

bool LedgerMarkIndexNeedsRebuild(const std::string& dir) {
    if (dir.empty()) return false;
    const std::string line = std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    FileDescriptor fd(::open(LedgerNeedsRebuildPath(dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                             0600));
    if (fd.fd < 0) return false;
    return ::write(fd.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fd.Close();
}

bool LedgerIndexNeedsRebuild(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    return ::lstat(LedgerNeedsRebuildPath(dir).c_str(), &st) == 0 || !DeadRecordingMarks(dir).empty();
}

bool LedgerTakeIndexRebuildMark(const std::string& dir) {
    if (dir.empty()) return false;
    bool taken = false;
    for (const std::string& path : DeadRecordingMarks(dir)) taken = ::unlink(path.c_str()) == 0 || taken;
    const std::string away = LedgerNeedsRebuildPath(dir) + ".taken-" + NewToken();
    if (::rename(LedgerNeedsRebuildPath(dir).c_str(), away.c_str()) != 0) return taken;
    ::unlink(away.c_str());
    return true;
}
