// The recipe preview bake, in order: scanning check -> preview path ->
// private document with one event made from the recipe -> build under the
// library's reader lock -> layers shifted to start at 0 -> render into a
// private engine -> mono mix with the blocks' fades and envelopes -> peak
// normalisation -> trailing silence cut with a short fade -> dithered
// 16-bit WAV written atomically.
#include "engine/RecipePreviewBake.h"

#include "builder/BuildPass.h"
#include "engine/BlockPlacement.h"
#include "engine/CacheUpkeep.h"
#include "engine/FadeCurve.h"
#include "engine/LayerRender.h"
#include "engine/Loudness.h"
#include "engine/RenderPass.h"
#include "model/AtomicWrite.h"
#include "model/Document.h"
#include "presets/PresetFolders.h"
#include "presets/RecipePreviews.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

namespace {

constexpr int32_t kPreviewRate = 48000;

// Turns the recipe into a timeline event of length D, which the caller has already limited. The
// recipe's sync offset becomes the event's time and the event's own offset is 0, so the event
// starts at that time.
TimelineEvent PreviewEvent(const EventPreset& recipe, float D) {
    TimelineEvent e;
    e.time = recipe.syncOffset;
    e.duration = D;
    e.syncOffset = 0.0f;
    std::memcpy(e.presetName, recipe.name, sizeof(e.presetName));
    // The copy fills the whole array, so a name without a terminator is closed here.
    e.presetName[sizeof(e.presetName) - 1] = '\0';
    std::memcpy(e.keywords, recipe.keywords, sizeof(e.keywords));
    // The recipe holds the shape as a plain integer; clamping keeps the cast within the known
    // shapes.
    e.shape = static_cast<ShapeType>(std::clamp(recipe.shape, 0, kShapeTypeCount - 1));
    e.intensityMode = recipe.intensityMode;
    e.spread = recipe.spread;
    e.weightCenter = recipe.weightCenter;
    e.intensityScale = recipe.intensityScale;
    e.weightOffset = recipe.weightOffset;
    e.alloyMorph = recipe.alloyMorph;
    e.pitchVariation = recipe.pitchVariation;
    e.reverbSend = recipe.reverbSend;
    e.gain = recipe.gain;
    e.fillLayers = recipe.fillLayers;
    e.groupOverride = recipe.groupOverride;
    e.fmtOverride = recipe.fmtOverride;
    std::memcpy(e.libFilter, recipe.libFilter, sizeof(e.libFilter));
    std::copy(std::begin(recipe.weight), std::end(recipe.weight), std::begin(e.weight));
    std::copy(std::begin(recipe.intensity), std::end(recipe.intensity), std::begin(e.intensity));
    // The clip settings are taken over only together with a pinned file; any other recipe keeps
    // the event's defaults for them.
    if (e.shape == ShapeType::Clip && recipe.pinnedFile[0] != '\0') {
        std::memcpy(e.pinnedFile, recipe.pinnedFile, sizeof(e.pinnedFile));
        e.usePinned = true;
        e.clipSourceOffset = recipe.clipSourceOffset;
        e.clipSourceDuration = recipe.clipSourceDuration;
        e.clipFadeIn = recipe.clipFadeIn;
        e.clipFadeOut = recipe.clipFadeOut;
        e.clipPitchRate = recipe.clipPitchRate;
        e.clipReverse = recipe.clipReverse;
    }
    return e;
}

// Reads v[k + 1], so the table needs at least two entries. The last index is reached from the pair
// before it: with 256 entries, u = 255 gives k = 254 and f = 1.
float LerpTable(const float* v, int count, float u) {
    const int k = std::clamp(static_cast<int>(u), 0, std::max(count - 2, 0));
    const float f = u - static_cast<float>(k);
    return (1.0f - f) * v[k] + f * v[k + 1];
}

// Adds one block to the mono mix, so blocks may overlap and come in any order. Each frame is
// scaled by the block's gains, both fades and its envelopes.
void MixBlock(const AudioEngine& engine, size_t i, std::vector<float>& mix) {
    const CacheBlock& block = engine.blocks[i];
    if (block.muted) return;
    const int64_t N = static_cast<int64_t>(mix.size());
    const float d = block.duration;
    float fadeIn = i < engine.blockFadeIns.size() ? engine.blockFadeIns[i] : 0.04f;
    float fadeOut = i < engine.blockFadeOuts.size() ? engine.blockFadeOuts[i] : 0.05f;
    const float shortest = std::max(0.015f, 0.03f * d);
    // The max keeps the clamp's bounds in order for very short blocks, where 45% of the length
    // falls below 15 ms.
    const float longest = std::max(shortest, 0.45f * d);
    fadeIn = std::clamp(fadeIn, shortest, longest);
    fadeOut = std::clamp(fadeOut, shortest, longest);
    // Only blocks under about 33 ms get here. At d = 0.02 both fades are 15 ms, s is 0.6 and each
    // becomes 9 ms.
    if (fadeIn + fadeOut > 0.9f * d && fadeIn + fadeOut > 0.0f) {
        const float s = 0.9f * d / (fadeIn + fadeOut);
        fadeIn *= s;
        fadeOut *= s;
    }
    const float g = block.loudnessGain * block.gain * block.eventGain;
    const int64_t a = std::clamp<int64_t>(BlockStartFrame(block.start, kPreviewRate), 0, N);
    const int64_t b = std::clamp<int64_t>(BlockStartFrame(static_cast<double>(block.start) + d, kPreviewRate), a, N);
    const bool stereo = block.stereo != 0;
    for (int64_t n = a; n < b; ++n) {
        const int64_t j = n - a;
        // The rendered audio can hold fewer frames than the block's duration asks for; the rest
        // stays silent.
        if (j >= block.frames || j >= static_cast<int64_t>(block.left.size())) break;
        if (stereo && j >= static_cast<int64_t>(block.right.size())) break;
        const float sample =
            stereo ? 0.5f * (block.left[static_cast<size_t>(j)] + block.right[static_cast<size_t>(j)])
                   : block.left[static_cast<size_t>(j)];
        const float t = static_cast<float>(j) / kPreviewRate;
        float in = 1.0f;
        if (t < fadeIn) in = FadeInGain(t, fadeIn);
        float out = 1.0f;
        if (d - t < fadeOut) {
            const float r = std::clamp((d - t) / fadeOut, 0.0f, 1.0f);
            // The fourth power drops quickly: halfway through the fade-out the gain is 0.0625,
            // about -24 dB.
            out = r * r * r * r;
        }
        float curve = 1.0f, fill = 1.0f;
        if (d > 0.0f) {
            // An event curve takes precedence over the block's own intensity table. Its value is
            // mapped to 0.3-1.0, so the lowest intensity is still audible: 0.5 at scale 1 gives
            // 0.65.
            if (block.eventCurve != nullptr && block.eventCurveLength > 1) {
                const int len = block.eventCurveLength;
                float v = std::clamp(LerpTable(block.eventCurve, len, t / d * static_cast<float>(len - 1)), 0.0f, 1.0f);
                v = std::clamp(v * block.eventIntensityScale, 0.0f, 1.0f);
                curve = 0.3f + 0.7f * v;
            } else if (block.hasIntGain) {
                curve = LerpTable(block.intGain, 256, t / d * 255.0f);
            }
            if (block.hasFillGain) {
                // The fill envelope can cover a different time than the block; past its span the
                // last value holds. With a span of 2 s, t = 0.5 reads index 31.75.
                const float span = block.fillGainSpan > 0.0f ? t / block.fillGainSpan : t / d;
                fill = LerpTable(block.fillGain, 128, std::min(1.0f, span) * 127.0f);
            }
        }
        mix[static_cast<size_t>(n)] += sample * in * g * out * curve * fill;
    }
}

// Builds the file in memory as a 44-byte header and the samples. Numbers are written byte by byte,
// low byte first, whatever the machine's own order. 48000 samples give 96000 data bytes and a RIFF
// size of 96036.
std::string WavBytes(const std::vector<int16_t>& samples) {
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + dataBytes);
    auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + dataBytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(kPreviewRate);
    // Bytes per second, then bytes per frame and bits per sample; all three follow from 16-bit
    // mono and must change together.
    u32(kPreviewRate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(dataBytes);
    for (int16_t s : samples) u16(static_cast<uint16_t>(s));
    return out;
}

}  // namespace

