// The feedback-delay-network reverb: targets from the parameters, and the
// per-sample processor (pre-delay, tone, spread, diffuser, network, output).
#include "engine/Reverb.h"

#include "engine/MixKernels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// Oscillator rates in Hz, one per delay line: InitEngineReverb turns each into a rotation per
// sample. The sixteen values all differ, so the swings of the eight lines drift against each
// other.
constexpr float kF1[8] = {0.31f, 0.43f, 0.67f, 0.37f, 0.53f, 0.71f, 0.47f, 0.59f};
constexpr float kF2[8] = {1.13f, 0.89f, 1.31f, 0.97f, 1.07f, 1.23f, 0.83f, 1.19f};

// Unsigned overflow is part of the mix, so the result depends only on x. The delays and signs
// built from it therefore come out the same on every run.
uint32_t HashMix(uint32_t x) {
    uint32_t t = (x ^ (x >> 16)) * 73244475u;
    t = (t ^ (t >> 16)) * 73244475u;
    return t;
}
// Folds the upper half onto the lower, giving 0..65535; divided by 65536 in UpdateReverb that is a
// fraction in [0, 1).
uint32_t HashValue(uint32_t x) {
    const uint32_t t = HashMix(x);
    return (t >> 16) ^ (t & 0xFFFFu);
}
// Bits 0 and 16 of the mixed value decide: equal gives 1 and so +1, different gives 0 and so -1.
float HashSign(uint32_t x) {
    const uint32_t t = HashMix(x);
    const uint32_t bit = ((~(t >> 16)) ^ t) & 1u;
    return 2.0f * static_cast<float>(bit) - 1.0f;
}

// Stops an infinity or NaN at the way in and the way out: one such sample stored in a ring would
// come back through the feedback.
float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// The butterflies spelled out in locals: as loops the compiler half-
// vectorised them through memory, and every stage stalled on its own stores.
void Hadamard8(float* v) {
    // Three stages of sums and differences at distances 1, 2 and 4, unnormalised: eight ones
    // become 8 followed by seven zeros. The energy grows eightfold, which the caller takes back
    // with a factor of 1/sqrt(8).
    const float a0 = v[0] + v[1], a1 = v[0] - v[1], a2 = v[2] + v[3], a3 = v[2] - v[3];
    const float a4 = v[4] + v[5], a5 = v[4] - v[5], a6 = v[6] + v[7], a7 = v[6] - v[7];
    const float b0 = a0 + a2, b2 = a0 - a2, b1 = a1 + a3, b3 = a1 - a3;
    const float b4 = a4 + a6, b6 = a4 - a6, b5 = a5 + a7, b7 = a5 - a7;
    v[0] = b0 + b4;
    v[4] = b0 - b4;
    v[1] = b1 + b5;
    v[5] = b1 - b5;
    v[2] = b2 + b6;
    v[6] = b2 - b6;
    v[3] = b3 + b7;
    v[7] = b3 - b7;
}

} // namespace

// Silences every memory that holds sound: rings, filter states and DC blockers. Positions, gliding
// parameters and oscillators stay as they are, so the reverb can go on from here with an empty
// tail.
void ClearReverb(FdnReverb& r) {
    for (auto& line : r.lines) line.fill(0.0f);
    for (auto& stage : r.diffLines)
        for (auto& line : stage) line.fill(0.0f);
    r.preLeft.fill(0.0f);
    r.preRight.fill(0.0f);
    r.toneLeft = r.toneRight = 0.0f;
    for (int i = 0; i < 8; ++i) r.dampA[i] = r.dampB[i] = r.shelf[i] = 0.0f;
    for (int i = 0; i < 10; ++i) r.dcIn[i] = r.dcOut[i] = 0.0f;
}

// Sets what depends on the sample rate alone, then restarts. It has to run before UpdateReverb and
// ProcessReverb, which both compute with r.sampleRate; the floor of 1 keeps the divisions by R
// defined.
void InitEngineReverb(FdnReverb& r, int32_t rate) {
    r.sampleRate = std::max(1, rate);
    const double R = r.sampleRate;
    // One-pole coefficients, 1 - exp(-1 / (R·tau)): 5 ms for the per-sample glides, 50 ms for the
    // delay glides, and a 300 Hz low-pass for the shelf. At 48 kHz cFast is about 0.0042.
    r.cFast = static_cast<float>(1.0 - std::exp(-1.0 / (R * 0.005)));
    r.cSlow = static_cast<float>(1.0 - std::exp(-1.0 / (R * 0.05)));
    r.cLow = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 300.0 / R));
    for (int k = 0; k < 8; ++k) {
        r.oscARotSin[k] = static_cast<float>(std::sin(2.0 * std::numbers::pi * kF1[k] / R));
        r.oscARotCos[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * kF1[k] / R));
        r.oscBRotSin[k] = static_cast<float>(std::sin(2.0 * std::numbers::pi * kF2[k] / R));
        r.oscBRotCos[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * kF2[k] / R));
    }
    RestartReverb(r);
}

