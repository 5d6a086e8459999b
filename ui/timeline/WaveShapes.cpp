// Layer waveform shapes: peak outline, Clip source waveform, Fill band.
#include "ui/timeline/WaveShapes.h"

#include "model/ThemeColors.h"
#include "ui/ColorHelpers.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace {

// These caps size the point buffers below, so the clamps in WaveShapePointCount, DrawClipWaveform
// and DrawFillBand must not exceed them. The band counts segments, so its arrays need one entry
// more.
constexpr int kMaxWavePoints = 2048;
constexpr int kMaxClipColumns = 4000;
constexpr int kMaxBandSegments = 800;

ImU32 White(int alpha) { return IM_COL32(255, 255, 255, std::clamp(alpha, 0, 255)); }

// A factor from 0.999 up returns the alpha unchanged, so a factor above 1 never brightens. 230 at
// 0.5 gives 115.
int ScaleAlpha(int a, float factor) {
    if (factor >= 0.999f) return a;
    return std::clamp((int)(a * factor + 0.5f), 0, 255);
}

// One strip between the top and bottom points: each point's pair of
// vertices is shared by the quads either side of it.
void FillBetween(ImDrawList* list, const ImVec2* top, const ImVec2* bottom, int n, ImU32 col) {
    if (n < 2) return;
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    // The reservation must match exactly what is written below: 3 points take 6 vertices and 12
    // indices.
    list->PrimReserve((n - 1) * 6, n * 2);
    // Read after PrimReserve, which may start a new vertex range and restart the index, and before
    // the vertex writes, which advance it.
    const ImDrawIdx base = (ImDrawIdx)list->_VtxCurrentIdx;
    for (int i = 0; i < n; ++i) {
        list->PrimWriteVtx(top[i], uv, col);
        list->PrimWriteVtx(bottom[i], uv, col);
    }
    for (int i = 0; i + 1 < n; ++i) {
        // Point i owns vertices base + 2i (top) and the next one (bottom); the quad to point i + 1
        // is the triangles a, a+2, a+3 and a, a+3, a+1.
        const ImDrawIdx a = (ImDrawIdx)(base + 2 * i);
        list->PrimWriteIdx(a);
        list->PrimWriteIdx((ImDrawIdx)(a + 2));
        list->PrimWriteIdx((ImDrawIdx)(a + 3));
        list->PrimWriteIdx(a);
        list->PrimWriteIdx((ImDrawIdx)(a + 3));
        list->PrimWriteIdx((ImDrawIdx)(a + 1));
    }
}

// Point buffers of the Clip waveform; UI thread only, so one set serves.
ImVec2 gClipTop[kMaxClipColumns];
ImVec2 gClipBottom[kMaxClipColumns];
ImVec2 gWaveTop[kMaxWavePoints];
ImVec2 gWaveBottom[kMaxWavePoints];

}  // namespace

int32_t WaveShapePointCount(float w, float h) {
    // Low blocks get wider spacing: 24 px high gives 2 px, so a 300 px block has 150 points. The
    // inner max keeps a zero height from dividing by zero.
    float s = std::clamp(48.0f / std::max(h, 1.0f), 1.0f, 3.0f);
    return std::clamp((int)(w / s), 2, kMaxWavePoints);
}

// Each level rounds up, as the repeated division in BuildCoarsePeaks does, so the sizes agree: 100
// peaks take 13 + 2 + 1 = 16 floats.
int32_t CoarsePeakSize(int32_t count) {
    int32_t total = 0;
    for (int32_t k = 1, s = 8; k <= kCoarsePeakLevels; ++k, s *= 8) total += (std::max(count, 0) + s - 1) / s;
    return total;
}

// Each level is built from the one just written, and the levels lie one after another in out. The
// last group of a level may hold fewer than eight entries. A count of 0 writes nothing.
void BuildCoarsePeaks(const float* peaks, int32_t count, float* out) {
    const float* below = peaks;
    int32_t belowCount = count;
    for (int32_t k = 1; k <= kCoarsePeakLevels; ++k) {
        const int32_t n = (belowCount + 7) / 8;
        for (int32_t j = 0; j < n; ++j) {
            float v = below[j * 8];
            for (int32_t q = j * 8 + 1; q < std::min(belowCount, j * 8 + 8); ++q) v = std::max(v, below[q]);
            out[j] = v;
        }
        below = out;
        belowCount = n;
        out += n;
    }
}

