// The feedback-delay-network reverb: targets from the parameters, and the
// per-sample processor (pre-delay, tone, spread, diffuser, network, output).
#include "engine/Reverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kF1[8] = {0.31f, 0.43f, 0.67f, 0.37f, 0.53f, 0.71f, 0.47f, 0.59f};
constexpr float kF2[8] = {1.13f, 0.89f, 1.31f, 0.97f, 1.07f, 1.23f, 0.83f, 1.19f};

uint32_t HashMix(uint32_t x) {
    uint32_t t = (x ^ (x >> 16)) * 73244475u;
    t = (t ^ (t >> 16)) * 73244475u;
    return t;
}
uint32_t HashValue(uint32_t x) {
    const uint32_t t = HashMix(x);
    return (t >> 16) ^ (t & 0xFFFFu);
}
float HashSign(uint32_t x) {
    const uint32_t t = HashMix(x);
    const uint32_t bit = ((~(t >> 16)) ^ t) & 1u;
    return 2.0f * static_cast<float>(bit) - 1.0f;
}

float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

float DcBlock(FdnReverb& r, int k, float x) {
    const float y = x - r.dcIn[k] + 0.9995f * r.dcOut[k];
    r.dcIn[k] = x;
    r.dcOut[k] = y;
    return y;
}

// The butterflies spelled out in locals: as loops the compiler half-
// vectorised them through memory, and every stage stalled on its own stores.
void Hadamard8(float* v) {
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

void InitEngineReverb(FdnReverb& r, int32_t rate) {
    r.sampleRate = std::max(1, rate);
    const double R = r.sampleRate;
    r.cFast = static_cast<float>(1.0 - std::exp(-1.0 / (R * 0.005)));
    r.cSlow = static_cast<float>(1.0 - std::exp(-1.0 / (R * 0.05)));
    r.cLow = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 300.0 / R));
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
    for (int k = 0; k < 8; ++k) {
        const double pa = 2.0 * std::numbers::pi * k / 8.0;
        const double pb = 2.0 * std::numbers::pi * (k / 8.0 + 0.5);
        r.oscASin[k] = static_cast<float>(std::sin(pa));
        r.oscACos[k] = static_cast<float>(std::cos(pa));
        r.oscBSin[k] = static_cast<float>(std::sin(pb));
        r.oscBCos[k] = static_cast<float>(std::cos(pb));
        r.oscARotSin[k] = static_cast<float>(std::sin(2.0 * std::numbers::pi * kF1[k] / R));
        r.oscARotCos[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * kF1[k] / R));
        r.oscBRotSin[k] = static_cast<float>(std::sin(2.0 * std::numbers::pi * kF2[k] / R));
        r.oscBRotCos[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * kF2[k] / R));
    }
}

void UpdateReverb(FdnReverb& r, const ReverbParams& p) {
    const double R = r.sampleRate;
    const double S = std::clamp<double>(p.size, 0.0, 1.0);
    const double T = std::clamp<double>(p.decay, 0.0, 1.0);
    const double P = std::clamp<double>(p.damping, 0.0, 1.0);
    const double t60 = T * 9.7 + 0.3;
    const double D = std::min(15360.0 / (2.0 * R * 0.001) - 15.0, 135.0) * S + 15.0;
    double span = S * 130.0 + 30.0;
    for (int g = 0; g < 3; ++g) {
        span *= 0.5;
        const double w = span * 0.001 * R;
        for (int k = 0; k < 8; ++k) {
            const double u = HashValue(static_cast<uint32_t>(42 + 1000 * g + 137 * k)) / 65536.0;
            r.diffTarget[g][k] = static_cast<float>(std::clamp((k + u) * w / 8.0, 1.0, 8191.0));
            r.diffSign[g][k] = HashSign(static_cast<uint32_t>(777 * g + 31 * k));
        }
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t t = HashMix(static_cast<uint32_t>(12345 + 997 * i));
        const double jitter = static_cast<double>((t ^ (t >> 16)) % 131u) - 65.0;
        r.lengthTarget[i] = static_cast<float>(std::clamp(std::pow(2.0, i / 8.0) * D * 0.001 * R + jitter, 64.0, 16320.0));
    }
    const double L = 1.5 * D * 0.001;
    r.feedbackTarget = static_cast<float>(std::min(0.9995, std::pow(10.0, -3.0 * L / t60)));
    r.dampingTarget = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::max(200.0, 18000.0 * std::exp(-3.5 * P)) / R));
    r.toneTarget = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::max(3000.0, 16000.0 * std::exp(-1.5 * P)) / R));
    r.preDelayTarget = static_cast<float>(std::clamp(R * std::max(0.0f, p.preDelay), 0.0, 19199.0));
    r.modDepthTarget = static_cast<float>((S * 0.06 + 0.03 + T * 0.06) * std::clamp<double>(p.modulation, 0.0, 1.0) + 0.005);
    r.diffusionMixTarget = static_cast<float>(std::clamp<double>(p.diffusion, 0.0, 1.0) * 0.55 + 0.45);
    r.lowFactorTarget = static_cast<float>(1.0 - 0.6 * std::pow(std::max(0.0, 1.0 - S), 1.5));
    r.outputGainTarget = static_cast<float>(std::min(5.0, 3.0 / std::max(0.15, std::sqrt((T * 0.8 + 0.2) * (S * 0.7 + 0.3)))));
}

