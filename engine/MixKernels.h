// The inner loops of the playback mix, four frames at a time.
//
// Audio thread. Each kernel adds one block's frames into the mix buffers
// with the same arithmetic, in the same order per sample, as the plain
// per-frame loop it replaces (no fused multiply-add, no reassociation), so
// the output is bit for bit the same; only the frames are done in lanes. The
// compiler cannot vectorise the plain loops by itself: it cannot prove the
// seven arrays apart, and it may not turn the peak's compare-and-select into
// a vector max without fast-math.
//
// Peaks: `x > peak ? x : peak` per lane, then across lanes. The values are
// magnitudes, so the order does not change the result (a NaN never wins).
//
// Every pointer is already offset to the first frame; n frames are done.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// [SECTION] Four-lane floats (the compiler's vector extension: SSE on x86-64)

typedef float MixV4 __attribute__((vector_size(16)));
typedef int32_t MixI4 __attribute__((vector_size(16)));

inline MixV4 MixLoad(const float* p) {
    MixV4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void MixStore(float* p, MixV4 v) { std::memcpy(p, &v, sizeof v); }
inline MixV4 MixSplat(float x) { return MixV4{x, x, x, x}; }
inline MixV4 MixAbs(MixV4 v) {
    MixI4 bits;
    std::memcpy(&bits, &v, sizeof v);
    bits &= 0x7FFFFFFF;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline MixV4 MixPeak(MixV4 x, MixV4 peak) { return x > peak ? x : peak; }
inline float MixPeak(float x, float peak) { return x > peak ? x : peak; }
inline float MixReducePeak(MixV4 v, float peak) {
    for (int k = 0; k < 4; ++k) peak = MixPeak(v[k], peak);
    return peak;
}
inline float MixAbs(float x) { return std::fabs(x); }

// [SECTION] Stereo monitor

// out L/R += pan of the block's (gain-scaled) frames; the reverb sends get
// the panned frames times `send`. srcR null: a mono block (only ll, lr).
inline void MixBlockStereo(const float* __restrict srcL, const float* __restrict srcR, const float* __restrict gains,
                           int32_t n, float ll, float lr, float rl, float rr, float send, float* __restrict outL,
                           float* __restrict outR, float* __restrict sendL, float* __restrict sendR, float& peakL,
                           float& peakR) {
    int32_t j = 0;
    MixV4 pkL = MixSplat(peakL), pkR = MixSplat(peakR);
    const MixV4 vll = MixSplat(ll), vlr = MixSplat(lr), vrl = MixSplat(rl), vrr = MixSplat(rr), vs = MixSplat(send);
    if (srcR) {
        for (; j + 4 <= n; j += 4) {
            const MixV4 g = MixLoad(gains + j);
            const MixV4 l = MixLoad(srcL + j) * g, r = MixLoad(srcR + j) * g;
            const MixV4 oL = vll * l + vrl * r, oR = vlr * l + vrr * r;
            MixStore(outL + j, MixLoad(outL + j) + oL);
            MixStore(outR + j, MixLoad(outR + j) + oR);
            MixStore(sendL + j, MixLoad(sendL + j) + oL * vs);
            MixStore(sendR + j, MixLoad(sendR + j) + oR * vs);
            pkL = MixPeak(MixAbs(oL), pkL);
            pkR = MixPeak(MixAbs(oR), pkR);
        }
    } else {
        for (; j + 4 <= n; j += 4) {
            const MixV4 l = MixLoad(srcL + j) * MixLoad(gains + j);
            const MixV4 oL = vll * l, oR = vlr * l;
            MixStore(outL + j, MixLoad(outL + j) + oL);
            MixStore(outR + j, MixLoad(outR + j) + oR);
            MixStore(sendL + j, MixLoad(sendL + j) + oL * vs);
            MixStore(sendR + j, MixLoad(sendR + j) + oR * vs);
            pkL = MixPeak(MixAbs(oL), pkL);
            pkR = MixPeak(MixAbs(oR), pkR);
        }
    }
    float sL = MixReducePeak(pkL, peakL), sR = MixReducePeak(pkR, peakR);
    for (; j < n; ++j) {
        const float l = srcL[j] * gains[j];
        float oL, oR;
        if (srcR) {
            const float r = srcR[j] * gains[j];
            oL = ll * l + rl * r;
            oR = lr * l + rr * r;
        } else {
            oL = ll * l;
            oR = lr * l;
        }
        outL[j] += oL;
        outR[j] += oR;
        sendL[j] += oL * send;
        sendR[j] += oR * send;
        sL = MixPeak(MixAbs(oL), sL);
        sR = MixPeak(MixAbs(oR), sR);
    }
    peakL = sL;
    peakR = sR;
}

// [SECTION] Speaker monitor

// One speaker: sp += (srcL a0 + srcR a1) g, or srcL a0 g for a mono block
// (srcR null).
inline void MixBlockSpeaker(const float* __restrict srcL, const float* __restrict srcR, const float* __restrict gains,
                            int32_t n, float a0, float a1, float* __restrict sp) {
    int32_t j = 0;
    const MixV4 v0 = MixSplat(a0), v1 = MixSplat(a1);
    if (srcR) {
        for (; j + 4 <= n; j += 4)
            MixStore(sp + j, MixLoad(sp + j) + (MixLoad(srcL + j) * v0 + MixLoad(srcR + j) * v1) * MixLoad(gains + j));
        for (; j < n; ++j) sp[j] += (srcL[j] * a0 + srcR[j] * a1) * gains[j];
    } else {
        for (; j + 4 <= n; j += 4) MixStore(sp + j, MixLoad(sp + j) + MixLoad(srcL + j) * v0 * MixLoad(gains + j));
        for (; j < n; ++j) sp[j] += srcL[j] * a0 * gains[j];
    }
}

// Four speakers in one pass over the frames (the source and gains are read
// once): sp[q] += (srcL a0[q] + srcR a1[q]) g, or srcL a0[q] g for a mono
// block, exactly as four MixBlockSpeaker calls.
inline void MixBlockSpeakers4(const float* __restrict srcL, const float* __restrict srcR,
                              const float* __restrict gains, int32_t n, const float a0[4], const float a1[4],
                              float* __restrict sp0, float* __restrict sp1, float* __restrict sp2,
                              float* __restrict sp3) {
    int32_t j = 0;
    const MixV4 l0 = MixSplat(a0[0]), l1 = MixSplat(a0[1]), l2 = MixSplat(a0[2]), l3 = MixSplat(a0[3]);
    if (srcR) {
        const MixV4 r0 = MixSplat(a1[0]), r1 = MixSplat(a1[1]), r2 = MixSplat(a1[2]), r3 = MixSplat(a1[3]);
        for (; j + 4 <= n; j += 4) {
            const MixV4 l = MixLoad(srcL + j), r = MixLoad(srcR + j), g = MixLoad(gains + j);
            MixStore(sp0 + j, MixLoad(sp0 + j) + (l * l0 + r * r0) * g);
            MixStore(sp1 + j, MixLoad(sp1 + j) + (l * l1 + r * r1) * g);
            MixStore(sp2 + j, MixLoad(sp2 + j) + (l * l2 + r * r2) * g);
            MixStore(sp3 + j, MixLoad(sp3 + j) + (l * l3 + r * r3) * g);
        }
        for (; j < n; ++j) {
            sp0[j] += (srcL[j] * a0[0] + srcR[j] * a1[0]) * gains[j];
            sp1[j] += (srcL[j] * a0[1] + srcR[j] * a1[1]) * gains[j];
            sp2[j] += (srcL[j] * a0[2] + srcR[j] * a1[2]) * gains[j];
            sp3[j] += (srcL[j] * a0[3] + srcR[j] * a1[3]) * gains[j];
        }
    } else {
        for (; j + 4 <= n; j += 4) {
            const MixV4 l = MixLoad(srcL + j), g = MixLoad(gains + j);
            MixStore(sp0 + j, MixLoad(sp0 + j) + l * l0 * g);
            MixStore(sp1 + j, MixLoad(sp1 + j) + l * l1 * g);
            MixStore(sp2 + j, MixLoad(sp2 + j) + l * l2 * g);
            MixStore(sp3 + j, MixLoad(sp3 + j) + l * l3 * g);
        }
        for (; j < n; ++j) {
            sp0[j] += srcL[j] * a0[0] * gains[j];
            sp1[j] += srcL[j] * a0[1] * gains[j];
            sp2[j] += srcL[j] * a0[2] * gains[j];
            sp3[j] += srcL[j] * a0[3] * gains[j];
        }
    }
}

// One of a block's own channels on one speaker: sp += (x g) w.
inline void MixChannelSpeaker(const float* __restrict x, const float* __restrict gains, int32_t n, float w,
                              float* __restrict sp) {
    int32_t j = 0;
    const MixV4 vw = MixSplat(w);
    for (; j + 4 <= n; j += 4) MixStore(sp + j, MixLoad(sp + j) + MixLoad(x + j) * MixLoad(gains + j) * vw);
    for (; j < n; ++j) sp[j] += x[j] * gains[j] * w;
}

// The reverb sends, the diffuse sends (when diffuse > 0) and the bus peak
// of one block on the speaker monitor. l = srcL g and r = srcR g (l for a
// mono block). The reverb hears the block as the stereo monitor and the
// offline reverb render feed it: its stereo pan (StereoPanGains: ll, lr, rl,
// rr; rl and rr unused for a mono block) times `send`. The diffuse sends
// take l and r; the peak takes max(|l|, |r|).
inline void MixBlockSends(const float* __restrict srcL, const float* __restrict srcR, const float* __restrict gains,
                          int32_t n, float ll, float lr, float rl, float rr, float send, float diffuse,
                          float* __restrict sendL, float* __restrict sendR, float* __restrict diffL,
                          float* __restrict diffR, float& peak) {
    const MixV4 vll = MixSplat(ll), vlr = MixSplat(lr), vrl = MixSplat(rl), vrr = MixSplat(rr);
    const MixV4 vs = MixSplat(send), vd = MixSplat(diffuse);
    MixV4 pk = MixSplat(peak);
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const MixV4 g = MixLoad(gains + j);
        const MixV4 l = MixLoad(srcL + j) * g;
        const MixV4 r = srcR ? MixLoad(srcR + j) * g : l;
        const MixV4 oL = srcR ? vll * l + vrl * r : vll * l;
        const MixV4 oR = srcR ? vlr * l + vrr * r : vlr * l;
        MixStore(sendL + j, MixLoad(sendL + j) + oL * vs);
        MixStore(sendR + j, MixLoad(sendR + j) + oR * vs);
        if (diffuse > 0.0f) {
            MixStore(diffL + j, MixLoad(diffL + j) + l * vd);
            MixStore(diffR + j, MixLoad(diffR + j) + r * vd);
        }
        const MixV4 al = MixAbs(l), ar = MixAbs(r);
        pk = MixPeak(al < ar ? ar : al, pk);
    }
    float p = MixReducePeak(pk, peak);
    for (; j < n; ++j) {
        const float l = srcL[j] * gains[j];
        const float r = srcR ? srcR[j] * gains[j] : l;
        const float oL = srcR ? ll * l + rl * r : ll * l;
        const float oR = srcR ? lr * l + rr * r : lr * l;
        sendL[j] += oL * send;
        sendR[j] += oR * send;
        if (diffuse > 0.0f) {
            diffL[j] += l * diffuse;
            diffR[j] += r * diffuse;
        }
        const float al = MixAbs(l), ar = MixAbs(r);
        p = MixPeak(al < ar ? ar : al, p);
    }
    peak = p;
}