// The result only points into the caller's arrays, which must outlive it. The coarse block must
// have been built for the same count, since the offsets of its levels are worked out from count
// alone.
PeakLevels PeakLevelsOf(const float* peaks, int32_t count, const float* coarse) {
    PeakLevels levels;
    levels.level[0] = peaks;
    levels.count[0] = peaks ? std::max(count, 0) : 0;
    if (!coarse || levels.count[0] < 1) return levels;
    for (int32_t k = 1; k <= kCoarsePeakLevels; ++k) {
        levels.count[k] = (levels.count[k - 1] + 7) / 8;
        levels.level[k] = coarse;
        coarse += levels.count[k];
    }
    return levels;
}

// Gives the same maximum with or without coarse copies; they only cut the reads. For [5, 100) of
// 100 peaks it reads 5 to 7 and 96 to 99 singly, then entries 1 to 11 of the first copy: 18 reads
// instead of 95. An empty range gives 0.
float PeakMax(const PeakLevels& levels, int32_t b0, int32_t b1) {
    float v = 0.0f;
    int32_t lo = std::max(b0, 0), hi = std::min(b1, levels.count[0]);
    // Up each level while its copy exists: the ends not aligned to the
    // next level are read here, the aligned middle one level up. Level k
    // holds one entry per 2^shift peaks.
    int32_t k = 0, shift = 0;
    for (; k < kCoarsePeakLevels && levels.level[k + 1] && lo < hi; ++k, shift += 3) {
        // On entry lo and hi are multiples of step, so the shifts below are exact; mask tests
        // whether they also fit the next level's groups.
        const int32_t step = 1 << shift, mask = (step << 3) - 1;
        const float* L = levels.level[k];
        for (; lo < hi && (lo & mask) != 0; lo += step) v = std::max(v, L[lo >> shift]);
        for (; hi > lo && (hi & mask) != 0; hi -= step) v = std::max(v, L[(hi >> shift) - 1]);
    }
    const float* L = levels.level[k];
    // Whatever is left is aligned to the level where the climb stopped. Without coarse copies that
    // is level 0 and the whole range.
    for (int32_t j = lo >> shift, end = hi >> shift; j < end; ++j) v = std::max(v, L[j]);
    return v;
}

void DrawWaveShape(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const float* peak, int32_t count,
                   float fadeInFrac, float fadeOutFrac, bool muted, float visStart, float visEnd, bool selected,
                   float alphaFactor) {
    // Without coarse copies PeakMax scans every peak a point spans.
    DrawWaveShape(list, pos, size, colour, PeakLevelsOf(peak, count, nullptr), fadeInFrac, fadeOutFrac, muted,
                  visStart, visEnd, selected, alphaFactor);
}

