// Quick runs: with QF_BENCH_QUICK=1 (as CI sets it) every benchmark shrinks
// its inputs so the whole run takes seconds.
#pragma once

// True when the environment asks for a quick run (QF_BENCH_QUICK=1).
bool BenchQuick();

// Repetitions for a benchmark that reports min and median over several runs:
// one in a quick run, which only has to show the benchmark still works.
int BenchRepetitions(int repetitions);
