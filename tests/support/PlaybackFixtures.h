// A private playing engine for playback tests and benchmarks: playback state
// made, rate 48 kHz, cache ready, and helpers for blocks of generated sound.
#pragma once

#include "engine/AudioEngine.h"

#include <cstdint>
#include <memory>
#include <vector>

// An engine ready to play: InitMixerReverb done, reverb off unless asked,
// cache ready, playing with the fade already at 1.
std::unique_ptr<AudioEngine> MakePlayingEngine(int32_t rate = 48000, bool reverb = false);

// A block of `samples` (mono, or stereo when right is given) starting at
// `start` seconds, with fades of 15 ms and plain gains.
CacheBlock MakeBlock(const std::vector<float>& samples, float start, int32_t rate = 48000,
                     const std::vector<float>& right = {});

// n samples of a sine at hz with amplitude amp.
std::vector<float> SineSamples(int64_t n, double hz, double amp = 0.5, int32_t rate = 48000);

// Adds a block under the engine's lock with its fades (in and out, seconds).
void AddBlock(AudioEngine& engine, CacheBlock block, float fadeIn = 0.015f, float fadeOut = 0.015f);
