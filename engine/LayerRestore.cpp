// Layer restore, layer EQ and source channels.
#include "engine/LayerRestore.h"

#include "engine/AlloyFillEntry.h"
#include "engine/LayerRender.h"
#include "engine/Resampler.h"
#include "engine/SourceReading.h"

#include <algorithm>
#include <cmath>

// Rebuilds a layer's block audio from its settings and source. RestoreLayerAudio drives the rest:
// it gets samples from a file region, a replayed fill or an alloy, falls back to silence, then
// applies EQ, then pitch, and last the source's own channels. That order matters, because the
// pitch step sets the final block.frames to which LoadMultichannelSource fits its channels. The
// source channels go through the same EQ and pitch ratio as left and right, so both versions of
// the layer line up.
bool LoadAudioRegion(const std::string& path, float offset, float sourceDuration, int32_t rate, bool stereo,
                     CacheBlock& block, int32_t* fileChannelsOut, DecodedKeep keep) {
    int32_t rateOut = 0;
    uint8_t stereoOut = 0;
    if (!ReadSourceCached(path, offset, sourceDuration, rate, stereo, block.left, block.right, rateOut, stereoOut,
                          keep, fileChannelsOut))
        return false;
    block.stereo = stereoOut ? 1 : 0;
    if (!block.stereo) block.right.clear();
    block.frames = static_cast<int32_t>(block.left.size());
    // An empty read counts as a failure, so RestoreLayerAudio puts silence in its place.
    return block.frames >= 1;
}

// Splits the signal into five bands with four one-pole low-passes and sums them again, each scaled
// by its gain. Gains all within 0.01 of 1 leave the samples untouched.
void ApplyEq(SampleBuffer& samples, int32_t count, int32_t rate, const float g[5]) {
    bool flat = true;
    for (int b = 0; b < 5; ++b) flat &= std::fabs(g[b] - 1.0f) <= 0.01f;
    if (flat || rate <= 0) return;
    count = std::min<int32_t>(count, static_cast<int32_t>(samples.size()));
    const double r = static_cast<double>(rate);
    const float c0 = static_cast<float>(1.0 - std::exp(-1256.636 / r));
    const float c1 = static_cast<float>(1.0 - std::exp(-5026.544 / r));
    const float c2 = static_cast<float>(1.0 - std::exp(-18849.541 / r));
    const float c3 = static_cast<float>(1.0 - std::exp(-50265.44 / r));
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int32_t i = 0; i < count; ++i) {
        const float x = samples[static_cast<size_t>(i)];
        // Each low-pass follows the input x itself, not the output of the one before, which lets
        // the differences below cancel.
        s0 += (x - s0) * c0;
        s1 += (x - s1) * c1;
        s2 += (x - s2) * c2;
        s3 += (x - s3) * c3;
        // The bands telescope: with all gains at 1 the sum is x again, and with g[0] at 0 and the
        // others at 1 it is x - s0.
        samples[static_cast<size_t>(i)] =
            g[0] * s0 + g[1] * (s1 - s0) + g[2] * (s2 - s1) + g[3] * (s3 - s2) + g[4] * (x - s3);
    }
}

// Makes the channel exactly `frames` long, reading `step` input frames per output frame. A channel
// already that long, too short to interpolate, or given a step that is not positive (NaN included)
// is only cut or zero-padded.
void StretchChannel(SampleBuffer& c, int32_t frames, double step) {
    if (static_cast<int64_t>(c.size()) == frames || c.size() < 2 || !(step > 0.0)) {
        c.resize(static_cast<size_t>(std::max(0, frames)), 0.0f);
        return;
    }
    ResampleSinc(c, frames, step);
    c.resize(static_cast<size_t>(std::max(0, frames)), 0.0f);
}

// One or two file channels are already held by left and right. 0 means no count was reported, as
// for fills and alloys, so the loader has to look for itself.
bool KeepsSourceChannels(int32_t fileChannels) { return fileChannels <= 0 || fileChannels >= 3; }

