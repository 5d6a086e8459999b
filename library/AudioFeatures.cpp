// Audio features.
//
// Call order for one sound (the sound-file reader drives it):
//   FeatureAccumulator acc;                 or acc.Reset() on a reused one
//   for each decoded block of <= 2048 frames, first 30 s only:
//       AccumulateFeatureBlock(acc, mono, length, interleaved, channels,
//                              include, firstFrame, plan, window)
//   FinishFeatures(acc, framesDecoded, limitFrames, sampleRate, features)
//
// Time-domain measures (level, peak, crossings, energy position, the 256-
// sample envelope, per-block RMS) follow the mono down-mix of every block.
// Spectra are taken per included channel on full 2048-frame blocks only,
// Hann-windowed without overlap, and averaged over the channels: the spectrum
// of the channels, not of the down-mix, so opposite-phase channels do not
// cancel. Per-block spectra are summed per bin into meanSpectrum; the band,
// centroid and high-frequency totals are taken from that sum at the end (the
// same totals as summing them block by block), so the accumulation needs no
// sample rate. Flux and flatness are per block and are summed as they come.
#include "library/AudioFeatures.h"

#include "library/SfxLibrary.h"
#include "model/PitchMath.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kSmallestMagnitude = 1e-12;
constexpr double kBandEdgesHz[6] = {20, 150, 750, 2000, 6000, 16000};

// Truncation of hz / binHz clamped to 0..1023.
int32_t BinOfHz(double hz, double binHz) {
    if (binHz <= 0) return 0;
    double bin = std::trunc(hz / binHz);
    if (!(bin > 0)) return 0;
    return bin > kFeatureBins - 1 ? kFeatureBins - 1 : static_cast<int32_t>(bin);
}

float Clamp01(double v) {
    if (!(v > 0)) return 0.0f;
    return v > 1 ? 1.0f : static_cast<float>(v);
}

void AccumulateSpectrum(FeatureAccumulator& acc, const float* interleaved, int32_t channels,
                        const uint8_t* include, kiss_fftr_cfg plan, const float* window) {
    int32_t included = 0;
    for (int32_t c = 0; c < channels; ++c) included += (!include || include[c]) ? 1 : 0;
    // No channel flagged means the caller's selection was empty: use them all.
    bool useAll = included == 0;
    if (useAll) included = channels;

    float* mag = acc.magnitudes.data();
    std::fill(mag, mag + kFeatureBins, 0.0f);
    for (int32_t c = 0; c < channels; ++c) {
        if (!useAll && include && !include[c]) continue;
        for (int32_t i = 0; i < kFeatureBlockFrames; ++i) {
            acc.windowed[i] = interleaved[static_cast<size_t>(i) * channels + c] * window[i];
        }
        kiss_fftr(plan, acc.windowed.data(), acc.fftOut.data());
        for (int32_t k = 0; k < kFeatureBins; ++k) {
            const kiss_fft_cpx& x = acc.fftOut[k];
            mag[k] += std::sqrt(x.r * x.r + x.i * x.i);
        }
    }
    float perChannel = 1.0f / static_cast<float>(included);
    double total = 0;
    for (int32_t k = 0; k < kFeatureBins; ++k) {
        mag[k] *= perChannel;
        acc.meanSpectrum[k] += mag[k];
        total += mag[k];
    }

    if (total > kSmallestMagnitude) {
        double diff = 0;
        for (int32_t k = 0; k < kFeatureBins; ++k) {
            float p = static_cast<float>(mag[k] / total);
            if (acc.hasPreviousSpectrum) {
                double d = p - acc.previousSpectrum[k];
                diff += d * d;
            }
            acc.previousSpectrum[k] = p;
        }
        if (acc.hasPreviousSpectrum) {
            acc.fluxSum += std::sqrt(diff);
            ++acc.fluxFrames;
        }
        acc.hasPreviousSpectrum = true;
    }

    int32_t counted = 0;
    double logSum = 0, valueSum = 0;
    for (int32_t k = 1; k < kFeatureBins; ++k) {
        if (mag[k] > kSmallestMagnitude) {
            ++counted;
            logSum += std::log(static_cast<double>(mag[k]));
            valueSum += mag[k];
        }
    }
    if (counted >= 1 && valueSum > 0) {
        acc.flatnessLogSum += logSum / counted;
        acc.flatnessMagSum += valueSum / counted;
        ++acc.flatnessFrames;
    }
}

