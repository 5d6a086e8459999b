// The ledger's index and its readers at scale, each beside a peer in the
// same run:
// - a cold search of a 100,000-row index (the file read and parsed, maps
//   built; goal 0.3 s) beside awk -F'\t' finding one reference in the same
//   file, and a search of the cached index (goal 5 ms);
// - a rebuild from 10,000 records (MB/s of record text) beside cat of the
//   same records to /dev/null;
// - the sidecar import's scan of a 500 MB sidecar (its print already in the
//   ledger, so nothing is written) beside grep -c of the print id in it.
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecover.h"
#include "model/HexId.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Full-size counts. Quick mode uses 2,000 rows and 500 records instead, while the benchmark names
// keep their 100k and 10k.
constexpr int kIndexRows = 100000;
constexpr int kRecords = 10000;

// Both halves grow with n, so different n give different ids. Index rows, record file names and
// record texts all take their id from here and therefore agree for the same n.
std::string PrintIdOf(int n) { return HexId64(0x5eed000000000000ull + static_cast<uint64_t>(n)) + HexId64(n); }
// Pads to eight digits, so 1999 becomes ~QF00001999. The buffer holds any int: the longest, with
// sign, takes 14 characters and the terminator.
std::string RefOf(int n) {
    char ref[16];
    std::snprintf(ref, sizeof ref, "~QF%08d", n);
    return ref;
}

// A record of about 5 KB: a clip export of two events and four layers.
std::string RecordText(int n) {
    // The text holds a single newline, at its very end, so one record is one line. Its fields for
    // a given n repeat the values GetLedger puts in index row n.
    std::string events, results;
    for (int e = 0; e < 2; ++e) {
        if (e) events += ",";
        events += "{\"time\":" + std::to_string(e) + ",\"shape\":5,\"keywords\":\"door slam wood heavy\",\"weight\":[";
        for (int k = 0; k < 64; ++k) events += (k ? ",0." : "0.") + std::to_string(k % 10);
        events += "]}";
    }
    for (int l = 0; l < 4; ++l) {
        if (l) results += ",";
        // Integer division shares the four layers between the two events: layers 0 and 1 go to
        // event 0, layers 2 and 3 to event 1.
        results += "{\"eventIdx\":" + std::to_string(l / 2) + ",\"fileId\":\"" + HexId64(0xa0 + l) +
                   "\",\"filepath\":\"/lib/Foley/Door_" + std::to_string(l) + ".wav\",\"startTime\":" +
                   std::to_string(l) + ",\"duration\":1.5,\"intGain\":[";
        for (int k = 0; k < 64; ++k) results += (k ? ",0.5" : "0.5");
        results += "]}";
    }
    // The two hashes start from different bases, so an output hash cannot equal a PCM hash for the
    // values of n used here. The PCM hash of record 0 is the one the sidecar benchmark searches
    // with.
    return "{\"qf_print_version\":1,\"printId\":\"" + PrintIdOf(n) + "\",\"printToken\":\"" + RefOf(n) +
           "\",\"createdUTC\":\"2026-12-13T10:00:00Z\",\"operation\":\"export_clip\",\"outputName\":\"Door " +
           std::to_string(n) + "\",\"outputPath\":\"/deliveries/Reel 3/Door " + std::to_string(n) +
           ".wav\",\"durationSec\":2.5,\"startTC\":" + std::to_string(n) +
           ",\"sampleRate\":48000,\"channels\":2,\"channelLayout\":\"stereo\",\"project\":{\"name\":\"Reel 3\"},"
           "\"outputHash\":\"" + HexId64(0x1000000 + n) + "\",\"audioFingerprint\":{\"pcmHash\":\"" +
           HexId64(0x2000000 + n) + "\"},\"fileRefs\":[{\"id\":\"" + HexId64(0xa0) +
           "\",\"hash\":\"1111222233334444\",\"size\":\"48044\",\"path\":\"/lib/Foley/Door_0.wav\"}],"
           "\"events\":[" + events + "],\"results\":[" + results + "]}\n";
}

