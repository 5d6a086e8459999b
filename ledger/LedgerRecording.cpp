// Recording prints in the ledger (see LedgerRecording.h).
#include "ledger/LedgerRecording.h"

#include "ledger/LedgerFiles.h"
#include "ledger/LedgerHooks.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/PcmHash.h"
#include "ledger/PrintSnapshots.h"
#include "ledger/PrintSources.h"
#include "library/FileIdRegistry.h"
#include "model/AtomicWrite.h"
#include "model/HexId.h"
#include "platform/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Temporary files of records whose writer was killed mid-write: each record
// has a name of its own, so no later write of the same record would ever
// clear them. Those of writers that still run are left alone.
void RemoveStaleRecordTemps(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::set<std::string> targets;
    for (fs::recursive_directory_iterator it(dir + "/records", ec), end; !ec && it != end; it.increment(ec)) {
        if (it.depth() >= 2) it.disable_recursion_pending(); // records/<year>/<month>/
        const std::string name = it->path().filename().string();
        const size_t tmp = name.find(".json.tmp-");
        if (tmp != std::string::npos) targets.insert((it->path().parent_path() / name.substr(0, tmp + 5)).string());
    }
    for (const std::string& target : targets) RemoveStaleTempFiles(target);
}

// The inode of the index, 0 when there is none: a rebuild installs a new
// one.
ino_t IndexInode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the index already lists printId: a rebuild that ran between the
// record's install and this writer's lock has indexed it already.
bool IndexListsPrint(const std::string& path, const std::string& printId) {
    std::string text;
    if (!LedgerReadRegularFile(path, size_t(4) * 1024 * 1024 * 1024, text)) return false;
    return text.find("\n" + printId + "\t") != std::string::npos;
}

