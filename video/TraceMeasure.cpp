// Picture-trace frame measurement (see TraceMeasure.h).
#include "video/TraceMeasure.h"

#include <algorithm>
#include <cmath>

void BeginTraceAnalysis(TraceAnalysis& a, float durationSec, float analysisFps) {
    TraceResult& r = a.result;
    r.valid = false;
    r.frames.clear();
    r.events.clear();
    r.maxCompositeEnergy = 0.0f;
    r.numFrames = 0;
    r.duration = durationSec;
    r.fps = analysisFps;
    // At most a day of film: a file that claims an absurd duration must not
    // make the run allocate gigabytes.
    const double count = std::max(0.0, std::min(double(durationSec), 86400.0) * std::min(double(analysisFps), 100.0));
    // For example, 10 s at 12 fps gives 122 frames. Later feeding writes into these slots and
    // never grows the vector.
    r.frames.assign(size_t(std::isfinite(count) ? count : 0.0) + 2, TraceFrame{});
    // Stored after the vector is sized, so a thread that loads this zero with acquire order also
    // sees the new frames.
    a.framesFed.store(0, std::memory_order_release);
    // Empty previous data makes the first picture of the run skip the histogram and motion
    // comparisons.
    a.prevPixels.clear();
    a.prevHistogram.clear();
    a.prevColumnProfile.clear();
    a.prevRowProfile.clear();
    a.prevWidth = 0;
    a.prevHeight = 0;
}

// Slides one profile over the other and keeps the best correlation. For current {0, 1, 0, 0} and
// previous {0, 0, 1, 0} the result is 1, since current[1] matches previous[2].
int32_t EstimateProfileShift(const std::vector<float>& current, const std::vector<float>& previous, int32_t maxShift) {
    const int32_t n = int32_t(current.size());
    if (n == 0 || previous.size() != current.size())
        return 0;
    double mc = 0.0, mp = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        mc += current[i];
        mp += previous[i];
    }
    mc /= n;
    mp /= n;
    double vc = 0.0;
    for (int32_t i = 0; i < n; ++i)
        vc += (current[i] - mc) * (current[i] - mc);
    // A flat profile has nothing to align, and its variance would be a zero divisor below.
    if (vc < 0.000001)
        return 0;
    double best = -1e30;
    int32_t bestShift = 0;
    for (int32_t s = -maxShift; s <= maxShift; ++s) {
        double num = 0.0, den = 0.0;
        int32_t count = 0;
        // Keeps both i and i + s inside the profiles: for n = 10, a shift of 3 uses i = 0..6 and a
        // shift of -3 uses 3..9.
        const int32_t lo = std::max(0, -s), hi = std::min(n, n - s);
        for (int32_t i = lo; i < hi; ++i) {
            const double p = previous[i + s] - mp;
            num += (current[i] - mc) * p;
            den += p * p;
            ++count;
        }
        // Short overlaps are left out because a few samples can correlate well by chance. The test
        // on den skips flat stretches and protects the division.
        if (count >= n / 2 && den >= 0.000001) {
            const double score = num / std::sqrt(den * vc);
            if (score > best) {
                best = score;
                bestShift = s;
            }
        }
    }
    return bestShift;
}

namespace {

// The Rec. 709 weights add up to 1, so luma stays within 0..1 like its inputs.
inline float Luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

} // namespace

