// Failure-path bodies of the fill and alloy entries: no spectral kernels are
// built yet, so both renders fail and their layers render silent.
// FIXME: replace with the fill render and the alloy band transfer.
#include "engine/AlloyFillEntry.h"

bool LoadAudioFill(const std::string&, float, float, int32_t, bool, CacheBlock&, int32_t, bool) { return false; }

bool LoadAlloySource(const Result&, int32_t, bool, CacheBlock&) { return false; }
