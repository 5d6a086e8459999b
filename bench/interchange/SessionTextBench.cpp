// Reading a returned session text: 20,000 clips (QF_BENCH_QUICK: 2,000) on
// 64 tracks, timecode rows, some stereo pairs, with a marker listing.
// - ReadSessionText: ReadProToolsSessionText of the file.
// - WcLines: `wc -l` of the same file, the peer in the same run: the cost of
//   looking at every line once.
// Each repeats five times; the minimum is reported beside the median.
#include "interchange/SessionTextReader.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Sets both the number of rows TextPath writes and the number the reader must return, so the
// generator and the check stay in step.
int ClipCount() { return BenchQuick() ? 2000 : 20000; }

// Writes the text on the first call and returns the same path afterwards. The folder is declared
// first because the path's initialiser writes into it; the stream closes as that initialiser
// returns, before a caller gets the path.
const std::string& TextPath() {
    static BenchTempDir folder("qf-ptext-bench");
    static const std::string path = [] {
        const std::string file = (folder.path() / "session.txt").string();
        std::ofstream out(file, std::ios::binary);
        out << "SESSION NAME:\tReturned Mix\r\nSAMPLE RATE:\t48000.000000\r\nBIT DEPTH:\t24-bit\r\n"
               "SESSION START TIMECODE:\t00:59:50:00\r\nTIMECODE FORMAT:\t25 Frame\r\n\r\nT R A C K  L I S T I N G\r\n";
        // The extra one covers the division's remainder: 20000 / 64 + 1 is 313 per track, and the
        // last track stops at 281. In quick mode it is 32, the rows run out in the 63rd track, and
        // the outer test keeps an empty 64th from being written.
        const int tracks = 64, perTrack = ClipCount() / tracks + 1;
        int written = 0;
        char row[256];
        for (int t = 0; t < tracks && written < ClipCount(); ++t) {
            out << "TRACK NAME:\tTrack " << t + 1 << "\r\nCOMMENTS:\t\r\nUSER DELAY:\t0 Samples\r\nSTATE: \r\n"
                << "CHANNEL \tEVENT   \tCLIP NAME                     \tSTART TIME    \tEND TIME      \tDURATION      \tSTATE\r\n";
            for (int k = 0; k < perTrack && written < ClipCount(); ++k, ++written) {
                // Clips last two seconds and start three apart, so they stay clear of each other
                // even where the frame number wraps: k = 24 ends at 01:01:24:24 and k = 25 starts
                // at 01:01:25:00.
                const int s = 10 + k * 3;
                // Tracks with odd t alternate channels 1 and 2 under a shared event number: k = 4
                // and k = 5 give channels 1 and 2 of event 3.
                std::snprintf(row, sizeof row,
                              "%d       \t%d       \tDoor slam %d~QF0123ABCD         \t   01:%02d:%02d:%02d\t   01:%02d:%02d:%02d\t"
                              "   00:00:02:00\tUnmuted\r\n",
                              1 + (t % 2 == 1 && k % 2 == 1), k / 2 + 1, written, s / 60 % 60, s % 60, k % 25,
                              (s + 2) / 60 % 60, (s + 2) % 60, k % 25);
                out << row;
            }
            out << "\r\n\r\n";
        }
        out << "M A R K E R S  L I S T I N G\r\n#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME\r\n"
               "1   \t01:00:00:00  \t0                 \tSamples  \tStart\r\n";
        return file;
    }();
    return path;
}

void Counters(benchmark::State& state) {
    state.counters["clips"] = ClipCount();
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(TextPath())) / 1e6;
}

void BM_ReadSessionText(benchmark::State& state) {
    for (auto _ : state) {
        // Made anew in each pass, so the count covers that pass alone; its destruction is timed
        // too.
        AafImportSession session;
        if (!ReadProToolsSessionText(TextPath(), session) || static_cast<int>(session.clips.size()) != ClipCount())
            state.SkipWithError("the reader did not read every clip");
        benchmark::DoNotOptimize(session.clips.data());
    }
    Counters(state);
}

void BM_WcLines(benchmark::State& state) {
    for (auto _ : state) {
        if (!RunPeerProgram({"wc", "-l", TextPath()})) state.SkipWithError("wc failed");
    }
    Counters(state);
}

}  // namespace

int main(int argc, char** argv) {
    RepeatWithMinimum(benchmark::RegisterBenchmark("ReadSessionText", BM_ReadSessionText));
    RepeatWithMinimum(benchmark::RegisterBenchmark("WcLines", BM_WcLines));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