// A swing of depth x 10 ms: about +-0.9 ms at the default depth of 0.05
// (sin A + 0.75 sin B peaks near 1.75). As a fraction of the line, the long
// lines swung by over 8 % and the tail warbled by up to a semitone.
float ReverbSwingSamples(const FdnReverb& r) { return r.modDepth * 0.01f * static_cast<float>(r.sampleRate); }

void ProcessReverb(FdnReverb& r, const float* inL, const float* inR, float* outL, float* outR, int32_t frames,
                   float* const* taps, int32_t tapCount) {
    const int32_t tapN = taps ? std::clamp(tapCount, 0, 8) : 0;
    for (int32_t j = 0; j < frames; ++j) {
        // 1. delays glide every 32nd sample
        if ((r.counter & 31u) == 0) {
            const float s = 1.0f - std::pow(1.0f - r.cSlow, 32.0f);
            r.preDelay += s * (r.preDelayTarget - r.preDelay);
            for (int i = 0; i < 8; ++i) r.length[i] += s * (r.lengthTarget[i] - r.length[i]);
            bool settled = true;
            for (int g = 0; g < 3; ++g)
                for (int k = 0; k < 8; ++k) {
                    r.diffDelay[g][k] += s * (r.diffTarget[g][k] - r.diffDelay[g][k]);
                    if (std::fabs(r.diffDelay[g][k] - r.diffTarget[g][k]) > 0.01f) settled = false;
                }
            r.diffSettled = settled;
        }
        // 2. parameters glide
        r.outputGain += r.cFast * (r.outputGainTarget - r.outputGain);
        r.damping += r.cFast * (r.dampingTarget - r.damping);
        r.feedback += r.cFast * (r.feedbackTarget - r.feedback);
        r.diffusionMix += r.cFast * (r.diffusionMixTarget - r.diffusionMix);
        r.tone += r.cFast * (r.toneTarget - r.tone);
        r.lowFactor += r.cFast * (r.lowFactorTarget - r.lowFactor);
        r.modDepth += r.cFast * (r.modDepthTarget - r.modDepth);

        // 3. pre-delay
        constexpr int32_t kPre = 19200;
        r.preLeft[static_cast<size_t>(r.prePos)] = Finite(inL[j]);
        r.preRight[static_cast<size_t>(r.prePos)] = Finite(inR[j]);
        const int32_t whole = static_cast<int32_t>(r.preDelay);
        const float frac = r.preDelay - static_cast<float>(whole);
        int32_t a = r.prePos - whole;
        if (a < 0) a += kPre;
        float xl = r.preLeft[static_cast<size_t>(a)], xr = r.preRight[static_cast<size_t>(a)];
        if (frac >= 0.001f) {
            int32_t b = a - 1;
            if (b < 0) b += kPre;
            xl += (r.preLeft[static_cast<size_t>(b)] - xl) * frac;
            xr += (r.preRight[static_cast<size_t>(b)] - xr) * frac;
        }
        r.prePos = r.prePos + 1 == kPre ? 0 : r.prePos + 1;
        // 4. tone
        r.toneLeft += (xl - r.toneLeft) * r.tone;
        r.toneRight += (xr - r.toneRight) * r.tone;
        const float L = r.toneLeft, R = r.toneRight;
        // 5. spread
        float d[8] = {L, R, 0.92f * L + 0.08f * R, 0.92f * R + 0.08f * L, 0.84f * L + 0.16f * R,
                      0.84f * R + 0.16f * L, 0.76f * L + 0.24f * R, 0.76f * R + 0.24f * L};
        // 6. diffuser
        float q[8];
        for (int k = 0; k < 8; ++k) q[k] = d[k];
        for (int g = 0; g < 3; ++g) {
            const int32_t pos = r.diffPos[static_cast<size_t>(g)];
            for (int k = 0; k < 8; ++k) {
                auto& line = r.diffLines[static_cast<size_t>(g)][static_cast<size_t>(k)];
                line[static_cast<size_t>(pos)] = q[k];
                const float delay = r.diffDelay[g][k];
                const int32_t dw = static_cast<int32_t>(delay);
                const float df = r.diffSettled ? 0.0f : delay - static_cast<float>(dw);
                const float v0 = line[static_cast<size_t>((pos - dw) & 8191)];
                const float v1 = line[static_cast<size_t>((pos - dw - 1) & 8191)];
                q[k] = v0 + (v1 - v0) * df;
            }
            r.diffPos[static_cast<size_t>(g)] = (pos + 1) & 8191;
            Hadamard8(q);
            for (int k = 0; k < 8; ++k) q[k] *= r.diffSign[g][k] * 0.35355338f;
        }
        // 7. network input, 8. read
        const float mix = r.diffusionMix;
        const float swing = ReverbSwingSamples(r);
        const uint32_t wpos = r.counter & 16383u;
        float x[8];
        float sum = 0.0f;
        for (int i = 0; i < 8; ++i) {
            const float as = r.oscASin[i] * r.oscARotCos[i] + r.oscACos[i] * r.oscARotSin[i];
            const float ac = r.oscACos[i] * r.oscARotCos[i] - r.oscASin[i] * r.oscARotSin[i];
            r.oscASin[i] = as;
            r.oscACos[i] = ac;
            const float bs = r.oscBSin[i] * r.oscBRotCos[i] + r.oscBCos[i] * r.oscBRotSin[i];
            const float bc = r.oscBCos[i] * r.oscBRotCos[i] - r.oscBSin[i] * r.oscBRotSin[i];
            r.oscBSin[i] = bs;
            r.oscBCos[i] = bc;
            const float delay = std::clamp(r.length[i] + swing * (as + 0.75f * bs), 1.0f, 16382.0f);
            const int32_t dw = static_cast<int32_t>(delay);
            const float df = delay - static_cast<float>(dw);
            const auto& line = r.lines[static_cast<size_t>(i)];
            const float v0 = line[(wpos - static_cast<uint32_t>(dw)) & 16383u];
            const float v1 = line[(wpos - static_cast<uint32_t>(dw) - 1u) & 16383u];
            x[i] = v0 + (v1 - v0) * df;
            sum += x[i];
        }
        // 9. Householder feedback, 10. loop filters
        for (int i = 0; i < 8; ++i) {
            float m = x[i] - 0.25f * sum;
            if (i == 1 || i == 2 || i == 5 || i == 6) m = -m;
            const float in = (1.0f - mix) * d[i] + mix * q[i];
            r.dampA[i] += (m - r.dampA[i]) * r.damping;
            r.dampB[i] += (r.dampA[i] - r.dampB[i]) * r.damping;
            r.shelf[i] += (r.dampB[i] - r.shelf[i]) * r.cLow;
            float y = (r.dampB[i] + (r.lowFactor - 1.0f) * r.shelf[i]) * r.feedback + in;
            y = std::isfinite(y) ? std::clamp(y, -8.0f, 8.0f) : 0.0f;
            r.lines[static_cast<size_t>(i)][wpos] = y;
        }
        // 11. counter and oscillator renormalisation
        ++r.counter;
        if ((r.counter & 1023u) == 0)
            for (int i = 0; i < 8; ++i) {
                const float fa = 1.5f - 0.5f * (r.oscASin[i] * r.oscASin[i] + r.oscACos[i] * r.oscACos[i]);
                r.oscASin[i] *= fa;
                r.oscACos[i] *= fa;
                const float fb = 1.5f - 0.5f * (r.oscBSin[i] * r.oscBSin[i] + r.oscBCos[i] * r.oscBCos[i]);
                r.oscBSin[i] *= fb;
                r.oscBCos[i] *= fb;
            }
        // 12. taps, 13. stereo output
        const float og = 0.25f * r.outputGain;
        for (int k = 0; k < tapN; ++k) taps[k][j] = Finite(DcBlock(r, 2 + k, og * (0.07f * q[k] + x[k])));
        float sl = 0.0f, sr = 0.0f;
        for (int k = 0; k < 8; k += 2) {
            sl += 0.07f * q[k] + x[k];
            sr += 0.07f * q[k + 1] + x[k + 1];
        }
        outL[j] = Finite(DcBlock(r, 0, og * (sl + 0.18f * sr)));
        outR[j] = Finite(DcBlock(r, 1, og * (sr + 0.18f * sl)));
    }
}

void resetDiffuser(SpeakerDiffuser& diffuser, uint32_t seed) {
    static constexpr int32_t kBase[4] = {43, 67, 97, 131};
    for (int j = 0; j < 4; ++j) {
        diffuser.length[j] = std::max<int32_t>(8, static_cast<int32_t>((seed >> (5 * j)) & 31u) + kBase[j] + 7 * j);
        diffuser.lines[static_cast<size_t>(j)].fill(0.0f);
        diffuser.pos[j] = 0;
    }
}

float RunDiffuser(SpeakerDiffuser& d, float x) {
    for (int j = 0; j < 4; ++j) {
        float& cell = d.lines[static_cast<size_t>(j)][static_cast<size_t>(d.pos[j])];
        const float y = cell - d.gain[j] * x;
        cell = x + d.gain[j] * y;
        d.pos[j] = d.pos[j] + 1 >= d.length[j] ? 0 : d.pos[j] + 1;
        x = y;
    }
    return x;
}
