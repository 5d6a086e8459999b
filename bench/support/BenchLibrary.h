// A synthetic sound library for the build benchmarks: count sounds with
// reproducible random features, names and descriptions from a small word
// list, and file ids; no files behind them (the region choice falls back
// to the sound's start, as it does for a missing file).
#pragma once

#include "library/SfxLibrary.h"

#include <cstddef>
#include <cstdint>
#include <string>

SfxLibrary MakeBenchLibrary(const std::string& name, size_t count, uint32_t seed);
