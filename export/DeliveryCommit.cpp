// A delivery put in place as one step (see DeliveryCommit.h).
#include "export/DeliveryCommit.h"

#include "export/DeliveryStarts.h"
#include "export/ExportFailure.h"
#include "ledger/LedgerRecording.h"
#include "ledger/LedgerRecover.h"
#include "model/AtomicWrite.h"
#include "model/Paths.h"
#include "model/Sha256.h"
#include "model/TestSeams.h"
#include "model/TsvEscape.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderAt.h"
#include "platform/RandomBytes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedPrefix = ".qf-export-";
constexpr std::string_view kStagedSuffix = ".part";
constexpr std::string_view kJournalSuffix = ".commit";
constexpr std::string_view kJournalHeader = "#qf_export_commit\tv2";
constexpr std::string_view kOlderJournalHeader = "#qf_export_commit\tv1";
constexpr std::string_view kJournalEnd = "#end\t";
constexpr std::string_view kSidecarSuffix = ".qfprints.json";
constexpr std::string_view kFolderLockName = ".qf-export-lock";
constexpr char kJournalKeyName[] = "export-journal.key";
// What one journal may hold: far more than a delivery writes, far less than
// would stall the export that reads it.
constexpr size_t kMaxJournalBytes = size_t(16) << 20;
constexpr size_t kMaxJournalEntries = 65536;
// What a staged text gathers before each write.
constexpr size_t kStageBufferBytes = size_t(1) << 20;

std::atomic<uint64_t> gStagedCounter{0};

// Where the delivery under way in this process stands, for an end that
// cannot wait for it (AbandonOwnDelivery): once given up, it stays so, as
// the process is leaving.
enum DeliveryPhase : int { kNoDelivery, kStaging, kGivenUp, kCommitted };
std::atomic<int> gDeliveryPhase{kNoDelivery};

// Moves the phase to `to` unless the delivery was given up; the phase it
// found.
int AdvancePhase(int to) {
    int phase = gDeliveryPhase.load();
    while (phase != kGivenUp && !gDeliveryPhase.compare_exchange_weak(phase, to)) {
    }
    return phase;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Digits only, at most 10 of them; -1 otherwise.
long ParsePid(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return -1;
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// "<digits>-<digits>" exactly: what a writer's temporary name ends with.
bool IsTempTail(std::string_view tail) {
    const size_t dash = tail.find('-');
    return dash != std::string_view::npos && ParsePid(tail.substr(0, dash)) >= 0 && ParsePid(tail.substr(dash + 1)) >= 0;
}

// The pid of a staged name ".qf-export-<pid>-<n>.part", or of a writer's
// own temporary file of one (".qf-export-<pid>-<n>.part.tmp-<pid>-<n>");
// -1 for any other name.
long PidOfStagedName(std::string_view name) {
    if (name.substr(0, kStagedPrefix.size()) != kStagedPrefix) return -1;
    const size_t part = name.find(kStagedSuffix, kStagedPrefix.size());
    if (part == std::string_view::npos) return -1;
    const std::string_view after = name.substr(part + kStagedSuffix.size());
    if (!after.empty() && (after.substr(0, 5) != ".tmp-" || !IsTempTail(after.substr(5)))) return -1;
    const std::string_view middle = name.substr(kStagedPrefix.size(), part - kStagedPrefix.size());
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos || ParsePid(middle.substr(dash + 1)) < 0) return -1;
    return ParsePid(middle.substr(0, dash));
}

// The pid of a journal name ".qf-export-<pid>.commit", -1 for any other.
long PidOfJournalName(std::string_view name) {
    if (name.substr(0, kStagedPrefix.size()) != kStagedPrefix || !EndsWith(name, kJournalSuffix)) return -1;
    return ParsePid(name.substr(kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kJournalSuffix.size()));
}

// The writer's pid of a journal's own temporary file
// (".qf-export-<pid>.commit.tmp-<writer>-<n>"), -1 for any other name.
long PidOfJournalTemp(std::string_view name) {
    const size_t tmp = name.find(".tmp-");
    if (tmp == std::string_view::npos || PidOfJournalName(name.substr(0, tmp)) < 0) return -1;
    const std::string_view tail = name.substr(tmp + 5);
    if (!IsTempTail(tail)) return -1;
    return ParsePid(tail.substr(0, tail.find('-')));
}

// A path in the journal: relative to the output folder when it lies inside.
std::string JournalPath(const std::string& folder, const std::string& path) {
    const std::string prefix = folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The SHA-256 of the regular file open at fd, read a piece at a time: a
// sidecar is as large as its delivery makes it.
bool FileSha256(int fd, std::string& hex) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Sha256Stream digest;
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    hex = DigestHex(digest.Final());
    return true;
}

// A test switch: every rename of a commit waits this many milliseconds, so
// that exports running at once overlap there.
std::chrono::milliseconds RenamePause() {
    const char* value = TestSeamValue("QF_TEST_SLOW_DELIVERY_RENAMES");
    return std::chrono::milliseconds(value ? std::min(std::atol(value), 10000L) : 0L);
}

// Adds a folder the export holding the folder lock stages a file in to the
// record of the delivery under way, once (see NoteFolderMadeByExport).
void NoteFolderStagedInto(const std::string& folder);

// Renames every staged file that is still there over its final name; a
// staged file already gone was renamed before. False when one could not be.
bool RenameIntoPlace(const std::vector<std::pair<std::string, std::string>>& files, std::string& why) {
    bool ok = true;
    std::set<std::string> folders;
    const std::chrono::milliseconds pause = RenamePause();
    for (const auto& [staged, final] : files) {
        if (!IsRegularFile(staged)) continue;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        if (::rename(staged.c_str(), final.c_str()) != 0) {
            if (ok) why = final + ": " + std::strerror(errno);
            ok = false;
            continue;
        }
        folders.insert(fs::path(final).parent_path().string());
    }
    for (const std::string& folder : folders) SyncFolder(folder);
    return ok;
}

//-----------------------------------------------------------------------------
// The install's journal key
//-----------------------------------------------------------------------------

bool IsHexText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key in the file at path: 64 hex digits in a regular file of this
// user's that no one else may read.
bool ReadJournalKey(const std::string& path, std::string& key) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    std::string text;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
        !ReadWholeRegularFile(fd.fd, 64, text) || text.size() != 64 || !IsHexText(text))
        return false;
    key = std::move(text);
    return true;
}

