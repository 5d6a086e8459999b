// Picture event detection (see TraceDetect.h).
//
// The composite curve mixes smoothed motion, transients (motion spikes,
// brightness jumps, histogram changes) and where the motion sits. Each pass
// picks prominent peaks above a local, shot-bounded threshold (median plus a
// multiple of the MAD), then sustained swells of a smoothed copy; the events
// found are carved out of a residual curve, and the next pass looks for
// weaker events in what is left, with wider gaps and smaller weights.
#include "video/TraceDetect.h"

#include "video/TraceMeasure.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns the measured frames of a trace into timed events with a suggested length, gain and curve.
// DetectPictureEvents derives impact, flow and composite in place on the frames, has FindShotCuts
// split them into shots, and runs up to four passes in which ComputeThresholds sets the bar and
// MeasurePeak sizes what rises above it. The passes share the frames' composite and adaptiveThr as
// working storage, so both are saved after the first thresholds and put back before
// LayerAndRankTraceEvents. The result is marked valid as the last step.
float MedianOf(std::vector<float>& values) {
    if (values.empty())
        return 0.0f;
    // For an even count this is the upper of the two middle values: {1, 2, 3, 4} gives 3.
    // nth_element reorders the caller's vector.
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    return values[mid];
}

// Median and MAD of values (values is reordered).
void MedianAndMad(std::vector<float>& values, float& median, float& mad) {
    // For {1, 2, 3, 4, 9} the median is 3, the distances are 2, 1, 0, 1, 6 and the MAD is 1, so
    // the single 9 hardly counts.
    median = MedianOf(values);
    for (float& v : values)
        v = std::fabs(v - median);
    mad = MedianOf(values);
}

// Local thresholds from the composite within each frame's shot.
void ComputeThresholds(std::vector<TraceFrame>& frames, const std::vector<int32_t>& cuts, int32_t H, float factor,
                       bool writeAccent) {
    const int32_t N = int32_t(frames.size());
    std::vector<float> window;
    size_t shot = 0;
    for (int32_t i = 0; i < N; ++i) {
        // cuts holds the first frame of each shot and then N. With {0, 40, 100}, frame 40 moves on
        // to the second shot, frames 40 to 99. As i only grows, the index never has to go back.
        while (shot + 2 < cuts.size() && cuts[shot + 1] <= i)
            ++shot;
        const int32_t shotStart = cuts.size() >= 2 ? cuts[shot] : 0;
        const int32_t shotEnd = cuts.size() >= 2 ? cuts[shot + 1] - 1 : N - 1;
        const int32_t a = std::max({shotStart, i - H, 0}), b = std::min({shotEnd, i + H, N - 1});
        TraceFrame& f = frames[size_t(i)];
        // One or two samples say nothing about spread, so a fixed threshold stands in.
        if (b - a + 1 < 3) {
            f.adaptiveThr = 0.05f;
            if (writeAccent)
                f.accentThr = 0.05f;
            continue;
        }
        window.clear();
        for (int32_t j = a; j <= b; ++j)
            window.push_back(frames[size_t(j)].composite);
        float median, mad;
        MedianAndMad(window, median, mad);
        // The factor 1.4826 scales a MAD to the standard deviation of normally distributed values.
        // With median 0.10, MAD 0.02 and factor 1.2, the threshold is 0.10 + 1.2 x 0.0297, about
        // 0.136. The lower bounds below matter where the curve is flat and s is 0.
        const float s = 1.4826f * mad;
        f.adaptiveThr = std::max(0.006f, median + factor * s);
        if (writeAccent)
            f.accentThr = std::max(0.012f, median + 1.6f * s);
    }
}

// Describes a composite peak or a swell; frame and value refer to the series it was measured on.
struct PeakCandidate {
    int32_t frame = 0;
    float value = 0.0f;
    float prominence = 0.0f;
    float width = 0.0f; // seconds
};