void LoadMultichannelSource(const AudioEngine& engine, CacheBlock& block, const Result& layer, int32_t rate) {
    // Cleared before any early return, so a reused block cannot keep channels from an earlier
    // load.
    block.sourceChannels.clear();
    block.sourceChannelRoles.clear();
    block.hasSourceChannels = 0;
    block.sourceIsBFormat = 0;
    if (layer.isSketch || layer.filepath.empty() || layer.procMode == 3 || block.frames <= 0) return;
    std::vector<SampleBuffer> channels;
    std::vector<uint32_t> roles;
    uint8_t bFormat = 0;
    bool ok;
    if (layer.procMode == 1) {
        // Follows the chunk plan in the block, so MakeFillAudio must have filled it first.
        ok = AssembleFillChannels(layer, block, rate, channels, roles);
    } else {
        const float length = layer.sourceDuration > 0.01f ? layer.sourceDuration : layer.duration;
        ok = ReadSourceChannels(layer.filepath, layer.sourceOffset, length, rate, channels, roles, &bFormat);
    }
    if (!ok || channels.empty()) return;
    // A pitched layer's channels are pitched by the very step its left and
    // right were, so they stay sample for sample with what the stereo mix
    // plays; otherwise they only meet the block's length.
    const bool pitched = std::fabs(layer.pitchShift) > 0.01f;
    const double pitch = pitched ? std::pow(2.0, static_cast<double>(layer.pitchShift) / 12.0) : 1.0;
    for (auto& c : channels) {
        if (layer.hasEqGains && !engine.deconflictionOff.load())
            ApplyEq(c, static_cast<int32_t>(c.size()), rate, layer.eqGains);
        // Unpitched, 48010 channel frames for a 48000-frame block give a step of about 1.0002,
        // which absorbs a small length difference.
        const double step = pitched ? pitch : static_cast<double>(c.size()) / std::max(1, block.frames);
        StretchChannel(c, block.frames, step);
    }
    block.sourceChannels = std::move(channels);
    block.sourceChannelRoles = std::move(roles);
    block.sourceIsBFormat = layer.procMode == 1 ? 0 : bFormat;
    block.hasSourceChannels = 1;
}

// Pitches by resampling, so length changes too: +12 semitones gives ratio 2, and 48000 frames at
// 48 kHz become 24000, or 0.5 s. Shifts up to 0.01 semitone and blocks of 64 frames or fewer stay
// as they are.
void PitchShiftBlock(CacheBlock& block, float semitones, int32_t rate) {
    if (!(std::fabs(semitones) > 0.01f && block.frames > 64)) return;
    const double ratio = std::pow(2.0, static_cast<double>(semitones) / 12.0);
    const int32_t n = static_cast<int32_t>(block.frames / ratio + 0.5);
    if (n <= 0) return;
    if (block.stereo && !block.right.empty()) ResampleSincPair(block.left, block.right, n, ratio);
    else ResampleSinc(block.left, n, ratio);
    block.frames = n;
    block.duration = static_cast<float>(static_cast<double>(n) / rate);
}

void RestoreLayerAudio(const AudioEngine& engine, CacheBlock& block, const Result& layer, int32_t rate,
                       bool withSourceChannels, DecodedKeep keep) {
    const bool stereo = layer.fmt != 0;
    bool ok = false;
    int32_t fileChannels = 0;
    if (!layer.isSketch) {
        if (layer.procMode == 1) {
            // The replayed plan was recorded for the pitched length, so the
            // restore asks for the same length the first render made.
            const float p = std::fabs(layer.pitchShift) > 0.01f ? std::pow(2.0f, layer.pitchShift / 12.0f) : 1.0f;
            // For a 2 s layer at +12 semitones this asks for 4 s, which PitchShiftBlock below
            // halves to 2 s.
            ok = MakeFillAudio(layer, rate, p * layer.duration, block, nullptr);
        } else if (layer.procMode == 3) {
            ok = LoadAlloySource(layer, rate, stereo, block);
        } else {
            ok = LoadAudioRegion(layer.filepath, layer.sourceOffset, layer.sourceDuration, rate, stereo, block,
                                 &fileChannels, keep);
        }
    }
    if (!ok) {
        // At least one frame, so even a layer of zero duration yields a block that is not empty.
        const int32_t n = std::max(1, static_cast<int32_t>(static_cast<double>(rate) * layer.duration));
        block.left.assign(static_cast<size_t>(n), 0.0f);
        block.right.clear();
        block.stereo = 0;
        block.frames = n;
    }
    if (layer.hasEqGains && block.frames > 0 && !engine.deconflictionOff.load()) {
        ApplyEq(block.left, block.frames, rate, layer.eqGains);
        if (block.stereo && !block.right.empty()) ApplyEq(block.right, block.frames, rate, layer.eqGains);
    }
    PitchShiftBlock(block, layer.pitchShift, rate);
    if (withSourceChannels && KeepsSourceChannels(fileChannels)) LoadMultichannelSource(engine, block, layer, rate);
}
