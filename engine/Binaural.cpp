// The binaural head model and early reflections.
#include "engine/Binaural.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Mixes speaker feeds down to two ears and adds early reflections. configureBands turns each
// speaker's role into a delay, gains and filters, which processBands applies to interleaved feeds,
// overwriting L and R. processReflections then works on a stereo pair in place, adding delayed,
// filtered copies of it. Filter states and ring positions carry over between calls, so
// configuration must come first and successive calls must pass consecutive audio.
constexpr double kPi = std::numbers::pi;

// Coefficient for the step y += (x - y) * coef. A 1200 Hz cut at 48000 Hz gives 1 - exp(-0.157),
// about 0.145.
double OnePole(double cutHz, double rate) { return 1.0 - std::exp(-2.0 * kPi * cutHz / rate); }

// Fills bq with b0, b1, b2, a1, a2, already divided by a0, then two state values. In a peaking
// filter b1 equals a1, hence the copy into bq[3]. qDiv is twice the usual Q, so 2.1 means a Q of
// 1.05.
void Peaking(float* bq, double f, double gainDb, double qDiv, double rate) {
    const double w = 2.0 * kPi * f / rate;
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = std::sin(w) / qDiv;
    const double a0 = 1.0 + alpha / A;
    bq[0] = static_cast<float>((1.0 + alpha * A) / a0);
    bq[1] = static_cast<float>(-2.0 * std::cos(w) / a0);
    bq[2] = static_cast<float>((1.0 - alpha * A) / a0);
    bq[3] = bq[1];
    bq[4] = static_cast<float>((1.0 - alpha / A) / a0);
    bq[5] = bq[6] = 0.0f;
}

// Uses the same layout as Peaking. The factor 0.5 * sqrt(2) in alpha is the shelf slope of 1, the
// steepest that stays monotonic.
void HighShelf(float* bq, double f, double gainDb, double rate) {
    const double w = 2.0 * kPi * f / rate;
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = std::sin(w) * 0.5 * 1.4142135;
    const double q = 2.0 * std::sqrt(A) * alpha;
    const double c = std::cos(w);
    const double a0 = (A + 1.0) - (A - 1.0) * c + q;
    bq[0] = static_cast<float>(A * ((A + 1.0) + (A - 1.0) * c + q) / a0);
    bq[1] = static_cast<float>(-2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0);
    bq[2] = static_cast<float>(A * ((A + 1.0) + (A - 1.0) * c - q) / a0);
    bq[3] = static_cast<float>(2.0 * ((A - 1.0) - (A + 1.0) * c) / a0);
    bq[4] = static_cast<float>(((A + 1.0) - (A - 1.0) * c - q) / a0);
    bq[5] = bq[6] = 0.0f;
}

float RunBiquad(float* bq, float in) {
    const float out = bq[0] * in + bq[5];
    // bq[5] must be updated first, because it needs bq[6] from the previous sample.
    bq[5] = bq[1] * in - bq[3] * out + bq[6];
    bq[6] = bq[2] * in - bq[4] * out;
    return out;
}

} // namespace

void configureBands(BinauralBands& bands, const SpeakerLayout& layout, float rateF) {
    const double rate = std::max(1.0f, rateF);
    bands.count = std::min<int32_t>(12, static_cast<int32_t>(layout.roles.size()));
    bands.crossover = static_cast<float>(OnePole(1200.0, rate));
    // Degrees indexed by role; positive angles are to the left, as nearIsLeft below shows.
    static constexpr double kAz[12] = {30, -30, 0, 0, 110, -110, 150, -150, 45, -45, 135, -135};
    for (int32_t i = 0; i < bands.count; ++i) {
        BinauralBand& b = bands.bands[i];
        b = BinauralBand{};
        const int32_t role = layout.roles[static_cast<size_t>(i)];
        // Role 3 and roles outside the table have no direction: they reach both ears at half gain,
        // with no delay or filter.
        if (role < 0 || role > 11 || role == 3) {
            b.active = 1;
            b.direct = 1;
            b.nearGain = b.farGain = 0.5f;
            continue;
        }
        const double theta = kAz[role] * kPi / 180.0;
        const double s = std::sin(theta), c = std::cos(theta), a = std::fabs(s);
        b.active = 1;
        // The far ear's lag, rounded to whole samples: 30 degrees at 48000 Hz gives 0.5 *
        // 7.65306e-4 * 48000 = 18.4, so 18. The cap of 126 keeps it inside the 128-sample history
        // at high rates.
        b.delay = std::min(126, static_cast<int32_t>(a * 7.65306e-4 * rate + 0.5));
        b.nearIsLeft = s >= 0.0 ? 1 : 0;
        double nearGain = 1.0, farGain = 1.0 - 0.52 * a;
        // The far ear gets duller as the speaker moves sideways: 9550 Hz straight ahead, 2800 Hz
        // at 30 degrees, 550 Hz at 90.
        double farCut = (1.0 - a) * (1.0 - a) * 9000.0 + 550.0, nearCut = 16000.0;
        if (c < 0.0) {
            // Behind the listener both ears lose treble. At 150 degrees rearCut is about 2938 Hz,
            // which becomes the near cut, while the far ear keeps its lower 2800 Hz.
            const double rearCut = (c + 1.0) * 7000.0 + 2000.0;
            farCut = std::min(rearCut, farCut);
            nearCut = std::min(rearCut, 16000.0);
            nearGain = 0.92;
            farGain *= 0.92;
        }
        b.nearCoef = static_cast<float>(OnePole(nearCut, rate));
        b.farCoef = static_cast<float>(OnePole(farCut, rate));
        if (role >= 8) {
            b.elevation = 1;
            nearGain *= 1.03;
            farGain *= 1.03;
            Peaking(b.bq[0], 7800.0, 4.5, 2.1, rate);
            Peaking(b.bq[1], 5000.0, -3.5, 2.6, rate);
            HighShelf(b.bq[2], 12000.0, 2.0, rate);
        }
        b.nearGain = static_cast<float>(nearGain);
        b.farGain = static_cast<float>(farGain);
    }
}

