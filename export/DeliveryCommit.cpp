// A delivery put in place as one step (see DeliveryCommit.h).
#include "export/DeliveryCommit.h"

#include "export/ExportFailure.h"
#include "ledger/LedgerRecording.h"
#include "ledger/LedgerRecover.h"
#include "model/AtomicWrite.h"
#include "model/TsvEscape.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedPrefix = ".qf-export-";
constexpr std::string_view kStagedSuffix = ".part";
constexpr std::string_view kJournalSuffix = ".commit";
constexpr std::string_view kJournalHeader = "#qf_export_commit\tv1";
constexpr std::string_view kJournalEnd = "#end";
// Files of earlier versions' staging carry no process id: they are taken
// for leftovers only once nothing has touched them for a day.
constexpr auto kLegacyLeftoverAge = std::chrono::hours(24);

std::atomic<uint64_t> gStagedCounter{0};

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

// The pid of a staged name ".qf-export-<pid>-<n>.part", or of a writer's
// own temporary file of one (".qf-export-<pid>-<n>.part.tmp-..."); -1 for
// any other name.
long PidOfStagedName(std::string_view name) {
    if (name.substr(0, kStagedPrefix.size()) != kStagedPrefix) return -1;
    const size_t part = name.find(kStagedSuffix, kStagedPrefix.size());
    if (part == std::string_view::npos) return -1;
    const size_t after = part + kStagedSuffix.size();
    if (after != name.size() && name[after] != '.') return -1;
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

// A path in the journal: relative to the output folder when it lies inside.
std::string JournalPath(const std::string& folder, const std::string& path) {
    const std::string prefix = folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames every staged file that is still there over its final name; a
// staged file already gone was renamed before. False when one could not be.
bool RenameIntoPlace(const std::vector<std::pair<std::string, std::string>>& files, std::string& why) {
    bool ok = true;
    std::set<std::string> folders;
    for (const auto& [staged, final] : files) {
        if (!IsRegularFile(staged)) continue;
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

// A journal's entries as full paths; false when it is not a whole journal
// or names anything but staged files of process pid beside their final
// names inside folder (a journal is a file in the user's folder, and
// nothing in it may move files elsewhere).
bool ReadJournal(const std::string& folder, const std::string& path, long pid,
                 std::vector<std::pair<std::string, std::string>>& files) {
    std::string text;
    {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) return false;
        text.resize(static_cast<size_t>(st.st_size));
        size_t used = 0;
        while (used < text.size()) {
            const ssize_t n = ::read(fd.fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            used += static_cast<size_t>(n);
        }
    }
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;  // every line of a whole journal ends
        lines.push_back(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2 || lines.front() != kJournalHeader || lines.back() != kJournalEnd) return false;
    auto inside = [](const std::string& relative) {
        if (relative.empty() || relative.front() == '/') return false;
        for (const fs::path& part : fs::path(relative))
            if (part == ".." || part == ".") return false;
        return true;
    };
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const size_t tab = lines[i].find('\t');
        if (tab == std::string_view::npos) return false;
        const std::string staged = TsvUnescape(lines[i].substr(0, tab));
        const std::string final = TsvUnescape(lines[i].substr(tab + 1));
        if (!inside(staged) || !inside(final)) return false;
        const fs::path s(staged), f(final);
        if (s.parent_path() != f.parent_path() || PidOfStagedName(s.filename().string()) != pid) return false;
        files.emplace_back(folder + "/" + staged, folder + "/" + final);
    }
    return true;
}

// Finishes the delivery of a dead export whose journal stands: its renames,
// then its prints from its sidecar. A journal that is not whole is dropped
// (its staged files go as any other leftovers).
void RollForward(const std::string& folder, const std::string& journal, long pid) {
    std::vector<std::pair<std::string, std::string>> files;
    if (!ReadJournal(folder, journal, pid, files)) {
        std::printf("[Export] an unreadable commit journal was removed: %s\n", journal.c_str());
        RemoveFileIfUnlocked(journal);
        return;
    }
    std::string why;
    if (!RenameIntoPlace(files, why)) {
        // Left for the next export to try again; nothing is lost meanwhile.
        std::printf("[Export] an interrupted delivery could not be finished (%s)\n", why.c_str());
        return;
    }
    int32_t imported = 0;
    for (const auto& file : files)
        if (EndsWith(file.second, ".qfprints.json")) imported += LedgerImportSidecarRecords(file.second);
    std::printf("[Export] finished an interrupted delivery: %d file%s put in place, %d print%s recorded\n",
                static_cast<int>(files.size()), files.size() == 1 ? "" : "s", imported, imported == 1 ? "" : "s");
    RemoveFileIfUnlocked(journal);
    SyncFolder(folder);
}

// The folders an export writes into below outputFolder: the folder itself,
// its "Clips" and "Tracks", and every AAF session folder in it (one that
// holds an "Audio Files" folder) with its "Audio Files". Other folders of
// the user's are never listed.
std::vector<std::string> DeliveryFolders(const std::string& outputFolder) {
    std::vector<std::string> folders{outputFolder};
    std::error_code ec;
    for (fs::directory_iterator it(outputFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_symlink(kind) || !it->is_directory(kind) || kind) continue;
        const std::string name = it->path().filename().string();
        const fs::path audio = it->path() / "Audio Files";
        const bool session = fs::is_directory(fs::symlink_status(audio, kind)) && !kind;
        if (name == "Clips" || name == "Tracks" || session) folders.push_back(it->path().string());
        if (session) folders.push_back(audio.string());
    }
    return folders;
}

bool IsLegacyLeftover(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!EndsWith(name, ".wav.partial") && !EndsWith(name, ".aaf.partial")) return false;
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    return !ec && fs::file_time_type::clock::now() - written > kLegacyLeftoverAge;
}

} // namespace

std::string StagedExportPath(const std::string& finalPath) {
    char name[64];
    std::snprintf(name, sizeof name, ".qf-export-%ld-%llu.part", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(gStagedCounter.fetch_add(1)));
    return (fs::path(finalPath).parent_path() / name).string();
}

std::string DeliveryJournalPath(const std::string& outputFolder, long pid) {
    return outputFolder + "/" + std::string(kStagedPrefix) + std::to_string(pid) + std::string(kJournalSuffix);
}

DeliveryTransaction::DeliveryTransaction(std::string outputFolder) : folder_(std::move(outputFolder)) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

DeliveryTransaction::~DeliveryTransaction() {
    if (committed_) {
        Finish();
        return;
    }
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
    files_.push_back({stagedPath, finalPath});
}

void DeliveryTransaction::AddFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.push_back(folder);
}

