// Post passes: silence protection, deconfliction, destructive EQ.
#include "engine/PostPasses.h"

#include "builder/CandidateScoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace {

// Linear gain, not decibels. The stagger order, the band ownership and the EQ sums all compare
// layers by this product, so they rank them the same way.
float Level(const Result& r) { return r.userVolume * r.layerGain; }

// An event index outside the list, such as -1, counts as no hero, so callers may pass a layer
// without an event.
bool HeroLayer(const Document& d, const Result& r) {
    return r.eventIdx >= 0 && r.eventIdx < static_cast<int32_t>(d.events.size()) &&
           d.events[static_cast<size_t>(r.eventIdx)].hero;
}

} // namespace

// Event spans are merged, the points where silence begins are collected, and each layer is cut at
// the first such point that is not before its own event's end. With events at 0-1 s and 3-4 s, a
// layer of the first running 0.5-1.5 s is cut at 1.0 and lasts 0.5 s.
void ProtectSilence(Document& document) {
    if (document.events.empty() || document.results.empty()) return;
    std::vector<std::pair<double, double>> spans;
    for (const TimelineEvent& e : document.events) {
        const double s = static_cast<double>(e.time) - e.syncOffset;
        spans.emplace_back(s, s + e.duration);
    }
    // The merge below compares with the last merged span only, which works only in start order.
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& sp : spans) {
        // The max keeps a long span that contains a shorter one: 0-5 followed by 1-2 still ends at
        // 5.
        if (!merged.empty() && sp.first <= merged.back().second) merged.back().second = std::max(merged.back().second, sp.second);
        else merged.push_back(sp);
    }
    std::vector<double> gaps;  // starts of gaps longer than 10 ms
    // The end of the last span is not recorded, so layers ringing out after the final event keep
    // their tails.
    for (size_t i = 1; i < merged.size(); ++i)
        if (merged[i].first - merged[i - 1].second > 0.01) gaps.push_back(merged[i - 1].second);
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    for (Result& r : document.results) {
        if (r.muted || r.eventIdx < 0 || r.eventIdx >= eventCount) continue;
        const TimelineEvent& e = document.events[static_cast<size_t>(r.eventIdx)];
        // A Bed's layers are its own layout's (UpdateBedLayers): they run a
        // cross-fade past the event, into silence too, and the frames keep
        // them so. Cutting them here would only be undone by the next frame,
        // with the cache rendered again for it.
        if (e.shape == ShapeType::Bed) continue;
        const double s = r.startTime, E = s + r.duration;
        const double T = static_cast<double>(e.time) - e.syncOffset + e.duration;
        // Strictly after the start: a layer that begins exactly where a gap does is not cut by
        // that gap.
        auto it = std::upper_bound(gaps.begin(), gaps.end(), s);
        for (; it != gaps.end() && *it < E; ++it) {
            // A layer may begin well before its event and cross an earlier gap on the way; only
            // gaps from its own event's end onward, with 10 ms of tolerance, may cut it.
            if (*it < T - 0.01) continue;
            const double d = *it - s;
            // Less than 50 ms would remain, so the layer is muted instead of shortened.
            if (d < 0.05) {
                r.muted = true;
            } else {
                r.duration = static_cast<float>(d);
                // Each fade gets at most 45% of the new length, so the two never meet. The cap
                // wins over the 30 ms minimum fade-out: at d = 0.05 the fade-out is 22.5 ms.
                r.fadeIn = std::min(r.fadeIn, static_cast<float>(0.45 * d));
                r.fadeOut = std::min(std::max(r.fadeOut, 0.03f), static_cast<float>(0.45 * d));
            }
            break;
        }
    }
}