// Median rise time (10 % to 90 %) of the envelope's onsets, in seconds.
// Returns false when the envelope is too short or silent: nothing is written.
bool MeasureAttackTime(const std::vector<float>& env, float sampleRate, float& out) {
    size_t count = env.size();
    if (count < 5) return false;
    float emax = *std::max_element(env.begin(), env.end());
    if (!(emax > 1e-6f)) return false;
    const float hi = 0.15f * emax, lo = 0.05f * emax;
    const double hop = static_cast<double>(kEnvelopeWindow) / sampleRate;
    std::vector<double> rises;
    bool armed = true;
    for (size_t i = 1; i < count; ++i) {
        if (armed && env[i] > hi && env[i] > env[i - 1]) {
            size_t j = i;
            while (j + 1 < count && env[j + 1] >= env[j]) ++j;
            float base = env[i - 1], top = env[j];
            if (top > base + 1e-6f) {
                float t10 = base + 0.1f * (top - base);
                float t90 = base + 0.9f * (top - base);
                size_t s = i - 1;
                for (size_t k = j; k > s; --k) {
                    if (env[k] <= t10) {
                        s = k;
                        break;
                    }
                }
                size_t e = j;
                for (size_t k = j; k > s; --k) {
                    if (env[k] <= t90) {
                        e = k + 1;
                        break;
                    }
                }
                rises.push_back(static_cast<double>(e - s) * hop);
            }
            armed = false;
            i = j;
        }
        if (env[i] < lo) armed = true;
    }
    if (rises.empty()) {
        out = 0.0f;
    } else {
        std::sort(rises.begin(), rises.end());
        out = static_cast<float>(rises[rises.size() / 2]);  // upper median
    }
    return true;
}

// Fills harmonicity and inharmonicity from the per-block mean spectrum.
void MeasureHarmonicity(const std::vector<double>& mean, double binHz, bool pitchAccepted, float pitchHz,
                        SoundFeatures& out) {
    double total = 0;
    for (int32_t k = 1; k < kFeatureBins; ++k) total += mean[k];
    if (!(total > kSmallestMagnitude) || !(binHz > 0)) return;

    double f0 = 0;
    if (pitchAccepted) {
        f0 = pitchHz;
    } else {
        int32_t kLo = BinOfHz(50.0, binHz);
        int32_t best = kLo;
        double bestValue = 0;
        for (int32_t k = kLo; k < kFeatureBins; ++k) {
            if (mean[k] > bestValue) {
                bestValue = mean[k];
                best = k;
            }
        }
        f0 = best * binHz;
    }
    if (!(f0 > 1e-6)) return;

    double harmonicSum = 0, deviationSum = 0, peakSum = 0;
    for (int h = 1; h <= 8; ++h) {
        double target = h * f0;
        double centre = std::round(target / binHz);  // halves away from zero
        if (centre < 1 || centre > kFeatureBins - 1) break;
        int32_t c = static_cast<int32_t>(centre);
        int32_t halfWidth = std::max<int32_t>(2, static_cast<int32_t>(std::lround(target * 0.03 / binHz)));
        int32_t lo = std::max(c - halfWidth, 1);
        int32_t hi = std::min(c + halfWidth, kFeatureBins - 1);
        if (lo > hi) continue;
        double pk = -1;
        int32_t kp = lo;
        for (int32_t k = lo; k <= hi; ++k) {
            harmonicSum += mean[k];
            if (mean[k] > pk) {
                pk = mean[k];
                kp = k;
            }
        }
        if (pk <= kSmallestMagnitude) continue;
        double refined = kp;
        if (kp >= 1 && kp + 1 < kFeatureBins) {
            double a = std::log(std::max(mean[kp - 1], 1e-20));
            double b = std::log(std::max(mean[kp], 1e-20));
            double d = std::log(std::max(mean[kp + 1], 1e-20));
            double q = a - 2 * b + d;
            if (std::fabs(q) > 1e-12) {
                double offset = 0.5 * (a - d) / q;
                if (offset > -1 && offset < 1) refined += offset;
            }
        }
        deviationSum += std::fabs(binHz * refined - target) * pk / target;
        peakSum += pk;
    }
    out.harmonicity = Clamp01(harmonicSum / total);
    out.inharmonicity = (pitchAccepted && peakSum > kSmallestMagnitude) ? Clamp01(deviationSum / peakSum) : 0.0f;
}

