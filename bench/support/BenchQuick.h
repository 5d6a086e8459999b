// Quick runs: with QF_BENCH_QUICK=1 (as CI sets it) every benchmark shrinks
// its inputs so the whole run takes seconds.
#pragma once

// True when the environment asks for a quick run (QF_BENCH_QUICK=1).
bool BenchQuick();
