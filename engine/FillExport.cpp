// The fill layer's source channels for the export: every channel of the file
// at the export's rate with its channel map (memoised in the decoded-audio
// cache), stitched along the block's chunk plan exactly as the replay
// stitches the block.
#include "engine/FillExport.h"

#include "engine/SourceReading.h"
#include "library/PaletteModes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

bool AssembleFillSourceForExport(const Result& layer, const CacheBlock& block, int32_t sampleRate,
                                 int32_t channelOrderFallback, std::vector<std::vector<float>>& channels,
                                 ClipChannelMap& map) {
    // The whole source through the decoded-audio cache: every output of an
    // export that holds this layer shares one decode.
    const std::shared_ptr<const DecodedRange> range =
        ReadFileChannelsCached(layer.filepath, 0.0f, 999999.0f, sampleRate, channelOrderFallback);
    if (!range) return false;
    map = range->map;
    if (range->fileChannels < 1 || !map.rolesKnown || map.ambisonic) return false;
    const std::vector<std::vector<float>>& source = range->channels;
    if (source.empty()) return false;
    const double wanted = static_cast<double>(sampleRate) * layer.duration;
    if (!(wanted >= 1.0) || wanted > 2147483647.0) return false;
    const int64_t n = static_cast<int64_t>(wanted);

    channels.assign(source.size(), std::vector<float>(static_cast<size_t>(n), 0.0f));
    const float quarter = std::numbers::pi_v<float> / 2.0f;
    for (size_t ch = 0; ch < source.size(); ++ch) {
        const std::vector<float>& src = source[ch];
        std::vector<float>& out = channels[ch];
        const int64_t srcFrames = static_cast<int64_t>(src.size());
        int64_t w = 0;
        for (int32_t c = 0; c < block.fillChunkCount && c < kMaxFillChunks; ++c) {
            const FillChunk& chunk = block.fillChunks[c];
            const int64_t x = std::max<int32_t>(chunk.x, 0);
            for (int64_t k = 0; k < chunk.l; ++k) {
                const int64_t o = w - x + k, s = static_cast<int64_t>(chunk.s) + k;
                if (o < 0 || o >= n || s < 0 || s >= srcFrames) continue;
                if (k < x) {
                    const float th = static_cast<float>(k) / static_cast<float>(x) * quarter;
                    out[static_cast<size_t>(o)] =
                        std::sin(th) * src[static_cast<size_t>(s)] + std::cos(th) * out[static_cast<size_t>(o)];
                } else {
                    out[static_cast<size_t>(o)] = src[static_cast<size_t>(s)];
                }
            }
            w += chunk.l - x;
        }
    }
    if (map.roles.size() != channels.size())
        map = ResolveChannelMap(nullptr, static_cast<int32_t>(channels.size()), channelOrderFallback,
                                IntModeForName(layer.filepath));
    return true;
}