// Prominence and half-prominence width of the peak at i of series.
void MeasurePeak(const std::vector<float>& series, int32_t i, float step, PeakCandidate& out) {
    const int32_t N = int32_t(series.size());
    const float c = series[size_t(i)];
    // Each walk ends at the first higher sample or at the end of the series. The higher of the two
    // minima is the base: in 0.1, 0.5, 0.3, 0.8 the peak 0.5 has minima 0.1 and 0.3, hence
    // prominence 0.2.
    float leftMin = c, rightMin = c;
    for (int32_t j = i - 1; j >= 0; --j) {
        leftMin = std::min(leftMin, series[size_t(j)]);
        if (series[size_t(j)] > c)
            break;
    }
    for (int32_t j = i + 1; j < N; ++j) {
        rightMin = std::min(rightMin, series[size_t(j)]);
        if (series[size_t(j)] > c)
            break;
    }
    out.frame = i;
    out.value = c;
    out.prominence = c - std::max(leftMin, rightMin);
    const float level = c - 0.5f * out.prominence;
    // Counts steps between the outermost samples above the level, so a peak one sample wide has
    // width 0.
    int32_t l = i, r = i;
    while (l > 0 && series[size_t(l - 1)] > level)
        --l;
    while (r < N - 1 && series[size_t(r + 1)] > level)
        ++r;
    out.width = float(r - l) * step;
}

float WeightCenterAt(const TraceFrame& f, const TraceModel& model) {
    // Brightness raises the centre and motion lowers it: brightness 0.5, motion 0.2 and colorTemp
    // 0 give 0.35 + 0.15 - 0.03 = 0.47.
    float w = 0.7f * f.brightness + 0.15f - 0.15f * f.motion + 0.05f * f.colorTemp;
    if (model.valid)
        w += model.weightBias;
    return std::clamp(w, 0.05f, 0.95f);
}

void FillCurve(TraceRecord& e, const TraceResult& r, int32_t N) {
    // The end is counted from the clamped start, so an event near the beginning keeps its full
    // length: time 0.5, offset 1 and duration 2 give 0 to 2, not 0 to 1.5.
    const float start = std::max(0.0f, e.time - e.suggestedSyncOffset);
    const float end = std::min(r.duration, start + e.suggestedDuration);
    SampleTraceCurve(r, N, start, end, e.intensityCurve, 256);
    e.hasCurve = true;
    e.accepted = true;
}

} // namespace

std::vector<int32_t> FindShotCuts(const std::vector<TraceFrame>& frames) {
    const int32_t N = int32_t(frames.size());
    std::vector<float> h(static_cast<size_t>(N));
    for (int32_t i = 0; i < N; ++i)
        h[size_t(i)] = frames[size_t(i)].histogramDiff;
    std::vector<float> scratch = h;
    float median, mad;
    MedianAndMad(scratch, median, mad);
    // In quiet footage the fixed 0.25 decides: median 0.02 and MAD 0.01 would give only about
    // 0.094.
    const float T = std::max(0.25f, median + 5.0f * 1.4826f * mad);
    // The list opens with 0 and closes with N, so each neighbouring pair bounds one shot, even
    // when no cut is found.
    std::vector<int32_t> cuts{0};
    for (int32_t i = 1; i <= N - 2; ++i) {
        // On a run of equal values the cut falls on the last one. A new cut must lie at least
        // three frames after the previous entry: after 10, the earliest is 13.
        if (h[size_t(i)] > T && h[size_t(i)] >= h[size_t(i - 1)] && h[size_t(i)] > h[size_t(i + 1)] && cuts.back() < i - 2)
            cuts.push_back(i);
    }
    cuts.push_back(N);
    return cuts;
}

