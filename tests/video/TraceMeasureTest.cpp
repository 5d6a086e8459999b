// Frame measurement of the picture trace on hand-made pictures: first-frame
// zeros, grey pictures, a sideways camera move, a size change, and the two
// readers of the composite curve.
#include "video/TraceMeasure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Picture = std::vector<uint8_t>;

// Every byte is set to v first, so the loop only has to restore each fourth byte, the alpha, to
// 255.
Picture Grey(int w, int h, uint8_t v) {
    Picture p(size_t(w) * size_t(h) * 4, v);
    for (size_t i = 3; i < p.size(); i += 4)
        p[i] = 255;
    return p;
}

// Vertical bars of varying brightness whose pattern is shifted right by
// shift columns (columns entering on the left repeat the pattern).
Picture Bars(int w, int h, int shift) {
    Picture p(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The second modulo keeps u within 0 to w - 1 when x - shift is negative: with x = 0,
            // shift = 3 and w = 160, -3 becomes 157.
            const int u = ((x - shift) % w + w) % w;
            // The first term repeats every 11 columns; the step added every 20 columns breaks that
            // repeat, so a shift cannot be mistaken for one 11 columns away. The cast keeps the
            // low 8 bits: at u = 140 the sum 40 + 180 + 63 = 283 is stored as 27.
            const uint8_t v = uint8_t(40 + (u * 37 % 11) * 18 + (u / 20) * 9);
            uint8_t* px = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
            px[0] = v;
            px[1] = uint8_t(v / 2 + 20);
            px[2] = uint8_t(255 - v);
            px[3] = 255;
        }
    return p;
}

// Feeding goes through analysis but the tests read the outcome from result, which is declared
// first so that it exists when analysis is bound to it.
struct TraceMeasureTest : ::testing::Test {
    TraceResult result;
    TraceAnalysis analysis{result};
    void SetUp() override { BeginTraceAnalysis(analysis, 1.0f, 10.0f); }
    // The time of index * 0.1 matches the 10 frames per second set up above; a test that begins
    // with another rate would need other times.
    void Feed(int index, const Picture& p, int w, int h) { FeedTraceFrame(analysis, index, index * 0.1f, p.data(), w, h); }
};

TEST_F(TraceMeasureTest, BeginSizesTheFramesAndForgetsThePreviousPicture) {
    // 1.0 * 10.0 and the later 2.5 * 4.0 both come to 10, and both must give 12 frames, two more
    // than the product.
    EXPECT_EQ(result.frames.size(), 12u);
    EXPECT_FALSE(result.valid);
    Feed(0, Grey(8, 8, 100), 8, 8);
    EXPECT_EQ(analysis.framesFed.load(), 1);
    BeginTraceAnalysis(analysis, 2.5f, 4.0f);
    EXPECT_EQ(result.frames.size(), 12u);
    EXPECT_EQ(analysis.framesFed.load(), 0);
    EXPECT_TRUE(analysis.prevPixels.empty());
}

TEST_F(TraceMeasureTest, FirstAndGreyFramesHaveNoMotionOrColour) {
    Feed(0, Grey(16, 8, 128), 16, 8);
    Feed(1, Grey(16, 8, 128), 16, 8);
    for (int i = 0; i < 2; ++i) {
        const TraceFrame& f = result.frames[size_t(i)];
        EXPECT_NEAR(f.brightness, 128.0f / 255.0f, 1e-4f);
        EXPECT_EQ(f.saturation, 0.0f);
        EXPECT_NEAR(f.colorTemp, 0.0f, 1e-6f);
        EXPECT_EQ(f.histogramDiff, 0.0f);
        EXPECT_EQ(f.motion, 0.0f);
        EXPECT_EQ(f.rawMotion, 0.0f);
        EXPECT_EQ(f.cameraMotion, 0.0f);
        EXPECT_EQ(f.foregroundMass, 0.0f);
        EXPECT_EQ(f.panX, 0.0f);
        EXPECT_EQ(f.spatialSpread, 0.0f);
        EXPECT_EQ(f.localMotionPeak, 0.0f);
        EXPECT_EQ(f.brightnessDelta, 0.0f);
    }
    Feed(2, Grey(16, 8, 200), 16, 8);
    EXPECT_NEAR(result.frames[2].brightnessDelta, 72.0f / 255.0f, 1e-4f);
    // In each channel the whole share leaves one bin and arrives in another, a difference of 2;
    // three channels make 6, and dividing by 6 gives the full value 1.
    EXPECT_NEAR(result.frames[2].histogramDiff, 2.0f * 3.0f / 6.0f, 1e-5f) << "every bin moved in all three channels";
}

