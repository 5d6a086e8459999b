// The playback mix's four-lane kernels give exactly what the plain
// per-frame loops give, for every length (the four-frame body and the tail)
// and for mono and stereo blocks, peaks included.
#include "engine/MixKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

std::vector<float> Noise(size_t n, uint32_t seed, float scale) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(seed)) * (scale / 2147483648.0f);
    }
    return v;
}

// The reference loop and the kernel start from identical buffers and are compared with exact
// equality, so the loop must round as the kernel does: gain first, then the pan sum, then the
// send. Regrouping these products can change the last bit and fail the test.
TEST(MixKernelsTest, StereoMixEqualsThePlainLoop) {
    for (bool stereo : {false, true})
        for (int32_t n : {0, 1, 3, 4, 5, 8, 13, 64}) {
            SCOPED_TRACE(::testing::Message() << "stereo " << stereo << " n " << n);
            const size_t m = static_cast<size_t>(n);
            const auto srcL = Noise(m, 1, 0.9f), srcR = Noise(m, 2, 0.7f), gains = Noise(m, 3, 1.0f);
            const float ll = 0.8f, lr = 0.3f, rl = stereo ? 0.2f : 0.0f, rr = stereo ? 0.9f : 0.0f, send = 0.35f;
            auto outL = Noise(m, 4, 0.1f), outR = Noise(m, 5, 0.1f), sendL = Noise(m, 6, 0.1f), sendR = Noise(m, 7, 0.1f);
            // Copied before the kernel runs, because both sides add to what the buffers already
            // hold. Non-zero starting content exposes a kernel that overwrites instead of adding.
            auto wantL = outL, wantR = outR, wantSL = sendL, wantSR = sendR;
            // The peaks carry over from call to call: they start at 0.05 and may only rise, so
            // with n = 0 they must come back as exactly 0.05.
            float wantPkL = 0.05f, wantPkR = 0.05f;
            for (size_t j = 0; j < m; ++j) {
                const float l = srcL[j] * gains[j];
                float oL = ll * l, oR = lr * l;
                if (stereo) {
                    const float r = srcR[j] * gains[j];
                    oL = ll * l + rl * r;
                    oR = lr * l + rr * r;
                }
                wantL[j] += oL;
                wantR[j] += oR;
                wantSL[j] += oL * send;
                wantSR[j] += oR * send;
                // The peak is that of the panned contribution of this block alone, before the send
                // factor and without what the output already held.
                wantPkL = std::fabs(oL) > wantPkL ? std::fabs(oL) : wantPkL;
                wantPkR = std::fabs(oR) > wantPkR ? std::fabs(oR) : wantPkR;
            }
            float pkL = 0.05f, pkR = 0.05f;
            // A null right source is what selects the mono path.
            MixBlockStereo(srcL.data(), stereo ? srcR.data() : nullptr, gains.data(), n, ll, lr, rl, rr, send,
                           outL.data(), outR.data(), sendL.data(), sendR.data(), pkL, pkR);
            EXPECT_EQ(outL, wantL);
            EXPECT_EQ(outR, wantR);
            EXPECT_EQ(sendL, wantSL);
            EXPECT_EQ(sendR, wantSR);
            EXPECT_EQ(pkL, wantPkL);
            EXPECT_EQ(pkR, wantPkR);
        }
}

