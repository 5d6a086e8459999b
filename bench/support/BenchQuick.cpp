/*
 * Reads the environment anew on each call; any value other than exactly "1" means a full run.
 */
#include "support/BenchQuick.h"

#include <cstdlib>
#include <string_view>

bool BenchQuick() {
    const char* quick = std::getenv("QF_BENCH_QUICK");
    return quick && std::string_view(quick) == "1";
}

int BenchRepetitions(int repetitions) { return BenchQuick() ? 1 : repetitions; }