// State shared by all the benchmarks of the process, filled in stages: GetLedger makes the folder
// and index, EnsureRecords the records and EnsureSidecar the sidecar.
struct Ledger {
    BenchTempDir home{"qf-ledger-index-bench"};
    std::string dir;
    std::string index;
    // Zero means the records are not written yet; afterwards it is their total size, used for the
    // throughput figures.
    uint64_t recordBytes = 0;
    // Empty until EnsureSidecar has run, which is how that function knows its work is done.
    std::string sidecar;
    // A path in the sidecar's folder, handed to the import; no audio file is written there.
    std::string delivered;
    // Rows GetLedger wrote. A rebuild does not update it.
    int indexRows = 0;
};

// Builds the folder and index on first use. The ledger calls take no directory, so the environment
// has to point them at the temporary home before the first of them runs; each benchmark therefore
// starts here.
Ledger& GetLedger() {
    static Ledger ledger = [] {
        Ledger l;
        setenv("XDG_DATA_HOME", l.home.path().c_str(), 1);
        unsetenv("APPDATA");
        l.dir = l.home.path().string() + "/Quillfen/Prints";
        fs::create_directories(l.dir + "/records/2026/12");
        l.indexRows = BenchQuick() ? 2000 : kIndexRows;
        l.index = l.dir + "/index.tsv";
        // Closed when the initialiser returns, so the index is complete on disk before the first
        // search.
        std::ofstream index(l.index, std::ios::binary);
        index << kLedgerIndexHeader << "\n";
        for (int n = 0; n < l.indexRows; ++n) {
            PrintIndexRow row;
            row.printId = PrintIdOf(n);
            row.printRef = RefOf(n);
            row.createdUTC = "2026-12-13T10:00:00Z";
            row.operation = "export_clip";
            row.outputName = "Door " + std::to_string(n);
            row.outputPath = "/deliveries/Reel 3/Door " + std::to_string(n) + ".wav";
            row.durationSec = 2.5f;
            row.startTC = static_cast<float>(n);
            row.sampleRate = 48000;
            row.channels = 2;
            row.channelLayout = "stereo";
            row.projectName = "Reel 3";
            row.outputHash = HexId64(0x1000000 + n);
            row.pcmHash = HexId64(0x2000000 + n);
            // Only names the file; EnsureRecords writes the records later, and fewer of them than
            // there are rows.
            row.recordPath = "records/2026/12/" + row.printId + ".json";
            index << FormatPrintIndexRow(row) << "\n";
        }
        return l;
    }();
    return ledger;
}

// The last row, so a reader going from the top passes every other row first. With 100,000 rows it
// is ~QF00099999, which an index rebuilt from 10,000 records, ending at ~QF00009999, no longer
// holds.
std::string LastRef() { return RefOf(GetLedger().indexRows - 1); }

void BM_IndexColdSearch100k(benchmark::State& state) {
    Ledger& l = GetLedger();
    for (auto _ : state) {
        // Without this, passes after the first would measure the cached search. References are
        // unique, so exactly one row must come back.
        LedgerForgetIndexCache();
        const auto rows = LedgerFindByPrintRef(LastRef());
        if (rows.size() != 1) state.SkipWithError("reference not found");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(l.index)));
}

void BM_AwkFindReference100k(benchmark::State& state) {
    Ledger& l = GetLedger();
    // Compares the second tab-separated field, the reference. The program has no exit, so awk
    // reads the file to its end.
    const std::string program = "$2==\"" + LastRef() + "\"";
    for (auto _ : state)
        if (!RunPeerProgram({"awk", "-F\t", program, l.index})) state.SkipWithError("awk failed");
}

void BM_IndexCachedSearch100k(benchmark::State& state) {
    GetLedger();
    LedgerFindByPrintRef(LastRef());  // loads the cache
    for (auto _ : state) benchmark::DoNotOptimize(LedgerFindByPrintRef(LastRef()));
}

// The records of the rebuild, written once.
void EnsureRecords(Ledger& l) {
    // Both record benchmarks and the sidecar setup call this, so each also works when a filter
    // runs it alone.
    if (l.recordBytes != 0) return;
    const int count = BenchQuick() ? 500 : kRecords;
    for (int n = 0; n < count; ++n) {
        const std::string text = RecordText(n);
        // The temporary stream closes at the end of this statement, so each file is complete and
        // its handle released before the next one.
        std::ofstream(l.dir + "/records/2026/12/" + PrintIdOf(n) + ".json", std::ios::binary) << text;
        l.recordBytes += text.size();
    }
}