void DrawWaveShape(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const PeakLevels& peaks,
                   float fadeInFrac, float fadeOutFrac, bool muted, float visStart, float visEnd, bool selected,
                   float alphaFactor) {
    const float* peak = peaks.level[0];
    const int32_t count = peaks.count[0];
    const float w = size.x, h = size.y;
    // A block under 2 px draws nothing, not even its box, which also keeps the divisions by w
    // below from meeting zero.
    if ((int)w < 2) return;
    const float left = pos.x, right = pos.x + w, top = pos.y, bottom = pos.y + h;
    const float halfMax = h * 0.44f, mid = top + h * 0.5f;
    list->AddRectFilled(pos, ImVec2(right, bottom),
                        WithAlpha(colour, ScaleAlpha(muted ? 40 : selected ? 255 : 230, alphaFactor)));
    // Intersected with the current clip; it cuts the fade markers, which reach past the block.
    // Every path from here must get to PopClipRect.
    list->PushClipRect(pos, ImVec2(right, bottom), true);

    if (peak && count >= 1) {
        list->AddRectFilled(ImVec2(left + 1, mid - 0.5f), ImVec2(right - 1, mid + 0.5f), 0x14FFFFFF);
        const int n = WaveShapePointCount(w, h);
        const float c = w / n;
        for (int i = 0; i < n; ++i) {
            float a0 = i * c, a1 = std::min(a0 + c, w);
            // Block pixels become layer fractions: with 0.25 to 0.75 visible, the middle of the
            // block is 0.5 of the layer.
            float u0 = visStart + a0 / w * (visEnd - visStart);
            float u1 = visStart + a1 / w * (visEnd - visStart);
            float um = (u0 + u1) * 0.5f;
            float v = 0.0f;
            // A point spanning at least one peak takes the maximum, so short spikes survive
            // zooming out; a narrower one interpolates, so the outline has no steps when zoomed
            // in.
            if ((u1 - u0) * count >= 1.0f) {
                int b0 = std::clamp((int)(count * u0), 0, count - 1);
                // At least b0 + 1, so the range holds one peak or more.
                int b1 = std::clamp((int)std::ceil(count * u1), b0 + 1, count);
                v = PeakMax(peaks, b0, b1);
            } else {
                // Peak k sits at k + 0.5, hence the half step back: with 10 peaks and um 0.32, p
                // is 2.7, which mixes 0.3 of peak 2 with 0.7 of peak 3.
                float p = std::clamp(count * um - 0.5f, 0.0f, (float)(count - 1));
                int k = (int)p, k1 = std::min(k + 1, count - 1);
                v = peak[k] + (peak[k1] - peak[k]) * (p - k);
            }
            // Silence keeps a thin line. The floor comes before the fades, so they can still close
            // the shape to nothing.
            v = std::max(0.02f, v);
            float e = 1.0f;
            if (fadeInFrac > 0.0f && um < fadeInFrac) e = um / fadeInFrac;
            if (fadeOutFrac > 0.0f && um > 1.0f - fadeOutFrac) {
                float f = (1.0f - um) / fadeOutFrac;
                // The fade-out is squared while the fade-in is linear: halfway through, the height
                // is a quarter. Overlapping fades multiply.
                e = e * f * f;
            }
            gWaveTop[i] = ImVec2(left + a0, mid - e * v * halfMax);
            gWaveBottom[i] = ImVec2(left + a0, mid + e * v * halfMax);
        }
        FillBetween(list, gWaveTop, gWaveBottom, n, White(ScaleAlpha(muted ? 25 : 100, alphaFactor)));
        const ImU32 line = White(ScaleAlpha(muted ? 35 : 130, alphaFactor));
        list->AddPolyline(gWaveTop, n, line, 0, 0.8f);
        list->AddPolyline(gWaveBottom, n, line, 0, 0.8f);
    }

    // Fade markers from the layer's unclipped edges.
    const float P = (visEnd - visStart) > 0.0001f ? w / (visEnd - visStart) : w;
    // P is the whole layer's width and L its left edge, perhaps off the block: 200 px showing 0.25
    // to 0.75 gives P = 400 and L 100 px left of the block. Markers therefore stay fixed to the
    // layer when it is clipped.
    const float L = left - P * visStart;
    const ImU32 fadeCol = ThemeColor(4);
    const ImU32 slope = White(muted ? 20 : 50);
    if (fadeInFrac > 0.0f && P * fadeInFrac > 0.75f) {
        float a = L - 1.5f, b = L + P * fadeInFrac;
        list->AddTriangleFilled(ImVec2(a, top), ImVec2(b, top), ImVec2(a, bottom), fadeCol);
        list->AddLine(ImVec2(b, top), ImVec2(a, bottom), slope, 1.0f);
    }
    if (fadeOutFrac > 0.0f && P * fadeOutFrac > 0.75f) {
        float R = L + P, d = R - P * fadeOutFrac, e = R + 1.5f;
        list->AddTriangleFilled(ImVec2(d, top), ImVec2(e, top), ImVec2(e, bottom), fadeCol);
        list->AddLine(ImVec2(d, top), ImVec2(e, bottom), slope, 1.0f);
    }
    list->PopClipRect();
}

