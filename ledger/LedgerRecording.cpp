// Recording prints in the ledger (see LedgerRecording.h).
#include "ledger/LedgerRecording.h"

#include "ledger/LedgerFiles.h"
#include "ledger/LedgerHooks.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/PcmHash.h"
#include "ledger/PrintSources.h"
#include "library/FileIdRegistry.h"
#include "model/AtomicWrite.h"
#include "model/HexId.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <sys/stat.h>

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

bool LedgerPreparePrint(const PrintIdentity& identity, const PrintOutputInfo& info, PreparedPrint& out) {
    if (!IsPrintIdText(identity.printId)) {
        std::printf("[Ledger] refusing to record: invalid print identity\n");
        return false;
    }
    // Without the writer's fingerprint the delivered file is read in full
    // for it; that needs no lock, so other recordings and rebuilds never
    // wait for a long stem.
    uint64_t outputHash = 0, outputSize = 0;
    std::string pcmText;
    const std::string& content = info.contentPath.empty() ? info.outputPath : info.contentPath;
    if (!content.empty()) {
        if (!ComputeFileId(content, outputHash, outputSize)) outputHash = outputSize = 0;
        const uint64_t pcm = info.pcmHash != 0 ? info.pcmHash : ComputePcmHash(content);
        if (pcm != 0) pcmText = HexId64(pcm);
    }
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
    bool wholeSession = true;
    const std::vector<int32_t> own = info.snapshotId.empty()
                                         ? std::vector<int32_t>()
                                         : EventsOfPrint(info.operation, info.startTC, info.durationSec, events, wholeSession);
    out.sources = wholeSession ? CollectLayerSources(layers, events, roots) : CollectPrintSources(layers, events, own, roots);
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

std::string LedgerInstallPrint(const PreparedPrint& print) {
    const PrintIdentity& identity = print.identity;
    if (!IsPrintIdText(identity.printId)) {
        std::printf("[Ledger] refusing to record: invalid print identity\n");
        return {};
    }
    const std::string dir = LedgerDir();
    if (dir.empty()) {
        std::printf("[Ledger] no app data dir - print not recorded\n");
        return {};
    }
    std::lock_guard<std::mutex> ledgerLock(LedgerMutex());
    const std::string& relative = print.row.recordPath;
    const std::string full = dir + "/" + relative;

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    if (ec) {
        std::printf("[Ledger] cannot create records dir: %s\n", ec.message().c_str());
        return {};
    }

    RemoveStaleRecordTemps(dir);

    // Until the rows are appended, the record may stand without its index
    // row: a writer killed in between leaves this mark for the rebuild.
    const LedgerRecordingMark recording(dir);
    const ino_t indexBefore = IndexInode(dir + "/index.tsv");
    std::string why;
    if (!AtomicWriteFile(full, print.text, why)) {
        std::printf("[Ledger] record write FAILED: %s (%s)\n", full.c_str(), why.c_str());
        return {};
    }
    {
        LedgerIndexLock indexLock(dir);
        const std::string indexPath = dir + "/index.tsv";
        const std::string sourcesPath = dir + "/sources.tsv";
        LedgerEnsureHeader(indexPath, kLedgerIndexHeader);
        LedgerEnsureHeader(sourcesPath, kLedgerSourcesHeader);
        bool healed = indexLock.held();
        // A rebuild since the record was installed has its rows already.
        const bool rebuilt = healed && IndexInode(indexPath) != indexBefore &&
                             IndexListsPrint(indexPath, identity.printId);
        if (!rebuilt) {
            if (!LedgerAppendLine(indexPath, FormatPrintIndexRow(print.row))) {
                std::printf("[Ledger] index append failed (record is safe; rebuild will heal)\n");
                healed = false;
            }
            for (const PrintSourceRow& source : print.sources)
                if (!LedgerAppendLine(sourcesPath, FormatPrintSourceRow(identity.printId, source))) healed = false;
        }
        // The rows may be lost to a rebuild running meanwhile, or missing:
        // the next lookup rebuilds from the records.
        if (!healed) LedgerMarkIndexNeedsRebuild(dir);
    }
    std::printf("[Ledger] recorded %s (%s) - %d sources \xE2\x86\x92 %s\n", identity.printRef.c_str(),
                print.operation.c_str(), static_cast<int>(print.sources.size()), relative.c_str());
    return identity.printId;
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

std::string BuildSidecarJson(const std::vector<std::string>& recordTexts, std::string_view snapshot) {
    std::vector<std::string_view> texts(recordTexts.begin(), recordTexts.end());
    std::string text;
    WriteSidecarJson(texts, snapshot, [&text](std::string_view piece) { text.append(piece); });
    return text;
}