// The id becomes a file name in the ledger, so only the form the program
// mints is accepted.
bool IsPrintIdText(const std::string& printId) {
    if (printId.size() != kPrintIdLength) return false;
    for (char c : printId)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

PrintedFileFacts ReadPrintedFileFacts(const PrintOutputInfo& info) {
    // Without the writer's fingerprint the delivered file is read in full
    // for it; that needs no lock, so other recordings and rebuilds never
    // wait for a long stem.
    PrintedFileFacts facts;
    const std::string& content = info.contentPath.empty() ? info.outputPath : info.contentPath;
    if (!content.empty()) {
        if (!ComputeFileId(content, facts.hash, facts.size)) facts.hash = facts.size = 0;
        const uint64_t pcm = info.pcmHash != 0 ? info.pcmHash : ComputePcmHash(content);
        if (pcm != 0) facts.pcmText = HexId64(pcm);
    }
    return facts;
}

bool LedgerPreparePrint(const PrintIdentity& identity, const PrintOutputInfo& info, PreparedPrint& out) {
    if (!IsPrintIdText(identity.printId)) {
        std::printf("[Ledger] refusing to record: invalid print identity\n");
        return false;
    }
    return LedgerPreparePrint(identity, info, ReadPrintedFileFacts(info), out);
}

bool LedgerPreparePrint(const PrintIdentity& identity, const PrintOutputInfo& info, const PrintedFileFacts& facts,
                        PreparedPrint& out) {
    if (!IsPrintIdText(identity.printId)) {
        std::printf("[Ledger] refusing to record: invalid print identity\n");
        return false;
    }
    const uint64_t outputHash = facts.hash, outputSize = facts.size;
    const std::string& pcmText = facts.pcmText;
    out = PreparedPrint();
    out.identity = identity;
    out.createdUTC = LedgerNow();
    static const std::vector<TimelineEvent> kNoEvents;
    static const std::vector<Result> kNoLayers;
    static const std::vector<std::string> kNoRoots;
    const std::vector<TimelineEvent>& events = info.events ? *info.events : kNoEvents;
    const std::vector<Result>& layers = info.results ? *info.results : kNoLayers;
    const std::vector<std::string>& roots = info.session ? info.session->libraryRoots : kNoRoots;
    // A record of its own holds the whole session it was made from, and so
    // do its sources; one naming its export's snapshot lists the sources of
    // the file's own events and their layers.
    // A file whose writer named its layers lists theirs alone.
    bool wholeSession = true;
    const std::vector<int32_t> own = info.snapshotId.empty() || info.fileLayers
                                         ? std::vector<int32_t>()
                                         : EventsOfPrint(info.operation, info.startTC, info.durationSec, events, wholeSession);
    if (info.fileLayers)
        out.sources = CollectFileLayerSources(layers, FileContentsOfPrint(*info.fileLayers, layers, events.size()).layers,
                                              roots);
    else
        out.sources = wholeSession ? CollectLayerSources(layers, events, roots)
                                   : CollectPrintSources(layers, events, own, roots);
    out.text = BuildPrintRecordJson(identity, info, out.createdUTC, outputHash, outputSize, pcmText, &out.sources);

    PrintIndexRow& row = out.row;
    row.printId = identity.printId;
    row.printRef = identity.printRef;
    row.createdUTC = out.createdUTC;
    row.operation = info.operation;
    row.outputName = info.outputName;
    row.outputPath = info.outputPath;
    row.durationSec = info.durationSec;
    row.startTC = info.startTC;
    row.sampleRate = info.sampleRate;
    row.channels = info.channels;
    row.channelLayout = info.channelLayout;
    row.projectName = info.projectName;
    row.projectUuid = info.projectUuid;
    row.parentPrintId = info.parentPrintId;
    if (outputHash != 0) row.outputHash = HexId64(outputHash);
    row.pcmHash = pcmText;
    row.recordPath = LedgerRecordPath(identity.printId, out.createdUTC);

    out.operation = info.operation;
    return true;
}

namespace {

std::atomic<uint64_t> gRecordTempCounter{0};

// Writes text under a temporary name of target's ("<target>.tmp-<pid>-<n>",
// the form RemoveStaleRecordTemps sweeps) without syncing it; the temporary
// path, or "" with the system's reason in why.
std::string WriteRecordTemp(const std::string& target, std::string_view text, std::string& why) {
    const std::string temp = target + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(gRecordTempCounter.fetch_add(1));
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    const bool created = fd.fd >= 0;
    int error = created ? 0 : errno;
    for (size_t at = 0; error == 0 && at < text.size();) {
        const ssize_t n = ::write(fd.fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : ENOSPC;
        else at += static_cast<size_t>(n);
    }
    if (fd.fd >= 0 && !fd.Close() && error == 0) error = errno;
    if (error != 0) {
        if (created) ::unlink(temp.c_str());
        why = std::strerror(error);
        return {};
    }
    return temp;
}

} // namespace

int32_t LedgerInstallPrints(const std::vector<const PreparedPrint*>& prints, std::string_view snapshot,
                            const std::string& snapshotId) {
    namespace fs = std::filesystem;
    std::vector<const PreparedPrint*> valid;
    for (const PreparedPrint* print : prints) {
        if (IsPrintIdText(print->identity.printId)) valid.push_back(print);
        else std::printf("[Ledger] refusing to record: invalid print identity\n");
    }
    if (valid.empty()) return 0;
    const std::string dir = LedgerDir();
    if (dir.empty()) {
        std::printf("[Ledger] no app data dir - print not recorded\n");
        return 0;
    }
    std::lock_guard<std::mutex> ledgerLock(LedgerMutex());
    // The snapshot the records name is written with them, under a temporary
    // name of its own, unless the ledger holds it already (another export
    // of the same session); when it cannot be, no record is.
    std::string snapshotPath, snapshotTemp;
    // The folders to sync, each set side by side: those the files are
    // renamed into and those a new folder was made in.
    std::set<std::string> snapshotFolders, recordFolders;
    const auto snapshotFailed = [&snapshotPath](const std::string& why) {
        std::printf("[Ledger] snapshot write FAILED: %s (%s)\n", snapshotPath.c_str(), why.c_str());
    };
    if (!snapshot.empty()) {
        const std::string id = snapshotId.empty() ? PrintSnapshotId(snapshot) : snapshotId;
        snapshotPath = dir + "/" + LedgerSnapshotPath(id);
        std::string held;
        if (!LedgerReadSnapshot(dir, id, held)) {
            const std::string folder = fs::path(snapshotPath).parent_path().string();
            std::error_code ec;
            const bool made = fs::create_directories(folder, ec);
            std::string why = ec.message();
            if (!ec) {
                snapshotFolders.insert(folder);
                if (made) snapshotFolders.insert(dir);
                RemoveStaleTempFiles(snapshotPath);
                snapshotTemp = WriteRecordTemp(snapshotPath, snapshot, why);
            }
            if (snapshotTemp.empty()) {
                snapshotFailed(why);
                return 0;
            }
        }
    }

    std::set<std::string> folders;
    for (const PreparedPrint* print : valid) folders.insert(fs::path(dir + "/" + print->row.recordPath).parent_path());
    for (const std::string& folder : folders) {
        std::error_code ec;
        const bool made = fs::create_directories(folder, ec);
        if (ec) {
            std::printf("[Ledger] cannot create records dir: %s\n", ec.message().c_str());
            if (!snapshotTemp.empty()) ::unlink(snapshotTemp.c_str());
            return 0;
        }
        recordFolders.insert(folder);
        // A new folder's name lasts once the folder above it is synced.
        for (fs::path at = fs::path(folder).parent_path(); made; at = at.parent_path()) {
            recordFolders.insert(at.string());
            if (at.string().size() <= dir.size() || at == at.parent_path()) break;
        }
    }
    RemoveStaleRecordTemps(dir);

    // Until the rows are appended, the records may stand without their
    // index rows: a writer killed in between leaves this mark for the
    // rebuild.
    const LedgerRecordingMark recording(dir);
    const ino_t indexBefore = IndexInode(dir + "/index.tsv");
    // Every record is written under a temporary name, then all reach the
    // disk together with the snapshot (SyncFilesData: their own data only,
    // so another program's writing on the same disk never holds the export
    // up), and only then take their names, the snapshot first.
    std::vector<std::pair<const PreparedPrint*, std::string>> staged;
    for (const PreparedPrint* print : valid) {
        const std::string full = dir + "/" + print->row.recordPath;
        std::string why;
        std::string temp = WriteRecordTemp(full, print->text, why);
        if (temp.empty()) std::printf("[Ledger] record write FAILED: %s (%s)\n", full.c_str(), why.c_str());
        else staged.emplace_back(print, std::move(temp));
    }
    const auto dropTemps = [&staged, &snapshotTemp] {
        for (const auto& [print, temp] : staged) ::unlink(temp.c_str());
        if (!snapshotTemp.empty()) ::unlink(snapshotTemp.c_str());
    };
    if (staged.empty()) {
        dropTemps();
        return 0;
    }
    {
        std::vector<std::string> temps;
        if (!snapshotTemp.empty()) temps.push_back(snapshotTemp);
        for (const auto& [print, temp] : staged) temps.push_back(temp);
        std::string failed, why;
        if (!SyncFilesData(temps, failed, why)) {
            if (failed == snapshotTemp) snapshotFailed(why);
            else
                for (const auto& [print, temp] : staged)
                    std::printf("[Ledger] record write FAILED: %s (%s)\n", (dir + "/" + print->row.recordPath).c_str(),
                                why.c_str());
            dropTemps();
            return 0;
        }
    }
    if (!snapshotTemp.empty()) {
        if (::rename(snapshotTemp.c_str(), snapshotPath.c_str()) != 0) {
            snapshotFailed(std::strerror(errno));
            dropTemps();
            return 0;
        }
        // Named for good before any record that names it.
        SyncFolders({snapshotFolders.begin(), snapshotFolders.end()});
    }
    std::vector<const PreparedPrint*> installed;
    for (const auto& [print, temp] : staged) {
        const std::string full = dir + "/" + print->row.recordPath;
        if (::rename(temp.c_str(), full.c_str()) != 0) {
            std::printf("[Ledger] record write FAILED: %s (%s)\n", full.c_str(), std::strerror(errno));
            ::unlink(temp.c_str());
            continue;
        }
        installed.push_back(print);
    }
    SyncFolders({recordFolders.begin(), recordFolders.end()});
    if (installed.empty()) return 0;
    {
        LedgerIndexLock indexLock(dir);
        const std::string indexPath = dir + "/index.tsv";
        const std::string sourcesPath = dir + "/sources.tsv";
        LedgerEnsureHeader(indexPath, kLedgerIndexHeader);
        LedgerEnsureHeader(sourcesPath, kLedgerSourcesHeader);
        bool healed = indexLock.held();
        // A rebuild since the records were installed has their rows already.
        const bool replaced = healed && IndexInode(indexPath) != indexBefore;
        std::string rows, sources;
        for (const PreparedPrint* print : installed) {
            if (replaced && IndexListsPrint(indexPath, print->identity.printId)) continue;
            if (!rows.empty()) rows += '\n';
            rows += FormatPrintIndexRow(print->row);
            for (const PrintSourceRow& source : print->sources) {
                if (!sources.empty()) sources += '\n';
                sources += FormatPrintSourceRow(print->identity.printId, source);
            }
        }
        if (!rows.empty() && !LedgerAppendLine(indexPath, rows)) {
            std::printf("[Ledger] index append failed (record is safe; rebuild will heal)\n");
            healed = false;
        }
        if (!sources.empty() && !LedgerAppendLine(sourcesPath, sources)) healed = false;
        // The rows may be lost to a rebuild running meanwhile, or missing:
        // the next lookup rebuilds from the records.
        if (!healed) LedgerMarkIndexNeedsRebuild(dir);
    }
    for (const PreparedPrint* print : installed)
        std::printf("[Ledger] recorded %s (%s) - %d sources \xE2\x86\x92 %s\n", print->identity.printRef.c_str(),
                    print->operation.c_str(), static_cast<int>(print->sources.size()), print->row.recordPath.c_str());
    return static_cast<int32_t>(installed.size());
}

std::string LedgerInstallPrint(const PreparedPrint& print) {
    return LedgerInstallPrints({&print}) == 1 ? print.identity.printId : std::string();
}

std::string LedgerRecordPrint(const PrintIdentity& identity, const PrintOutputInfo& info, std::string* recordJson) {
    if (!IsPrintIdText(identity.printId)) {
        std::printf("[Ledger] refusing to record: invalid print identity\n");
        return {};
    }
    if (LedgerDir().empty()) {
        std::printf("[Ledger] no app data dir - print not recorded\n");
        return {};
    }
    PreparedPrint print;
    if (!LedgerPreparePrint(identity, info, print)) return {};
    std::string printId = LedgerInstallPrint(print);
    if (!printId.empty() && recordJson) *recordJson = std::move(print.text);
    return printId;
}

void WriteSidecarJson(const std::vector<std::string_view>& recordTexts, std::string_view snapshot,
                      const std::function<void(std::string_view)>& out) {
    const std::string head = std::string("{\n\"qf_prints_sidecar\": ") + (snapshot.empty() ? "1" : "2") +
                             ",\n\"app\": \"Quillfen\",\n\"createdUTC\": \"" + LedgerNow() + "\",\n\"records\": [\n";
    out(head);
    for (size_t i = 0; i < recordTexts.size(); ++i) {
        if (i > 0) out(",\n");
        out(recordTexts[i]);
    }
    if (!snapshot.empty()) {
        // After the records: a reader finds "records" before anything a
        // snapshot's texts could hold.
        out("],\n\"snapshots\": [\n");
        out(snapshot);
        out("\n");
    }
    out("]\n}\n");
}

