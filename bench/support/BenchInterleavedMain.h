// A bench main whose repetitions alternate through the run: the cases of one
// binary are compared with each other, so a change in the machine's load must
// fall on all of them rather than on whichever case ran at that moment.
#pragma once

// Runs the registered benchmarks with random interleaving on unless the
// command line sets --benchmark_enable_random_interleaving itself.
int RunInterleavedBenchmarks(int argc, char** argv);
