// Synthetic sound libraries for build tests and benchmarks: sounds whose
// features are chosen per test (no files behind them), libraries of many
// reproducible random sounds, and a small library of real generated files.
#pragma once

#include "library/LibraryManager.h"
#include "library/SfxLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

// A sound at brightness b (0..1): bands shaped around it, bandTilt to match,
// middling character features, the given duration. Path "/synthetic/<name>.wav".
AnalysedSound MakeSyntheticSound(const std::string& name, float brightness, float duration);

// A library of count sounds with features drawn from seed (reproducible),
// names from a small vocabulary of sound words ("door_slam_0042").
SfxLibrary MakeSyntheticLibrary(const std::string& name, size_t count, uint32_t seed);

// Replaces manager's libraries with the given ones.
void SetLibraries(LibraryManager& manager, std::vector<SfxLibrary> libraries);