// Three steps that depend on their order: the stagger sets deconOffset, the slot map then records
// who sounds where at those shifted times, and only when every layer is in the map are the ducking
// curves read from it.
void DeconflictLayers(Document& document) {
    std::vector<Result>& results = document.results.Mutable();
    double latest = 0.0;
    for (const Result& r : results)
        if (!r.muted) latest = std::max(latest, static_cast<double>(r.deconOffset) + r.startTime + r.duration);
    if (latest <= 0.0) return;
    // Time is counted in 50 ms slots: a latest end of 1.02 s gives 21. The stagger below can still
    // move layers, so later slot indices are clamped to N - 1.
    const int64_t N = static_cast<int64_t>(latest / 0.05) + 1;

    // Stagger: layers of one event starting within 15 ms of a stack's first.
    std::vector<std::vector<size_t>> stacks;
    std::unordered_map<int32_t, std::vector<size_t>> stacksOfEvent;  // stack ids, in creation order
    {
        for (size_t i = 0; i < results.size(); ++i) {
            Result& r = results[i];
            if (r.muted) continue;
            // Cleared before grouping, so a repeated run does not build on the previous stagger.
            r.deconOffset = 0.0f;
            bool placed = false;
            std::vector<size_t>& ofEvent = stacksOfEvent[r.eventIdx];
            for (size_t id : ofEvent) {
                // Compared with the stack's first layer, not its latest, so a stack cannot creep
                // along: starts at 0, 10 and 20 ms make two stacks.
                const Result& first = results[stacks[id].front()];
                if (std::fabs(first.startTime - r.startTime) < 0.015f) {
                    stacks[id].push_back(i);
                    placed = true;
                    break;
                }
            }
            if (!placed) {
                ofEvent.push_back(stacks.size());
                stacks.push_back({i});
            }
        }
    }
    for (auto& stack : stacks) {
        const size_t n = stack.size();
        if (n < 2) continue;
        // The loudest layer comes first and keeps offset 0; equal levels stay in layer order,
        // which keeps the result repeatable.
        std::stable_sort(stack.begin(), stack.end(),
                         [&](size_t a, size_t b) { return Level(results[a]) > Level(results[b]); });
        const float g0 = Level(results[stack[0]]);
        for (size_t k = 1; k < n; ++k) {
            const float r = g0 <= 0.001f ? 1.0f : Level(results[stack[k]]) / g0;
            // Quieter layers move further, and every second one moves earlier instead of later. In
            // a stack of three with both followers at half the leader's level, k = 1 gets about
            // +15.8 ms and k = 2 about -11.5 ms.
            float o = static_cast<float>(k) / static_cast<float>(n) * 0.01f + 0.005f + (1.0f - r) * 0.015f;
            if (k % 2 == 0) o = -0.6f * o;
            results[stack[k]].deconOffset = o;
        }
    }

    // One 50 ms slot: the summed level per band, the layer that owns each band with its level, and
    // how many layers sound there.
    struct Slot {
        float sum[5] = {};
        int32_t owner[5] = {-1, -1, -1, -1, -1};
        float ownerLevel[5] = {};
        int32_t touches = 0;
    };
    std::vector<Slot> slots(static_cast<size_t>(N));
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        if (r.muted) continue;
        float w[5];
        GaussianBandWeights(r.weight, w);
        const float g = Level(r);
        const bool hero = HeroLayer(document, r);
        const double s = static_cast<double>(r.deconOffset) + r.startTime, e = s + r.duration;
        const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(s / 0.05));
        const int64_t b = std::min<int64_t>(static_cast<int64_t>(e / 0.05), N - 1);
        for (int64_t k = a; k <= b; ++k) {
            Slot& slot = slots[static_cast<size_t>(k)];
            ++slot.touches;
            for (int band = 0; band < 5; ++band) {
                const float l = g * w[band];
                slot.sum[band] += l;
                const int32_t owner = slot.owner[band];
                const bool ownerHero = owner >= 0 && HeroLayer(document, results[static_cast<size_t>(owner)]);
                // A hero takes a free band at any level and an owned one only when louder. Once a
                // hero owns a band, other layers cannot take it, however loud.
                const bool take = hero ? (owner < 0 || l > slot.ownerLevel[band])
                                       : (l > slot.ownerLevel[band] && (owner < 0 || !ownerHero));
                if (take) {
                    slot.owner[band] = static_cast<int32_t>(i);
                    slot.ownerLevel[band] = l;
                }
            }
        }
    }

    static constexpr float kBandFactor[5] = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};
    for (size_t i = 0; i < results.size(); ++i) {
        Result& r = results[i];
        if (r.muted) continue;
        // Heroes are never ducked, and a curve left from an earlier run is switched off.
        if (HeroLayer(document, r)) {
            r.hasDeconGain = false;
            continue;
        }
        float w[5];
        GaussianBandWeights(r.weight, w);
        const double s = static_cast<double>(r.deconOffset) + r.startTime;
        float raw[32];
        bool any = false;
        for (int p = 0; p < 32; ++p) {
            // The 32 points run from the layer's start (p = 0) to its end (p = 31).
            const double t = s + p / 31.0 * r.duration;
            const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(t / 0.05), 0, N - 1);
            const Slot& slot = slots[static_cast<size_t>(k)];
            float gain = 1.0f;
            if (slot.touches > 1) {
                float cut = 0.0f;
                for (int b = 0; b < 5; ++b) {
                    if (w[b] < 0.05f || slot.owner[b] < 0 || slot.owner[b] == static_cast<int32_t>(i) ||
                        slot.sum[b] < 0.01f)
                        continue;
                    // Crowding is the band's sum over its owner's level; the cut starts at 1.5 and
                    // is full at 3.5. A ratio of 2.5 with weight 0.4 in band 0 gives 0.5 * 6 * 0.4
                    // * 1.4 = 1.68 dB, a gain of about 0.82. All bands together are capped at 9
                    // dB.
                    const float ratio = slot.sum[b] / std::max(0.01f, slot.ownerLevel[b]);
                    if (ratio > 1.5f) cut += std::min(1.0f, (ratio - 1.5f) * 0.5f) * 6.0f * w[b] * kBandFactor[b];
                }
                gain = std::pow(10.0f, -std::min(cut, 9.0f) / 20.0f);
            }
            raw[p] = gain;
            any |= gain < 0.99f;
        }
        // No point is ducked by even 0.1 dB, so the density envelope is used alone, or no curve at
        // all.
        if (!any) {
            if (r.hasDensityGain) {
                r.deconGain = r.densityGain;
                r.hasDeconGain = true;
            } else {
                r.hasDeconGain = false;
            }
            continue;
        }
        LayerCurve<32>::Points decon;
        for (int p = 0; p < 32; ++p) {
            // A three-point average (two at the ends) softens jumps between slots: 1.0, 0.7, 1.0
            // gives 0.9 in the middle.
            const int lo = std::max(0, p - 1), hi = std::min(31, p + 1);
            float total = 0.0f;
            for (int q = lo; q <= hi; ++q) total += raw[q];
            float v = total / static_cast<float>(hi - lo + 1);
            if (r.hasDensityGain) v *= r.densityGain[p];
            decon[p] = v;
        }
        r.deconGain.Set(decon);
        r.hasDeconGain = true;
    }
}

