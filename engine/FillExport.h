// A fill layer's own source channels for the multichannel WAV mix, rebuilt
// along the block's chunk plan. Apart from the other offline renders
// because the library's channel roles and the speaker layouts' roles share
// a name.
#pragma once

#include "engine/AudioEngine.h"
#include "library/ChannelMap.h"
#include "model/Result.h"

#include <cstdint>
#include <vector>

// A fill layer's source channels at sampleRate, rebuilt along the block's
// chunk plan, with their channel map. False for an unreadable, unmapped or
// empty source (the export then mixes the block's own samples).
bool AssembleFillSourceForExport(const Result& layer, const CacheBlock& block, int32_t sampleRate,
                                 int32_t channelOrderFallback, std::vector<std::vector<float>>& channels,
                                 ClipChannelMap& map);