// Each value starts equal to its target, so nothing glides until UpdateReverb sets new ones. The
// output gain starts at 0, so the first block after that fades in. Rate, coefficients and
// rotations are kept from InitEngineReverb.
void RestartReverb(FdnReverb& r) {
    r.outputGain = r.outputGainTarget = 0.0f;
    r.damping = r.dampingTarget = 0.5f;
    r.feedback = r.feedbackTarget = 0.85f;
    r.diffusionMix = r.diffusionMixTarget = 0.7f;
    r.tone = r.toneTarget = 0.8f;
    r.lowFactor = r.lowFactorTarget = 1.0f;
    r.modDepth = r.modDepthTarget = 0.04f;
    r.preDelay = r.preDelayTarget = 0.0f;
    ClearReverb(r);
    r.prePos = 0;
    r.diffPos = {};
    r.counter = 0;
    r.diffSettled = false;
    for (int i = 0; i < 8; ++i) r.length[i] = r.lengthTarget[i] = 2000.0f;
    for (int g = 0; g < 3; ++g)
        for (int k = 0; k < 8; ++k) {
            r.diffDelay[g][k] = r.diffTarget[g][k] = 100.0f;
            r.diffSign[g][k] = 1.0f;
        }
    // Each oscillator is a sine and cosine pair of length 1, which ProcessReverb only rotates. The
    // A phases are spread an eighth of a turn apart, and B starts half a turn from A on the same
    // line.
    for (int k = 0; k < 8; ++k) {
        const double pa = 2.0 * std::numbers::pi * k / 8.0;
        const double pb = 2.0 * std::numbers::pi * (k / 8.0 + 0.5);
        r.oscASin[k] = static_cast<float>(std::sin(pa));
        r.oscACos[k] = static_cast<float>(std::cos(pa));
        r.oscBSin[k] = static_cast<float>(std::sin(pb));
        r.oscBCos[k] = static_cast<float>(std::cos(pb));
    }
}