// A new key of 32 random bytes, written whole under a private temporary
// name and linked to path (which fails when another process made one
// first; then that one is read).
bool CreateJournalKey(const std::string& path, std::string& key) {
    uint8_t bytes[32];
    if (!RandomBytes(bytes, sizeof bytes)) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(gStagedCounter.fetch_add(1));
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) return false;
    const bool written = ::write(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd.fd) == 0;
    const bool closed = fd.Close();
    const bool linked = written && closed && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    if (linked) {
        key = std::move(text);
        return true;
    }
    return ReadJournalKey(path, key);
}

// The secret this install signs its commit journals with (in the
// application's data folder, readable by this user only); "" when there is
// none to be had, and then no journal is trusted.
std::string JournalKey() {
    static std::mutex mutex;
    static std::string cachedPath, cachedKey;
    const std::string dir = GetAppDataDir();
    if (dir.empty()) return {};
    const std::string path = dir + "/" + kJournalKeyName;
    std::lock_guard<std::mutex> lock(mutex);
    if (path == cachedPath && !cachedKey.empty()) return cachedKey;
    std::string key;
    if (!ReadJournalKey(path, key)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 || !CreateJournalKey(path, key)) {
            std::printf("[Export] the key that marks this program's commit journals could not be read or made: %s\n",
                        path.c_str());
            return {};
        }
    }
    cachedPath = path;
    cachedKey = key;
    return key;
}

std::string JournalSignature(std::string_view body) {
    const std::string key = JournalKey();
    return key.empty() ? std::string() : DigestHex(HmacSha256(key, body));
}

//-----------------------------------------------------------------------------
// Reading a journal
//-----------------------------------------------------------------------------

// One file of a journal: staged and final names relative to the output
// folder, and the staged file as it was written (inode, size, modification
// time, and for the prints sidecar the SHA-256 of its text).
struct JournalEntry {
    std::string staged, final;
    uint64_t inode = 0, size = 0, mtimeNs = 0;
    std::string sha256;
};

struct Journal {
    ProcessInstance owner;
    int64_t committedNs = 0;
    std::vector<JournalEntry> entries;
};

int64_t RealTimeNs() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return fields;
        at = tab + 1;
    }
}

// Whether a relative name is one a delivery writes: in the output folder,
// its "Clips" or "Tracks", an AAF session folder or its "Audio Files"; a
// WAV, an AAF composition, the delivery report or the prints sidecar.
bool IsDeliveryName(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') return false;
    std::vector<std::string> parts;
    for (const fs::path& part : fs::path(relative)) parts.push_back(part.string());
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].empty() || parts[i] == "." || parts[i] == ".." || (i + 1 < parts.size() && parts[i][0] == '.'))
            return false;
    const std::string& name = parts.back();
    if (name.rfind(kStagedPrefix, 0) == 0 || parts.size() > 3) return false;
    if (parts.size() == 3 && parts[1] != "Audio Files") return false;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return EndsWith(lower, ".wav") || EndsWith(lower, ".aaf") || EndsWith(name, " delivery.txt") ||
           EndsWith(name, kSidecarSuffix);
}

enum class JournalRead { Ours, Unverified, NotOurs, Unsound };

// Reads the journal at path. Ours: signed by this install. Unverified: a
// whole journal of this program's form for process pid whose signature
// cannot be checked here (the key was lost, or the folder came from another
// installation): it is obeyed only where the disk bears out every file it
// lists (SettleJournal). NotOurs: neither (a user's file, a planted one, one
// of an earlier version); Unsound: signed, but naming anything a delivery of
// process pid would not have staged or written (it moves nothing).
JournalRead ReadJournal(int dir, const std::string& name, long pid, Journal& journal, std::string& why) {
    std::string text;
    {
        FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!ReadWholeRegularFile(fd.fd, kMaxJournalBytes, text)) {
            why = "not a file this program wrote, or larger than any journal";
            return JournalRead::NotOurs;
        }
    }
    if (text.rfind(kOlderJournalHeader, 0) == 0) {
        why = "written by an earlier version, which did not sign its journals";
        return JournalRead::NotOurs;
    }
    const size_t end = text.rfind(std::string("\n") + std::string(kJournalEnd));
    if (text.rfind(kJournalHeader, 0) != 0 || end == std::string::npos || text.back() != '\n') {
        why = "not a whole commit journal";
        return JournalRead::NotOurs;
    }
    const std::string_view body = std::string_view(text).substr(0, end + 1);
    const std::string_view mac = std::string_view(text).substr(end + 1 + kJournalEnd.size(),
                                                               text.size() - end - 2 - kJournalEnd.size());
    const std::string expected = JournalSignature(body);
    const bool signedHere = !expected.empty() && EqualInConstantTime(mac, expected);
    const JournalRead sound = signedHere ? JournalRead::Ours : JournalRead::Unverified;
    const JournalRead unsound = signedHere ? JournalRead::Unsound : JournalRead::NotOurs;
    if (!signedHere) why = "not signed by this installation";
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < body.size();) {
        const size_t next = body.find('\n', at);
        lines.push_back(body.substr(at, next - at));
        at = next + 1;
    }
    if (signedHere) why = "it names files its export did not stage or would not write";
    if (lines.size() < 3 || lines.size() - 3 > kMaxJournalEntries) return unsound;
    const std::vector<std::string_view> owner = SplitTabs(lines[1]), committed = SplitTabs(lines[2]);
    uint64_t ownerPid = 0, ticks = 0, at = 0;
    if (owner.size() != 4 || owner[0] != "#owner" || !ParseNumber(owner[1], ownerPid) ||
        static_cast<long>(ownerPid) != pid || !ParseNumber(owner[2], ticks) || committed.size() != 2 ||
        committed[0] != "#committed" || !ParseNumber(committed[1], at))
        return unsound;
    journal.owner = ProcessInstance{pid, ticks, std::string(owner[3])};
    journal.committedNs = static_cast<int64_t>(at);
    for (size_t i = 3; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = SplitTabs(lines[i]);
        JournalEntry entry;
        if (fields.size() != 6 || !ParseNumber(fields[2], entry.inode) || !ParseNumber(fields[3], entry.size) ||
            !ParseNumber(fields[4], entry.mtimeNs))
            return unsound;
        entry.staged = TsvUnescape(fields[0]);
        entry.final = TsvUnescape(fields[1]);
        entry.sha256 = fields[5] == "-" ? std::string() : std::string(fields[5]);
        const fs::path s(entry.staged), f(entry.final);
        if (!IsDeliveryName(entry.final) || s.parent_path() != f.parent_path() ||
            s.filename().string().find(".tmp-") != std::string::npos ||
            PidOfStagedName(s.filename().string()) != pid ||
            (EndsWith(entry.final, kSidecarSuffix) && (entry.sha256.size() != 64 || !IsHexText(entry.sha256))))
            return unsound;
        journal.entries.push_back(std::move(entry));
    }
    // This program never commits an empty delivery.
    if (!signedHere && journal.entries.empty()) return JournalRead::NotOurs;
    return sound;
}

