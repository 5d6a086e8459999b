// Headphone monitoring: the 7.1.4 monitor rendered for twelve virtual
// speakers, folded to two ears by a small head model (interaural delay of
// the lows, head shadow of the highs, rear attenuation, elevation colouring),
// a short stereo early-reflection stage, and a look-ahead limiter.
#pragma once

#include "engine/SpeakerLayout.h"

#include <array>
#include <cstdint>

struct BinauralBand {
    uint8_t active = 0;
    uint8_t direct = 0;
    uint8_t nearIsLeft = 1;
    int32_t delay = 0;  // samples, 0..126
    float nearGain = 1.0f, farGain = 1.0f;
    float nearCoef = 1.0f, farCoef = 1.0f;
    float history[128] = {};
    int32_t historyPos = 0;
    float low = 0.0f, delayedLow = 0.0f, nearState = 0.0f, farState = 0.0f;
    uint8_t elevation = 0;
    float bq[3][7] = {{1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}};  // b0 b1 b2 a1 a2 z1 z2
};

struct BinauralBands {
    BinauralBand bands[12];
    int32_t count = 0;
    float crossover = 0.1f;
};

struct BinauralReflections {
    std::array<float, 8192> left{}, right{};
    uint32_t pos = 0;
    int32_t delayLeft[6] = {}, delayRight[6] = {};
    float weight[6] = {};
    float crossFeed = 0.15f;
    float lowpass = 0.4f;
    float stateLeft = 0.0f, stateRight = 0.0f;
    float wet = 0.24f;
};

void configureBands(BinauralBands& bands, const SpeakerLayout& layout, float rate);
void resetBands(BinauralBands& bands);
void configureReverb(BinauralReflections& reflections, float rate);
// Audio thread. feeds: `stride` interleaved values per frame.
void processBands(BinauralBands& bands, const float* feeds, int32_t stride, int32_t frames, float* left, float* right);
void processReflections(BinauralReflections& reflections, float* left, float* right, int32_t frames);
