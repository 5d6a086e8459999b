// Recording an export's prints (see PrintRecording.h).
#include "ledger/PrintRecording.h"

#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintRecord.h"
#include "ledger/PrintSnapshots.h"
#include "model/Document.h"
#include "model/NumberText.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <system_error>
#include <thread>

// Turns the files an export has written into ledger records, and records single outputs directly.
// PrepareExportPrints reads the files on several threads while the calling thread builds their
// common snapshot, then makes one record per file that names it. InstallExportPrints hands the
// prepared records to the ledger, and the sidecar methods give the same record texts a place and a
// form beside the delivery. RecordOutputPrint does the work in one call, without a shared
// snapshot. Both routes read gExportProvenance, so it must be filled before they are called.
static std::string FileStem(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

// An empty result means there is no sidecar to write: no destination folder was given, or no print
// could be prepared. Folder "/out" and base name "Mix" give "/out/Mix.qfprints.json".
std::string PreparedExportPrints::SidecarPath() const {
    if (folder.empty() || baseName.empty() || prints.empty()) return {};
    return folder + "/" + baseName + ".qfprints.json";
}

void PreparedExportPrints::WriteSidecar(const std::function<void(std::string_view)>& out) const {
    std::vector<std::string_view> texts;
    texts.reserve(prints.size());
    // Views into the prepared prints, not copies, so prints must not change until WriteSidecarJson
    // returns.
    for (const PreparedPrint& print : prints) texts.emplace_back(print.text);
    WriteSidecarJson(texts, snapshot, out);
}

PreparedExportPrints PrepareExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                                         const std::string& destFolder, const std::string& baseName,
                                         const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                                         const PrintJobValues& values) {
    PreparedExportPrints out;
    // Counts the files given, including those skipped below for want of a path or print id, so
    // InstallExportPrints can report the shortfall.
    out.fileCount = files.size();
    if (files.empty()) return out;
    // Each job's info points at this object, so it has to outlive the worker threads, which are
    // joined before the function returns.
    const PrintSettingsSnapshot settings = WithExportProvenance(values.session);
    struct Job {
        const WrittenFileRecord* file = nullptr;
        PrintOutputInfo info;
        PrintedFileFacts facts;
        PreparedPrint print;
        bool ok = false;
    };
    // Filled completely before a thread starts; afterwards the vector keeps its size and workers
    // only touch its elements, so no lock is needed.
    std::vector<Job> jobs;
    jobs.reserve(files.size());
    for (const WrittenFileRecord& file : files) {
        if (file.path.empty() || !HasPrintId(file.identity)) continue;
        Job& job = jobs.emplace_back();
        job.file = &file;
        PrintOutputInfo& info = job.info;
        FillPrintPaths(info, values);
        info.operation = operationName + "_" + file.kind;
        info.outputPath = file.path;
        info.contentPath = file.contentPath;
        info.pcmHash = file.pcmHash;
        info.outputName = FileStem(file.path);
        info.sampleRate = file.sampleRate;
        info.bitDepth = file.bitDepth;
        info.channels = file.channels;
        info.channelLayout = file.channelLayout;
        info.startTC = static_cast<float>(file.start);
        info.durationSec = static_cast<float>(file.duration);
        info.frames = DoubleToInt64(static_cast<double>(file.sampleRate) * file.duration, 0);
        info.events = &events;
        info.results = &layers;
        info.bannedFileIds = &values.bannedFileIds;
        info.session = &settings;
        if (file.layers) info.fileLayers = &*file.layers;
        if (file.kind == "aaf" && !gExportProvenance.deliveredClips.empty())
            info.deliveredClips = &gExportProvenance.deliveredClips;
    }
    // The files are read (their hashes) side by side while this thread makes
    // what all their records share, the snapshot; once both are done each
    // record is made by whichever reader is free.
    const std::string& snapshotId = out.snapshotId;
    // One count per file read and one for the snapshot: 3 jobs give 4. With no jobs the count is
    // 1, which this thread releases itself.
    std::latch ready(static_cast<std::ptrdiff_t>(jobs.size()) + 1);
    std::atomic<size_t> nextRead{0}, nextRecord{0};
    const auto work = [&jobs, &ready, &nextRead, &nextRecord, &snapshotId] {
        // fetch_add hands each index to one worker only. Records have a counter of their own, so
        // the thread that makes a record need not be the one that read the file.
        for (size_t i; (i = nextRead.fetch_add(1)) < jobs.size();) {
            jobs[i].facts = ReadPrintedFileFacts(jobs[i].info);
            ready.count_down();
        }
        // Past this point the facts of all jobs and the snapshot id are complete. The latch also
        // orders those writes before the reads below, which is why a plain string can be shared by
        // reference.
        ready.wait();
        for (size_t i; (i = nextRecord.fetch_add(1)) < jobs.size();) {
            Job& job = jobs[i];
            job.info.snapshotId = snapshotId;
            job.ok = LedgerPreparePrint(job.file->identity, job.info, job.facts, job.print);
        }
    };
    // hardware_concurrency may return 0, which is raised to 1; the upper limit is 8. The number
    // includes this thread: 20 jobs on 16 cores give 8 readers, so 7 threads are started, while 3
    // jobs start 2.
    const size_t readers = std::min<size_t>(jobs.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < readers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer readers, the same records
        }
    }
    out.snapshot = BuildPrintSnapshotJson(&settings, events, layers, values.bannedFileIds);
    out.snapshotId = PrintSnapshotId(out.snapshot);
    // Must follow the id's assignment, since it lets the workers read it, and must precede work(),
    // where this thread waits on the same latch and would otherwise block for ever.
    ready.count_down();
    work();
    for (std::thread& thread : threads) thread.join();
    std::string aafFolder;
    // Walks the jobs in the order of the files, so the prints keep that order whichever thread
    // finished first. Failed jobs are dropped.
    for (Job& job : jobs) {
        if (!job.ok) continue;
        out.prints.push_back(std::move(job.print));
        if (job.file->kind == "aaf") aafFolder = std::filesystem::path(job.file->path).parent_path().string();
    }
    if (!destFolder.empty()) {
        // The sidecar goes beside the AAF when one was recorded, otherwise into the destination
        // folder.
        out.folder = aafFolder.empty() ? destFolder : aafFolder;
        out.baseName = baseName;
        // Without a base name the folder's own name serves: "/out/mix" gives "mix". "/out/mix/"
        // has an empty filename(), so the fixed name below is used.
        if (out.baseName.empty()) out.baseName = std::filesystem::path(destFolder).filename().string();
        if (out.baseName.empty()) out.baseName = "Quillfen";
    }
    return out;
}

