// What a start of the program costs before it does anything: the wall time
// of `quillfen --help` (the dynamic loader mapping the program's libraries
// and running their constructors, then the usage printed), beside its peer
// in the same run, a trivial program (`true`) started the same way. Both
// are spawned with their output thrown away; each repetition runs a few
// starts and the repetitions of the cases alternate, so the machine's load
// falls on both. With QF_STARTUP_BENCH_BASELINE naming another build of the
// program (an older one), its --help is measured in the same run too.
#include "support/BenchInterleavedMain.h"
#include "support/BenchRepeat.h"
#include "support/BenchSpawn.h"
#include "support/XvfbServer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void BM_Start(benchmark::State& state, const std::vector<std::string>& argv) {
    std::error_code ec;
    if (!std::filesystem::exists(argv[0], ec) && argv[0].find('/') != std::string::npos) {
        state.SkipWithError(("no program at " + argv[0]).c_str());
        return;
    }
    for (auto _ : state) {
        if (!RunPeerProgram(argv)) {
            state.SkipWithError((argv[0] + " failed").c_str());
            break;
        }
    }
}

void Register(const char* name, std::vector<std::string> argv) {
    RepeatWithMinimum(benchmark::RegisterBenchmark(name, BM_Start, std::move(argv)), 31)->Iterations(5);
}

} // namespace

int main(int argc, char** argv) {
    Register("BM_Start/help", {ProgramPath(), "--help"});
    Register("BM_Start/trivial_program", {"true"});
    if (const char* baseline = std::getenv("QF_STARTUP_BENCH_BASELINE"); baseline && *baseline)
        Register("BM_Start/baseline_help", {baseline, "--help"});
    return RunInterleavedBenchmarks(argc, argv);
}
