// The project's room: one stereo feedback-delay-network reverb. A pre-delay,
// a three-stage eight-channel diffuser and eight modulated delay lines with
// damping and a low shelf in the loop. The playback engine owns one, fed by
// the blocks' sends; offline renders make their own. UpdateReverb turns the
// user's ReverbParams into targets; ProcessReverb glides toward them per
// sample, so moving a control never clicks. Nothing here allocates after
// construction: every line is a fixed array.
#pragma once

#include "model/ReverbParams.h"

#include <array>
#include <cstdint>

struct FdnReverb {
    int32_t sampleRate = 48000;
    float cFast = 0.0f, cSlow = 0.0f, cLow = 0.0f;

    // [targets and glided values]
    float outputGain = 0.0f, outputGainTarget = 0.0f;
    float damping = 0.5f, dampingTarget = 0.5f;
    float feedback = 0.85f, feedbackTarget = 0.85f;
    float diffusionMix = 0.7f, diffusionMixTarget = 0.7f;
    float tone = 0.8f, toneTarget = 0.8f;
    float lowFactor = 1.0f, lowFactorTarget = 1.0f;
    float modDepth = 0.04f, modDepthTarget = 0.04f;  // of the swing in ms / 1 ms (see ProcessReverb)
    float preDelay = 0.0f, preDelayTarget = 0.0f;    // samples

    // [pre-delay and input tone]
    std::array<float, 19200> preLeft{}, preRight{};
    int32_t prePos = 0;
    float toneLeft = 0.0f, toneRight = 0.0f;

    // [diffuser] 3 stages x 8 channels
    std::array<std::array<std::array<float, 8192>, 8>, 3> diffLines{};
    std::array<int32_t, 3> diffPos{};
    float diffTarget[3][8] = {};
    float diffDelay[3][8] = {};
    float diffSign[3][8] = {};
    bool diffSettled = false;

    // [network]
    std::array<std::array<float, 16384>, 8> lines{};
    uint32_t counter = 0;  // write position and sample counter
    float lengthTarget[8] = {}, length[8] = {};
    float dampA[8] = {}, dampB[8] = {}, shelf[8] = {};
    float oscASin[8] = {}, oscACos[8] = {}, oscARotSin[8] = {}, oscARotCos[8] = {};
    float oscBSin[8] = {}, oscBCos[8] = {}, oscBRotSin[8] = {}, oscBRotCos[8] = {};

    // [output DC blockers] previous input and output: left, right, then 8 taps
    float dcIn[10] = {}, dcOut[10] = {};
};

// Prepares a reverb for a rate: coefficients, starting targets, silence,
// line lengths of 2000 and diffuser delays of 100 samples, oscillators.
void InitEngineReverb(FdnReverb& reverb, int32_t rate);

// Targets from the user's parameters; cheap enough for every buffer.
void UpdateReverb(FdnReverb& reverb, const ReverbParams& params);

// Audio thread. Processes `frames` samples. taps (may be null) receives up
// to 8 line outputs, each `frames` long.
void ProcessReverb(FdnReverb& reverb, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                   int32_t frames, float* const* taps, int32_t tapCount);

// Empties every line and filter; the oscillators keep turning.
void ClearReverb(FdnReverb& reverb);

// Audio thread, allocates nothing: puts the reverb back, in place, to the
// state InitEngineReverb leaves at its rate (silence, starting values and
// glides, oscillators at their starting phases). Playback restarts it after
// every seek, so each play starts the room where an offline render, which
// makes a fresh reverb, starts it. UpdateReverb must follow.
void RestartReverb(FdnReverb& reverb);

// The delay-modulation swing: a time (about +-0.9 ms at the default depth),
// the same for every line, so long lines do not bend the pitch more than
// short ones. Exposed for the tests of the tail's pitch.
float ReverbSwingSamples(const FdnReverb& reverb);

// [SECTION] Per-speaker all-pass diffusers of the multichannel monitor

struct SpeakerDiffuser {
    std::array<std::array<float, 256>, 4> lines{};
    int32_t length[4] = {8, 8, 8, 8};
    int32_t pos[4] = {};
    float gain[4] = {0.6f, 0.6f, 0.6f, 0.6f};
};

// Sizes and silences the four lines of one record for a seed.
void resetDiffuser(SpeakerDiffuser& diffuser, uint32_t seed);

// Audio thread: one sample through the four all-pass stages.
float RunDiffuser(SpeakerDiffuser& diffuser, float x);

// Audio thread: silences the four lines and rewinds them, keeping their
// lengths, as a fresh record of the same seed starts.
void RestartDiffuser(SpeakerDiffuser& diffuser);