int32_t InstallExportPrints(const PreparedExportPrints& prepared) {
    const std::string dir = LedgerDir();
    // Pointers into prepared, which keeps ownership of the records during the call.
    std::vector<const PreparedPrint*> prints;
    prints.reserve(prepared.prints.size());
    for (const PreparedPrint& print : prepared.prints) prints.push_back(&print);
    const int32_t recorded = LedgerInstallPrints(prints, prepared.snapshot, prepared.snapshotId);
    // An index left short by a writer or a rebuild that was killed is made
    // whole here, not only by the next search that misses.
    if (recorded > 0 && !dir.empty() && LedgerIndexNeedsRebuild(dir)) LedgerRebuildIndex();
    // Compared with the files written, not the prints prepared, so a file skipped or failed during
    // preparation shows up here too.
    if (recorded != static_cast<int32_t>(prepared.fileCount))
        std::printf("[Ledger] recorded %d of %d written file(s)\n", recorded, static_cast<int>(prepared.fileCount));
    return recorded;
}

std::string RecordOutputPrint(const PrintIdentity& identity, const std::string& path, const std::string& operation,
                              const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                              const PrintJobValues& values, int32_t sampleRate, int32_t channels, int32_t bitDepth,
                              double durationSec, const std::string& parentPrintId, uint64_t pcmHash) {
    // Without a path or a print id nothing is recorded and the result is empty.
    if (path.empty() || !HasPrintId(identity)) return {};
    // info keeps only a pointer to this local, as it does to the event, layer and banned id lists;
    // they need to live until LedgerRecordPrint returns.
    const PrintSettingsSnapshot snapshot = WithExportProvenance(values.session);
    PrintOutputInfo info;
    FillPrintPaths(info, values);
    info.operation = operation;
    info.outputPath = path;
    info.outputName = FileStem(path);
    info.sampleRate = sampleRate;
    info.bitDepth = bitDepth;
    info.channels = channels;
    info.channelLayout = channels > 1 ? "stereo" : "mono";
    info.durationSec = static_cast<float>(durationSec);
    info.frames = DoubleToInt64(static_cast<double>(sampleRate) * durationSec, 0);
    info.parentPrintId = parentPrintId;
    info.events = &events;
    info.results = &layers;
    info.bannedFileIds = &values.bannedFileIds;
    info.session = &snapshot;
    info.pcmHash = pcmHash;
    // info.snapshotId is still empty here, the case in which BuildPrintRecordJson writes version 1
    // with session, events and layers in the record itself.
    return LedgerRecordPrint(identity, info);
}