void DrawClipWaveform(ImDrawList* list, const LayerShapeInput& in, const float* peaks, int32_t binCount,
                      float fileDuration) {
    const float xa = in.xa, xb = in.xb, Y = in.top, h = in.h;
    list->AddRectFilled(ImVec2(xa, Y), ImVec2(xb, Y + h),
                        WithAlpha(in.colour, in.muted ? 40 : in.selected ? 255 : 230));
    list->PushClipRect(ImVec2(xa, Y), ImVec2(xb, Y + h), true);
    const float mid = Y + h * 0.5f;
    // An overview without bins is as good as none: never index it.
    if (!peaks || binCount < 1 || !(fileDuration > 0.0f)) {
        list->AddRectFilled(ImVec2(xa, mid - 1), ImVec2(xb, mid + 1), WithAlpha(in.colour, in.muted ? 60 : 180));
    } else {
        const int nb = binCount;
        const float d = fileDuration / nb;
        int first = (int)std::ceil(xa), last = (int)std::floor(xb);
        // Keeps n within gClipTop and gClipBottom; columns past the cap get no waveform.
        if (last - first + 1 > kMaxClipColumns) last = first + kMaxClipColumns - 1;
        int n = 0;
        const float secPerPx = in.viewSpan / in.laneWidth;
        for (int x = first; x <= last; ++x, ++n) {
            float tx = in.viewStart + (x - in.laneLeft) * secPerPx;
            // Timeline time becomes file time: a layer starting at 10 s with offset 2 reads the
            // file at 3 s for the column at 11 s.
            float s0 = tx - in.startTime + in.sourceOffset;
            float s1 = s0 + secPerPx;
            // Times outside the file use its first or last bin, and b1 never falls below b0, so at
            // least one bin is read.
            int b0 = std::min(std::max(0, (int)std::floor(s0 / d)), nb - 1);
            int b1 = std::max(b0, std::min((int)std::floor(s1 / d), nb - 1));
            float v = 0.0f;
            for (int b = b0; b <= b1; ++b) v = std::max(v, peaks[b]);
            // Seconds since the layer's start at the column's middle, the scale the fades are
            // measured on.
            float q = (s0 + s1) * 0.5f - in.sourceOffset;
            float e = 1.0f;
            if (in.fadeIn > 0.001f && q < in.fadeIn) e = q / in.fadeIn;
            if (in.fadeOut > 0.001f && in.sourceDuration - q < in.fadeOut)
                e = e * (in.sourceDuration - q) / in.fadeOut;
            // Here the floor comes after the fades, unlike in DrawWaveShape, so a faded end stays
            // a thin line. It also absorbs a negative e from a column just outside the layer.
            float half = std::max(0.02f, e * v) * h * 0.44f;
            gClipTop[n] = ImVec2((float)x, mid - half);
            gClipBottom[n] = ImVec2((float)x, mid + half);
        }
        if (n >= 2) {
            FillBetween(list, gClipTop, gClipBottom, n, White(in.muted ? 25 : 100));
            const ImU32 line = White(in.muted ? 35 : 130);
            list->AddPolyline(gClipTop, n, line, 0, 0.8f);
            list->AddPolyline(gClipBottom, n, line, 0, 0.8f);
        }
    }
    // Muted layers get no fade markers; unselected ones get them at half strength, so the
    // triangles have alpha 75 instead of 150.
    const float F = in.muted ? 0.0f : in.selected ? 1.0f : 0.5f;
    if (in.duration > 0.001f && F > 0.0f) {
        const float W = in.x1 - in.x0, B = Y + h;
        const ImU32 tri = ThemeColor(4, (int)(F * 150)), slope = White((int)(F * 80)), edge = White((int)(F * 200));
        if (in.fadeIn > 0.01f) {
            // Measured on the unclipped layer: a 1 s fade of a 4 s layer 200 px wide ends 50 px
            // in.
            float a = in.x0 - 1.5f, e = in.x0 + W * in.fadeIn / in.duration;
            list->AddTriangleFilled(ImVec2(a, Y), ImVec2(e, Y), ImVec2(a, B), tri);
            list->AddLine(ImVec2(a, B), ImVec2(e, Y), slope, 1.0f);
            list->AddLine(ImVec2(e, Y), ImVec2(e, B), edge, 1.0f);
        }
        if (in.fadeOut > 0.01f) {
            float e = in.x1 - W * in.fadeOut / in.duration, d = in.x1 + 1.5f;
            list->AddTriangleFilled(ImVec2(d, Y), ImVec2(d, B), ImVec2(e, Y), tri);
            list->AddLine(ImVec2(e, Y), ImVec2(d, B), slope, 1.0f);
            list->AddLine(ImVec2(e, Y), ImVec2(e, B), edge, 1.0f);
        }
    }
    list->PopClipRect();
}