// d(t) = sum over j = 0..w-1 of (x(j) - x(j+t))^2 for t = 1..w-1, into
// d[t]. Each lag's sum runs over j in order, but kLanes lags are summed side
// by side, so no addition waits for the one before it: the same sums, several
// times faster than one lag after the other.
void DifferenceFunction(const float* x, int32_t w, double* d) {
    constexpr int32_t kLanes = 8;
    int32_t t = 1;
    for (; t + kLanes <= w; t += kLanes) {
        double sums[kLanes] = {};
        for (int32_t j = 0; j < w; ++j) {
            const double xj = x[j];
            for (int32_t l = 0; l < kLanes; ++l) {
                const double diff = xj - x[j + t + l];
                sums[l] += diff * diff;
            }
        }
        for (int32_t l = 0; l < kLanes; ++l) d[t + l] = sums[l];
    }
    for (; t < w; ++t) {
        double sum = 0;
        for (int32_t j = 0; j < w; ++j) {
            const double diff = static_cast<double>(x[j]) - x[j + t];
            sum += diff * diff;
        }
        d[t] = sum;
    }
}

}  // namespace

void FeatureFftPlanFree::operator()(kiss_fftr_state* plan) const {
    kiss_fftr_free(plan);
}

FeatureFftPlan MakeFeatureFftPlan() {
    return FeatureFftPlan(kiss_fftr_alloc(kFeatureBlockFrames, 0, nullptr, nullptr));
}

std::vector<float> MakeFeatureWindow() {
    std::vector<float> window(kFeatureBlockFrames);
    const double step = 2.0 * M_PI / kFeatureBlockFrames;
    for (int32_t i = 0; i < kFeatureBlockFrames; ++i) {
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(i * step)));
    }
    return window;
}

void FeatureAccumulator::Reset() {
    sampleCount = 0;
    sumSquares = 0;
    peak = 0;
    peakIndex = 0;
    zeroCrossings = 0;
    previousSample = 0;
    positionEnergy = 0;
    envelope.clear();
    envelopeSum = 0;
    envelopeCount = 0;
    blockRms.clear();
    meanSpectrum.assign(kFeatureBins, 0.0);
    previousSpectrum.assign(kFeatureBins, 0.0f);
    hasPreviousSpectrum = false;
    fluxSum = 0;
    fluxFrames = 0;
    flatnessLogSum = 0;
    flatnessMagSum = 0;
    flatnessFrames = 0;
    pitchBlock.clear();
    largestBlockRms = 0;
    fullBlocks = 0;
    windowed.resize(kFeatureBlockFrames);
    magnitudes.resize(kFeatureBins);
    fftOut.resize(kFeatureBins + 1);
}

void AccumulateFeatureBlock(FeatureAccumulator& acc, const float* mono, int32_t length,
                            const float* interleaved, int32_t channels, const uint8_t* include,
                            int64_t firstFrame, kiss_fftr_cfg plan, const float* window) {
    if (length < 1) return;
    length = std::min(length, kFeatureBlockFrames);
    // The running totals live in locals for the block: kept in acc, every
    // sample would store and reload them (the envelope's push_back may alias
    // them as far as the compiler knows), which doubles the time of each
    // addition chain. The operations and their order are those of one sample
    // after the other into acc.
    double sumSquares = acc.sumSquares, positionEnergy = acc.positionEnergy, envelopeSum = acc.envelopeSum;
    float peak = acc.peak, previousSample = acc.previousSample;
    int64_t peakIndex = acc.peakIndex, zeroCrossings = acc.zeroCrossings;
    int32_t envelopeCount = acc.envelopeCount;
    double blockSquares = 0;
    for (int32_t i = 0; i < length; ++i) {
        const float x = mono[i];
        const int64_t n = firstFrame + i;
        const double x2 = static_cast<double>(x) * x;
        sumSquares += x2;
        blockSquares += x2;
        if (std::fabs(x) > peak) {
            peak = std::fabs(x);
            peakIndex = n;
        }
        if (n > 0 && ((x >= 0) != (previousSample >= 0))) ++zeroCrossings;
        previousSample = x;
        positionEnergy += static_cast<double>(n) * x2;
        envelopeSum += x2;
        if (++envelopeCount == kEnvelopeWindow) {
            acc.envelope.push_back(static_cast<float>(std::sqrt(envelopeSum / kEnvelopeWindow)));
            envelopeSum = 0;
            envelopeCount = 0;
        }
    }
    acc.sumSquares = sumSquares;
    acc.positionEnergy = positionEnergy;
    acc.envelopeSum = envelopeSum;
    acc.peak = peak;
    acc.previousSample = previousSample;
    acc.peakIndex = peakIndex;
    acc.zeroCrossings = zeroCrossings;
    acc.envelopeCount = envelopeCount;
    acc.sampleCount += length;
    const float rms = static_cast<float>(std::sqrt(blockSquares / length));
    acc.blockRms.push_back(rms);
    acc.largestBlockRms = std::max(acc.largestBlockRms, rms);

    if (length < kFeatureBlockFrames || !plan || !window || channels < 1 || !interleaved) return;

    AccumulateSpectrum(acc, interleaved, channels, include, plan, window);

    // The pitch estimator runs once, on the first block that is loud both
    // absolutely and against the sound so far (never the very first block).
    if (acc.pitchBlock.empty() && acc.blockRms.size() >= 2 && rms > 0.5f * acc.largestBlockRms && rms > 0.01f) {
        acc.pitchBlock.assign(mono, mono + kFeatureBlockFrames);
    }
    ++acc.fullBlocks;
}

