// Picture event layering and ranking: the finishing stage of detection (see
// TraceDetect.h). Decides which events belong to the background, collapses
// regular runs of like events into one cluster, assigns shots, ranks the
// events within each layer and records how strong the picture was.
#include "video/TraceDetect.h"

#include "video/TraceMeasure.h"

#include <algorithm>
#include <cmath>

namespace {

// Truncates rather than rounds, so 1.99 s at 25 fps gives x = 49.75 and frame 49. N must be at
// least 1, because std::clamp is undefined when its upper bound lies below its lower one.
int32_t FrameOf(float t, float fps, int32_t N) {
    const float x = t * fps;
    // The inner clamp keeps the value inside int32_t before the conversion, which would otherwise
    // be undefined. NaN and infinity become frame 0.
    const int32_t fi = std::isfinite(x) ? int32_t(std::clamp(x, -1.0e9f, 1.0e9f)) : 0;
    return std::clamp(fi, 0, N - 1);
}

// Shots are half-open ranges between neighbouring cuts: with cuts {0, 40, 100}, frame 39 is in
// shot 0 and frame 40 in shot 1.
int32_t ShotIndexOf(float t, float fps, int32_t N, const std::vector<int32_t>& cuts) {
    if (cuts.size() < 2)
        return 0;
    const int32_t fi = FrameOf(t, fps, N);
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
        if (cuts[k] <= fi && fi < cuts[k + 1])
            return int32_t(k);
    // A frame that no range covers gets shot 0, so the result can always index shotBest.
    return 0;
}

void SortByTime(std::vector<TraceRecord>& events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const TraceRecord& a, const TraceRecord& b) { return a.time < b.time; });
}

// Population mean and standard deviation.
void MeanAndDeviation(const std::vector<float>& v, float& mean, float& deviation) {
    double sum = 0.0;
    for (float x : v)
        sum += x;
    mean = v.empty() ? 0.0f : float(sum / double(v.size()));
    double sq = 0.0;
    for (float x : v)
        sq += (x - mean) * (x - mean);
    deviation = v.empty() ? 0.0f : float(std::sqrt(sq / double(v.size())));
}

} // namespace

