// Speaker layouts and the panning and routing laws over them.
#include "engine/SpeakerLayout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Turns directions and channel roles into gains per speaker of a layout. PanSpeakerGains is the
// base law: it shares a direction between two neighbouring speakers of one layer, and
// SpatialPanGains and ApplyHeightBlend combine the ear and top layers from it. PushBusToSpeakers
// and BuildChannelGainRows use these to move a block from its plain image towards its placed one
// while holding its power. The ambisonic functions encode a direction into four channels and build
// the matrix that takes such channels to speakers. Gain vectors follow the order of layout.roles.
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kHalfPi = kPi * 0.5f;
constexpr float kDeg = kPi / 180.0f;
constexpr float kSqrtHalf = 0.70710677f;

// Brings an angle into -180 to 180 degrees by whole turns, so differences between azimuths take
// the short way round.
float Wrap(float a) {
    while (a > kPi) a -= 2.0f * kPi;
    while (a < -kPi) a += 2.0f * kPi;
    return a;
}

int32_t FindRole(const SpeakerLayout& layout, int32_t role) {
    for (size_t i = 0; i < layout.roles.size(); ++i)
        if (layout.roles[i] == role) return static_cast<int32_t>(i);
    return -1;
}

double SumSquares(const std::vector<float>& g) {
    double s = 0.0;
    for (float v : g) s += static_cast<double>(v) * v;
    return s;
}

} // namespace

SpeakerLayout GetSpeakerLayout(int32_t index) {
    switch (index) {
    case 1: return {"5.1", 63, {0, 1, 2, 3, 4, 5}, 0, 1};
    case 2: return {"7.1.4", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, 0};
    case 3: return {"AmbiX", 0, {12, 12, 12, 12}, 1, 1};
    // Mask 0x63F orders its channels FL FR FC LFE BL BR SL SR: the rear
    // pair (150 degrees) before the side pair (110 degrees), so a reader
    // that follows the mask finds each under its own label.
    case 4: return {"7.1", 1599, {0, 1, 2, 3, 6, 7, 4, 5}, 0, 1};
    // Any index without a case of its own, 0 and negative ones included, gives stereo.
    default: return {"Stereo", 3, {0, 1}, 0, 1};
    }
}

bool RoleHasPosition(int32_t role) { return role >= 0 && role <= 11 && role != kRoleLfe; }

float RoleAzimuth(int32_t role) {
    // Indexed by role, in degrees, positive to the left. The entry for role 3, the LFE, is only a
    // filler; RoleHasPosition keeps that role out of the panning.
    static constexpr float kAz[12] = {30, -30, 0, 0, 110, -110, 150, -150, 45, -45, 135, -135};
    return role >= 0 && role < 12 ? kAz[role] * kDeg : 0.0f;
}

bool RoleIsTop(int32_t role) { return role >= 8 && role <= 11; }

bool LayoutHasTopLayer(const SpeakerLayout& layout) {
    return std::any_of(layout.roles.begin(), layout.roles.end(), RoleIsTop);
}

void RouteChannelRole(int32_t role, const SpeakerLayout& layout, std::vector<float>& gains) {
    gains.assign(layout.roles.size(), 0.0f);
    const int32_t direct = FindRole(layout, role);
    if (direct >= 0) {
        gains[static_cast<size_t>(direct)] = 1.0f;
        return;
    }
    if (role == kRoleLfe) return;
    if (role == kRoleCentre || role == kRoleBFormat) {
        // Two speakers at 0.7071 carry the power of one at full level: 0.5 + 0.5 = 1.
        for (int32_t r : {0, 1}) {
            const int32_t c = FindRole(layout, r);
            if (c >= 0) gains[static_cast<size_t>(c)] = kSqrtHalf;
        }
        return;
    }
    static const std::vector<int32_t> kSubstitutes[12] = {{}, {}, {}, {}, {0}, {1}, {4, 0}, {5, 1},
                                                          {0}, {1}, {6, 4, 0}, {7, 5, 1}};
    static const std::vector<int32_t> kOther = {0, 1};
    const std::vector<int32_t>& list = role >= 4 && role <= 11 ? kSubstitutes[role] : kOther;
    for (int32_t r : list) {
        const int32_t c = FindRole(layout, r);
        if (c >= 0) {
            gains[static_cast<size_t>(c)] = kSqrtHalf;
            return;
        }
    }
}