bool DeliveryTransaction::StageText(const std::string& finalPath, std::string_view text, std::string& why) {
    const std::string staged = StagedExportPath(finalPath);
    FileDescriptor fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    bool ok = fd.fd >= 0;
    int error = ok ? 0 : errno;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd.fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            ok = false;
            break;
        }
        at += static_cast<size_t>(n);
    }
    if (fd.fd >= 0 && !fd.Close() && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(staged.c_str());
        why = std::strerror(error);
        return false;
    }
    Add(staged, finalPath);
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
    for (const Staged& f : files_)
        if (!SyncFileData(f.staged, why)) {
            NoteExportFailure("the delivered files could not be flushed to the disk (" + why + ")");
            return false;
        }
    std::string journal(kJournalHeader);
    journal += '\n';
    std::vector<std::pair<std::string, std::string>> moves;
    for (const Staged& f : files_) {
        AppendTsvEscaped(journal, JournalPath(folder_, f.staged));
        journal += '\t';
        AppendTsvEscaped(journal, JournalPath(folder_, f.final));
        journal += '\n';
        moves.emplace_back(f.staged, f.final);
    }
    journal += kJournalEnd;
    journal += '\n';
    if (!files_.empty() && !AtomicWriteFile(DeliveryJournalPath(folder_, ::getpid()), journal, why)) {
        NoteExportFailure("the delivery could not be committed (" + why + ")");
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
    const bool staged = !sidecar.empty() && delivery.StageText(sidecar, BuildSidecarJson(prints.Texts()), why);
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

int32_t CleanUpInterruptedExports(const std::string& outputFolder) {
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return 0;
    // Journals first: their staged files are the delivery, not leftovers.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long pid = PidOfJournalName(name);
        if (pid > 0 && !WriterProcessRuns(pid)) RollForward(folder, it->path().string(), pid);
    }
    int32_t removed = 0;
    for (const std::string& where : DeliveryFolders(folder)) {
        std::vector<std::string> stale;
        for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const long pid = PidOfStagedName(name);
            if ((pid > 0 && !WriterProcessRuns(pid)) || (pid < 0 && IsLegacyLeftover(*it)))
                stale.push_back(it->path().string());
        }
        for (const std::string& path : stale) {
            RemoveFileIfUnlocked(path);
            if (!fs::exists(fs::symlink_status(path, ec))) ++removed;
        }
    }
    if (removed > 0)
        std::printf("[Export] removed %d file%s left by an interrupted export in %s\n", removed,
                    removed == 1 ? "" : "s", folder.c_str());
    return removed;
}
