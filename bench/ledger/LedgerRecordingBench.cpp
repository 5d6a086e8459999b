// Recording prints: one LedgerRecordPrint per delivered file (record file
// written atomically and synced, index lock, index and source rows). Peer in
// the same run: AtomicWriteFile of the same record text alone, the floor of
// a durable record. The print describes a clip of 4 events and 12 layers;
// the delivered file itself is left out (its hashes are PcmHashBench's).
#include "ledger/LedgerHooks.h"
#include "ledger/LedgerRecording.h"
#include "model/AtomicWrite.h"
#include "model/FixedText.h"
#include "support/BenchQuick.h"
#include "support/QuietStdout.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Session {
    BenchTempDir home{"qf-ledger-bench"};
    std::vector<TimelineEvent> events;
    std::vector<Result> layers;
    PrintOutputInfo info;
};

Session& GetSession() {
    static Session s = [] {
        Session session;
        setenv("XDG_DATA_HOME", session.home.path().c_str(), 1);
        unsetenv("APPDATA");
        for (int e = 0; e < 4; ++e) {
            TimelineEvent event;
            event.time = static_cast<float>(e);
            SetFixedText(event.keywords, "door");
            session.events.push_back(event);
            for (int l = 0; l < 3; ++l) {
                Result layer;
                layer.eventIdx = e;
                layer.filepath = "/lib/Door_" + std::to_string(e * 3 + l) + ".wav";
                session.layers.push_back(layer);
            }
        }
        session.info.operation = "export_clip";
        session.info.outputName = "Door";
        session.info.events = &session.events;
        session.info.results = &session.layers;
        return session;
    }();
    return s;
}

void BM_LedgerRecordPrint(benchmark::State& state) {
    Session& s = GetSession();
    QuietStdout quiet;  // one "[Ledger] recorded" line per print
    for (auto _ : state) benchmark::DoNotOptimize(LedgerRecordPrint(MintPrintIdentity(), s.info));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LedgerRecordPrint)->Unit(benchmark::kMillisecond)->Iterations(BenchQuick() ? 5 : 200);

void BM_AtomicWriteRecordPeer(benchmark::State& state) {
    Session& s = GetSession();
    const PrintIdentity id = MintPrintIdentity();
    const std::string text = BuildPrintRecordJson(id, s.info, "2026-12-13T10:00:00Z", 0, 0, "");
    const std::string path = (s.home.path() / "peer.json").string();
    for (auto _ : state) benchmark::DoNotOptimize(AtomicWriteFile(path, text));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["recordBytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_AtomicWriteRecordPeer)->Unit(benchmark::kMillisecond)->Iterations(BenchQuick() ? 5 : 200);

} // namespace

BENCHMARK_MAIN();