// Adds to gains rather than overwriting, so the caller must size and clear the vector first; this
// lets the ear and top layers be panned into one vector in turn. The squares of the two gains sum
// to g squared. A layer without speakers adds nothing.
void PanSpeakerGains(float a, const SpeakerLayout& layout, bool top, float g, std::vector<float>& gains) {
    if (g <= 1e-6f) return;
    int32_t A = -1, B = -1;
    float dA = 0.0f, dB = 0.0f;
    for (size_t i = 0; i < layout.roles.size() && i < gains.size(); ++i) {
        const int32_t role = layout.roles[i];
        if (!RoleHasPosition(role) || RoleIsTop(role) != top) continue;
        const float d = Wrap(RoleAzimuth(role) - a);
        // A becomes the nearest speaker at or to the left of the direction, B the nearest to its
        // right. A speaker exactly on the direction has d = 0 and counts as A.
        if (d >= 0.0f) {
            if (A < 0 || d < dA) A = static_cast<int32_t>(i), dA = d;
        } else if (B < 0 || d > dB) {
            B = static_cast<int32_t>(i), dB = d;
        }
    }
    if (A < 0 && B < 0) return;
    if (A < 0 || B < 0) {
        gains[static_cast<size_t>(A >= 0 ? A : B)] += g;
        return;
    }
    const float azA = RoleAzimuth(layout.roles[static_cast<size_t>(A)]);
    const float azB = RoleAzimuth(layout.roles[static_cast<size_t>(B)]);
    // Wrapped so that a pair across the rear works: for 170 degrees between 150 (B) and -150 (A),
    // -300 becomes 60 and t is 20 / 60.
    const float span = Wrap(azA - azB);
    const float t = std::fabs(span) <= 1e-6f ? 0.5f : Wrap(a - azB) / span;
    const float x = t < 0.0f ? 0.0f : std::min(1.0f, t);
    // For 10 degrees on 5.1, B is the centre and A the front left at 30, so t = 1/3 and the gains
    // are cos 30 = 0.866 and sin 30 = 0.5, whose squares sum to 1.
    gains[static_cast<size_t>(B)] += std::cos(x * kHalfPi) * g;
    gains[static_cast<size_t>(A)] += std::sin(x * kHalfPi) * g;
}

void SpatialPanGains(float a, float e, const SpeakerLayout& layout, std::vector<float>& gains) {
    gains.assign(layout.roles.size(), 0.0f);
    if (LayoutHasTopLayer(layout)) {
        // Directions below the ear layer are panned on it, and those past overhead count as
        // overhead. The cosine and sine then split the power between the layers, 0.7071 each at 45
        // degrees.
        const float ec = std::clamp(e, 0.0f, kHalfPi);
        PanSpeakerGains(a, layout, false, std::cos(ec), gains);
        PanSpeakerGains(a, layout, true, std::sin(ec), gains);
    } else {
        PanSpeakerGains(a, layout, false, 1.0f, gains);
    }
}

void ReserveSpeakerScratch(SpeakerScratch& scratch) {
    // Enough for 7.1.4, the largest layout here. Later assigns up to that size reuse the storage,
    // so PushBusToSpeakers need not allocate for its scratch vectors.
    constexpr size_t kMostSpeakers = 12;
    for (std::vector<float>* v : {&scratch.baseL, &scratch.baseR, &scratch.placedL, &scratch.placedR, &scratch.height})
        v->reserve(kMostSpeakers);
}