void DetectPictureEvents(TraceAnalysis& analysis, const TraceParams& params) {
    TraceResult& r = analysis.result;
    const TraceModel& model = analysis.model;
    // Everything below is derived again from the measurements, so detection can be repeated on the
    // same frames without piling up events.
    r.events.clear();
    const int32_t N = std::max(0, analysis.framesFed.load(std::memory_order_acquire));
    r.frames.resize(size_t(N));
    // Too short to search, yet still a valid result, just one without events.
    if (N < 5) {
        r.numFrames = N;
        r.valid = true;
        return;
    }
    std::vector<TraceFrame>& F = r.frames;
    const float fps = r.fps;
    const float step = 1.0f / std::max(1.0f, fps);

    // Normalisers, impact and flow.
    float maxMotion = 0.0f, maxLocal = 0.0f;
    for (const TraceFrame& f : F) {
        maxMotion = std::max(maxMotion, f.motion);
        maxLocal = std::max(maxLocal, f.localMotionPeak);
    }
    // A nearly still film keeps a factor of 1, since dividing by a tiny maximum would blow noise
    // up to full scale.
    const float normM = maxMotion > 0.001f ? 1.0f / maxMotion : 1.0f;
    const float normL = maxLocal > 0.001f ? 1.0f / maxLocal : 1.0f;
    std::vector<float> flow(static_cast<size_t>(N));
    for (int32_t i = 0; i < N; ++i) {
        TraceFrame& f = F[size_t(i)];
        const float m = normM * f.motion;
        float peak = 0.0f;
        // How far a frame's motion stands above the mean of its neighbours: 0.2, 0.9, 0.3 gives
        // 0.9 - 0.25 = 0.65. The first and last frames lack a neighbour and stay at 0.
        if (i > 0 && i < N - 1)
            peak = std::max(0.0f, m - normM * (F[size_t(i - 1)].motion + F[size_t(i + 1)].motion) / 2.0f);
        const float a = 2.0f * peak, b = 3.0f * std::fabs(f.brightnessDelta), c = 2.0f * f.histogramDiff;
        // The strongest cue leads, and the products add to it when cues coincide: peak 0.2 and a
        // brightness jump of 0.1 give a = 0.4, b = 0.3, c = 0, so 0.4 + 0.5 x 0.06 = 0.43.
        f.impact = std::clamp(std::max({a, b, c}) + 0.5f * (c * peak + b * peak + b * c), 0.0f, 1.0f);
        flow[size_t(i)] = m;
    }
    // A quarter second to each side, rounded down: at 10 fps two frames, a window of five. Near
    // the ends the mean is taken over the frames that exist.
    const int32_t w = std::max(1, int32_t(0.25f * fps));
    for (int32_t i = 0; i < N; ++i) {
        const int32_t a = std::max(0, i - w), b = std::min(N - 1, i + w);
        double sum = 0.0;
        for (int32_t j = a; j <= b; ++j)
            sum += flow[size_t(j)];
        F[size_t(i)].flow = float(sum / double(b - a + 1));
    }

    // Composite, then a three-point smoothing.
    std::vector<float> comp(static_cast<size_t>(N));
    for (int32_t i = 0; i < N; ++i) {
        const TraceFrame& f = F[size_t(i)];
        if (!model.valid) {
            // Motion counts in full where foregroundMass is 1 and at 0.3 where it is 0. Impact and
            // histogram change are not scaled by it. The five weights below add up to 1.
            const float g = 0.7f * f.foregroundMass + 0.3f;
            comp[size_t(i)] = 0.26f * g * f.flow + 0.32f * f.impact + 0.14f * f.histogramDiff +
                              0.13f * g * normM * f.motion + 0.15f * g * normL * f.localMotionPeak;
        } else {
            // With a valid model its own weights apply, and foregroundMass and localMotionPeak no
            // longer enter the curve.
            comp[size_t(i)] = model.w[0] * f.impact + model.w[1] * f.flow + model.w[2] * std::fabs(f.brightnessDelta) +
                              model.w[3] * f.histogramDiff + model.w[4] * normM * f.motion;
        }
    }
    // Brings the curve's mean to the model's reference level, because the thresholds that follow
    // have fixed lower bounds and depend on the curve's scale.
    if (model.valid && model.defaultCompositeMean > 0.001f) {
        double sum = 0.0;
        for (float v : comp)
            sum += v;
        const double mean = sum / N;
        if (mean > 0.001)
            for (float& v : comp)
                v = float(v * model.defaultCompositeMean / mean);
    }
    for (int32_t i = 0; i < N; ++i) {
        const int32_t a = std::max(0, i - 1), b = std::min(N - 1, i + 1);
        float sum = 0.0f;
        for (int32_t j = a; j <= b; ++j)
            sum += comp[size_t(j)];
        F[size_t(i)].composite = sum / float(b - a + 1);
    }

    // Shots and thresholds.
    const std::vector<int32_t> cuts = FindShotCuts(F);
    // Half the window in frames, at least 2: a window of 2 s at 10 fps is 20 frames, so H is 10.
    const int32_t H = std::max(2, std::max(5, int32_t(params.adaptiveWindowSec * fps)) / 2);
    // Only this call writes accentThr, which therefore keeps describing the full composite and not
    // a residual.
    ComputeThresholds(F, cuts, H, 1.2f, true);

    std::vector<float> savedComposite(static_cast<size_t>(N)), savedAdaptive(static_cast<size_t>(N));
    float C0 = 0.0f;
    for (int32_t i = 0; i < N; ++i) {
        savedComposite[size_t(i)] = F[size_t(i)].composite;
        savedAdaptive[size_t(i)] = F[size_t(i)].adaptiveThr;
        C0 = std::max(C0, F[size_t(i)].composite);
    }
    // C0 is the yardstick for what is left in later passes; an all-zero curve uses 1, so the
    // second pass stops at once.
    if (C0 < 0.000001f)
        C0 = 1.0f;
    std::vector<float> residual = savedComposite;
    std::vector<TraceRecord>& events = r.events;
    std::vector<float> series(static_cast<size_t>(N));

    for (int32_t k = 0; k < 4; ++k) {
        if (k > 0) {
            float largest = 0.0f;
            for (float v : residual)
                largest = std::max(largest, std::max(0.0f, v));
            // Less than 6 percent of the first pass's highest value is left, so no further pass is
            // made.
            if (largest < 0.06f * C0)
                break;
            // ComputeThresholds reads composite from the frames, so the residual has to be there
            // before the call.
            for (int32_t i = 0; i < N; ++i)
                F[size_t(i)].composite = std::max(0.0f, residual[size_t(i)]);
            ComputeThresholds(F, cuts, H, 1.35f, false);
        }
        const size_t E = events.size();
        const float gapBase = std::max(3.0f * step, model.valid ? model.minGap : params.minEventGap);
        // The gap shrinks with each pass, down to two frames. At 10 fps with gapBase 0.6 it is
        // 0.6, 0.3, 0.2 and 0.2 s; the last two would be 0.15 and 0.1 without the bound.
        const float minGap = std::max(2.0f * step, k == 0 ? gapBase : 0.5f / float(k) * gapBase);
        float Cmax = 0.0f;
        for (int32_t i = 0; i < N; ++i) {
            series[size_t(i)] = F[size_t(i)].composite;
            Cmax = std::max(Cmax, series[size_t(i)]);
        }
        const float floorValue = std::max(0.0001f, 0.02f * Cmax);

        // Peak candidates.
        std::vector<PeakCandidate> candidates;
        for (int32_t i = 1; i <= N - 2; ++i) {
            const float c = series[size_t(i)];
            // Strict on the left and not on the right, so a flat top is taken at its first frame
            // only.
            if (!(series[size_t(i - 1)] < c && series[size_t(i + 1)] <= c))
                continue;
            const float thr = std::max(0.006f * Cmax, F[size_t(i)].adaptiveThr);
            // foregroundMass lowers the bar by up to 35 percent at 1.
            bool accept = c > (1.0f - 0.35f * F[size_t(i)].foregroundMass) * thr;
            // Second chance for a peak below its threshold: it passes when it stands more than 8
            // percent of Cmax above the lowest sample within three frames.
            if (!accept) {
                float lo = c;
                for (int32_t j = std::max(0, i - 3); j <= std::min(N - 1, i + 3); ++j)
                    lo = std::min(lo, series[size_t(j)]);
                accept = c - lo > 0.08f * Cmax;
            }
            if (!accept)
                continue;
            PeakCandidate p;
            MeasurePeak(series, i, step, p);
            candidates.push_back(p);
        }
        // Strongest first, because the loop below lets each peak it keeps strike out weaker ones
        // nearby.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const PeakCandidate& a, const PeakCandidate& b) { return a.prominence > b.prominence; });
        std::vector<PeakCandidate> survivors;
        {
            std::vector<bool> removed(candidates.size(), false);
            for (size_t a = 0; a < candidates.size(); ++a) {
                if (removed[a])
                    continue;
                survivors.push_back(candidates[a]);
                // Only kept peaks strike others out. With a gap of 0.5 s and falling prominence at
                // 1.0, 1.4 and 1.8 s, the first removes the second and the third survives.
                for (size_t b = a + 1; b < candidates.size(); ++b)
                    if (std::fabs(float(candidates[b].frame - candidates[a].frame) * step) < minGap)
                        removed[b] = true;
            }
        }
        std::stable_sort(survivors.begin(), survivors.end(),
                         [](const PeakCandidate& a, const PeakCandidate& b) { return a.frame < b.frame; });
        float Pmax = 0.0f;
        for (const PeakCandidate& p : survivors)
            Pmax = std::max(Pmax, p.prominence);
        if (Pmax < 0.001f)
            Pmax = 1.0f;

        for (const PeakCandidate& p : survivors) {
            const int32_t f = p.frame;
            const float c = p.value;
            const bool transient = p.width < (k == 0 ? 0.5f : 0.3f);
            int32_t sf = f;
            const float* src = series.data();
            std::vector<float> impactSeries;
            if (transient) {
                int32_t best = -1;
                float bestImpact = 0.0f;
                // A short event is timed by the strongest impact peak within two frames, not by
                // the smoothed composite. The bounds keep both neighbours inside the array.
                for (int32_t j = std::max(1, f - 2); j <= std::min(N - 2, f + 2); ++j) {
                    const float im = F[size_t(j)].impact;
                    if (F[size_t(j - 1)].impact <= im && im > F[size_t(j + 1)].impact && (best < 0 || im > bestImpact)) {
                        best = j;
                        bestImpact = im;
                    }
                }
                if (best >= 0 && bestImpact > 0.05f) {
                    sf = best;
                    impactSeries.resize(size_t(N));
                    for (int32_t i = 0; i < N; ++i)
                        impactSeries[size_t(i)] = F[size_t(i)].impact;
                    src = impactSeries.data();
                }
            }
            TraceRecord e;
            e.time = float(sf) * step;
            if (sf >= 1 && sf <= N - 2) {
                // The vertex of a parabola through three samples places the event between frames:
                // 0.2, 1.0, 0.6 gives den -1.2 and a shift of about 0.17 of a step to the right.
                const float y0 = src[sf - 1], y1 = src[sf], y2 = src[sf + 1];
                const float den = y0 - 2.0f * y1 + y2;
                if (std::fabs(den) > 0.000001f)
                    e.time += std::clamp(0.5f * (y0 - y2) / den, -1.0f, 1.0f) * step;
            }
            // Type 0 is a short event and 1 a sustained one; the swell search below compares
            // against type 1.
            e.type = e.suggestedShape = transient ? 0 : 1;
            e.tier = 0;
            e.peelLayer = k;
            // Relative to the strongest peak of the same pass, then lowered by depth: that peak
            // gets 1, 0.67, 0.5 and 0.4 in passes 0 to 3.
            e.confidence = p.prominence / Pmax / (1.0f + 0.5f * float(k));
            e.intensity = std::clamp(c / std::max(0.001f, Cmax) / float(1 + k), 0.0f, 1.0f);
            e.suggestedGain = std::clamp((0.85f * p.prominence / Pmax + 0.15f) / (1.0f + 0.7f * float(k)), 0.05f, 1.0f);
            const TraceFrame& fr = F[size_t(f)];
            e.suggestedWeightCenter = WeightCenterAt(fr, model);
            e.foregroundMass = fr.foregroundMass;
            e.panX = fr.panX;
            e.spatialSpread = fr.spatialSpread;
            e.cameraMotion = fr.cameraMotion;
            e.brightness = fr.brightness;
            // The span is measured low on the flank, 15 percent of the prominence above the base:
            // value 0.8 and prominence 0.5 give a level of 0.375.
            const float spanLevel = (c - p.prominence) + 0.15f * p.prominence;
            int32_t l = f, rr = f;
            while (l > 0 && series[size_t(l - 1)] > spanLevel)
                --l;
            while (rr < N - 1 && series[size_t(rr + 1)] > spanLevel)
                ++rr;
            const float d = float(rr - l) * step;
            float duration;
            if (transient) {
                // The model's scale is applied after the clamp, so a scaled duration may lie
                // outside these limits.
                duration = k == 0 ? std::clamp(d, 0.3f, 2.5f) : std::clamp(0.7f * d, 0.2f, 1.5f);
                if (model.valid)
                    duration *= model.spotDurScale;
                e.suggestedSyncOffset = 0.0f;
                e.suggestedSpread = 0.0f;
            } else {
                duration = k == 0 ? std::clamp(d, 0.6f, 6.0f) : std::clamp(0.7f * d, 0.4f, 4.0f);
                if (model.valid)
                    duration *= model.sweepDurScale;
                // FillCurve starts the curve this far before the event, so a sustained event sits
                // in the middle of its span while a short one starts on its time.
                e.suggestedSyncOffset = 0.5f * duration;
                e.suggestedSpread = std::clamp(0.2f * p.width, 0.1f, 0.5f);
            }
            e.suggestedDuration = duration;
            // Needs the time, offset and duration set above.
            FillCurve(e, r, N);
            events.push_back(e);
        }

        // Sustained swells of the smoothed composite.
        const int32_t W = std::max(3, int32_t(0.75f * fps));
        std::vector<float> S(static_cast<size_t>(N));
        {
            // Running sums give the total of frames a to b as prefix[b + 1] - prefix[a], so the
            // cost per frame does not grow with the window.
            std::vector<double> prefix(size_t(N) + 1, 0.0);
            for (int32_t i = 0; i < N; ++i)
                prefix[size_t(i) + 1] = prefix[size_t(i)] + series[size_t(i)];
            for (int32_t i = 0; i < N; ++i) {
                const int32_t a = std::max(0, i - W), b = std::min(N - 1, i + W);
                S[size_t(i)] = float((prefix[size_t(b) + 1] - prefix[size_t(a)]) / double(b - a + 1));
            }
        }
        std::vector<PeakCandidate> swells;
        // These limits keep i - 5 and i + 5 inside S; with fewer than 11 frames the loop does not
        // run.
        for (int32_t i = 5; i <= N - 6; ++i) {
            if (S[size_t(i)] < 2.0f * floorValue)
                continue;
            bool top = true;
            // The small tolerance lets several neighbouring frames of a flat top pass; the
            // thinning below reduces them.
            for (int32_t o = -5; o <= 5 && top; ++o)
                if (o != 0 && S[size_t(i + o)] > S[size_t(i)] + 0.0005f)
                    top = false;
            if (!top)
                continue;
            PeakCandidate p;
            MeasurePeak(S, i, step, p);
            swells.push_back(p);
        }
        std::stable_sort(swells.begin(), swells.end(),
                         [](const PeakCandidate& a, const PeakCandidate& b) { return a.prominence > b.prominence; });
        std::vector<PeakCandidate> kept;
        {
            const float baseGap = k == 0 ? 1.0f : 0.5f;
            std::vector<bool> removed(swells.size(), false);
            for (size_t a = 0; a < swells.size(); ++a) {
                if (removed[a])
                    continue;
                // A swell that is too narrow is not kept, yet it still strikes out weaker ones
                // near it.
                if (swells[a].width >= (k == 0 ? 0.5f : 0.3f))
                    kept.push_back(swells[a]);
                for (size_t b = a + 1; b < swells.size(); ++b) {
                    // Wide swells claim more room: widths of 3 s and 1 s need 1.5 s between them.
                    const float gap = std::max(baseGap, 0.5f * std::max(swells[a].width, swells[b].width));
                    if (std::fabs(float(swells[b].frame - swells[a].frame)) * step < gap)
                        removed[b] = true;
                }
            }
        }
        float P2 = 0.0f;
        for (const PeakCandidate& p : kept)
            P2 = std::max(P2, p.prominence);
        if (P2 < 0.001f)
            P2 = 1.0f;
        for (const PeakCandidate& p : kept) {
            const float t = float(p.frame) * step;
            bool near = false;
            // Covers sustained events of earlier passes and those just added in this one. An event
            // 4 s long blocks swells within 1.2 s of its time.
            for (const TraceRecord& other : events)
                if (other.type == 1 && std::fabs(other.time - t) < std::max(0.5f, 0.3f * other.suggestedDuration))
                    near = true;
            if (near)
                continue;
            TraceRecord e;
            e.time = t;
            e.type = e.suggestedShape = 1;
            e.tier = 0;
            e.peelLayer = k;
            e.confidence = p.prominence / P2 / (1.0f + 0.5f * float(k));
            float duration = std::clamp(1.1f * p.width, k == 0 ? 0.8f : 0.4f, 8.0f);
            if (model.valid)
                duration *= model.sweepDurScale;
            e.suggestedDuration = duration;
            e.suggestedSyncOffset = 0.5f * duration;
            e.intensity = std::clamp(S[size_t(p.frame)] / std::max(0.001f, Cmax) / float(1 + k), 0.0f, 1.0f);
            e.suggestedGain = std::clamp((0.8f * e.confidence + 0.2f) / (1.0f + 0.7f * float(k)), 0.05f, 1.0f);
            e.suggestedWeightCenter = WeightCenterAt(F[size_t(p.frame)], model);
            e.suggestedSpread = std::clamp(0.08f * duration, 0.1f, 0.5f);
            FillCurve(e, r, N);
            events.push_back(e);
        }

        // Merge with the earlier passes, then thin the new events by minGap.
        for (size_t j = events.size(); j-- > E;) {
            for (size_t m = 0; m < E; ++m) {
                if (std::fabs(events[j].time - events[m].time) < gapBase) {
                    events.erase(events.begin() + std::ptrdiff_t(j));
                    break;
                }
            }
        }
        {
            std::vector<bool> drop(events.size(), false);
            for (size_t a = E; a < events.size(); ++a) {
                // The weaker of two close events goes, and on equal intensity the one later in the
                // list. The scan for a ends once a itself is dropped.
                for (size_t b = a + 1; b < events.size() && !drop[a]; ++b) {
                    if (drop[b] || std::fabs(events[b].time - events[a].time) >= minGap)
                        continue;
                    if (events[b].intensity > events[a].intensity)
                        drop[a] = true;
                    else
                        drop[b] = true;
                }
            }
            size_t out = E;
            for (size_t a = E; a < events.size(); ++a)
                if (!drop[a])
                    events[out++] = events[a];
            events.resize(out);
        }
        // An empty first pass does not end the run; an empty later one does.
        if (k > 0 && events.size() == E)
            break;
        // No pass follows the fourth, so it leaves the residual alone.
        if (k < 3) {
            for (size_t j = E; j < events.size(); ++j) {
                const float sigma = std::max(0.3f, 0.6f * events[j].suggestedDuration);
                for (int32_t i = 0; i < N; ++i) {
                    const float d = std::fabs(float(i) * step - events[j].time);
                    // Damps the curve around the event instead of zeroing it: the factor is 0.1 at
                    // its time, about 0.71 at half of sigma and about 0.99 at the edge, which
                    // leaves no visible step.
                    if (d < sigma)
                        residual[size_t(i)] *= 1.0f - 0.9f * std::exp(-4.5f * (d / sigma) * (d / sigma));
                }
            }
            for (float& v : residual)
                v = std::max(0.0f, v);
        }
    }

    float maxComposite = 0.0f;
    for (int32_t i = 0; i < N; ++i) {
        // Puts back the first pass's curve and thresholds, since later passes left residual values
        // in the frames.
        F[size_t(i)].composite = savedComposite[size_t(i)];
        F[size_t(i)].adaptiveThr = savedAdaptive[size_t(i)];
        maxComposite = std::max(maxComposite, savedComposite[size_t(i)]);
    }
    r.maxCompositeEnergy = maxComposite < 0.001f ? 1.0f : maxComposite;
    LayerAndRankTraceEvents(r, N, cuts);
    r.numFrames = N;
    r.valid = true;
}