// Every layer is reset first, muted ones included, so an early return leaves no old cuts behind.
void ComputeDestructiveEq(Document& document) {
    std::vector<Result>& results = document.results.Mutable();
    for (Result& r : results) {
        r.hasEqGains = false;
        std::fill(std::begin(r.eqGains), std::end(r.eqGains), 1.0f);
    }
    bool anyAfterZero = false;
    std::vector<size_t> order;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].muted) continue;
        order.push_back(i);
        anyAfterZero |= results[i].startTime + results[i].duration > 0.0f;
    }
    if (!anyAfterZero) return;
    // The sweep's early break relies on this order: once one layer starts after the current one
    // ends, so do all later ones.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return results[a].startTime < results[b].startTime; });

    const size_t n = order.size();
    std::vector<std::array<float, 5>> weights(n);
    std::vector<float> cover(n, 0.0f);
    std::vector<std::array<float, 5>> bands(n, std::array<float, 5>{});
    for (size_t a = 0; a < n; ++a) GaussianBandWeights(results[order[a]].weight, weights[a].data());
    // Pairs that overlap, found by a sweep over start times.
    for (size_t a = 0; a < n; ++a) {
        const Result& ra = results[order[a]];
        const double sa = ra.startTime, ea = sa + ra.duration;
        for (size_t b = a + 1; b < n; ++b) {
            const Result& rb = results[order[b]];
            const double sb = rb.startTime, eb = sb + rb.duration;
            if (sb >= ea) break;
            const double overlap = std::min(ea, eb) - std::max(sa, sb);
            if (overlap <= 0.0) continue;
            // The overlap as a share of each layer's own length: a 0.5 s layer inside a 2 s one
            // counts 1.0 for itself but 0.25 for the long one.
            const float va = static_cast<float>(overlap / std::max(0.01, static_cast<double>(ra.duration)));
            const float vb = static_cast<float>(overlap / std::max(0.01, static_cast<double>(rb.duration)));
            cover[a] += va;
            cover[b] += vb;
            for (int k = 0; k < 5; ++k) {
                bands[a][static_cast<size_t>(k)] += Level(rb) * va * weights[b][static_cast<size_t>(k)];
                bands[b][static_cast<size_t>(k)] += Level(ra) * vb * weights[a][static_cast<size_t>(k)];
            }
        }
    }
    for (size_t a = 0; a < n; ++a) {
        // Shares add up over all partners; below half, the layer is heard mostly alone and keeps
        // its full spectrum.
        if (cover[a] < 0.5f) continue;
        Result& r = results[order[a]];
        const float g = Level(r);
        for (int k = 0; k < 5; ++k) {
            const float w = weights[a][static_cast<size_t>(k)];
            const float band = bands[a][static_cast<size_t>(k)];
            if (band > 1.5f * w * g && w > 0.05f) {
                // The cut grows from 0 at 1.5 times the layer's own band level to 6 dB at 4.5
                // times. At 3 times it is 3 dB, a gain of about 0.71.
                const float cut = std::min(1.0f, (band / std::max(0.01f, w * g) - 1.5f) / 3.0f);
                r.eqGains[k] = std::pow(10.0f, -6.0f * cut / 20.0f);
                r.hasEqGains = true;
            }
        }
    }
}