void ApplyHeightBlend(std::vector<float>& gains, float azimuth, float elevation, const SpeakerLayout& layout) {
    std::vector<float> scratch;
    ApplyHeightBlend(gains, azimuth, elevation, layout, scratch);
}

// Crossfades gains towards the top speakers by elevation. The top image is first scaled to the
// power of gains, so the total holds when gains has nothing in the top layer yet, as when it was
// panned at elevation 0. Without top speakers, or with silent gains, nothing changes. The scratch
// must be a different vector from gains.
void ApplyHeightBlend(std::vector<float>& gains, float azimuth, float elevation, const SpeakerLayout& layout,
                      std::vector<float>& scratch) {
    // Written as a negation so that a NaN elevation also leaves the gains alone.
    if (!(elevation >= 0.0f)) return;
    const float theta = std::min(elevation, kHalfPi);
    if (theta < 0.0001f) return;
    scratch.assign(gains.size(), 0.0f);
    PanSpeakerGains(azimuth, layout, true, 1.0f, scratch);
    const double ep = SumSquares(scratch);
    if (ep < 1e-9) return;
    const double eg = SumSquares(gains);
    if (eg < 1e-12) return;
    const float k = static_cast<float>(std::sqrt(eg / ep));
    const float c = std::cos(theta), s = std::sin(theta);
    for (size_t i = 0; i < gains.size(); ++i) gains[i] = c * gains[i] + s * k * scratch[i];
}

// First-order components in the order W, Y, Z, X, the order DecodeSpatial's columns take. A source
// 90 degrees to the left gives Y = 1 and X = 0.
void EncodeAmbisonicGains(float azimuth, float elevation, float out[4]) {
    out[0] = 1.0f;
    out[1] = std::sin(azimuth) * std::cos(elevation);
    out[2] = std::sin(elevation);
    out[3] = std::cos(azimuth) * std::cos(elevation);
}

// Fills a matrix of four inputs per speaker, row after row. A source at angle g from a speaker
// reaches it with (1 + 2 cos g) / n: on 5.1, n is 5, giving 0.6 straight on and -0.2 from behind.
// The LFE row stays zero and is not counted in n.
void DecodeSpatial(const SpeakerLayout& layout, std::vector<float>& m) {
    m.assign(layout.roles.size() * 4, 0.0f);
    int32_t n = 0;
    for (int32_t r : layout.roles) n += RoleHasPosition(r) ? 1 : 0;
    const float inv = 1.0f / static_cast<float>(std::max(1, n));
    for (size_t c = 0; c < layout.roles.size(); ++c) {
        const int32_t r = layout.roles[c];
        if (!RoleHasPosition(r)) continue;
        const float a = RoleAzimuth(r), e = RoleIsTop(r) ? kTopLayerElevation : 0.0f;
        m[c * 4 + 0] = inv;
        m[c * 4 + 1] = 2.0f * std::sin(a) * std::cos(e) * inv;
        m[c * 4 + 2] = 2.0f * std::sin(e) * inv;
        m[c * 4 + 3] = 2.0f * std::cos(a) * std::cos(e) * inv;
    }
}

float DiffuseSendGain(float amount, float weight, float depth) {
    amount = std::min(amount, 1.0f);
    // Catches a NaN amount as well as zero and negative ones, since std::min with the amount first
    // passes NaN through.
    if (!(amount > 0.0f)) return 0.0f;
    // With amount 1, weight and depth at 0 give 0.7 × 0.72 × 0.68 = 0.343; both at 1 give 0.72,
    // which the cap brings down to 0.67.
    return std::min(0.67f, (0.3f * std::clamp(depth, 0.0f, 1.0f) + 0.7f) * 0.72f * amount *
                               (0.32f * std::clamp(weight, 0.0f, 1.0f) + 0.68f));
}

