// Putting a layer's audio back into its existing block (the eviction pass and
// the respawn before an export), with the renderers, the five-band layer EQ
// and the source-channel attachment the first render shares.
#pragma once

#include "engine/AudioEngine.h"
#include "engine/SourceReading.h"
#include "model/Result.h"

#include <cstdint>
#include <string>
#include <vector>

// Fills left/right/stereo/frames (and duration after a pitch shift) of a
// block that holds no audio, sample for sample as the layer's render made
// them; with withSourceChannels also its source channels where the render
// attaches them. A layer whose audio cannot be made restores as silence of
// its duration. Reads the layer only. keep: what the decoded-audio cache
// keeps of a plain layer's range (LoadAudioRegion).
void RestoreLayerAudio(const AudioEngine& engine, CacheBlock& block, const Result& layer, int32_t rate,
                       bool withSourceChannels, DecodedKeep keep = DecodedKeep::OnSecondRead);

// Whether a layer's block takes its source's own channels, given the
// channel count the read of its audio found (0: not known, as for fills):
// a file of one or two channels has none of its own to keep, so a render
// or restore need not open it again.
bool KeepsSourceChannels(int32_t fileChannels);

// [offset, offset + sourceDuration) of the file at rate, written straight
// into the block; the decoded-audio cache keeps the range as `keep` says
// (by default from its second read on: most layers' ranges are read once
// per Build). With fileChannelsOut, the file's own channel count (0 when
// unknown).
bool LoadAudioRegion(const std::string& path, float offset, float sourceDuration, int32_t rate, bool stereo,
                     CacheBlock& block, int32_t* fileChannelsOut = nullptr,
                     DecodedKeep keep = DecodedKeep::OnSecondRead);

// Shifts a rendered block's pitch by `semitones` by resampling it (both
// channels side by side when stereo): shorter when raised, longer when
// lowered. Nothing for a shift within 0.01 semitone or a block of 64
// frames or fewer.
void PitchShiftBlock(CacheBlock& block, float semitones, int32_t rate);

// The five-band layer EQ (crossovers 200, 800, 3000, 8000 Hz) in place on the
// first `count` samples; nothing when every gain is within 0.01 of 1.
void ApplyEq(SampleBuffer& samples, int32_t count, int32_t rate, const float gains[5]);

// Attaches the source file's own channels, brought to the block's frames
// (StretchChannel).
void LoadMultichannelSource(const AudioEngine& engine, CacheBlock& block, const Result& layer, int32_t rate);

// Brings a channel to `frames` samples: a resize when it has them already (or
// fewer than 2), else the render's windowed-sinc kernel read at i × step
// (a pitched layer's pitch ratio, so it is pitched as its left and right
// were), cut or padded to frames.
void StretchChannel(SampleBuffer& channel, int32_t frames, double step);