void BM_RebuildFrom10kRecords(benchmark::State& state) {
    Ledger& l = GetLedger();
    EnsureRecords(l);
    // Keeps what the rebuild prints out of the benchmark's own report.
    QuietStdout quiet;
    for (auto _ : state)
        if (LedgerRebuildIndex() < 0) state.SkipWithError("rebuild failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(l.recordBytes));
}

void BM_CatRecords10k(benchmark::State& state) {
    Ledger& l = GetLedger();
    EnsureRecords(l);
    // The pattern and the redirection need a shell. The folder is quoted against spaces, while the
    // pattern stays outside the quotes so that it expands.
    const std::string command = "cat '" + l.dir + "'/records/2026/12/*.json > /dev/null";
    for (auto _ : state)
        if (!RunPeerProgram({"sh", "-c", command})) state.SkipWithError("cat failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(l.recordBytes));
}

// A sidecar of about 500 MB whose last record is the delivered file's.
void EnsureSidecar(Ledger& l) {
    if (!l.sidecar.empty()) return;
    EnsureRecords(l);
    QuietStdout quiet;
    // Puts print 0 into the index whether or not the rebuild benchmark ran, so the import finds it
    // already there.
    LedgerRebuildIndex();
    fs::create_directories(l.home.path() / "Delivery");
    l.sidecar = (l.home.path() / "Delivery" / "Reel 3.qfprints.json").string();
    l.delivered = (l.home.path() / "Delivery" / "Returned.wav").string();
    // Counts record bytes only: 500 << 20 is 524,288,000, and the file ends slightly larger with
    // its header and last record.
    const uint64_t target = BenchQuick() ? (20ull << 20) : (500ull << 20);
    std::ofstream out(l.sidecar, std::ios::binary);
    out << "{\n\"qf_prints_sidecar\": 1,\n\"app\": \"Quillfen\",\n\"records\": [\n";
    uint64_t written = 0;
    // Records of prints not in the ledger, then the one that is.
    for (int n = 0; written < target; ++n) {
        // Numbering from 1,000,000 keeps these ids clear of the ledger's, whose records stop below
        // 10,000.
        const std::string text = RecordText(1000000 + n);
        out << text << ",\n";
        written += text.size() + 2;
    }
    // Placed last, without a comma, so the scan has to pass all the other records before it meets
    // the match.
    out << RecordText(0) << "]\n}\n";
}

void BM_SidecarScan500MB(benchmark::State& state) {
    Ledger& l = GetLedger();
    EnsureSidecar(l);
    QuietStdout quiet;
    // Equals the PCM hash RecordText(0) writes, 0x2000000 + 0, and so selects the sidecar's last
    // record.
    const std::string fingerprint = HexId64(0x2000000);
    for (auto _ : state)
        if (!LedgerImportSidecar(l.delivered, 0, fingerprint)) state.SkipWithError("sidecar record not found");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(l.sidecar)));
}

// Grep fails when nothing matches, so its success also shows that the id is in the sidecar.
void BM_GrepCountPrintId500MB(benchmark::State& state) {
    Ledger& l = GetLedger();
    EnsureSidecar(l);
    for (auto _ : state)
        if (!RunPeerProgram({"grep", "-c", PrintIdOf(0), l.sidecar})) state.SkipWithError("grep failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(l.sidecar)));
}

} // namespace

int main(int argc, char** argv) {
    // In this order: the 100k-row index is searched before the rebuild
    // replaces it, and the sidecar's print is in the rebuilt index.
    RepeatWithMinimum(benchmark::RegisterBenchmark("IndexColdSearch100k", BM_IndexColdSearch100k))->Iterations(BenchQuick() ? 1 : 3);
    RepeatWithMinimum(benchmark::RegisterBenchmark("AwkFindReference100k", BM_AwkFindReference100k))->Iterations(BenchQuick() ? 1 : 3);
    // A cached search is short, so many passes are averaged; the heavier benchmarks below run one
    // pass per repetition.
    RepeatWithMinimum(benchmark::RegisterBenchmark("IndexCachedSearch100k", BM_IndexCachedSearch100k))->Iterations(BenchQuick() ? 10 : 200);
    RepeatWithMinimum(benchmark::RegisterBenchmark("RebuildFrom10kRecords", BM_RebuildFrom10kRecords))->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("CatRecords10k", BM_CatRecords10k))->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("SidecarScan500MB", BM_SidecarScan500MB))->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("GrepCountPrintId500MB", BM_GrepCountPrintId500MB))->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
