// Benchmarks compared with a peer report the minimum beside the median: the
// run is repeated (once in a quick run) and "min" is added to the statistics.
#pragma once

#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline benchmark::internal::Benchmark* RepeatWithMinimum(benchmark::internal::Benchmark* bench, int repetitions = 5) {
    return bench->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(BenchRepetitions(repetitions))
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}
