// The layer render: one built layer (a Result) becomes one CacheBlock
// appended to an engine: its audio (plain read, fill, alloy or silent
// placeholder), EQ, scale retune, pitch shift, gain envelopes, waveform
// overview, peak limit, loudness gain and the source's own channels. Also
// the small functions offline renders use to turn a block into gains over
// time, the overview, the scale table and the sample clamp. The order of the
// render's steps is at the top of LayerRender.cpp.
#pragma once

#include "engine/AudioEngine.h"
#include "engine/BlockPlacement.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <vector>

// Renders `layer` and appends its block (only the append takes the engine's
// mutex). Writes back into the layer: resolved path, missing and placeholder
// flags, pitch analysis, pitchShift, fillChunks and normGain. eventGains and
// events may be null. refreshOnly: no scale retune, and an unreadable source
// does not turn the layer into a placeholder.
void CacheLayerRender(AudioEngine& engine, Result& layer, int32_t resultIndex, int32_t sampleRate,
                      const float* eventGains, int32_t eventCount, const TimelineEvent* events, int32_t scaleType,
                      int32_t scaleRoot, bool refreshOnly);

// CacheLayerRender of two layers, with the same blocks and write-backs bit
// for bit; their loudness is measured side by side (a render pass hands its
// workers layers two at a time for it).
void CacheLayerRenderBoth(AudioEngine& engine, Result& first, int32_t firstIndex, Result& second,
                          int32_t secondIndex, int32_t sampleRate, const float* eventGains, int32_t eventCount,
                          const TimelineEvent* events, int32_t scaleType, int32_t scaleRoot, bool refreshOnly);

// The layer's own gain curves (intensity, fill and ducking) into its block,
// and whether it has each: a render takes them for each new block, and
// undo, redo and a delivery's start for each block they keep.
void TakeLayerCurves(CacheBlock& block, const Result& layer, const TimelineEvent* event);

// What a block takes from its event's intensity: a fill layer of a Fill or a
// Bed reads the event's curve through its address (a painted curve is heard
// at once) times the event's scale, a Bed's as it is, a Fill's lifted to
// 0.3..1; any other block reads none. A render calls it for each new block,
// and undo and redo for each block they keep, so a kept block hears what a
// new render of its layer would.
void TakeEventIntensity(CacheBlock& block, const Result& layer, const TimelineEvent* event);

// The semitone set of a scale type (1..16); any other type gives count 0.
void GetScaleIntervals(int32_t scaleType, int32_t intervals[12], int32_t& count);

// The scale correction in semitones that brings `current` (a MIDI note with
// cents) to the nearest note of the scale; 0 for an empty scale.
float ScaleCorrection(float current, int32_t scaleType, int32_t scaleRoot);

// The 2048-bin peak and RMS overview of the block's samples.
void BuildWaveformOverview(CacheBlock& block);

// The block's loudness gain toward its bus's target (measured once).
void RelevelBlock(const AudioEngine& engine, CacheBlock& block, int32_t sampleRate, float* normGainOut);

// Rebuilds a fill layer from its chunk plan into `block` for D seconds
// (D <= 0: the layer's duration). Without a source given, the source is read
// whole (up to 600 s).
bool ReplayFillChunks(const Result& layer, int32_t sampleRate, CacheBlock& block, const SampleBuffer* srcLeft,
                      const SampleBuffer* srcRight, int32_t stereo, float D);

// Whether a fill's saved plan makes a fill `want` frames long: its length
// (the sum of l - x) within 0.05 s of it, or past it only by its last chunk
// (a plan recorded before the last chunk was cut at the fill's end). A plan
// that does not fit is drawn anew.
bool FillPlanFits(const std::vector<FillChunk>& plan, int64_t want, int32_t sampleRate);

// A fill layer's audio for D seconds into `block`, made as every render and
// restore of it makes it: replayed from the layer's plan when it fits,
// otherwise drawn anew from the layer's source, variation and loop setting
// (the block then holds the new plan). *replayed says which.
bool MakeFillAudio(const Result& layer, int32_t sampleRate, float D, CacheBlock& block, bool* replayed);

// Every channel of the fill's source rebuilt along the block's chunk plan.
bool AssembleFillChannels(const Result& layer, const CacheBlock& block, int32_t sampleRate,
                          std::vector<SampleBuffer>& channels, std::vector<uint32_t>& roles);

// What an offline render needs to turn a block into gains over time.
struct LayerLevels {
    uint8_t active = 0;
    float gain = 0.0f;
    float fadeIn = 0.0f, fadeOut = 0.0f;  // seconds
    float secondsPerFrame = 0.0f;
    float inverseDuration = 0.0f;  // 1 / duration, or 0
    int64_t startFrame = 0;  // output frame of the block's sample 0 (BlockOutputFrame)
    // Seconds from the layer's true start to the moment its sample 0 sounds
    // (within half a frame either way): the envelopes are read at the same
    // times as playback reads them.
    double firstSampleSeconds = 0.0;
    uint8_t skipCurves = 0;
};

LayerLevels PrepareLayerLevels(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                               float gainScale, int32_t sampleRate, float timeOffset);

// The layer's fade-in and fade-out gain `t` seconds into a layer of
// `duration` seconds (the fade-out's r⁴ shape), the one fade rule of the
// offline renders.
float LayerFadeGainAt(const LayerLevels& levels, float t, float duration);
// The block's gain at `frame` frames into it: fades, curve, fill gain and
// ducking. 0 from the block's duration on, so nothing past a layer's end
// ever sounds.
float BlockGainAt(const CacheBlock& block, const LayerLevels& levels, int64_t frame);
// The block's level envelope `t` seconds into it, the rule the offline
// renders (Tracks files, stems) and the AAF's clip gain take it by, as
// playback's mixer applies it sample by sample: its event's intensity (a
// Fill or Bed; scaled into 0.3..1 unless raw) or else its own intensity
// curve (with `curves`), its fill envelope over the event (with
// `fillEnvelope`) and its deconform gain (always).
float BlockEnvelopeAt(const CacheBlock& block, float t, bool curves, bool fillEnvelope);

// NaN and infinities to 0, then clamped to [-1, 1].
void SanitizeBuffer(float* samples, int64_t count);

// The frames an offline loop over the block may read: min(frames,
// round(duration × rate)).
int64_t BlockPlayableFrames(const CacheBlock& block, int32_t sampleRate);