bool FinishFeatures(FeatureAccumulator& acc, int64_t framesDecoded, int64_t limitFrames, float sampleRate,
                    SoundFeatures& out) {
    if (acc.sampleCount <= 0 || acc.fullBlocks <= 0) return false;
    const double frames = static_cast<double>(std::min(limitFrames, framesDecoded));

    const double rms = std::sqrt(acc.sumSquares / static_cast<double>(acc.sampleCount));
    if (rms > 0) {
        out.levelDb = static_cast<float>(20.0 * std::log10(rms));
        out.crestDb = static_cast<float>(20.0 * std::log10(acc.peak / rms));
    } else {
        out.levelDb = -100.0f;
        out.crestDb = 0.0f;
    }
    out.dynamicRangeDb = out.crestDb;
    out.peakPosition = frames > 0 ? static_cast<float>(static_cast<double>(acc.peakIndex) / frames) : 0.0f;
    out.zeroCrossingRate = Clamp01(4.0 * static_cast<double>(acc.zeroCrossings) / static_cast<double>(acc.sampleCount));
    if (acc.sumSquares > 0 && frames > 0) out.temporalCentroid = Clamp01((acc.positionEnergy / acc.sumSquares) / frames);

    const double binHz = sampleRate > 0 ? sampleRate / static_cast<double>(kFeatureBlockFrames) : 0.0;
    const std::vector<double>& spectrum = acc.meanSpectrum;  // still the per-bin sum over blocks here

    double bands[5] = {0, 0, 0, 0, 0};
    int32_t edges[6];
    for (int e = 0; e < 6; ++e) edges[e] = BinOfHz(kBandEdgesHz[e], binHz);
    for (int b = 0; b < 5; ++b) {
        for (int32_t k = edges[b]; k < edges[b + 1]; ++k) bands[b] += spectrum[k];
    }
    double largestBand = *std::max_element(bands, bands + 5);
    if (largestBand > 0) {
        for (int b = 0; b < 5; ++b) out.bandEnergy[b] = static_cast<float>(bands[b] / largestBand);
        double weighted = 0, sum = 0;
        const double weights[5] = {0.1, 0.3, 0.5, 0.7, 0.9};
        for (int b = 0; b < 5; ++b) {
            weighted += weights[b] * out.bandEnergy[b];
            sum += out.bandEnergy[b];
        }
        if (sum > 0) out.bandTilt = static_cast<float>(weighted / sum);
    }

    double centroidNum = 0, centroidDen = 0, total = 0, high = 0;
    for (int32_t k = 0; k < kFeatureBins; ++k) {
        total += spectrum[k];
        if (k >= edges[3]) high += spectrum[k];
        if (k >= 1) {
            centroidNum += k * binHz * spectrum[k];
            centroidDen += spectrum[k];
        }
    }
    if (centroidDen > 0) {
        double centroidHz = centroidNum / centroidDen;
        out.brightness = Clamp01((std::log10(std::max(100.0, centroidHz)) - 2.0) / (std::log10(8000.0) - 2.0));
    }
    out.highFreqRatio = total > 0 ? static_cast<float>(high / total) : 0.0f;

    if (acc.fluxFrames > 0) out.spectralFlux = Clamp01((acc.fluxSum / static_cast<double>(acc.fluxFrames)) / 1.4142135);
    if (acc.flatnessFrames > 0) {
        double g = acc.flatnessLogSum / static_cast<double>(acc.flatnessFrames);
        double a = acc.flatnessMagSum / static_cast<double>(acc.flatnessFrames);
        if (a > kSmallestMagnitude) out.spectralFlatness = Clamp01(std::exp(g) / a);
    }

    bool pitchAccepted = false;
    if (acc.pitchBlock.size() == static_cast<size_t>(kFeatureBlockFrames)) {
        float confidence = 0;
        float f = DetectPitch(acc.pitchBlock.data(), kFeatureBlockFrames, sampleRate, confidence, 8192);
        out.pitchConfidence = confidence;
        if (f > 20.0f && f < 10000.0f && confidence > 0.3f) {
            out.pitchHz = f;
            HzToMidi(f, out.midiNote, out.pitchCents);
            pitchAccepted = true;
        }
    }

    for (double& v : acc.meanSpectrum) v /= static_cast<double>(acc.fullBlocks);
    MeasureHarmonicity(acc.meanSpectrum, binHz, pitchAccepted, out.pitchHz, out);

    if (acc.blockRms.size() >= 3) {
        float largest = *std::max_element(acc.blockRms.begin(), acc.blockRms.end());
        for (size_t i = 0; i < acc.blockRms.size(); ++i) {
            if (acc.blockRms[i] > 0.15f * largest) {
                out.attackPosition = static_cast<float>(static_cast<double>(i) / static_cast<double>(acc.blockRms.size()));
                break;
            }
        }
    }

    if (sampleRate > 0) MeasureAttackTime(acc.envelope, sampleRate, out.attackTime);
    return true;
}