namespace {

// The plain image (base) and the placed image (target) of a block.
void BlockTargets(const CacheBlock& block, bool stereo, const SpeakerLayout& layout, float e, std::vector<float>& baseL,
                  std::vector<float>& baseR, std::vector<float>& placedL, std::vector<float>& placedR) {
    if (stereo) {
        SpatialPanGains(30.0f * kDeg, 0.0f, layout, baseL);
        SpatialPanGains(-30.0f * kDeg, 0.0f, layout, baseR);
        // Azimuth is positive to the left, so the left channel takes the plus side of the width.
        SpatialPanGains(block.azimuth + block.width, e, layout, placedL);
        SpatialPanGains(block.azimuth - block.width, e, layout, placedR);
    } else {
        SpatialPanGains(0.0f, 0.0f, layout, baseL);
        SpatialPanGains(block.azimuth, e, layout, placedL);
        baseR.assign(layout.roles.size(), 0.0f);
        placedR.assign(layout.roles.size(), 0.0f);
    }
}

// Scales g to the power of base. A nearly silent g is left as it is, which avoids dividing by
// zero.
void EnergyMatch(std::vector<float>& g, const std::vector<float>& base) {
    const double eg = SumSquares(g);
    if (eg > 1e-9) {
        const float k = static_cast<float>(std::sqrt(SumSquares(base) / eg));
        for (float& v : g) v *= k;
    }
}

} // namespace

void PushBusToSpeakers(const CacheBlock& block, bool stereo, const SpeakerLayout& layout, float m,
                       std::vector<float>& gL, std::vector<float>& gR, SpeakerScratch& scratch) {
    std::vector<float>& baseL = scratch.baseL;
    std::vector<float>& baseR = scratch.baseR;
    std::vector<float>& placedL = scratch.placedL;
    std::vector<float>& placedR = scratch.placedR;
    // A manual elevation is left out of the panning here because the height blend at the end
    // applies it; using it in both places would raise the sound twice.
    const float e = block.hasPlacement ? 0.0f : block.elevation;
    BlockTargets(block, stereo, layout, e, baseL, baseR, placedL, placedR);
    const size_t n = layout.roles.size();
    gL.assign(n, 0.0f);
    gR.assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        // The floor removes tiny negative gains, such as a cosine that rounds to just below zero
        // at a quarter turn.
        gL[i] = std::max(0.0f, m * placedL[i] + (1.0f - m) * baseL[i]);
        if (stereo) gR[i] = std::max(0.0f, m * placedR[i] + (1.0f - m) * baseR[i]);
    }
    // Mixing two images lowers the power: half of one speaker and half of another gives 0.25 +
    // 0.25 = 0.5, so both are scaled to 0.7071. This runs before the height blend, which keeps the
    // power it is given.
    EnergyMatch(gL, baseL);
    if (stereo) EnergyMatch(gR, baseR);
    if (block.hasPlacement && block.elevation > 0.0001f) {
        ApplyHeightBlend(gL, stereo ? block.azimuth + block.width : block.azimuth, block.elevation, layout,
                         scratch.height);
        if (stereo) ApplyHeightBlend(gR, block.azimuth - block.width, block.elevation, layout, scratch.height);
    }
}