// Writes targets only, which ProcessReverb glides toward, so parameters can change while sound
// runs. The exception is diffSign, which takes effect at once but depends only on g and k, so
// later calls write the same signs again.
void UpdateReverb(FdnReverb& r, const ReverbParams& p) {
    const double R = r.sampleRate;
    const double S = std::clamp<double>(p.size, 0.0, 1.0);
    const double T = std::clamp<double>(p.decay, 0.0, 1.0);
    const double P = std::clamp<double>(p.damping, 0.0, 1.0);
    // The time in seconds for the tail to fall by 60 dB: 0.3 s at decay 0, 10 s at decay 1.
    const double t60 = T * 9.7 + 0.3;
    // Base line length in ms, from 15 up to 150. The first term lowers the top at high rates so
    // that twice D fits in 15360 samples: at 48 kHz it gives 145 and the cap of 135 holds, at 96
    // kHz it gives 65 and D ends at 80 ms.
    const double D = std::min(15360.0 / (2.0 * R * 0.001) - 15.0, 135.0) * S + 15.0;
    double span = S * 130.0 + 30.0;
    for (int g = 0; g < 3; ++g) {
        // Halved before use, so the three stages span 15..80, 7.5..40 and 3.75..20 ms depending on
        // size.
        span *= 0.5;
        const double w = span * 0.001 * R;
        for (int k = 0; k < 8; ++k) {
            const double u = HashValue(static_cast<uint32_t>(42 + 1000 * g + 137 * k)) / 65536.0;
            // Each channel gets a hashed place within its own eighth of the span, so no two bunch
            // up. At size 0.5 and 48 kHz stage 0 spans 2280 samples and channel 3 falls between
            // 855 and 1140. The limit of 8191 belongs to the 8192-sample ring.
            r.diffTarget[g][k] = static_cast<float>(std::clamp((k + u) * w / 8.0, 1.0, 8191.0));
            r.diffSign[g][k] = HashSign(static_cast<uint32_t>(777 * g + 31 * k));
        }
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t t = HashMix(static_cast<uint32_t>(12345 + 997 * i));
        // A fixed offset of -65..+65 samples per line, which breaks up the regular ratios of the
        // lengths.
        const double jitter = static_cast<double>((t ^ (t >> 16)) % 131u) - 65.0;
        // Lengths rise by a factor of 2^(1/8) per line, from D to about 1.83·D. The upper limit
        // stays below the 16384 samples of a ring.
        r.lengthTarget[i] = static_cast<float>(std::clamp(std::pow(2.0, i / 8.0) * D * 0.001 * R + jitter, 64.0, 16320.0));
    }
    // One nominal loop time stands for all eight lines, so they share one feedback gain. A loss of
    // 60 dB over t60 is 10^(-3·L / t60) per pass: D = 150 ms and decay 0.5 give L = 0.225 s, t60 =
    // 5.15 s and a gain of about 0.74. The cap keeps the loop losing energy at long decays.
    const double L = 1.5 * D * 0.001;
    r.feedbackTarget = static_cast<float>(std::min(0.9995, std::pow(10.0, -3.0 * L / t60)));
    // The damping parameter sets both low-passes. The cutoff in the loop falls from 18 kHz to
    // about 544 Hz, the one on the input from 16 kHz to about 3.6 kHz. A larger coefficient means
    // a brighter sound.
    r.dampingTarget = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::max(200.0, 18000.0 * std::exp(-3.5 * P)) / R));
    r.toneTarget = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::max(3000.0, 16000.0 * std::exp(-1.5 * P)) / R));
    // p.preDelay is in seconds. The limit is one less than the pre-delay ring of 19200 samples,
    // 0.4 s at 48 kHz.
    r.preDelayTarget = static_cast<float>(std::clamp(R * std::max(0.0f, p.preDelay), 0.0, 19199.0));
    // The added 0.005 leaves a slight swing even with modulation at 0.
    r.modDepthTarget = static_cast<float>((S * 0.06 + 0.03 + T * 0.06) * std::clamp<double>(p.modulation, 0.0, 1.0) + 0.005);
    r.diffusionMixTarget = static_cast<float>(std::clamp<double>(p.diffusion, 0.0, 1.0) * 0.55 + 0.45);
    // Gain of the lows per pass through the loop: 1 at full size, about 0.79 at half, 0.4 at size
    // 0, so small rooms lose their bass sooner.
    r.lowFactorTarget = static_cast<float>(1.0 - 0.6 * std::pow(std::max(0.0, 1.0 - S), 1.5));
    // Evens out loudness, as long and large settings build up more energy: decay and size 1 give
    // 3, both at 0.5 give about 4.8, and both at 0 reach the cap of 5.
    r.outputGainTarget = static_cast<float>(std::min(5.0, 3.0 / std::max(0.15, std::sqrt((T * 0.8 + 0.2) * (S * 0.7 + 0.3)))));
}

// A swing of depth x 10 ms: about +-0.9 ms at the default depth of 0.05
// (sin A + 0.75 sin B peaks near 1.75). As a fraction of the line, the long
// lines swung by over 8 % and the tail warbled by up to a semitone.
float ReverbSwingSamples(const FdnReverb& r) { return r.modDepth * 0.01f * static_cast<float>(r.sampleRate); }

