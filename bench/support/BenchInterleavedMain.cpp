/*
 * Copies the arguments, adds the interleaving flag if the caller gave none, and hands them to
 * Google Benchmark.
 */
#include "support/BenchInterleavedMain.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

int RunInterleavedBenchmarks(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (char* a : args) given = given || std::string(a).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    // Goes right after the program name, so argv must hold at least that. args keeps a pointer
    // into interleave, which therefore has to outlive Initialize.
    if (!given) args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Initialize has taken out the flags it knows and lowered count; what is left is an error.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
