// The entries of the fill render (FillRender.cpp) and the alloy render
// (AlloyRender.cpp) that the layer render and the restore call. A failed
// render gives the layer a silent block of its own duration.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <cstdint>
#include <string>

// A sustained fill of `duration` seconds stitched from the source; fills
// left/right, frames, stereo, the splice marks and the chunk plan of
// `block`. The plan's chunks count frames from the file's first frame, as
// its replay, the fill's source channels and its AAF essence read them, so
// the source is read from there whatever `offset` is; `offset` and
// variation vary the draw, loop loops the sustained region.
bool LoadAudioFill(const std::string& path, float offset, float duration, int32_t rate, bool stereo,
                   CacheBlock& block, int32_t variation, bool loop);

// The blend of the layer's primary sound with its alloy partners, memoised
// under the layer's serial in gResultMemo.
bool LoadAlloySource(const Result& layer, int32_t rate, bool stereo, CacheBlock& block);
