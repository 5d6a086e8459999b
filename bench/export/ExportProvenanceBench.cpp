// An export's provenance beside the WAV writing of the same export, in one
// run: a session of N events (argument: 20, 50, 150, 500) cycling Clip, Bed
// and Fill, with one, two and three layers (two an event), 2 s each, 1.2 s
// apart on tones rendered by the real cache rebuild, delivered as mixdown,
// stems, tracks and clips (a file per layer) into a delivery as the export
// job makes it. Then the provenance phase as the job runs it: the prints
// prepared (every file hashed, its record built), their sidecar staged, the
// delivery committed (not counted: it is the delivery's), the records and
// index rows put into a fresh ledger.
//
// Goals: the provenance phase takes at most a tenth of the WAV writing's
// time ("prov/wav" <= 0.1), its heap peak stands at most 100 MB above the
// WAV writing's ("prov peak MB" - "wav peak MB"), and the ledger grows per
// export by at most one snapshot and a few KB a file ("ledger KB/file"
// beyond the snapshot). Counters also give the sidecar's size beside what
// it weighed when every record held the whole session ("old sidecar MB",
// computed: each record with the snapshot in it). Heap counts are of
// operator new (HeapCounter). QF_BENCH_QUICK=1 runs 20 and 50 events only.
//
// Each size runs on a quiet disk and again beside another process that
// keeps writing to the same file system without syncing ("other writer"
// 1): the provenance must wait for its own records only, never for the
// other program's pending data ("disk MB" gives what the machine wrote to
// its disks meanwhile).
#include "engine/RenderPass.h"
#include "export/DeliveryCommit.h"
#include "export/WavExport.h"
#include "ledger/LedgerIndex.h"
#include "ledger/PrintRecording.h"
#include "library/FileIdRegistry.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/BenchToneSession.h"
#include "support/HeapCounter.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 48000;

const std::string& Folder() {
    static BenchTempDir dir("qf-bench-provenance");
    static const std::string path = dir.path().string();
    return path;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

AudioEngine& Engine() {
    static AudioEngine engine;
    return engine;
}

// gDocument as the session of `events` events, rendered into Engine().
bool MakeSession(int events) {
    const std::string sources = Folder() + "/sources";
    fs::create_directories(sources);
    const char* names[] = {"a.wav", "b.wav", "c.wav"};
    const char* ids[] = {"00000000000a0001", "00000000000a0002", "00000000000a0003"};
    for (int k = 0; k < 3; ++k) {
        const std::string path = sources + "/" + names[k];
        if (!fs::exists(path) && !WriteBenchTone(path, 45.0, k == 1 ? 1 : 2, 180.0 + 170.0 * k)) return false;
        RegisterSource(gFileIdRegistry, FileIdRecord{ids[k], path, 0x1000u + static_cast<uint64_t>(k),
                                                     static_cast<uint64_t>(fs::file_size(path))});
    }
    gUIState.project.projectSampleRate = kRate;
    Document& doc = gDocument;
    doc = Document();
    doc.totalDuration = 1.2f * static_cast<float>(events) + 4.0f;
    std::vector<TimelineEvent> list;
    std::vector<Result> layers;
    for (int i = 0; i < events; ++i) {
        TimelineEvent event;
        event.time = 1.0f + 1.2f * static_cast<float>(i);
        event.duration = 2.0f;
        event.shape = i % 3 == 0 ? ShapeType::Clip : (i % 3 == 1 ? ShapeType::Bed : ShapeType::Fill);
        SetFixedText(event.keywords, "metal hit");
        if (event.shape == ShapeType::Clip) {
            event.usePinned = true;
            SetFixedText(event.pinnedFile, sources + "/" + names[i % 3]);
            event.pinnedFileId = ids[i % 3];
        } else if (event.shape == ShapeType::Bed) {
            event.pinnedFiles = {sources + "/a.wav", sources + "/b.wav"};
            event.pinnedFileIds = {ids[0], ids[1]};
        }
        list.push_back(event);
        const int count = event.shape == ShapeType::Clip ? 1 : (event.shape == ShapeType::Bed ? 2 : 3);
        for (int k = 0; k < count; ++k) {
            const int source = (i + k) % 3;
            Result layer;
            layer.name = "hit " + std::to_string(i) + "." + std::to_string(k);
            layer.filepath = sources + "/" + names[source];
            layer.fileId = ids[source];
            layer.sourceOffset = static_cast<float>((i * 7 + k * 3) % 40);
            layer.sourceDuration = 2.0f;
            layer.startTime = event.time + 0.1f * static_cast<float>(k);
            layer.duration = 2.0f;
            layer.weight = 0.5f;
            layer.eventIdx = i;
            layer.procMode = 2;
            layer.fmt = source == 1 ? 0 : 1;
            layers.push_back(layer);
        }
    }
    doc.events = list;
    doc.results = layers;
    doc.layerCount.store(static_cast<int32_t>(layers.size()));
    RepackAllTracks(doc);
    QuietStdout quiet;
    RebuildCache(Engine(), doc, false);
    return Engine().cacheReady.load() && Engine().blocks.size() == doc.results.size();
}

uint64_t FileSize(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Another process writing to path as fast as it can, without syncing,
// starting over at 256 MB, until this object goes (or this process ends).
class OtherWriter {
public:
    explicit OtherWriter(const std::string& path) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        static char block[1 << 20];
        for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>(i * 131u);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t written = 0; fd >= 0;) {
            if (::write(fd, block, sizeof block) <= 0) break;
            written += sizeof block;
            if (written >= (size_t(256) << 20)) {
                ::ftruncate(fd, 0);
                ::lseek(fd, 0, SEEK_SET);
                written = 0;
            }
        }
        ::_exit(0);
    }
    ~OtherWriter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;

private:
    pid_t pid_ = -1;
};