// The folders of a journal's entries, opened from the output folder (held
// open at dir) one element at a time without following a link; -1 for one
// that is not a real folder there.
class EntryFolders {
public:
    explicit EntryFolders(int dir) : root_(dir < 0 ? -1 : ::fcntl(dir, F_DUPFD_CLOEXEC, 0)) {}
    int Open(const std::string& relativeFolder) {
        if (relativeFolder.empty()) return root_.fd;
        auto found = opened_.find(relativeFolder);
        if (found != opened_.end()) return found->second->fd;
        const fs::path rel(relativeFolder);
        const int parent = rel.has_parent_path() ? Open(rel.parent_path().string()) : root_.fd;
        auto fd = std::make_unique<FileDescriptor>(
            parent < 0 ? -1
                       : ::openat(parent, rel.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int result = fd->fd;
        opened_[relativeFolder] = std::move(fd);
        return result;
    }

private:
    FileDescriptor root_;
    std::map<std::string, std::unique_ptr<FileDescriptor>> opened_;
};

std::string NameOf(const std::string& relative) { return fs::path(relative).filename().string(); }
std::string FolderOf(const std::string& relative) { return fs::path(relative).parent_path().string(); }

uint64_t MtimeNs(const struct stat& st) { return uint64_t(st.st_mtim.tv_sec) * 1000000000 + uint64_t(st.st_mtim.tv_nsec); }

bool StatAt(int dir, const std::string& name, struct stat& st) {
    return dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry's file as its export staged it: at the staged name, or already
// renamed to the final one (then staged is false).
bool IsOwnFile(int dir, const JournalEntry& e, const std::string& name) {
    struct stat st {};
    return StatAt(dir, name, st) && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_ino) == e.inode &&
           static_cast<uint64_t>(st.st_size) == e.size && MtimeNs(st) == e.mtimeNs;
}

bool TextHashMatches(int dir, const std::string& name, const std::string& sha256) {
    FileDescriptor fd(dir < 0 ? -1 : ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string digest;
    return FileSha256(fd.fd, digest) && digest == sha256;
}

// The journal at path, in the output folder held open at dir.
void RemoveJournal(int dir, const std::string& journal) {
    RemoveOwnFileAt(dir, NameOf(journal));
    ::fsync(dir);
}

// Where one of a journal's files stands now: still at its staged name, put
// in place at its final one, or neither (removed, or replaced by another
// file since).
enum class EntryState { Staged, Placed, Lost };

EntryState StateOf(EntryFolders& folders, const JournalEntry& e) {
    const int dir = folders.Open(FolderOf(e.final));
    for (const std::string& name : {NameOf(e.staged), NameOf(e.final)})
        if (IsOwnFile(dir, e, name) && (e.sha256.empty() || TextHashMatches(dir, name, e.sha256)))
            return name == NameOf(e.staged) ? EntryState::Staged : EntryState::Placed;
    return EntryState::Lost;
}

uint64_t CtimeNs(const struct stat& st) { return uint64_t(st.st_ctim.tv_sec) * 1000000000 + uint64_t(st.st_ctim.tv_nsec); }

// Whether a file of a later hand stands at the entry's final name: one put
// where the entry's own file had already been put (its staged name is gone,
// its final name holds another file), or one whose status changed after the
// commit. A copy can carry a modification time (cp -p, rsync -t, tar) but
// never the change time, so a delivery restored from a copy counts as later.
bool LaterFileAt(EntryFolders& folders, const JournalEntry& e, EntryState state, int64_t committedNs) {
    if (state == EntryState::Placed) return false;
    const int dir = folders.Open(FolderOf(e.final));
    struct stat there {}, staged {};
    if (!StatAt(dir, NameOf(e.final), there)) return false;
    if (state == EntryState::Lost && !StatAt(dir, NameOf(e.staged), staged)) return true;
    return static_cast<int64_t>(CtimeNs(there)) > committedNs;
}

// The files of an interrupted delivery that stand in place, and those of
// its names that hold another delivery's file, for a message that lets the
// user sort them out.
std::string WhichDeliveryHoldsWhat(EntryFolders& folders, const Journal& journal,
                                   const std::vector<EntryState>& states) {
    std::string ours, others;
    for (size_t i = 0; i < journal.entries.size(); ++i) {
        const JournalEntry& e = journal.entries[i];
        struct stat st {};
        if (states[i] != EntryState::Placed && !StatAt(folders.Open(FolderOf(e.final)), NameOf(e.final), st)) continue;
        std::string& list = states[i] == EntryState::Placed ? ours : others;
        list += (list.empty() ? "" : ", ") + e.final;
    }
    return "of the interrupted delivery: " + (ours.empty() ? std::string("none") : ours) +
           "; of another: " + (others.empty() ? std::string("none") : others);
}

// Settles the journal of an export that no longer runs: finishes its
// renames and records its prints, or, when a later delivery already stands
// in place of what it would replace, discards it with its staged files.
// Which files are the journal's is judged by what it staged (inode, size,
// modification time, and the sidecar's hash), never by a time alone. A
// journal this install did not sign (verified false) is obeyed only when
// every file it lists is found as it lists it; otherwise it moves nothing
// and stays, with its staged files, and the user is told which files of the
// folder belong to which delivery; its prints are never recorded. False
// when the journal stays.
bool SettleJournal(int dir, const std::string& folder, const std::string& path, const Journal& journal,
                   bool verified) {
    EntryFolders folders(dir);
    for (const JournalEntry& e : journal.entries) {
        if (folders.Open(FolderOf(e.final)) < 0) {
            if (!verified) return false;
            std::printf("[Export] a commit journal was discarded, as it names a folder that is a link or missing "
                        "(%s): %s\n",
                        FolderOf(e.final).c_str(), path.c_str());
            RemoveJournal(dir, path);
            return true;
        }
    }
    std::vector<EntryState> states;
    bool later = false, anyPlaced = false, anyLost = false;
    for (const JournalEntry& e : journal.entries) {
        states.push_back(StateOf(folders, e));
        later = later || LaterFileAt(folders, e, states.back(), journal.committedNs);
        anyPlaced = anyPlaced || states.back() == EntryState::Placed;
        anyLost = anyLost || states.back() == EntryState::Lost;
    }
    if (!verified && anyLost) {
        std::printf("[Export] left alone: %s looks like a commit journal but is not signed by this installation, "
                    "and its files are not as it lists them\n",
                    path.c_str());
        if (anyPlaced)
            std::printf("[Export] an interrupted delivery in %s could not be finished - %s\n", folder.c_str(),
                        WhichDeliveryHoldsWhat(folders, journal, states).c_str());
        return false;
    }
    if (later) {
        for (size_t i = 0; i < journal.entries.size(); ++i) {
            const JournalEntry& e = journal.entries[i];
            const int dir = folders.Open(FolderOf(e.staged));
            if (states[i] == EntryState::Staged) ::unlinkat(dir, NameOf(e.staged).c_str(), 0);
        }
        if (anyPlaced)
            std::printf("[Export] an interrupted delivery in %s was partly replaced by a later one and can be neither "
                        "finished nor undone - %s\n",
                        folder.c_str(), WhichDeliveryHoldsWhat(folders, journal, states).c_str());
        std::printf("[Export] a commit journal older than the delivery in its folder was discarded: %s\n",
                    path.c_str());
        RemoveJournal(dir, path);
        return true;
    }
    const std::chrono::milliseconds pause = RenamePause();
    int32_t placed = 0;
    std::set<std::string> sidecars, delivered;
    bool failed = false;
    for (size_t i = 0; i < journal.entries.size(); ++i) {
        const JournalEntry& e = journal.entries[i];
        const int dir = folders.Open(FolderOf(e.final));
        const std::string staged = NameOf(e.staged), final = NameOf(e.final);
        delivered.insert((fs::path(folder) / e.final).lexically_normal().string());
        if (states[i] == EntryState::Lost) continue;  // nothing of it to finish
        if (states[i] == EntryState::Staged) {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            if (::renameat(dir, staged.c_str(), dir, final.c_str()) != 0) {
                std::printf("[Export] an interrupted delivery could not be finished (%s: %s)\n", e.final.c_str(),
                            std::strerror(errno));
                failed = true;
                continue;
            }
            ++placed;
        }
        if (!e.sha256.empty()) sidecars.insert(e.final);
    }
    SyncFolder(folder);
    if (failed) return false;  // left for the next export; nothing is lost meanwhile
    if (!verified) {
        // The files are the delivery's own, as its journal lists them; what
        // its sidecar says of them has nothing this install signed behind it.
        std::printf("[Export] finished an interrupted delivery: %d file%s put in place; its prints were not "
                    "recorded, as its journal is not signed by this installation\n",
                    placed, placed == 1 ? "" : "s");
        RemoveJournal(dir, path);
        return true;
    }
    int32_t imported = 0;
    const auto deliveredHere = [&delivered](const std::string& outputPath) {
        return !outputPath.empty() && delivered.count(fs::path(outputPath).lexically_normal().string()) > 0;
    };
    // Each sidecar is read relative to its folder as opened above, and only
    // when it is still the very file the journal lists: a folder swapped for
    // a link since sends the read nowhere else.
    for (const std::string& sidecar : sidecars) {
        const int at = folders.Open(FolderOf(sidecar));
        const FileDescriptor fd(
            at < 0 ? -1 : ::openat(at, NameOf(sidecar).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        const auto listed = std::find_if(journal.entries.begin(), journal.entries.end(),
                                         [&sidecar](const JournalEntry& e) { return e.final == sidecar; });
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || static_cast<uint64_t>(st.st_ino) != listed->inode) continue;
        imported += LedgerImportSidecarRecordsFrom(fd.fd, folder + "/" + sidecar, deliveredHere);
    }
    std::printf("[Export] finished an interrupted delivery: %d file%s put in place, %d print%s recorded\n", placed,
                placed == 1 ? "" : "s", imported, imported == 1 ? "" : "s");
    RemoveJournal(dir, path);
    return true;
}

// The lock file an export killed in the folder (held open at dir) left (one
// no export holds): removed while held here, so an export that opened it
// meanwhile takes the lock anew (DeliveryFolderLock). One held by this
// process's own export is not free to take, and stays; one of another user's
// is not this program's to take.
void RemoveStaleFolderLock(int dir) {
    const std::string name(kFolderLockName);
    FileDescriptor fd(::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat held {}, now {};
    if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::getuid() ||
        ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
        return;
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
}

// A folder an export writes into, held open, and its path for messages.
struct OpenDeliveryFolder {
    std::unique_ptr<FileDescriptor> fd;
    std::string path;
};

// The folders an export writes into below the output folder (held open at
// dir, named outputFolder): the folder itself, its "Clips" and "Tracks", and
// every AAF session folder in it (one that holds an "Audio Files" folder)
// with its "Audio Files", each opened from the one above without following
// a link. Other folders of the user's are never listed.
std::vector<OpenDeliveryFolder> DeliveryFolders(int dir, const std::string& outputFolder) {
    std::vector<OpenDeliveryFolder> folders;
    const auto keep = [&folders](int fd, std::string path) {
        folders.push_back({std::make_unique<FileDescriptor>(fd), std::move(path)});
    };
    keep(dir < 0 ? -1 : ::fcntl(dir, F_DUPFD_CLOEXEC, 0), outputFolder);
    if (folders.back().fd->fd < 0) return {};
    for (const std::string& name : NamesAt(dir)) {
        FileDescriptor sub(OpenSubfolderAt(dir, name));
        if (sub.fd < 0) continue;
        FileDescriptor audio(OpenSubfolderAt(sub.fd, "Audio Files"));
        if (name != "Clips" && name != "Tracks" && audio.fd < 0) continue;
        const std::string path = outputFolder + "/" + name;
        keep(sub.fd, path);
        sub.fd = -1;
        if (audio.fd >= 0) keep(audio.fd, path + "/Audio Files");
        audio.fd = -1;
    }
    return folders;
}

} // namespace

namespace {

// Staged path -> final path, for the messages about a staged file; the
// entries of a delivery go with it.
struct StagedNames {
    std::mutex mutex;
    std::map<std::string, std::string> finals;
};

StagedNames& StagedNameMap() {
    static StagedNames names;
    return names;
}

} // namespace

std::string StagedExportPath(const std::string& finalPath) {
    NoteFolderStagedInto(fs::path(finalPath).parent_path().string());
    char name[64];
    std::snprintf(name, sizeof name, ".qf-export-%ld-%llu.part", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(gStagedCounter.fetch_add(1)));
    std::string staged = (fs::path(finalPath).parent_path() / name).string();
    StagedNames& names = StagedNameMap();
    std::lock_guard<std::mutex> lock(names.mutex);
    // A bound for stagings that never reached a delivery (writes that failed).
    if (names.finals.size() > 1000000) names.finals.clear();
    names.finals[staged] = finalPath;
    return staged;
}

std::string DeliveredNameOf(const std::string& path) {
    StagedNames& names = StagedNameMap();
    std::lock_guard<std::mutex> lock(names.mutex);
    const auto found = names.finals.find(path);
    return found == names.finals.end() ? path : found->second;
}

std::string DeliveryJournalPath(const std::string& outputFolder, long pid) {
    return outputFolder + "/" + std::string(kStagedPrefix) + std::to_string(pid) + std::string(kJournalSuffix);
}

DeliveryTransaction::DeliveryTransaction(std::string outputFolder) : folder_(std::move(outputFolder)) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    AdvancePhase(kStaging);
}

DeliveryTransaction::~DeliveryTransaction() {
    {
        StagedNames& names = StagedNameMap();
        std::lock_guard<std::mutex> lock(names.mutex);
        for (const Staged& f : files_) names.finals.erase(f.staged);
    }
    if (committed_) {
        Finish();
        AdvancePhase(kNoDelivery);
        return;
    }
    AdvancePhase(kNoDelivery);
    std::error_code ec;
    for (const Staged& f : files_) fs::remove(f.staged, ec);
    // Deepest first; a folder that holds anything else stays.
    std::sort(folders_.begin(), folders_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : folders_) fs::remove(folder, ec);
    if (!files_.empty())
        std::printf("[Export] delivery not committed: removed %d staged file%s\n", static_cast<int>(files_.size()),
                    files_.size() == 1 ? "" : "s");
}

void DeliveryTransaction::Add(const std::string& stagedPath, const std::string& finalPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back({stagedPath, finalPath, {}});
}

void DeliveryTransaction::AddFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.push_back(folder);
}

bool DeliveryTransaction::StageText(const std::string& finalPath, std::string_view text, std::string& why) {
    return StageText(finalPath, [text](const std::function<void(std::string_view)>& out) { out(text); }, why);
}

bool DeliveryTransaction::StageText(const std::string& finalPath, const TextWriter& write, std::string& why) {
    const std::string staged = StagedExportPath(finalPath);
    FileDescriptor fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    bool ok = fd.fd >= 0;
    int error = ok ? 0 : errno;
    // The digest of what was written, as it was written: the journal
    // vouches for these bytes and no others.
    Sha256Stream digest;
    // Pieces are gathered up to a buffer's worth before each write.
    std::string pending;
    const auto flush = [&] {
        for (size_t at = 0; ok && at < pending.size();) {
            const ssize_t n = ::write(fd.fd, pending.data() + at, pending.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                ok = false;
                break;
            }
            at += static_cast<size_t>(n);
        }
        pending.clear();
    };
    write([&](std::string_view piece) {
        if (!ok) return;
        digest.Update(piece);
        if (pending.size() + piece.size() > kStageBufferBytes) flush();
        if (piece.size() >= kStageBufferBytes) {
            pending.assign(piece);  // large pieces go straight out
            flush();
        } else {
            pending.append(piece);
        }
    });
    if (ok) flush();
    if (fd.fd >= 0 && !fd.Close() && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(staged.c_str());
        why = std::strerror(error);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back({staged, finalPath, DigestHex(digest.Final())});
    return true;
}

void DeliveryTransaction::SayOnCommit(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

size_t DeliveryTransaction::FileCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.size();
}

bool DeliveryTransaction::Commit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (committed_) return true;
    std::string why;
    {
        // The staged files, and then their names in their folders, are on
        // the disk before the journal that names them: this delivery's own
        // writes only, however busy the disk is with others'.
        std::vector<std::string> staged;
        std::set<std::string> folders;
        for (const Staged& f : files_) {
            staged.push_back(f.staged);
            folders.insert(fs::path(f.staged).parent_path().string());
        }
        // A folder the delivery made is named in the one above it.
        for (const std::string& made : folders_) folders.insert(fs::path(made).parent_path().string());
        std::string failed;
        if (!SyncFilesData(staged, failed, why)) {
            NoteExportFailure("the delivered files could not be flushed to the disk (" + why + ")");
            return false;
        }
        for (const std::string& folder : folders) SyncFolder(folder);
    }
    if (files_.size() > kMaxJournalEntries) {
        NoteExportFailure("the delivery holds " + std::to_string(files_.size()) + " files, more than one commit takes (" +
                          std::to_string(kMaxJournalEntries) + ")");
        return false;
    }
    // Who commits, and when: the next export finishes this journal only
    // once this very process has ended, and never over a later delivery.
    const ProcessInstance self = ThisProcessInstance();
    std::string journal(kJournalHeader);
    journal += "\n#owner\t" + std::to_string(self.pid) + "\t" + std::to_string(self.startTicks) + "\t" +
               (self.bootId.find_first_of("\t\n") == std::string::npos ? self.bootId : std::string()) + "\n";
    journal += "#committed\t" + std::to_string(RealTimeNs()) + "\n";
    std::vector<std::pair<std::string, std::string>> moves;
    for (const Staged& f : files_) {
        struct stat st {};
        if (::lstat(f.staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            NoteExportFailure("a delivered file went missing before the commit (" + f.staged + ")");
            return false;
        }
        // A sidecar's digest, for the next export to know it as the one
        // this delivery staged; one it cannot vouch for is left out of the
        // delivery rather than failing it.
        std::string sha = "-";
        if (EndsWith(f.final, kSidecarSuffix)) {
            sha = f.sha256;
            if (sha.empty()) {
                FileDescriptor fd(::open(f.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!FileSha256(fd.fd, sha)) {
                    std::printf("[Ledger] sidecar write failed (export unaffected): %s (it could not be read back)\n",
                                f.final.c_str());
                    ::unlink(f.staged.c_str());
                    continue;
                }
            }
        }
        AppendTsvEscaped(journal, JournalPath(folder_, f.staged));
        journal += '\t';
        AppendTsvEscaped(journal, JournalPath(folder_, f.final));
        journal += "\t" + std::to_string(st.st_ino) + "\t" + std::to_string(st.st_size) + "\t" +
                   std::to_string(MtimeNs(st)) + "\t" + sha + "\n";
        moves.emplace_back(f.staged, f.final);
    }
    journal = SignDeliveryJournal(journal);
    if (journal.size() > kMaxJournalBytes) {
        NoteExportFailure("the delivery's commit journal would exceed " + std::to_string(kMaxJournalBytes >> 20) +
                          " MB");
        return false;
    }
    // An end that gave the delivery up is removing its files: no journal.
    if (gDeliveryPhase.load() == kGivenUp) {
        NoteExportFailure(kExportStoppedReason);
        return false;
    }
    const std::string journalPath = DeliveryJournalPath(folder_, ::getpid());
    if (!files_.empty() && !AtomicWriteFile(journalPath, journal, why)) {
        NoteExportFailure("the delivery could not be committed (" + why + ")");
        return false;
    }
    // The commit point: passed only while the delivery is not given up. An
    // end that gave it up while the journal was written has removed (or is
    // removing) its files: the journal is taken back.
    if (AdvancePhase(kCommitted) == kGivenUp) {
        if (!files_.empty()) {
            std::error_code ec;
            fs::remove(journalPath, ec);
            SyncFolder(folder_);
        }
        NoteExportFailure(kExportStoppedReason);
        return false;
    }
    // From here on the delivery is the new one: a rename that fails now is
    // tried again by the next export into this folder, from the journal.
    committed_ = true;
    if (!RenameIntoPlace(moves, why)) {
        NoteExportFailure("a delivered file could not be put in place (" + why + ")");
        finished_ = true;  // the journal stays for the next export to finish
        return false;
    }
    for (const std::string& line : lines_) std::fputs(line.c_str(), stdout);
    return true;
}

int32_t CommitDeliveryWithPrints(DeliveryTransaction& delivery, const PreparedExportPrints& prints) {
    // The records are made from the staged files, and their sidecar is put
    // in place with the files: a kill after the commit leaves the next
    // export (or a lookup) the records to finish the ledger from.
    const std::string sidecar = prints.SidecarPath();
    std::string why;
    const bool staged =
        !sidecar.empty() &&
        delivery.StageText(sidecar, [&prints](const std::function<void(std::string_view)>& out) { prints.WriteSidecar(out); },
                           why);
    if (!sidecar.empty() && !staged)
        std::printf("[Ledger] sidecar write failed (export unaffected): %s (%s)\n", sidecar.c_str(), why.c_str());
    if (!delivery.Commit()) return -1;
    const int32_t recorded = InstallExportPrints(prints);
    if (staged)
        std::printf("[Ledger] sidecar: %d record(s) \xE2\x86\x92 %s\n", static_cast<int>(prints.prints.size()),
                    sidecar.c_str());
    delivery.Finish();
    return recorded;
}

void DeliveryTransaction::Finish() {
    if (!committed_ || finished_) return;
    finished_ = true;
    std::error_code ec;
    fs::remove(DeliveryJournalPath(folder_, ::getpid()), ec);
    SyncFolder(folder_);
}

std::string SignDeliveryJournal(std::string_view body) {
    std::string text(body);
    text += kJournalEnd;
    text += JournalSignature(body);
    text += '\n';
    return text;
}

int32_t CleanUpInterruptedExports(const std::string& outputFolder) {
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return 0;
    // The folder the user chose, as it resolves now; from here on every
    // file is named relative to it.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.fd < 0 ? 0 : CleanUpInterruptedExportsAt(dir.fd, folder);
}

int32_t CleanUpInterruptedExportsAt(int dir, const std::string& folder) {
    // Journals first: their staged files are the delivery, not leftovers.
    std::vector<std::pair<std::string, long>> journals;
    std::set<long> keep;  // pids whose staged files a journal still needs
    int32_t removed = 0;
    for (const std::string& name : NamesAt(dir)) {
        if (const long pid = PidOfJournalName(name); pid > 0) journals.emplace_back(name, pid);
        // The journal's own temporary file, left by a kill while it was written.
        if (const long writer = PidOfJournalTemp(name); writer > 0 && !WriterProcessRuns(writer))
            removed += RemoveOwnFileAt(dir, name);
    }
    RemoveStaleFolderLock(dir);
    for (const auto& [name, pid] : journals) {
        const std::string path = folder + "/" + name;
        Journal journal;
        std::string why;
        const JournalRead read = ReadJournal(dir, name, pid, journal, why);
        switch (read) {
        case JournalRead::NotOurs:
            // A file of the user's, or one planted: never read as orders, never removed.
            std::printf("[Export] left alone: %s looks like a commit journal but is %s\n", path.c_str(), why.c_str());
            break;
        case JournalRead::Unsound:
            std::printf("[Export] a commit journal was discarded, as %s: %s\n", why.c_str(), path.c_str());
            RemoveJournal(dir, path);
            break;
        case JournalRead::Ours:
        case JournalRead::Unverified: {
            const bool verified = read == JournalRead::Ours;
            if (ProcessInstanceRuns(journal.owner)) keep.insert(pid);
            else if (!SettleJournal(dir, folder, path, journal, verified)) keep.insert(pid);
            break;
        }
        }
    }
    // Only this program's own staged names, of processes that no longer
    // run, and of this user's: nothing else in the folders is its to take.
    for (const OpenDeliveryFolder& where : DeliveryFolders(dir, folder))
        for (const std::string& name : NamesAt(where.fd->fd)) {
            const long pid = PidOfStagedName(name);
            if (pid > 0 && !keep.count(pid) && !WriterProcessRuns(pid)) removed += RemoveOwnFileAt(where.fd->fd, name);
        }
    if (removed > 0)
        std::printf("[Export] removed %d file%s left by an interrupted export in %s\n", removed,
                    removed == 1 ? "" : "s", folder.c_str());
    return removed;
}

namespace {

// The folder lock this process holds, for an end that cannot wait for its
// export (RemoveOwnStagedExportFiles).
std::mutex gHeldLockMutex;
std::string gHeldLockPath;
// The locked folder as the lock names it, the lock's descriptor of it and of
// its lock file: theirs, used only under gHeldLockMutex while the lock is
// held (the lock clears them before it closes them).
std::string gHeldLockFolder;
int gHeldLockDir = -1, gHeldLockFd = -1;
std::vector<std::string> gFoldersMadeUnderLock;  // in the order made
std::set<std::string> gFoldersStagedUnderLock;

void NoteFolderStagedInto(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(gHeldLockMutex);
        if (gHeldLockPath.empty() || !gFoldersStagedUnderLock.insert(folder).second) return;
    }
    RecordDeliveryFolder(folder, false);
}

} // namespace

void NoteFolderMadeByExport(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(gHeldLockMutex);
        if (gHeldLockPath.empty()) return;
        gFoldersMadeUnderLock.push_back(folder);
    }
    RecordDeliveryFolder(folder, true);
}

DeliveryAtEnd AbandonOwnDelivery() {
    int phase = gDeliveryPhase.load();
    while (phase != kCommitted && !gDeliveryPhase.compare_exchange_weak(phase, kGivenUp)) {
    }
    return phase == kCommitted ? DeliveryAtEnd::Committed : DeliveryAtEnd::RolledBack;
}

namespace {

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The parts of path below base (none for base itself); false when path does
// not lie at or below base.
bool PartsBelow(const std::string& base, const std::string& path, std::vector<std::string>& parts) {
    const fs::path relative = fs::path(WithoutTrailingSlashes(path))
                                  .lexically_normal()
                                  .lexically_relative(fs::path(WithoutTrailingSlashes(base)).lexically_normal());
    if (relative.empty()) return false;
    parts.clear();
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name == "..") return false;
        if (!name.empty() && name != ".") parts.push_back(name);
    }
    return true;
}

// The folder of these parts below the folder open at dir, opened one part
// at a time without following a link: a descriptor the caller closes, or -1.
int OpenPartsAt(int dir, const std::vector<std::string>& parts) {
    int at = dir < 0 ? -1 : ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    for (const std::string& part : parts) {
        const FileDescriptor above(at);
        at = OpenSubfolderAt(above.fd, part);
    }
    return at;
}

// A folder the export made or stages in: opened from the output folder
// (held open at dir, named base) part by part without following a link
// when it lies there, otherwise as it was recorded (OpenFolderWithoutLinks).
int OpenExportFolder(int dir, const std::string& base, const std::string& folder) {
    std::vector<std::string> parts;
    return PartsBelow(base, folder, parts) ? OpenPartsAt(dir, parts) : OpenFolderWithoutLinks(folder);
}

// Removes a folder the export made when it is empty, relative to its parent
// opened as OpenExportFolder opens it; the output folder itself only while
// its name still holds the folder open at dir.
void RemoveEmptyExportFolder(int dir, const std::string& base, const std::string& folder) {
    std::vector<std::string> parts;
    const fs::path path(WithoutTrailingSlashes(folder));
    const std::string name = path.filename().string();
    const bool atOrBelow = PartsBelow(base, folder, parts);
    if (atOrBelow && !parts.empty()) {
        parts.pop_back();
        const FileDescriptor parent(OpenPartsAt(dir, parts));
        if (parent.fd >= 0) ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    // The output folder's own parent is wherever the user's path leads: its
    // name is removed only while it is the very folder held open.
    const std::string above = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    const FileDescriptor parent(atOrBelow ? ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                          : OpenFolderWithoutLinks(above));
    struct stat there {}, held {};
    if (parent.fd < 0 || ::fstatat(parent.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (atOrBelow &&
        (dir < 0 || ::fstat(dir, &held) != 0 || held.st_dev != there.st_dev || held.st_ino != there.st_ino))
        return;
    ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
}

// The lock file in the folder open at dir, removed while it is still the
// file the lock holds open at fd.
void RemoveHeldLockFile(int dir, int fd) {
    const std::string name(kFolderLockName);
    struct stat held {}, now {};
    if (dir >= 0 && fd >= 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
}

} // namespace

int32_t RemoveOwnStagedExportFiles(const std::string& outputFolder) {
    const long self = static_cast<long>(::getpid());
    const std::string base = WithoutTrailingSlashes(outputFolder);
    int32_t removed = 0;
    // The folder as the lock holds it open when this export holds its lock;
    // everything below is named relative to it.
    std::vector<std::string> more;
    FileDescriptor dir;
    {
        std::lock_guard<std::mutex> lock(gHeldLockMutex);
        if (gHeldLockDir >= 0 && gHeldLockFolder == base) dir.fd = ::fcntl(gHeldLockDir, F_DUPFD_CLOEXEC, 0);
        // A folder the export made or stages in holds its staged files
        // before it is a session folder (an AAF's, its "Audio Files" not
        // made yet).
        more = gFoldersMadeUnderLock;
        more.insert(more.end(), gFoldersStagedUnderLock.begin(), gFoldersStagedUnderLock.end());
    }
    if (dir.fd < 0) dir.fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto removeOwn = [&](int at) {
        for (const std::string& name : NamesAt(at))
            if (PidOfStagedName(name) == self) removed += ::unlinkat(at, name.c_str(), 0) == 0;
    };
    for (const OpenDeliveryFolder& where : DeliveryFolders(dir.fd, base)) removeOwn(where.fd->fd);
    for (const std::string& folder : more) removeOwn(FileDescriptor(OpenExportFolder(dir.fd, base, folder)).fd);
    std::lock_guard<std::mutex> lock(gHeldLockMutex);
    RemoveHeldLockFile(gHeldLockDir, gHeldLockFd);
    // Deepest first, and only those left empty: a folder made by the
    // export that something else has since written into stays.
    for (auto it = gFoldersMadeUnderLock.rbegin(); it != gFoldersMadeUnderLock.rend(); ++it)
        RemoveEmptyExportFolder(dir.fd, base, *it);
    gFoldersMadeUnderLock.clear();
    gFoldersStagedUnderLock.clear();
    return removed;
}

DeliveryFolderLock::DeliveryFolderLock(const std::string& outputFolder) {
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        createdFolder_ = fs::create_directories(folder, ec) ? folder : std::string();
        if (ec) {
            why_ = "the folder " + folder + " could not be made (" + ec.message() + ")";
            return;
        }
    }
    dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
        why_ = "the folder " + folder + " could not be opened (" + std::strerror(errno) + ")";
        return;
    }
    Take(folder);
}

DeliveryFolderLock::DeliveryFolderLock(int dir, const std::string& folder)
    : dir_(dir < 0 ? -1 : ::fcntl(dir, F_DUPFD_CLOEXEC, 0)) {
    if (dir_ < 0) {
        why_ = "the folder " + folder + " could not be opened (" + std::strerror(errno) + ")";
        return;
    }
    Take(folder);
}

void DeliveryFolderLock::Take(const std::string& folder) {
    const std::string name(kFolderLockName);
    path_ = folder + "/" + name;
    // A lock file removed by another export between the open and the lock
    // is not the folder's lock any more: open it again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        FileDescriptor fd(::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
        struct stat held {};
        if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            why_ = "the folder's export lock " + path_ + " could not be opened (" +
                   (fd.fd < 0 ? std::string(std::strerror(errno)) : std::string("not a file")) + ")";
            return;
        }
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
            why_ = errno == EWOULDBLOCK ? "another export is delivering into " + folder +
                                              " - try again once it has finished"
                                        : "the folder's export lock could not be taken (" +
                                              std::string(std::strerror(errno)) + ")";
            return;
        }
        struct stat now {};
        if (::fstatat(dir_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            fd_ = fd.fd;
            fd.fd = -1;
            std::lock_guard<std::mutex> lock(gHeldLockMutex);
            gHeldLockPath = path_;
            gHeldLockFolder = folder;
            gHeldLockDir = dir_;
            gHeldLockFd = fd_;
            gFoldersMadeUnderLock.clear();
            gFoldersStagedUnderLock.clear();
            if (!createdFolder_.empty()) gFoldersMadeUnderLock.push_back(createdFolder_);
            return;
        }
    }
    why_ = "the folder's export lock kept changing";
}

DeliveryFolderLock::~DeliveryFolderLock() {
    if (fd_ < 0) {
        if (dir_ >= 0) ::close(dir_);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gHeldLockMutex);
        gHeldLockPath.clear();
        gHeldLockFolder.clear();
        gHeldLockDir = gHeldLockFd = -1;
        gFoldersMadeUnderLock.clear();
        gFoldersStagedUnderLock.clear();
    }
    // The lock file goes while it is still held: an export that opened it
    // meanwhile finds, once it holds it, that the name is no longer that
    // file, and takes the lock anew. A folder this export made and left
    // empty goes too.
    ::unlinkat(dir_, std::string(kFolderLockName).c_str(), 0);
    ::close(dir_);
    if (!createdFolder_.empty()) ::rmdir(createdFolder_.c_str());
    ::close(fd_);
}