TEST(MixKernelsTest, SpeakerMixesAndSendsEqualThePlainLoops) {
    for (bool stereo : {false, true})
        for (int32_t n : {0, 2, 4, 7, 9, 33}) {
            SCOPED_TRACE(::testing::Message() << "stereo " << stereo << " n " << n);
            const size_t m = static_cast<size_t>(n);
            const auto srcL = Noise(m, 11, 0.9f), srcR = Noise(m, 12, 0.7f), gains = Noise(m, 13, 1.0f);
            const float* r = stereo ? srcR.data() : nullptr;
            // Per-speaker gains, a0 for the left source and a1 for the right. The zeros cover a
            // speaker fed by one side only.
            const float a0[4] = {0.1f, 0.7f, 0.0f, 0.33f}, a1[4] = {0.6f, 0.05f, 0.2f, 0.0f};

            // Four speakers at once, one speaker, one own channel.
            std::vector<std::vector<float>> sp(4), want(4);
            // Seeds 20 to 23 give each speaker different content, so swapped output pointers would
            // show up.
            for (int k = 0; k < 4; ++k) want[static_cast<size_t>(k)] = sp[static_cast<size_t>(k)] = Noise(m, 20u + k, 0.2f);
            for (int k = 0; k < 4; ++k)
                for (size_t j = 0; j < m; ++j)
                    want[static_cast<size_t>(k)][j] += stereo ? (srcL[j] * a0[k] + srcR[j] * a1[k]) * gains[j]
                                                              : srcL[j] * a0[k] * gains[j];
            MixBlockSpeakers4(srcL.data(), r, gains.data(), n, a0, a1, sp[0].data(), sp[1].data(), sp[2].data(),
                              sp[3].data());
            for (int k = 0; k < 4; ++k) EXPECT_EQ(sp[static_cast<size_t>(k)], want[static_cast<size_t>(k)]) << k;
            auto one = Noise(m, 30, 0.2f), wantOne = one;
            for (size_t j = 0; j < m; ++j)
                wantOne[j] += stereo ? (srcL[j] * a0[1] + srcR[j] * a1[1]) * gains[j] : srcL[j] * a0[1] * gains[j];
            MixBlockSpeaker(srcL.data(), r, gains.data(), n, a0[1], a1[1], one.data());
            EXPECT_EQ(one, wantOne);
            auto own = Noise(m, 31, 0.2f), wantOwn = own;
            // This kernel takes a single source and no pan pair, so the right-hand noise serves as
            // that source in the mono pass too.
            for (size_t j = 0; j < m; ++j) wantOwn[j] += srcR[j] * gains[j] * 0.45f;
            MixChannelSpeaker(srcR.data(), gains.data(), n, 0.45f, own.data());
            EXPECT_EQ(own, wantOwn);

            // Sends, diffuse sends and the peak.
            for (float diffuse : {0.0f, 0.25f}) {
                auto sL = Noise(m, 40, 0.1f), sR = Noise(m, 41, 0.1f), dL = Noise(m, 42, 0.1f), dR = Noise(m, 43, 0.1f);
                auto wsL = sL, wsR = sR, wdL = dL, wdR = dR;
                float wantPk = 0.01f;
                // The send is the block's stereo pan (ll 0.9, lr 0.3, rl 0.2,
                // rr 0.8) times 0.5.
                for (size_t j = 0; j < m; ++j) {
                    const float l = srcL[j] * gains[j];
                    // In mono the left signal stands in for the right, so both diffuse sends and
                    // the peak use it, while the panned send leaves out the right-hand terms.
                    const float rr = stereo ? srcR[j] * gains[j] : l;
                    const float oL = stereo ? 0.9f * l + 0.2f * rr : 0.9f * l;
                    const float oR = stereo ? 0.3f * l + 0.8f * rr : 0.3f * l;
                    wsL[j] += oL * 0.5f;
                    wsR[j] += oR * 0.5f;
                    if (diffuse > 0.0f) {
                        wdL[j] += l * diffuse;
                        wdR[j] += rr * diffuse;
                    }
                    // One peak covers both channels and is taken after the gain but before the
                    // pan, unlike the two panned peaks of MixBlockStereo.
                    wantPk = std::max(wantPk, std::max(std::fabs(l), std::fabs(rr)));
                }
                float pk = 0.01f;
                // The right-hand pan gains 0.2 and 0.8 are passed in the mono pass as well, so a
                // null right source has to make the kernel ignore them.
                MixBlockSends(srcL.data(), r, gains.data(), n, 0.9f, 0.3f, 0.2f, 0.8f, 0.5f, diffuse, sL.data(), sR.data(),
                              dL.data(), dR.data(), pk);
                EXPECT_EQ(sL, wsL);
                EXPECT_EQ(sR, wsR);
                EXPECT_EQ(dL, wdL);
                EXPECT_EQ(dR, wdR);
                EXPECT_EQ(pk, wantPk);
            }
        }
}

} // namespace