// Each picture is compared with the one kept from the previous call, so pictures must be fed in
// order and not from two threads at once. The frame is reset first, and composite keeps its
// default value here.
void FeedTraceFrame(TraceAnalysis& a, int32_t frameIndex, float time, const uint8_t* pixels, int32_t width,
                    int32_t height) {
    std::vector<TraceFrame>& frames = a.result.frames;
    if (frameIndex < 0 || size_t(frameIndex) >= frames.size())
        return;
    TraceFrame& f = frames[size_t(frameIndex)];
    f = TraceFrame{};
    f.time = time;
    // A missing picture still publishes its frame, with only the time set. The stored previous
    // picture is kept, so the next good one is compared across the gap.
    if (!pixels || width < 1 || height < 1 || int64_t(width) * height < 1) {
        a.framesFed.store(frameIndex + 1, std::memory_order_release);
        return;
    }
    const int64_t count = int64_t(width) * height;
    constexpr float inv255 = 1.0f / 255.0f;
    double lumaSum = 0.0, rSum = 0.0, gSum = 0.0, bSum = 0.0, satSum = 0.0;
    std::vector<float> histogram(24, 0.0f);
    std::vector<float> columns(size_t(width), 0.0f), rows(size_t(height), 0.0f);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* p = pixels + size_t(y) * size_t(width) * 4;
        float rowSum = 0.0f;
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const float r = p[0] * inv255, g = p[1] * inv255, b = p[2] * inv255;
            const float l = Luma(r, g, b);
            lumaSum += l;
            rSum += r;
            gSum += g;
            bSum += b;
            // Saturation is the channel spread relative to the largest channel. Nearly black
            // pixels add nothing, as the ratio is unstable there, but they still count in the
            // average.
            const float m = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
            if (m > 0.001f)
                satSum += (m - mn) / m;
            // Each channel has eight bins. Without the cap a full value of 1.0 would give bin 8,
            // which belongs to the next channel.
            histogram[std::min(7, int(r * 8.0f))] += 1.0f;
            histogram[8 + std::min(7, int(g * 8.0f))] += 1.0f;
            histogram[16 + std::min(7, int(b * 8.0f))] += 1.0f;
            columns[size_t(x)] += l;
            rowSum += l;
        }
        rows[size_t(y)] = rowSum;
    }
    const double N = double(count);
    f.brightness = float(lumaSum / N);
    f.saturation = float(satSum / N);
    const double meanR = rSum / N, meanG = gSum / N, meanB = bSum / N;
    // Positive when red outweighs blue, and 0 for grey. Means of 0.6, 0.4 and 0.2 give 0.4 / 0.5 =
    // 0.8.
    f.colorTemp = float(std::clamp((meanR - meanB) / std::max(0.01, 0.5 * meanG + 0.3), -1.0, 1.0));
    for (float& bin : histogram)
        bin = float(bin / N);
    if (!a.prevHistogram.empty()) {
        float diff = 0.0f;
        for (size_t k = 0; k < 24; ++k)
            diff += std::fabs(histogram[k] - a.prevHistogram[k]);
        // Each channel's bins add up to 1, so two histograms differ by at most 2 per channel and 6
        // in total. The division maps this to 0..1.
        f.histogramDiff = diff / 6.0f;
    }

    // Pixels and profiles can only be compared at equal size. After a size change the motion
    // measures stay at their defaults, while the histogram, being normalised, was still compared
    // above.
    if (!a.prevPixels.empty() && a.prevWidth == width && a.prevHeight == height) {
        const int32_t dx = EstimateProfileShift(columns, a.prevColumnProfile, std::max(4, width / 10));
        const int32_t dy = EstimateProfileShift(rows, a.prevRowProfile, std::max(4, height / 10));
        const double diag = std::sqrt(double(width) * width + double(height) * height);
        // Saturates at a shift of 8% of the diagonal. For 160 x 90 that is about 14.7 pixels, so a
        // shift of 5 gives roughly 0.34.
        f.cameraMotion = float(std::clamp(std::sqrt(double(dx) * dx + double(dy) * dy) / (0.08 * diag), 0.0, 1.0));

        double rawSum = 0.0, compSum = 0.0;
        int64_t rawCount = 0, compCount = 0;
        double cellSum[16] = {};
        int64_t cellCount[16] = {};
        const uint8_t* prev = a.prevPixels.data();
        // The logarithm makes equal relative changes of luma count alike in dark and bright areas,
        // and the added 0.01 keeps it finite for black. Subtracting the green change leaves only
        // colour shifts in the second part.
        auto difference = [&](const uint8_t* c, const uint8_t* p) {
            const float rc = c[0] * inv255, gc = c[1] * inv255, bc = c[2] * inv255;
            const float rp = p[0] * inv255, gp = p[1] * inv255, bp = p[2] * inv255;
            const float lc = Luma(rc, gc, bc), lp = Luma(rp, gp, bp);
            const float dg = gc - gp;
            return std::fabs(std::log(lc + 0.01f) - std::log(lp + 0.01f)) +
                   0.3f * (std::fabs((rc - rp) - dg) + std::fabs((bc - bp) - dg));
        };
        // Samples every second pixel both ways, about a quarter of the picture.
        for (int32_t y = 0; y < height; y += 2) {
            const int32_t py = y + dy;
            const bool rowInside = py >= 0 && py < height;
            for (int32_t x = 0; x < width; x += 2) {
                const uint8_t* c = pixels + (size_t(y) * size_t(width) + size_t(x)) * 4;
                rawSum += difference(c, prev + (size_t(y) * size_t(width) + size_t(x)) * 4);
                ++rawCount;
                // Uses the same sign as EstimateProfileShift: the current pixel x matches the
                // previous x + dx. Pixels whose match lies outside count in the raw motion only.
                const int32_t px = x + dx;
                if (rowInside && px >= 0 && px < width) {
                    const float d = difference(c, prev + (size_t(py) * size_t(width) + size_t(px)) * 4);
                    compSum += d;
                    ++compCount;
                    // Cell of a 4 x 4 grid, row by row. In a 160 x 90 picture, x = 100 and y = 50
                    // give column 2, row 2 and cell 10.
                    const int32_t cell = (4 * x / width) + 4 * (4 * y / height);
                    cellSum[cell] += d;
                    ++cellCount[cell];
                }
            }
        }
        f.motion = compCount > 0 ? float(compSum / (3.0 * double(compCount))) : 0.0f;
        f.rawMotion = rawCount > 0 ? float(rawSum / (3.0 * double(rawCount))) : 0.0f;
        double m[16];
        double peak = 0.0, S = 0.0, Q = 0.0, cx = 0.0, cy = 0.0;
        for (int k = 0; k < 16; ++k) {
            // Cells are averaged, not summed, so one that lost pixels to the shift is not
            // understated.
            m[k] = cellCount[k] > 0 ? cellSum[k] / double(cellCount[k]) : 0.0;
            peak = std::max(peak, m[k]);
            S += m[k];
            Q += m[k] * m[k];
            cx += m[k] * ((k % 4) + 0.5) / 4.0;
            cy += m[k] * ((k / 4) + 0.5) / 4.0;
        }
        f.localMotionPeak = float(peak / 3.0);
        // Without motion there is no centre to compute, so pan and spread stay at their defaults.
        if (S > 0.000001) {
            cx /= S;
            cy /= S;
            // Maps the centre from 0..1 to -1..1. Cell centres run from 0.125 to 0.875, so motion
            // wholly in the right column gives 0.75.
            f.panX = float(2.0 * cx - 1.0);
            f.panY = float(2.0 * cy - 1.0);
            double spread = 0.0;
            for (int k = 0; k < 16; ++k) {
                const double ex = ((k % 4) + 0.5) / 4.0 - cx, ey = ((k / 4) + 0.5) / 4.0 - cy;
                spread += m[k] * (ex * ex + ey * ey);
            }
            // Root mean square distance of the motion from its centre. A single active cell gives
            // 0 and sixteen equal cells about 0.99.
            f.spatialSpread = float(std::clamp(std::sqrt(spread / S) / 0.4, 0.0, 1.0));
        }
        // Measures how evenly the cells share the motion. Sixteen equal cells give u = 1 and a
        // mass of 0, while one active cell gives u = 1/16 and a mass of 1. No motion counts as
        // even.
        const double u = Q <= 1e-9 ? 1.0 : S * S / (16.0 * Q);
        f.foregroundMass = float(std::clamp((1.0 - u) * 16.0 / 15.0, 0.0, 1.0));
    }

    // Compares with the preceding slot, not with the last picture fed.
    if (frameIndex > 0)
        f.brightnessDelta = f.brightness - frames[size_t(frameIndex) - 1].brightness;

    // The moves must follow all comparisons, because they replace the previous data and empty the
    // local vectors.
    a.prevHistogram = std::move(histogram);
    a.prevPixels.assign(pixels, pixels + size_t(count) * 4);
    a.prevColumnProfile = std::move(columns);
    a.prevRowProfile = std::move(rows);
    a.prevWidth = width;
    a.prevHeight = height;
    // Published last, so a reader that loads the count with acquire order finds every value of
    // this frame written.
    a.framesFed.store(frameIndex + 1, std::memory_order_release);
}