// Answers false when a scan is running, there is no path, nothing was built or only silence came
// out; in those cases no preview is written. Otherwise the answer is that of the file write.
bool BakeRecipePreview(const EventPreset& recipe, const LibraryManager& library) {
    if (library.scanning.load()) return false;
    const std::string path = GetRecipePreviewPath(recipe);
    if (path.empty()) return false;
    // Only the recipes folder itself is ever created; a recipe read from a
    // file previews into the folder that file was found in, which exists.
    {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        std::error_code ec;
        if (recipe.sourcePath.empty() && parent == std::filesystem::path(GetRecipesDir()))
            std::filesystem::create_directories(parent, ec);
    }

    // A clamp alone would let NaN through, so a non-finite duration becomes 0.3 s first.
    const float D = std::clamp(std::isfinite(recipe.duration) ? recipe.duration : 0.3f, 0.3f, 30.0f);
    Document doc;
    // The event sits at the recipe's sync offset; the timeline reaches past
    // it, or a clip placed there would be cut to the timeline's end.
    const float syncOffset = std::isfinite(recipe.syncOffset) ? std::max(recipe.syncOffset, 0.0f) : 0.0f;
    doc.totalDuration = syncOffset + D + 2.0f;
    doc.events.push_back(PreviewEvent(recipe, D));
    {
        // Held only while the layers are built, so the slow rendering does not keep the library
        // locked. The scan flag is asked again because a scan can start between the first check
        // and this lock.
        std::shared_lock<std::shared_mutex> lock(library.librariesLock);
        if (library.scanning.load()) return false;
        BuildEventLayers(doc, library, 0, -1.0f, -1.0f, false, false, 0);
    }
    if (doc.results.empty()) return false;

    // The earliest layer moves to 0 and the others keep their distance from it, so the preview has
    // no leading silence from the sync offset.
    float m = 1e9f;
    for (const Result& r : doc.results) m = std::min(m, r.startTime);
    for (Result& r : doc.results) r.startTime -= m;

    AudioEngine engine;
    engine.normalizeLUFS.store(true);
    BeginCache(engine, kPreviewRate, static_cast<int32_t>(doc.results.size()));
    // The document has a single event, so the address of this one gain serves as an array of
    // length 1.
    const float eventGain = recipe.gain;
    for (size_t k = 0; k < doc.results.size(); ++k)
        CacheLayerRender(engine, doc.results[k], static_cast<int32_t>(k), kPreviewRate, &eventGain, 1,
                         doc.events.data(), 0, 0, false);
    FinalizeBlockGains(engine, true);
    std::lock_guard<std::recursive_mutex> engineLock(*engine.mutex);
    if (engine.blocks.empty()) return false;

    double E = 0.0;
    for (const CacheBlock& b : engine.blocks) E = std::max(E, static_cast<double>(b.start) + b.duration);
    // The tail may last at most one second past the event: with D = 0.3 and a last block ending at
    // 2.0 s, the mix is 1.3 s or 62400 frames.
    const int64_t N = static_cast<int64_t>(std::min(static_cast<double>(D) + 1.0, E) * kPreviewRate);
    if (N < 1) return false;
    std::vector<float> mix(static_cast<size_t>(N), 0.0f);
    for (size_t i = 0; i < engine.blocks.size(); ++i) MixBlock(engine, i, mix);

    float P = 0.0f;
    for (float v : mix) P = std::max(P, std::fabs(v));
    // The peak is set to about -3 dBFS. A nearly silent mix is not blown up, and an infinite peak
    // is not used as a divisor, which would turn the finite samples to zero.
    if (P > 0.001f && std::isfinite(P))
        for (float& v : mix) v *= 0.708f / P;
    size_t length = mix.size();
    while (length > 0 && std::fabs(mix[length - 1]) < 1e-5f) --length;
    if (length < mix.size()) {
        mix.resize(length);
        // Up to 10 ms of fade, so the cut does not click: the last sample is scaled by 1/480 and
        // the 480th from the end stays unchanged. If everything was trimmed, the fade is empty and
        // the check below ends the bake.
        const size_t fade = std::min<size_t>(length, 480);
        for (size_t k = 1; k <= fade; ++k) mix[length - k] *= static_cast<float>(k) / static_cast<float>(fade);
    }
    if (mix.empty()) return false;

    SanitizeBuffer(mix.data(), static_cast<int64_t>(mix.size()));
    // The dither seed is a running hash of the samples' bits, so the same mix starts from the same
    // seed at each bake.
    uint64_t seed = 0xcbf29ce484222325ull;
    for (float v : mix) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        seed = (seed ^ bits) * 0x100000001b3ull;
    }
    std::vector<int16_t> pcm(mix.size());
    DitherToInt16(mix.data(), pcm.data(), mix.size(), seed);
    return AtomicWriteFile(path, WavBytes(pcm));
}

// The library is captured by reference and must outlive the installed baker. The bake's result is
// dropped here, so a failed bake is not reported to the caller.
void InstallRecipePreviewBaker(const LibraryManager& library) {
    SetRecipePreviewBaker([&library](const EventPreset& recipe) { BakeRecipePreview(recipe, library); });
}