TEST_F(TraceMeasureTest, ASidewaysMoveIsCameraMotionNotPictureMotion) {
    const int w = 160, h = 90;
    for (int k : {3, -5}) {
        // Starting afresh drops the last picture of the previous direction, so frame 0 has no
        // predecessor again.
        BeginTraceAnalysis(analysis, 1.0f, 10.0f);
        Feed(0, Bars(w, h, 0), w, h);
        Feed(1, Bars(w, h, k), w, h);
        const TraceFrame& f = result.frames[1];
        const float diagonal = std::sqrt(float(w * w + h * h));
        // The diagonal of 160 by 90 is about 183.6, so full scale is a shift of about 14.7
        // columns: 3 columns give about 0.204 and 5 about 0.340.
        EXPECT_NEAR(f.cameraMotion, std::min(1.0f, std::abs(k) / (0.08f * diagonal)), 1e-4f) << k;
        EXPECT_GT(f.rawMotion, 0.01f);
        // A remainder is allowed because the columns entering at one edge come from the pattern's
        // other end and do not continue the previous picture.
        EXPECT_LT(f.motion, 0.2f * f.rawMotion) << k;
    }
    // The second profile is the first moved one place to the left, which fixes the sign: left is
    // negative.
    EXPECT_EQ(EstimateProfileShift({1, 5, 2, 8, 3, 9, 4}, {5, 2, 8, 3, 9, 4, 1}, 3), -1);
    EXPECT_EQ(EstimateProfileShift({1, 1, 1}, {1, 2, 3}, 2), 0) << "a flat profile has no shift";
    EXPECT_EQ(EstimateProfileShift({1, 2}, {1, 2, 3}, 2), 0);
}

TEST_F(TraceMeasureTest, MotionInOneCornerIsConcentratedAndPlaced) {
    const int w = 64, h = 64;
    Picture a = Grey(w, h, 60), b = a;
    // Only the first channel of a 16 by 16 block changes, so all the motion lies in the last
    // quarter of both axes.
    for (int y = 48; y < 64; ++y)
        for (int x = 48; x < 64; ++x)
            b[(size_t(y) * w + size_t(x)) * 4] = 250;
    Feed(0, a, w, h);
    Feed(1, b, w, h);
    const TraceFrame& f = result.frames[1];
    EXPECT_GT(f.motion, 0.0f);
    EXPECT_NEAR(f.foregroundMass, 1.0f, 1e-4f);
    // The block's centre is at 56 of 64, or 0.875; on a scale from -1 to 1 that is 2 * 0.875 - 1 =
    // 0.75, with positive panY towards the bottom rows.
    EXPECT_NEAR(f.panX, 0.75f, 1e-4f);
    EXPECT_NEAR(f.panY, 0.75f, 1e-4f);
    EXPECT_NEAR(f.spatialSpread, 0.0f, 1e-4f);
}

TEST_F(TraceMeasureTest, ASizeChangeGivesNoMotionButAHistogramChange) {
    Feed(0, Bars(32, 16, 0), 32, 16);
    Feed(1, Grey(16, 16, 250), 16, 16);
    EXPECT_EQ(result.frames[1].motion, 0.0f);
    EXPECT_EQ(result.frames[1].cameraMotion, 0.0f);
    EXPECT_GT(result.frames[1].histogramDiff, 0.1f);
    Feed(-1, Grey(16, 16, 1), 16, 16);
    // With 12 frames the last index is 11, so 12 is the first one past the end.
    Feed(12, Grey(16, 16, 1), 16, 16);
    EXPECT_EQ(analysis.framesFed.load(), 2) << "out-of-range indices are ignored";
    // An empty picture at a valid index still counts as fed.
    Feed(2, Picture(), 0, 0);
    EXPECT_EQ(analysis.framesFed.load(), 3);
}

TEST_F(TraceMeasureTest, CompositeReaders) {
    TraceResult r;
    EXPECT_EQ(CompositeAt(r, 1.0f), 0.0f);
    r.fps = 10.0f;
    r.frames.resize(1);
    r.frames[0].composite = 0.4f;
    EXPECT_EQ(CompositeAt(r, 0.0f), 0.4f);
    EXPECT_EQ(CompositeAt(r, 7.0f), 0.4f);
    r.frames.resize(3);
    r.frames[1].composite = 0.8f;
    r.frames[2].composite = 0.2f;
    // Time 0.05 at 10 frames per second is position 0.5, halfway from 0.4 to 0.8.
    EXPECT_NEAR(CompositeAt(r, 0.05f), 0.6f, 1e-5f);
    EXPECT_NEAR(CompositeAt(r, 0.15f), 0.5f, 1e-5f);
    // Position -0.5 continues the first segment backwards: 0.4 - 0.5 * 0.4 = 0.2. Past the last
    // frame the value is held instead.
    EXPECT_NEAR(CompositeAt(r, -0.05f), 0.2f, 1e-5f) << "negative times extrapolate";
    EXPECT_NEAR(CompositeAt(r, 5.0f), 0.2f, 1e-5f);
    r.fps = 0.0f;
    EXPECT_EQ(CompositeAt(r, 0.1f), 0.0f);

    r.fps = 10.0f;
    std::vector<float> out(256);
    SampleTraceCurve(r, 3, 0.0f, 0.2f, out.data(), 256);
    // The curve is stretched so its lowest sample becomes 0 and its highest 1: (0.4 - 0.2) / (0.8
    // - 0.2) = 0.3333. The peak at 0.1 s falls at sample 127.5, so the highest sample is slightly
    // below 0.8 and the tolerance has to be wide.
    EXPECT_NEAR(out.front(), 0.3333f, 0.005f); // the 0.8 peak falls between two samples
    EXPECT_NEAR(*std::max_element(out.begin(), out.end()), 1.0f, 1e-6f);
    EXPECT_NEAR(out.back(), 0.0f, 1e-6f);
    // A flat curve has no range to stretch, so each sample must come out as 0.5.
    for (TraceFrame& f : r.frames)
        f.composite = 0.3f;
    SampleTraceCurve(r, 3, 0.0f, 0.2f, out.data(), 256);
    for (float v : out)
        EXPECT_EQ(v, 0.5f);
}

} // namespace