void DrawFillBand(ImDrawList* list, const LayerShapeInput& in, const float* gainEnvelope, float eventDuration) {
    const float xa = in.xa, xb = in.xb, Y = in.top, h = in.h, w = xb - xa;
    const float mid = Y + h * 0.5f;
    const ImU32 fill = in.muted ? ThemeColor(72, 60) : WithAlpha(in.colour, 140);
    const ImU32 edge = in.muted ? ThemeColor(72, 40) : WithAlpha(in.colour, 220);
    if (!gainEnvelope || w <= 4.0f) {
        list->AddRectFilled(ImVec2(xa, mid - 1), ImVec2(xb, mid + 1), fill);
        return;
    }
    const float W = in.x1 - in.x0;
    const float secToPx = in.laneWidth / in.viewSpan;
    const float E = eventDuration * secToPx;
    const float fi = (W > 0.01f && in.duration > 0.0f) ? in.fadeIn / in.duration * W : 0.0f;
    const float fo = (W > 0.01f && in.duration > 0.0f) ? in.fadeOut / in.duration * W : 0.0f;
    // One segment per 2 px, so 300 px gives 150; beyond 1600 px the count stays at 800 and the
    // segments widen.
    const int n = std::clamp(((int)w) / 2, 4, kMaxBandSegments);
    const float step = w / n;
    float half[kMaxBandSegments + 1], old[kMaxBandSegments + 1];
    for (int i = 0; i <= n; ++i) {
        // Offset from the unclipped layer edge, so the envelope and fades do not slide when the
        // view cuts the block.
        float p = i * step + xa - in.x0;
        float u = E > 0.01f ? std::clamp(p / E, 0.0f, 1.0f) : 0.0f;
        float q = u * 127.0f;
        // Stops at 126 so that k + 1 is still the last entry; at u = 1 the weight falls wholly on
        // entry 127.
        int k = std::clamp((int)q, 0, 126);
        float g = gainEnvelope[k] * (1.0f - (q - k)) + gainEnvelope[k + 1] * (q - k);
        // Compresses the gain so that the band never outgrows the block: 0 gives 0, 1 gives about
        // 0.78, and larger gains approach 1.
        float shape = 1.0f - std::exp(-1.5f * g);
        float f = 1.0f;
        if (fi > 0.01f && p < fi) f = p / fi;
        if (fo > 0.01f && W - p < fo) f = f * (W - p) / fo;
        f = std::clamp(f, 0.0f, 1.0f);
        // Zero gain still leaves half a pixel either side of the middle, while a full fade closes
        // it. At h = 40 the half height stays below 19, 1 px inside the block.
        half[i] = f * (shape * ((h - 2.0f) * 0.5f - 0.5f) + 0.5f);
    }
    float wj[7], wsum = 0.0f;
    for (int j = -3; j <= 3; ++j) {
        // Bell-shaped weights from 1 at the centre to about 0.14 three points away; dividing by
        // wsum keeps a flat band's height.
        wj[j + 3] = std::exp(-2.0f * (std::abs(j) / 3.0f) * (std::abs(j) / 3.0f));
        wsum += wj[j + 3];
    }
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass reads a copy, so points already smoothed do not feed their neighbours. Past
        // the ends the edge value repeats.
        std::copy(half, half + n + 1, old);
        for (int i = 0; i <= n; ++i) {
            float acc = 0.0f;
            for (int j = -3; j <= 3; ++j) acc += wj[j + 3] * old[std::clamp(i + j, 0, n)];
            half[i] = acc / wsum;
        }
    }
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    list->PrimReserve(n * 6, n * 4);
    for (int i = 0; i < n; ++i) {
        float x = xa + i * step;
        list->PrimQuadUV(ImVec2(x, mid - half[i]), ImVec2(x + step, mid - half[i + 1]),
                         ImVec2(x + step, mid + half[i + 1]), ImVec2(x, mid + half[i]), uv, uv, uv, uv, fill);
    }
    // Drawn after all the quads: AddLine makes its own reservation, which must not fall between
    // the writes of the one above, and the edges belong on top of the fill.
    for (int i = 0; i < n; ++i) {
        float x = xa + i * step;
        list->AddLine(ImVec2(x, mid - half[i]), ImVec2(x + step, mid - half[i + 1]), edge, 1.0f);
        list->AddLine(ImVec2(x, mid + half[i]), ImVec2(x + step, mid + half[i + 1]), edge, 1.0f);
    }
}