// The per-sample state is worked on in locals and written back at the end:
// read through the reverb record, every store into a line or an output
// (which the compiler must assume may alias any of its floats) forced it to
// reload and re-store the whole state each sample. The eight lines' own
// arithmetic (oscillators, read interpolation, feedback filters) runs on two
// four-lane halves; only the delay-line reads and writes go lane by lane.
// Every value is computed with the same operations in the same order as one
// line at a time would, so the output is unchanged.
void ProcessReverb(FdnReverb& r, const float* inL, const float* inR, float* outL, float* outR, int32_t frames,
                   float* const* taps, int32_t tapCount) {
    const int32_t tapN = taps ? std::clamp(tapCount, 0, 8) : 0;
    const float cFast = r.cFast, cSlow = r.cSlow, cLow = r.cLow;
    // The delays move once per 32 samples, so 32 steps of the slow one-pole are taken in one: 1 -
    // (1 - c)^32, about 0.013 at 48 kHz.
    const float slowStep = 1.0f - std::pow(1.0f - cSlow, 32.0f);
    float outputGain = r.outputGain, damping = r.damping, feedback = r.feedback, diffusionMix = r.diffusionMix;
    float tone = r.tone, lowFactor = r.lowFactor, modDepth = r.modDepth, preDelay = r.preDelay;
    const float outputGainT = r.outputGainTarget, dampingT = r.dampingTarget, feedbackT = r.feedbackTarget;
    const float diffusionMixT = r.diffusionMixTarget, toneT = r.toneTarget, lowFactorT = r.lowFactorTarget;
    const float modDepthT = r.modDepthTarget, preDelayT = r.preDelayTarget;
    const float rateF = static_cast<float>(r.sampleRate);
    int32_t prePos = r.prePos;
    float toneLeft = r.toneLeft, toneRight = r.toneRight;
    int32_t diffPos[3] = {r.diffPos[0], r.diffPos[1], r.diffPos[2]};
    // The diffuser's delays move only every 32nd sample: their whole and
    // fractional parts are split then.
    float diffDelay[3][8], diffScale[3][8], diffFrac[3][8];
    int32_t diffWhole[3][8];
    bool diffSettled = r.diffSettled;
    auto splitDiffDelays = [&] {
        for (int g = 0; g < 3; ++g)
            for (int k = 0; k < 8; ++k) {
                diffWhole[g][k] = static_cast<int32_t>(diffDelay[g][k]);
                // Once all delays are settled the fraction is dropped, and the interpolation in
                // the diffuser then returns the first sample read unchanged, without the slight
                // dulling of a fractional read.
                diffFrac[g][k] = diffSettled ? 0.0f : diffDelay[g][k] - static_cast<float>(diffWhole[g][k]);
            }
    };
    for (int g = 0; g < 3; ++g)
        for (int k = 0; k < 8; ++k) {
            diffDelay[g][k] = r.diffDelay[g][k];
            // 0.35355338 is 1/sqrt(8), which undoes the gain of Hadamard8, so a stage passes
            // energy on unchanged whatever its signs.
            diffScale[g][k] = r.diffSign[g][k] * 0.35355338f;
        }
    splitDiffDelays();
    uint32_t counter = r.counter;
    MixV4 length[2], dampA[2], dampB[2], shelf[2];
    MixV4 aSin[2], aCos[2], aRotSin[2], aRotCos[2], bSin[2], bCos[2], bRotSin[2], bRotCos[2];
    for (int h = 0; h < 2; ++h) {
        length[h] = MixLoad(r.length + 4 * h);
        dampA[h] = MixLoad(r.dampA + 4 * h);
        dampB[h] = MixLoad(r.dampB + 4 * h);
        shelf[h] = MixLoad(r.shelf + 4 * h);
        aSin[h] = MixLoad(r.oscASin + 4 * h);
        aCos[h] = MixLoad(r.oscACos + 4 * h);
        aRotSin[h] = MixLoad(r.oscARotSin + 4 * h);
        aRotCos[h] = MixLoad(r.oscARotCos + 4 * h);
        bSin[h] = MixLoad(r.oscBSin + 4 * h);
        bCos[h] = MixLoad(r.oscBCos + 4 * h);
        bRotSin[h] = MixLoad(r.oscBRotSin + 4 * h);
        bRotCos[h] = MixLoad(r.oscBRotCos + 4 * h);
    }
    // Slots 0 and 1 belong to the left and right outputs, 2..9 to the taps.
    float dcIn[10], dcOut[10];
    for (int k = 0; k < 10; ++k) {
        dcIn[k] = r.dcIn[k];
        dcOut[k] = r.dcOut[k];
    }
    auto dcBlock = [&](int k, float x) {
        // A first-order high-pass with its corner near 4 Hz at 48 kHz: a constant input decays to
        // 0.
        const float y = x - dcIn[k] + 0.9995f * dcOut[k];
        dcIn[k] = x;
        dcOut[k] = y;
        return y;
    };
    float* const preLeft = r.preLeft.data();
    float* const preRight = r.preRight.data();
    float* lines[8];
    for (int i = 0; i < 8; ++i) lines[i] = r.lines[static_cast<size_t>(i)].data();
    // Sign changes after the feedback matrix. They vary how the lines combine while leaving the
    // energy as it is.
    const MixV4 flip[2] = {{1.0f, -1.0f, -1.0f, 1.0f}, {1.0f, -1.0f, -1.0f, 1.0f}};

    for (int32_t j = 0; j < frames; ++j) {
        // 1. delays glide every 32nd sample
        if ((counter & 31u) == 0) {
            // The counter is kept between calls, so the steps fall on the same samples however the
            // sound is cut into blocks.
            preDelay += slowStep * (preDelayT - preDelay);
            for (int h = 0; h < 2; ++h) length[h] += MixSplat(slowStep) * (MixLoad(r.lengthTarget + 4 * h) - length[h]);
            bool settled = true;
            for (int g = 0; g < 3; ++g)
                for (int k = 0; k < 8; ++k) {
                    diffDelay[g][k] += slowStep * (r.diffTarget[g][k] - diffDelay[g][k]);
                    // One delay still more than 0.01 samples off keeps interpolation on for all
                    // 24.
                    if (std::fabs(diffDelay[g][k] - r.diffTarget[g][k]) > 0.01f) settled = false;
                }
            diffSettled = settled;
            splitDiffDelays();
        }
        // 2. parameters glide
        outputGain += cFast * (outputGainT - outputGain);
        damping += cFast * (dampingT - damping);
        feedback += cFast * (feedbackT - feedback);
        diffusionMix += cFast * (diffusionMixT - diffusionMix);
        tone += cFast * (toneT - tone);
        lowFactor += cFast * (lowFactorT - lowFactor);
        modDepth += cFast * (modDepthT - modDepth);

        // 3. pre-delay
        constexpr int32_t kPre = 19200;
        // Stored before the read below, so a pre-delay of 0 returns the current sample.
        preLeft[prePos] = Finite(inL[j]);
        preRight[prePos] = Finite(inR[j]);
        const int32_t whole = static_cast<int32_t>(preDelay);
        const float frac = preDelay - static_cast<float>(whole);
        int32_t a = prePos - whole;
        if (a < 0) a += kPre;
        float xl = preLeft[a], xr = preRight[a];
        if (frac >= 0.001f) {
            // The fraction leans toward the older sample: a pre-delay of 100.25 takes three
            // quarters of the sample 100 back and one quarter of the one 101 back.
            int32_t b = a - 1;
            if (b < 0) b += kPre;
            xl += (preLeft[b] - xl) * frac;
            xr += (preRight[b] - xr) * frac;
        }
        prePos = prePos + 1 == kPre ? 0 : prePos + 1;
        // 4. tone
        toneLeft += (xl - toneLeft) * tone;
        toneRight += (xr - toneRight) * tone;
        const float L = toneLeft, R = toneRight;
        // 5. spread
        const float d[8] = {L, R, 0.92f * L + 0.08f * R, 0.92f * R + 0.08f * L, 0.84f * L + 0.16f * R,
                            0.84f * R + 0.16f * L, 0.76f * L + 0.24f * R, 0.76f * R + 0.24f * L};
        // 6. diffuser
        float q[8];
        // The undiffused d is kept as well, because the network input blends it with q.
        for (int k = 0; k < 8; ++k) q[k] = d[k];
        for (int g = 0; g < 3; ++g) {
            const int32_t pos = diffPos[g];
            for (int k = 0; k < 8; ++k) {
                float* line = r.diffLines[static_cast<size_t>(g)][static_cast<size_t>(k)].data();
                line[pos] = q[k];
                const int32_t dw = diffWhole[g][k];
                const float v0 = line[(pos - dw) & 8191];
                const float v1 = line[(pos - dw - 1) & 8191];
                q[k] = v0 + (v1 - v0) * diffFrac[g][k];
            }
            diffPos[g] = (pos + 1) & 8191;
            Hadamard8(q);
            for (int k = 0; k < 8; ++k) q[k] *= diffScale[g][k];
        }
        // 7. network input, 8. read
        const MixV4 mix = MixSplat(diffusionMix);
        const MixV4 swing = MixSplat(modDepth * 0.01f * rateF);  // as ReverbSwingSamples
        // The counter is also the write position of all eight lines. 16384 divides 2^32, so the
        // position runs on without a jump when the counter wraps.
        const uint32_t wpos = counter & 16383u;
        MixV4 x[2];
        for (int h = 0; h < 2; ++h) {
            // Turns the pair by one sample's angle using the sum formulas for sine and cosine.
            // Both results need the old pair, so neither may be stored before both are computed.
            const MixV4 as = aSin[h] * aRotCos[h] + aCos[h] * aRotSin[h];
            const MixV4 ac = aCos[h] * aRotCos[h] - aSin[h] * aRotSin[h];
            aSin[h] = as;
            aCos[h] = ac;
            const MixV4 bs = bSin[h] * bRotCos[h] + bCos[h] * bRotSin[h];
            const MixV4 bc = bCos[h] * bRotCos[h] - bSin[h] * bRotSin[h];
            bSin[h] = bs;
            bCos[h] = bc;
            MixV4 delay = length[h] + swing * (as + MixSplat(0.75f) * bs);
            // The lines are read before this sample is written, so the shortest usable delay is 1.
            // The upper limit keeps the second read, one sample further back, within the ring.
            delay = delay < MixSplat(1.0f) ? MixSplat(1.0f) : delay;  // std::clamp's order: low, then high
            delay = MixSplat(16382.0f) < delay ? MixSplat(16382.0f) : delay;
            const MixI4 dw = __builtin_convertvector(delay, MixI4);
            const MixV4 df = delay - __builtin_convertvector(dw, MixV4);
            MixV4 v0, v1;
            for (int k = 0; k < 4; ++k) {
                const float* line = lines[4 * h + k];
                // Wraps as unsigned, and the mask brings it back into the ring: position 5 with a
                // delay of 100 reads index 16289.
                const uint32_t back = wpos - static_cast<uint32_t>(dw[k]);
                v0[k] = line[back & 16383u];
                v1[k] = line[(back - 1u) & 16383u];
            }
            x[h] = v0 + (v1 - v0) * df;
        }
        float sum = 0.0f;
        // Added in line order, since another order would round differently.
        for (int i = 0; i < 8; ++i) sum += x[i >> 2][i & 3];
        // 9. Householder feedback, 10. loop filters
        const MixV4 quarterSum = MixSplat(0.25f * sum), damp = MixSplat(damping), low = MixSplat(cLow);
        const MixV4 lowGain = MixSplat(lowFactor - 1.0f), fb = MixSplat(feedback);
        for (int h = 0; h < 2; ++h) {
            const MixV4 m = (x[h] - quarterSum) * flip[h];
            const MixV4 in = (MixSplat(1.0f) - mix) * MixLoad(d + 4 * h) + mix * MixLoad(q + 4 * h);
            // Two equal low-passes in series, then a third at 300 Hz that picks out the lows.
            // Adding (lowFactor - 1) times those scales the lows by lowFactor and leaves the rest
            // alone. Each stage reads the value just updated by the one before.
            dampA[h] += (m - dampA[h]) * damp;
            dampB[h] += (dampA[h] - dampB[h]) * damp;
            shelf[h] += (dampB[h] - shelf[h]) * low;
            MixV4 y = (dampB[h] + lowGain * shelf[h]) * fb + in;
            // Tested before the limits are applied, because these would turn an infinity into an
            // ordinary 8, while a NaN fails both comparisons and passes through.
            const MixI4 finite = (y - y) == MixSplat(0.0f);  // false for infinities and NaN
            y = y < MixSplat(-8.0f) ? MixSplat(-8.0f) : y;
            y = MixSplat(8.0f) < y ? MixSplat(8.0f) : y;
            y = finite ? y : MixSplat(0.0f);
            for (int k = 0; k < 4; ++k) lines[4 * h + k][wpos] = y[k];
        }
        // 11. counter and oscillator renormalisation
        ++counter;
        if ((counter & 1023u) == 0)
            for (int h = 0; h < 2; ++h) {
                // Rounding slowly changes the length of the pairs. This is one Newton step toward
                // 1/length: a squared length of 1.0002 gives the factor 0.9999. It suits only
                // small errors, hence the regular repeat.
                const MixV4 fa = MixSplat(1.5f) - MixSplat(0.5f) * (aSin[h] * aSin[h] + aCos[h] * aCos[h]);
                aSin[h] *= fa;
                aCos[h] *= fa;
                const MixV4 fb2 = MixSplat(1.5f) - MixSplat(0.5f) * (bSin[h] * bSin[h] + bCos[h] * bCos[h]);
                bSin[h] *= fb2;
                bCos[h] *= fb2;
            }
        // 12. taps, 13. stereo output
        float xs[8];
        MixStore(xs, x[0]);
        MixStore(xs + 4, x[1]);
        const float og = 0.25f * outputGain;
        // A tap is one line plus a little of the diffuser channel of the same number, at the
        // output gain, with its own DC blocker. Only the blockers of requested taps advance.
        for (int k = 0; k < tapN; ++k) taps[k][j] = Finite(dcBlock(2 + k, og * (0.07f * q[k] + xs[k])));
        float sl = 0.0f, sr = 0.0f;
        // Even channels make up the left and odd ones the right, matching how the spread
        // alternates L and R. Each side then gets 18 % of the other.
        for (int k = 0; k < 8; k += 2) {
            sl += 0.07f * q[k] + xs[k];
            sr += 0.07f * q[k + 1] + xs[k + 1];
        }
        outL[j] = Finite(dcBlock(0, og * (sl + 0.18f * sr)));
        outR[j] = Finite(dcBlock(1, og * (sr + 0.18f * sl)));
    }

    // Everything changed in the locals has to go back here, or the next block would start with a
    // jump. Targets, signs and rotations were only read.
    r.outputGain = outputGain;
    r.damping = damping;
    r.feedback = feedback;
    r.diffusionMix = diffusionMix;
    r.tone = tone;
    r.lowFactor = lowFactor;
    r.modDepth = modDepth;
    r.preDelay = preDelay;
    r.prePos = prePos;
    r.toneLeft = toneLeft;
    r.toneRight = toneRight;
    for (int g = 0; g < 3; ++g) {
        r.diffPos[static_cast<size_t>(g)] = diffPos[g];
        for (int k = 0; k < 8; ++k) r.diffDelay[g][k] = diffDelay[g][k];
    }
    r.diffSettled = diffSettled;
    r.counter = counter;
    for (int h = 0; h < 2; ++h) {
        MixStore(r.length + 4 * h, length[h]);
        MixStore(r.dampA + 4 * h, dampA[h]);
        MixStore(r.dampB + 4 * h, dampB[h]);
        MixStore(r.shelf + 4 * h, shelf[h]);
        MixStore(r.oscASin + 4 * h, aSin[h]);
        MixStore(r.oscACos + 4 * h, aCos[h]);
        MixStore(r.oscBSin + 4 * h, bSin[h]);
        MixStore(r.oscBCos + 4 * h, bCos[h]);
    }
    for (int k = 0; k < 10; ++k) {
        r.dcIn[k] = dcIn[k];
        r.dcOut[k] = dcOut[k];
    }
}