// Edits r.events in place, reading composite, accentThr and foregroundMass of the frames, so these
// must be filled beforehand. Clustering comes before ranking because it removes events, and the
// ranking stores indices into the final list.
void LayerAndRankTraceEvents(TraceResult& r, int32_t N, const std::vector<int32_t>& cuts) {
    std::vector<TraceRecord>& events = r.events;
    if (N < 1)
        return;
    N = std::min<int32_t>(N, int32_t(r.frames.size()));
    const std::vector<TraceFrame>& F = r.frames;
    const float fps = r.fps;

    // Shot maxima of the composite.
    std::vector<float> shotMax(size_t(N), 0.0f);
    // With fewer than two cuts shotMax stays 0. The shot comparison below then can't succeed, and
    // only low contrast sends an event to the background.
    if (cuts.size() >= 2) {
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            const int32_t a = std::max(0, cuts[k]), b = std::min(N, cuts[k + 1]);
            float m = 0.0f;
            for (int32_t i = a; i < b; ++i)
                m = std::max(m, F[size_t(i)].composite);
            for (int32_t i = a; i < b; ++i)
                shotMax[size_t(i)] = m;
        }
    }

    // Background split.
    const int32_t H2 = std::max(2, int32_t(0.5f * fps));
    for (TraceRecord& e : events) {
        if (e.layer != 0)
            continue;
        const int32_t fi = FrameOf(e.time, fps, N);
        // Takes the most favourable values within two frames of the event, so a peak that falls
        // slightly beside the event time still counts.
        float lm = 0.0f, acc = 1e9f, fg = 0.0f;
        for (int32_t j = std::max(0, fi - 2); j <= std::min(N - 1, fi + 2); ++j) {
            lm = std::max(lm, F[size_t(j)].composite);
            acc = std::min(acc, F[size_t(j)].accentThr);
            fg = std::max(fg, F[size_t(j)].foregroundMass);
        }
        float lmin = lm;
        for (int32_t j = std::max(0, fi - H2); j <= std::min(N - 1, fi + H2); ++j)
            lmin = std::min(lmin, F[size_t(j)].composite);
        // The share by which the local peak rises above the lowest composite nearby. A peak of
        // 0.50 over a low of 0.45 gives 0.1, which is background. A peak near zero counts as no
        // contrast, which also avoids the division.
        const float contrast = lm > 0.000001f ? (lm - lmin) / lm : 0.0f;
        // A weak event must miss both limits. With fg = 1, acc = 0.4 and a shot maximum of 0.9
        // they are 0.26 and 0.315, so lm = 0.25 fails both and lm = 0.28 passes the first.
        if ((lm < (1.0f - 0.35f * fg) * acc && lm < 0.35f * shotMax[size_t(fi)]) || contrast < 0.2f) {
            e.layer = 1;
            e.tier = 1;
        }
    }

    // Regular runs of like events become one cluster.
    SortByTime(events);
    std::vector<bool> remove(events.size(), false);
    size_t a = 0;
    // Runs one step past the last event so that the final run is closed too. The size test comes
    // first in runEnds, which keeps events[j] from being read there.
    for (size_t j = 1; j <= events.size(); ++j) {
        const bool runEnds = j == events.size() || events[j].type != events[j - 1].type ||
                             events[j].time - events[j - 1].time > 1.2f;
        if (!runEnds)
            continue;
        const size_t b = j - 1;
        // Needs at least five events, hence four gaps, before regularity is judged.
        if (b >= a + 4) {
            std::vector<float> gaps, intensities;
            for (size_t q = a; q < b; ++q)
                gaps.push_back(events[q + 1].time - events[q].time);
            for (size_t q = a; q <= b; ++q)
                intensities.push_back(events[q].intensity);
            float G, D, I, J;
            MeanAndDeviation(gaps, G, D);
            MeanAndDeviation(intensities, I, J);
            std::vector<float> ordered = intensities;
            std::sort(ordered.begin(), ordered.end());
            const float M = ordered[ordered.size() / 2];
            const float X = ordered.back();
            // Events at practically the same time get a variation of 1, which rejects the run and
            // avoids dividing by zero.
            const float variation = G <= 0.0001f ? 1.0f : D / G;
            // Gaps of 0.5, 0.5, 0.6 and 0.4 s have mean 0.5 and deviation about 0.07, so the
            // variation of 0.14 passes. The intensities must also be alike, with no single one far
            // above the median.
            const bool irregular = variation > 0.22f || I <= 0.0001f || J / I > 0.5f || (M > 0.0001f && X > 1.6f * M);
            if (!irregular) {
                // The strongest event stands for the run, and the earliest wins a tie.
                size_t head = a;
                for (size_t q = a + 1; q <= b; ++q)
                    if (events[q].intensity > events[head].intensity)
                        head = q;
                TraceRecord& h = events[head];
                h.type = 1;
                h.suggestedShape = 1;
                h.tier = 1;
                // For a run from 2.0 to 4.0 s with its head at 3.0, the duration is 2.0 and the
                // offset 1.0. The curve below therefore starts at the first event, while the head
                // keeps its own time.
                h.suggestedDuration = std::max(G, events[b].time - events[a].time);
                h.suggestedSyncOffset = h.time - events[a].time;
                const float start = std::max(0.0f, h.time - h.suggestedSyncOffset);
                SampleTraceCurve(r, N, start, std::min(r.duration, start + h.suggestedDuration), h.intensityCurve, 256);
                h.hasCurve = true;
                for (size_t q = a; q <= b; ++q)
                    if (q != head)
                        remove[q] = true;
            }
        }
        a = j;
    }
    {
        // Closes the gaps in place; out never passes q, so no unread event is overwritten.
        size_t out = 0;
        for (size_t q = 0; q < events.size(); ++q)
            if (!remove[q])
                events[out++] = events[q];
        events.resize(out);
    }
    SortByTime(events);

    // Shots and depth within each layer.
    const size_t shotCount = cuts.size() >= 2 ? cuts.size() - 1 : 1;
    std::vector<float> shotBest(shotCount, 0.0f);
    float overallBest = 0.0f;
    std::vector<size_t> fore, back;
    for (size_t q = 0; q < events.size(); ++q) {
        TraceRecord& e = events[q];
        e.shotIndex = ShotIndexOf(e.time, fps, N, cuts);
        if (e.layer == 0) {
            const float s = 0.6f * e.intensity + 0.4f * e.confidence;
            shotBest[size_t(e.shotIndex)] = std::max(shotBest[size_t(e.shotIndex)], s);
            overallBest = std::max(overallBest, s);
            fore.push_back(q);
        } else {
            back.push_back(q);
        }
    }
    // Half the score compares with the best event overall, half with the best of the same shot,
    // which lifts the leader of a quiet shot. With s = 0.4, an overall best of 0.8 and a shot best
    // of 0.4, it is 0.25 + 0.5 = 0.75.
    auto score = [&](size_t q) {
        const TraceRecord& e = events[q];
        const float s = 0.6f * e.intensity + 0.4f * e.confidence;
        const float inShot = shotBest[size_t(e.shotIndex)];
        const float overall = overallBest > 0.0f ? s / overallBest : 0.0f;
        return 0.5f * overall + 0.5f * (inShot > 0.00001f ? s / inShot : 1.0f);
    };
    std::stable_sort(fore.begin(), fore.end(), [&](size_t x, size_t y) { return score(x) > score(y); });
    // Spreads ranks evenly from 1 down to 0: three events get 1, 0.5 and 0. A lone event is
    // handled apart because the divisor would be zero.
    for (size_t q = 0; q < fore.size(); ++q)
        events[fore[q]].depthSalience = fore.size() == 1 ? 1.0f : 1.0f - float(q) / float(fore.size() - 1);
    std::stable_sort(back.begin(), back.end(),
                     [&](size_t x, size_t y) { return events[x].intensity > events[y].intensity; });
    // Background ranks end at 0.1 instead of 0: three events get 1, 0.55 and 0.1.
    for (size_t q = 0; q < back.size(); ++q)
        events[back[q]].depthSalience =
            back.size() == 1 ? 1.0f : 0.1f + 0.9f * (1.0f - float(q) / float(back.size() - 1));

    // Composite strength around each event.
    for (TraceRecord& e : events) {
        const int32_t fi = FrameOf(e.time, fps, N);
        float m = 0.0f;
        for (int32_t j = std::max(0, fi - 2); j <= std::min(N - 1, fi + 2); ++j)
            m = std::max(m, F[size_t(j)].composite);
        const float ratio = r.maxCompositeEnergy > 0.0f ? std::clamp(m / r.maxCompositeEnergy, 0.0f, 1.0f) : 0.0f;
        // An exponent below 1 lifts middle values: a ratio of 0.5 becomes about 0.61, while 0 and
        // 1 stay put.
        e.compositeStrength = std::pow(ratio, 0.72f);
    }
}
