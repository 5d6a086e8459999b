// Default and manual spatial placement of cache blocks.
#include "engine/SpatialPlacement.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

namespace {

// Works out where a block's sound sits around the listener and stores the angles in the block.
// PlaceBlockFromLayer copies the weight, band shares and seed from a layer, then ResolvePlacement
// either follows the event's manual position or derives a repeatable place from those stored
// values. Because the values stay in the block, UpdateSpatialPlacement can later switch between
// the two without the layer, under the engine mutex.
constexpr float kDegToRad = std::numbers::pi_v<float> / 180.0f;

float Clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// FNV-1a over the id or path, then over the four bytes of the source offset in whole milliseconds,
// low byte first. Offsets that round to the same millisecond share a seed. Changing any step moves
// the sounds that have no manual position.
uint32_t BlockSeed(const Result& layer) {
    uint32_t h = 0x811c9dc5u;
    const std::string& text = layer.fileId.empty() ? layer.filepath : layer.fileId;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    const int32_t ms = static_cast<int32_t>(std::lround(static_cast<double>(layer.sourceOffset) * 1000.0));
    const uint32_t u = static_cast<uint32_t>(ms);
    for (int b = 0; b < 4; ++b) {
        h ^= (u >> (8 * b)) & 0xFFu;
        h *= 16777619u;
    }
    return h == 0 ? 1u : h;
}

} // namespace

SpectralPlacement DeriveSpectralPlacement(float spread, uint32_t seed, float amount, const float* bandWeights) {
    const float x = Clamp01(spread);
    const float a = Clamp01(amount);
    // The multiply spreads neighbouring seeds; 16 middle bits pick the side.
    const float h = static_cast<float>(((seed * 3635633u) >> 8) & 0xFFFFu) / 65535.0f;
    float side = a, wide = a, high = a;
    if (bandWeights) {
        float sum = 0.0f;
        for (int i = 0; i < 5; ++i) sum += bandWeights[i];
        if (sum > 1e-6f) {
            float p[5];
            float largest = 0.0f;
            for (int i = 0; i < 5; ++i) {
                p[i] = bandWeights[i] / sum;
                largest = std::max(largest, p[i]);
            }
            high = Clamp01(2.0f * (p[3] + p[4])) * 0.5f + a * 0.5f;
            wide = Clamp01(a * 0.6f + Clamp01((1.0f - largest) * 1.25f) * 0.4f);
            // With amount 1 and half the energy in band 0 this gives 0.5, then 0.65 after the
            // floor below, so at spread 0 the azimuth stays within 40 × 0.65 = 26 degrees of the
            // front.
            side = Clamp01((1.0f - Clamp01(2.0f * p[0]) * 0.5f) * a);
        }
    }
    side = side * 0.7f + 0.3f;
    wide = wide * 0.65f + 0.35f;
    SpectralPlacement out;
    out.azimuth = (2.0f * h - 1.0f) * ((x * 130.0f + 40.0f) * kDegToRad) * side;
    out.width = ((x * 80.0f + 50.0f) * kDegToRad) * wide;
    // Proportional to spread, so a caller that passes 0, as ResolvePlacement does, gets elevation
    // 0 whatever the bands hold.
    out.elevation = ((x * 22.0f) * kDegToRad) * high;
    return out;
}

void ResolvePlacement(CacheBlock& block, const TimelineEvent* event) {
    if (event && event->panManual) {
        const float x = event->panX, y = event->panY;
        // Positive y is ahead and positive x is right, hence the minus: x = 1, y = 0 gives -90
        // degrees.
        block.azimuth = std::atan2(-x, y);
        block.elevation = event->panZ * (std::numbers::pi_v<float> * 0.5f);
        block.width = 0.6108652f;  // 35 degrees
        block.spatialAmount = std::min(1.0f, std::sqrt(x * x + y * y));
        block.hasPlacement = 1;
        block.frontBack = (1.0f - y) * 0.5f;
        return;
    }
    // The event index joins the hash so that one sound used by two events
    // lands in two places.
    const uint32_t seed =
        block.seed * 40503u ^ static_cast<uint32_t>(block.eventIdx) * 0x9E3779B1u ^ 0x9E3779B9u;
    const SpectralPlacement p = DeriveSpectralPlacement(0.0f, seed, block.weight, block.bandEnergy);
    block.azimuth = p.azimuth;
    block.width = p.width;
    block.elevation = p.elevation;
    block.spatialAmount = 1.0f;
    block.hasPlacement = 0;
    block.frontBack = 0.0f;
}

void PlaceBlockFromLayer(CacheBlock& block, const Result& layer, const TimelineEvent* event) {
    block.weight = Clamp01(layer.weight);
    std::copy(std::begin(layer.bandShares), std::end(layer.bandShares), block.bandEnergy);
    block.seed = BlockSeed(layer);
    // Must come last, since the default place is computed from the three values set above; the
    // block's eventIdx has to be set before the call.
    ResolvePlacement(block, event);
}

void UpdateSpatialPlacement(AudioEngine& engine, int32_t eventIndex, const TimelineEvent* events, int32_t eventCount) {
    const TimelineEvent* event =
        events && eventIndex >= 0 && eventIndex < eventCount ? &events[eventIndex] : nullptr;
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (CacheBlock& block : engine.blocks)
        if (block.eventIdx == eventIndex) ResolvePlacement(block, event);
}
