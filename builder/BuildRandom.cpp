/*
 * Turns caller-held integer state into draws, and takes seeds from one process-wide atomic
 * function pointer, or from the system clock while that is null.
 */
#include "builder/BuildRandom.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<BuildSeedSource> gBuildSeedSource{nullptr};
}

float LcgNext(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return static_cast<float>((state >> 16) / 65535.0);
}

uint32_t BuildClockSeed() {
    if (BuildSeedSource source = gBuildSeedSource.load(std::memory_order_acquire)) return source();
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
}

void SetBuildSeedSource(BuildSeedSource source) { gBuildSeedSource.store(source, std::memory_order_release); }

// The stepped state is a discarded local, so an unchanged counter and perDraw repeat the same
// value until the clock seed changes.
float FillDrawValue(uint32_t counter, uint32_t perDraw) {
    uint32_t x = (counter * 0x9E3779B1u) ^ BuildClockSeed() ^ perDraw;
    return LcgNext(x);
}