// At 10 fps, t = 0.25 gives x = 2.5, halfway between frames 2 and 3. At the last frame i and j
// coincide, so the slope is zero however large x gets.
float CompositeAt(const TraceResult& r, float t) {
    const int32_t n = int32_t(r.frames.size());
    if (n == 0 || r.fps <= 0.0f)
        return 0.0f;
    const float x = r.fps * t;
    int32_t i = std::isfinite(x) ? int32_t(std::clamp(x, -1.0e9f, 1.0e9f)) : 0;
    i = std::clamp(i, 0, n - 1);
    const int32_t j = std::min(i + 1, n - 1);
    const float ci = r.frames[size_t(i)].composite, cj = r.frames[size_t(j)].composite;
    return ci + (cj - ci) * (x - float(i));
}

// Interpolates like CompositeAt but stops at frameCount, so frames beyond it have no influence.
// The caller's buffer must hold n floats.
void SampleTraceCurve(const TraceResult& r, int32_t frameCount, float t0, float t1, float* out, int32_t n) {
    if (!out || n < 1)
        return;
    const int32_t N = std::min<int32_t>(frameCount, int32_t(r.frames.size()));
    float largest = 0.0f, smallest = 1e9f;
    for (int32_t i = 0; i < n; ++i) {
        // Dividing by n - 1 puts a sample on both t0 and t1; a single sample sits on t0 and avoids
        // a zero divisor.
        const float t = n > 1 ? t0 + float(i) * (t1 - t0) / float(n - 1) : t0;
        float v = 0.0f;
        if (N > 0) {
            const float x = t * r.fps;
            int32_t k = std::isfinite(x) ? int32_t(std::clamp(x, -1.0e9f, 1.0e9f)) : 0;
            k = std::clamp(k, 0, std::max(N - 1, 0));
            const float f = x - float(k);
            const int32_t k2 = std::min(k + 1, N - 1);
            v = (1.0f - f) * r.frames[size_t(k)].composite + f * r.frames[size_t(k2)].composite;
        }
        out[i] = v;
        largest = std::max(largest, v);
        smallest = std::min(smallest, v);
    }
    // Samples 0.2, 0.3 and 0.6 become 0, 0.25 and 1. The lower limit on range keeps tiny ripples
    // from being stretched to full height.
    const float range = largest - smallest;
    for (int32_t i = 0; i < n; ++i)
        out[i] = range >= 0.001f ? std::clamp((out[i] - smallest) / range, 0.0f, 1.0f) : 0.5f;
}