// Five bits of the seed per stage add 0..31 samples to a base length. Seed 0 gives 43, 74, 111 and
// 152; seed 33 sets the lowest bit of the first two groups and gives 44, 75, 111 and 152. The
// ranges of the four stages do not overlap. The gains are left untouched.
void resetDiffuser(SpeakerDiffuser& diffuser, uint32_t seed) {
    static constexpr int32_t kBase[4] = {43, 67, 97, 131};
    for (int j = 0; j < 4; ++j) {
        diffuser.length[j] = std::max<int32_t>(8, static_cast<int32_t>((seed >> (5 * j)) & 31u) + kBase[j] + 7 * j);
        diffuser.lines[static_cast<size_t>(j)].fill(0.0f);
        diffuser.pos[j] = 0;
    }
}

// Silences the stages but keeps their lengths, so the diffuser sounds the same as before without
// needing its seed again.
void RestartDiffuser(SpeakerDiffuser& diffuser) {
    for (int j = 0; j < 4; ++j) {
        diffuser.lines[static_cast<size_t>(j)].fill(0.0f);
        diffuser.pos[j] = 0;
    }
}

float RunDiffuser(SpeakerDiffuser& d, float x) {
    for (int j = 0; j < 4; ++j) {
        float& cell = d.lines[static_cast<size_t>(j)][static_cast<size_t>(d.pos[j])];
        // Four all-pass stages in series: each smears the sound in time but leaves the level of
        // every frequency alone. With a gain of 0.5 an impulse of 1 gives -0.5 at once, stores
        // 0.75, and returns that after length samples. The gain has to stay below 1 in magnitude
        // for the echoes to die away.
        const float y = cell - d.gain[j] * x;
        // Uses the new y, and must follow the read of the old cell, which is the sample stored one
        // full length ago.
        cell = x + d.gain[j] * y;
        d.pos[j] = d.pos[j] + 1 >= d.length[j] ? 0 : d.pos[j] + 1;
        x = y;
    }
    return x;
}