// Clears only the running signal state and keeps the gains, delays and coefficients, so playback
// can restart from silence without another configureBands.
void resetBands(BinauralBands& bands) {
    for (BinauralBand& b : bands.bands) {
        std::fill(std::begin(b.history), std::end(b.history), 0.0f);
        b.historyPos = 0;
        b.low = b.delayedLow = b.nearState = b.farState = 0.0f;
        for (auto& q : b.bq) q[5] = q[6] = 0.0f;
    }
}

void configureReverb(BinauralReflections& r, float rateF) {
    const double rate = std::max(1.0f, rateF);
    r.left.fill(0.0f);
    r.right.fill(0.0f);
    r.pos = 0;
    r.stateLeft = r.stateRight = 0.0f;
    static constexpr double kLeft[6] = {7.9, 15.1, 19.3, 27.3, 31.1, 40.7};
    static constexpr double kRight[6] = {9.3, 13.1, 21.7, 24.7, 33.9, 37.9};
    static constexpr float kWeight[6] = {0.34f, 0.27f, 0.22f, 0.18f, 0.14f, 0.11f};
    for (int k = 0; k < 6; ++k) {
        // Milliseconds become whole samples, rounded down: 7.9 ms at 48000 Hz is 379. The cap
        // keeps a delay inside the 8192-sample ring. The two sides use different times so their
        // reflections do not coincide.
        r.delayLeft[k] = std::min(static_cast<int32_t>(rate * kLeft[k] * 0.001), 8190);
        r.delayRight[k] = std::min(static_cast<int32_t>(rate * kRight[k] * 0.001), 8190);
        r.weight[k] = kWeight[k];
    }
    r.lowpass = static_cast<float>(OnePole(4500.0, rate));
}

void processBands(BinauralBands& bands, const float* feeds, int32_t stride, int32_t frames, float* L, float* R) {
    const float cx = bands.crossover;
    // A layout with more bands than the feeds have channels must not read into the next frame.
    const int32_t n = std::min(bands.count, stride);
    for (int32_t j = 0; j < frames; ++j) {
        float sumL = 0.0f, sumR = 0.0f;
        for (int32_t k = 0; k < n; ++k) {
            BinauralBand& b = bands.bands[k];
            if (!b.active) continue;
            float y = feeds[static_cast<size_t>(j) * static_cast<size_t>(stride) + static_cast<size_t>(k)];
            // The elevation filters run before the history write, so the delayed far-ear signal
            // carries them too.
            if (b.elevation) y = RunBiquad(b.bq[2], RunBiquad(b.bq[1], RunBiquad(b.bq[0], y)));
            b.history[b.historyPos] = y;
            if (b.direct) {
                sumL += y * b.nearGain;
                sumR += y * b.farGain;
            } else {
                // The far ear is built from two parts: the highs, y minus low, are filtered but
                // not delayed, while the lows come from the history b.delay samples ago. low must
                // be updated before farState, which subtracts it.
                b.low += (y - b.low) * cx;
                b.nearState += (y - b.nearState) * b.nearCoef;
                b.farState += ((y - b.low) - b.farState) * b.farCoef;
                // The mask wraps a negative index: position 5 with delay 18 gives -13, which reads
                // slot 115. The current sample is already stored, so a delay of 0 reads it.
                b.delayedLow += (b.history[(b.historyPos - b.delay) & 127] - b.delayedLow) * cx;
                const float farEar = b.farState + b.delayedLow, nearEar = b.nearState;
                if (b.nearIsLeft) {
                    sumL += nearEar * b.nearGain;
                    sumR += farEar * b.farGain;
                } else {
                    sumL += farEar * b.farGain;
                    sumR += nearEar * b.nearGain;
                }
            }
            b.historyPos = (b.historyPos + 1) & 127;
        }
        L[j] = sumL;
        R[j] = sumR;
    }
}

void processReflections(BinauralReflections& r, float* L, float* R, int32_t frames) {
    for (int32_t j = 0; j < frames; ++j) {
        // The dry input is stored before the wet sum is added to L and R, so reflections never
        // feed back into the ring.
        r.left[r.pos] = L[j];
        r.right[r.pos] = R[j];
        float sl = 0.0f, sr = 0.0f;
        for (int k = 0; k < 6; ++k) {
            // Unsigned subtraction wraps and the mask brings it back into the ring: position 100
            // with delay 379 reads slot 7913.
            const float a = r.left[(r.pos - static_cast<uint32_t>(r.delayLeft[k])) & 8191u];
            const float b = r.right[(r.pos - static_cast<uint32_t>(r.delayRight[k])) & 8191u];
            sl += r.weight[k] * (a + r.crossFeed * b);
            sr += r.weight[k] * (b + r.crossFeed * a);
        }
        r.stateLeft += (sl - r.stateLeft) * r.lowpass;
        r.stateRight += (sr - r.stateRight) * r.lowpass;
        L[j] += r.wet * r.stateLeft;
        R[j] += r.wet * r.stateRight;
        r.pos = (r.pos + 1) & 8191u;
    }
}
