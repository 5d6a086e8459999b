// The library tab's left column: how the sounds of the libraries switched
// into the project cover the five analysis bands (Sub, Low, Mid, High, Air),
// and how many files and palettes that is. The sums run over every file of
// every library, so they are kept and computed again only when the
// signature of the library list changes.
#pragma once

#include "model/Fnv1a.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct SfxLibrary;

struct SpectralCoverage {
    float shares[5] = {}; // per band: its summed energy over the largest band's sum
    int32_t files = 0;
    int32_t palettes = 0;
    uint64_t signature = 0;
};
extern SpectralCoverage gSpectralCoverage;

// A value that changes when a library is added, removed or moved, its file
// count changes or its enabled flag flips. Offline state is left out on
// purpose: a folder that comes and goes does not cost a recount.
uint64_t CoverageSignature(const std::vector<SfxLibrary>& libraries);

// Brings coverage up to date; returns whether it was computed again.
bool UpdateSpectralCoverage(SpectralCoverage& coverage, const std::vector<SfxLibrary>& libraries);

// Draws the column at the cursor-independent place (x, y) of the current
// window, width wide, with the list's height listHeight.
void DrawSpectralCoverage(const SpectralCoverage& coverage, bool anyLibrary, float x, float y, float width,
                          float listHeight);
