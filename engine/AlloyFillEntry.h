// The entries of the fill render and the alloy render that the layer render
// and the restore call. Both report failure until their renderers land in
// this folder; a failed render gives the layer the documented failure path
// (a silent block of its own duration).
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <cstdint>
#include <string>

// A sustained fill of `duration` seconds stitched from the source, starting
// near `offset`; fills left/right, frames, stereo, the splice marks and the
// chunk plan of `block`. variation varies the start, loop loops the
// sustained region.
bool LoadAudioFill(const std::string& path, float offset, float duration, int32_t rate, bool stereo,
                   CacheBlock& block, int32_t variation, bool loop);

// The blend of the layer's primary sound with its alloy partners, memoised
// under the layer's serial in gResultMemo.
bool LoadAlloySource(const Result& layer, int32_t rate, bool stereo, CacheBlock& block);