// Blends existing rows in place, row 0 towards the left image and any further one towards the
// right. Unlike PushBusToSpeakers, the starting point and the power to hold are the row's own, so
// the routing already in the rows is respected.
void BlendBlockToSpeakers(std::vector<std::vector<float>>& rows, const CacheBlock& block, int32_t n,
                          const SpeakerLayout& layout, float m, float e, bool enabled) {
    const bool stereo = n >= 2;
    const float ePan = block.hasPlacement ? 0.0f : e;
    if (m > 0.0f && enabled) {
        // Kept per thread so repeated calls reuse the storage.
        thread_local std::vector<float> baseL, baseR, placedL, placedR;
        BlockTargets(block, stereo, layout, ePan, baseL, baseR, placedL, placedR);
        for (int32_t r = 0; r < n && r < static_cast<int32_t>(rows.size()); ++r) {
            std::vector<float>& row = rows[static_cast<size_t>(r)];
            const std::vector<float>& target = r == 0 ? placedL : placedR;
            const double e0 = SumSquares(row);
            for (size_t i = 0; i < row.size() && i < target.size(); ++i)
                row[i] = std::max(0.0f, (1.0f - m) * row[i] + m * target[i]);
            const double e1 = SumSquares(row);
            if (e0 > 1e-9 && e1 > 1e-9) {
                const float k = static_cast<float>(std::sqrt(e0 / e1));
                for (float& v : row) v *= k;
            }
        }
    }
    // Outside the test on m on purpose: a manual position with panX and panY at 0 has a
    // spatialAmount of 0, yet its height must still lift the sound.
    if (block.hasPlacement && e > 0.0001f && enabled) {
        if (!rows.empty()) ApplyHeightBlend(rows[0], stereo ? block.azimuth + block.width : block.azimuth, e, layout);
        if (rows.size() > 1 && n > 1) ApplyHeightBlend(rows[1], block.azimuth - block.width, e, layout);
    }
}

std::vector<std::vector<float>> BuildChannelGainRows(const CacheBlock& block, bool stereo, const SpeakerLayout& layout,
                                                     float spatialAmount, float lfeSend) {
    const int32_t n = stereo ? 2 : 1;
    std::vector<std::vector<float>> rows(static_cast<size_t>(n));
    if (stereo) {
        RouteChannelRole(kRoleFrontLeft, layout, rows[0]);
        RouteChannelRole(kRoleFrontRight, layout, rows[1]);
    } else {
        RouteChannelRole(kRoleCentre, layout, rows[0]);
    }
    // A manual position ignores the caller's amount and uses only its own distance from the
    // centre.
    const float amount = block.spatialAmount * (block.hasPlacement ? 1.0f : spatialAmount);
    BlendBlockToSpeakers(rows, block, n, layout, amount, block.elevation, true);
    const int32_t lfe = FindRole(layout, kRoleLfe);
    // Added after the blend so the power matching does not scale it. It is split over the rows: a
    // send of 0.5 on a stereo block puts 0.25 in each.
    if (lfeSend > 0.0f && lfe >= 0)
        for (auto& row : rows) row[static_cast<size_t>(lfe)] += lfeSend / static_cast<float>(n);
    return rows;
}

void ReverbTapGains(int32_t tap, int32_t tapCount, const SpeakerLayout& layout, std::vector<float>& gains) {
    static constexpr float kAzimuth[8] = {22.5f, -22.5f, 67.5f, -67.5f, 112.5f, -112.5f, 157.5f, -157.5f};
    static constexpr float kElevation[8] = {12, 28, 12, 28, 12, 28, 12, 28};
    if (tap < 0 || tap >= 8 || tapCount < 1) {
        gains.assign(layout.roles.size(), 0.0f);
        return;
    }
    const float a = kAzimuth[tap] * kDeg, e = kElevation[tap] * kDeg;
    if (layout.bFormat) {
        // EncodeAmbisonicGains writes four values, so the vector needs at least that many before
        // it is cut back to the layout's size.
        gains.assign(std::max<size_t>(layout.roles.size(), 4), 0.0f);
        EncodeAmbisonicGains(a, e, gains.data());
        gains.resize(layout.roles.size());
    } else {
        SpatialPanGains(a, e, layout, gains);
    }
    // Eight taps get 0.5 each, so when each pans at unit power, their powers sum to 8 × 0.25 = 2
    // for any full set.
    const float g0 = std::sqrt(2.0f / static_cast<float>(tapCount));
    for (float& g : gains) g *= g0;
}