// The bytes the system has written for the whole machine so far (the
// kernel's count of written sectors over every disk), for what the other
// writer gave the disk to do meanwhile.
double DiskWrittenMB() {
    FILE* f = std::fopen("/proc/vmstat", "r");
    if (!f) return 0.0;
    char name[64];
    unsigned long long value = 0;
    double kb = 0.0;
    while (std::fscanf(f, "%63s %llu", name, &value) == 2)
        if (std::string(name) == "pgpgout") kb = static_cast<double>(value);
    std::fclose(f);
    return kb / 1024.0;
}

void BM_ExportProvenance(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const bool busy = state.range(1) != 0;
    if (!MakeSession(events)) {
        state.SkipWithError("the session could not be rendered");
        return;
    }
    // A ledger of the bench's own.
    const std::string home = Folder() + "/home";
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    LedgerForgetIndexCache();
    const std::string out = Folder() + "/delivery";
    double wavSeconds = 0.0, provSeconds = 0.0, commitSeconds = 0.0, prepareSeconds = 0.0, installSeconds = 0.0;
    int64_t wavPeak = 0, provPeak = 0;
    uint64_t sidecarBytes = 0, ledgerGrowth = 0, snapshotBytes = 0, recordBytes = 0;
    int32_t files = 0, recorded = 0;
    std::unique_ptr<OtherWriter> other;
    if (busy) {
        other = std::make_unique<OtherWriter>(Folder() + "/other-writer.bin");
        std::this_thread::sleep_for(std::chrono::seconds(2));  // its dirty pages pile up first
    }
    const double diskBefore = DiskWrittenMB();
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<WrittenFileRecord> written;
        DeliveryTransaction delivery(out);
        QuietStdout quiet;
        // The WAV writing.
        int64_t base = HeapLiveBytes();
        ResetHeapPeak();
        auto start = std::chrono::steady_clock::now();
        std::vector<WavExportRequest> requests;
        for (WavExportKind kind :
             {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips}) {
            WavExportRequest request;
            request.kind = kind;
            request.exportName = "Bench";
            request.writtenFiles = &written;
            request.delivery = &delivery;
            requests.push_back(request);
        }
        files = 0;
        for (int32_t n : ExportWavKinds(out, gDocument.results.Items(), Engine(), kRate, gDocument.trackLayout,
                                        gDocument.totalDuration, requests, -1.0f, -1.0f, 0))
            files += n;
        wavSeconds = Since(start);
        wavPeak = HeapPeakBytes() - base;

        // The provenance phase, as CommitDeliveryWithPrints runs it.
        const LedgerFolderStats before = LedgerCountRecords();
        base = HeapLiveBytes();
        ResetHeapPeak();
        start = std::chrono::steady_clock::now();
        const PreparedExportPrints prints = PrepareExportPrints(written, "export", out, "Bench", gDocument.events.Items(),
                                                                gDocument.results.Items(), TakePrintJobValues(gDocument));
        prepareSeconds = Since(start);
        std::string why;
        const std::string sidecar = prints.SidecarPath();
        delivery.StageText(
            sidecar, [&prints](const std::function<void(std::string_view)>& to) { prints.WriteSidecar(to); }, why);
        provSeconds = Since(start);
        const auto commitStart = std::chrono::steady_clock::now();
        if (!delivery.Commit()) state.SkipWithError("the delivery did not commit");
        commitSeconds = Since(commitStart);
        const auto installStart = std::chrono::steady_clock::now();
        recorded = InstallExportPrints(prints);
        delivery.Finish();
        installSeconds = Since(installStart);
        provSeconds += installSeconds;
        provPeak = HeapPeakBytes() - base;
        const LedgerFolderStats after = LedgerCountRecords();

        sidecarBytes = FileSize(sidecar);
        ledgerGrowth = after.bytes - before.bytes;
        snapshotBytes = prints.snapshot.size();
        recordBytes = 0;
        for (const PreparedPrint& print : prints.prints) recordBytes += print.text.size();
    }
    state.counters["other writer"] = busy ? 1 : 0;
    state.counters["disk MB"] = DiskWrittenMB() - diskBefore;
    other.reset();
    std::error_code gone;
    fs::remove(Folder() + "/other-writer.bin", gone);
    const double perFile = recorded > 0 ? static_cast<double>(ledgerGrowth - snapshotBytes) / recorded : 0.0;
    state.counters["files"] = files;
    state.counters["recorded"] = recorded;
    state.counters["wav s"] = wavSeconds;
    state.counters["prov s"] = provSeconds;
    state.counters["commit s"] = commitSeconds;
    state.counters["prepare s"] = prepareSeconds;
    state.counters["install s"] = installSeconds;
    state.counters["prov/wav"] = wavSeconds > 0.0 ? provSeconds / wavSeconds : 0.0;
    state.counters["wav peak MB"] = static_cast<double>(wavPeak) / 1e6;
    state.counters["prov peak MB"] = static_cast<double>(provPeak) / 1e6;
    state.counters["sidecar MB"] = static_cast<double>(sidecarBytes) / 1e6;
    state.counters["old sidecar MB"] =
        static_cast<double>(recordBytes + static_cast<uint64_t>(recorded) * snapshotBytes) / 1e6;
    state.counters["snapshot KB"] = static_cast<double>(snapshotBytes) / 1e3;
    state.counters["ledger MB"] = static_cast<double>(ledgerGrowth) / 1e6;
    state.counters["ledger KB/file"] = perFile / 1e3;
}

} // namespace

BENCHMARK(BM_ExportProvenance)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int events : {20, 50, 150, 500})
            for (int busy : {0, 1})
                if (!BenchQuick() || events <= 50) b->Args({events, busy});
    })
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
