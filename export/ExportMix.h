// The export mix: the multichannel WAV outputs (mixdown, stems, tracks in a
// speaker layout other than stereo) are mixed offline, layer by layer, into
// one float buffer per channel of the layout, from the blocks the engine
// rendered. Per output: AccumulateLayer for every block, then
// AccumulateLayers when a diffuse pair was used, then (mixdown only)
// AccumulateSpread for the reverb, then loudness normalisation and the master
// chain (engine/Loudness.h).
//
// A block is mixed from the samples playback mixes of it (BlockSpeakerChannels,
// BlockPlaysStereo), so what is delivered is what was heard and an export
// decodes no source. None of this takes the engine's mutex: the caller keeps the blocks from changing while
// it mixes. Output buffers (whole-session sample buffers, one per channel)
// are only added to; every one must hold `frames` samples.
#pragma once

#include "engine/AudioEngine.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "engine/SampleBuffer.h"
#include "engine/SpeakerLayout.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

// Which chunks of kMasterChainChunkFrames frames of one output some block was
// added into. An export that keeps it per output clears (ClearCovered) and
// runs the master chain (ApplyMasterChain with `touched`) over those chunks
// only: a stem holds a few layers of a long session. AccumulateLayers and
// AccumulateSpread write every frame; mark all after them.
struct MixCoverage {
    std::vector<uint8_t> touched;  // one flag per chunk
    void Reset(int64_t frames);
    void Mark(int64_t firstFrame, int64_t endFrame);
    void MarkAll() { std::fill(touched.begin(), touched.end(), uint8_t(1)); }
};

// Zeros the touched chunks of every output (the rest are zeros already) and
// resets the coverage, so the buffers serve the next output.
void ClearCovered(std::vector<SampleBuffer>& outputs, MixCoverage& coverage);

// Adds one block into the layout's channels (and, for a simple source with a
// diffuse amount, into the diffuse pair when both are given). blockIndex
// picks the block's fades in the engine; gain scales it (master × bus);
// rangeStart (seconds) is the output's start on the timeline; spatialAmount
// scales the placement of a block without a manual pan; spatialDiffuse
// (0..1) is the diffuse send amount. coverage, when given, is marked where
// the block landed.
void AccumulateLayer(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                     const SpeakerLayout& layout, std::vector<SampleBuffer>& outputs, int64_t frames,
                     uint32_t sampleRate, float gain, float rangeStart, float spatialAmount, float spatialDiffuse,
                     SampleBuffer* diffuseLeft, SampleBuffer* diffuseRight,
                     MixCoverage* coverage = nullptr);

// AccumulateLayer over one span of the output (OfflineRender.h): outputs
// (outputCount of them) and the diffuse pair hold the span's frames only.
// writable, when given, is how many of the span's frames each output may
// take (diffuseWritable for the pair); null takes them all.
void AccumulateLayerSpan(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                         const SpeakerLayout& layout, float* const* outputs, size_t outputCount, OutputSpan span,
                         uint32_t sampleRate, float gain, float rangeStart, float spatialAmount, float spatialDiffuse,
                         float* diffuseLeft, float* diffuseRight, MixCoverage* coverage = nullptr,
                         const int64_t* writable = nullptr, int64_t diffuseWritable = 0);

// AccumulateLayers piece by piece: one instance per output, the pieces in
// order (the filters' state carries across), give what one call over the
// whole diffuse pair gives.
class DiffuseMix {
public:
    DiffuseMix(uint32_t sampleRate, const SpeakerLayout& layout, size_t outputCount);
    ~DiffuseMix();
    DiffuseMix(const DiffuseMix&) = delete;
    DiffuseMix& operator=(const DiffuseMix&) = delete;
    // The next n frames of the pair (filtered in place) into the outputs,
    // each written up to writable[c] frames.
    void Add(float* diffuseLeft, float* diffuseRight, int64_t n, float* const* outputs, const int64_t* writable);

private:
    struct State;
    SpeakerLayout layout_;
    size_t channels_;
    std::unique_ptr<State> state_;
};

// Turns the diffuse pair into decorrelated sound on every speaker (or, for
// AmbiX, a wide image): both buffers lose their content below 250 Hz in
// place, then each positioned speaker gets its own four-stage all-pass of a
// pan between them, scaled by sqrt(1 / positioned speakers); the LFE and
// B-format channels get nothing.
void AccumulateLayers(SampleBuffer& diffuseLeft, SampleBuffer& diffuseRight, int64_t frames, uint32_t sampleRate,
                      const SpeakerLayout& layout, std::vector<SampleBuffer>& outputs);

// Spreads the reverb's wet channels (up to eight used) over the layout from
// fixed directions around and above the listener, each at sqrt(2 / K) for K
// wet channels, over min(wet length, count) frames.
void AccumulateSpread(const std::vector<SampleBuffer>& wet, int64_t count, const SpeakerLayout& layout,
                      std::vector<SampleBuffer>& outputs);

// AccumulateSpread over one span: wetCount wet channels of `count` frames
// into outputs, each written up to writable[c] frames.
void AccumulateSpreadSpan(const float* const* wet, size_t wetCount, int64_t count, const SpeakerLayout& layout,
                          float* const* outputs, size_t outputCount, const int64_t* writable);

// The first-order AmbiX encode gains (W, Y, Z, X) of each source channel by
// its role: one channel straight ahead; a simple two-channel source at +30
// and -30 degrees; otherwise by role (L/R +-30, C 0, surrounds +-110, backs
// +-150, LFE and anything else W only). gains gets one row of four per
// source channel.
void AmbiXRoleGains(int32_t sourceChannels, bool simpleSource, const std::vector<int32_t>& roles,
                    std::vector<std::vector<float>>& gains);