float DetectPitch(const float* x, int32_t count, float sampleRate, float& confidence, int32_t maxLength) {
    confidence = 0.0f;
    const int32_t w = std::min(maxLength, count) / 2;
    if (w < 64 || !x || !(sampleRate > 0)) return 0.0f;

    std::vector<double> diffs(static_cast<size_t>(w), 0.0);
    DifferenceFunction(x, w, diffs.data());
    std::vector<double> norm(static_cast<size_t>(w), 1.0);
    // d'(t): the difference function normalised by its running mean.
    double running = 0;
    for (int32_t t = 1; t < w; ++t) {
        running += diffs[t];
        norm[t] = running > 0 ? t * diffs[t] / running : 1.0;
    }

    const int32_t tMin = std::max(static_cast<int32_t>(sampleRate / 10000.0f), 2);
    const int32_t tMax = std::min(static_cast<int32_t>(sampleRate / 30.0f), w - 1);
    if (tMin >= tMax) return 0.0f;

    int32_t lag = -1;
    for (int32_t t = tMin; t < tMax; ++t) {
        if (norm[t] < 0.15) {
            while (t + 1 < tMax && norm[t + 1] < norm[t]) ++t;
            lag = t;
            break;
        }
    }
    if (lag < 0) {
        for (int32_t t = tMin; t < tMax; ++t) {
            if (norm[t] < 1.0 && (lag < 0 || norm[t] < norm[lag])) lag = t;
        }
        if (lag < 0 || norm[lag] > 0.5) return 0.0f;
    }

    double refined = lag;
    if (lag < w - 1) {
        double a = norm[lag - 1], b = norm[lag], c = norm[lag + 1];
        double q = a - 2 * b + c;
        if (std::fabs(2 * q) > 1e-9) refined = lag + (a - c) / (2 * q);
    }
    // A flat-topped neighbourhood can throw the vertex far off; keep the
    // integer lag rather than divide by a lag at or below zero.
    if (!(refined > 0)) refined = lag;
    // At the edge of the searched lags the difference may still be falling,
    // so the parabola's vertex lands outside the range: the period lies
    // beyond what was searched (a 25 Hz tone at 8 kHz would read as about
    // 20.7 Hz). Such a lag is no pitch rather than a wrong one.
    if (refined < tMin || refined >= tMax) return 0.0f;
    confidence = norm[lag] < 0 ? 1.0f : static_cast<float>(1.0 - std::min(1.0, norm[lag]));
    return static_cast<float>(sampleRate / refined);
}
