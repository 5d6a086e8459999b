/*
 * Pins two conversions with tables: semitones to a frequency ratio, where an octave up is exactly
 * 2, and hertz to the nearest MIDI note plus the remaining cents. A frequency without a pitch
 * (zero, negative, NaN or infinite) gives note -1 and 0 cents.
 */
#include "model/PitchMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(SemitonesToRatio, Table) {
    EXPECT_EQ(SemitonesToRatio(12.0f), 2.0);
    EXPECT_EQ(SemitonesToRatio(-12.0f), 0.5);
    EXPECT_EQ(SemitonesToRatio(0.0f), 1.0);
    // Within 0.01 semitone of zero, either way, the ratio is exactly 1.0; 0.02 already lies
    // outside.
    EXPECT_EQ(SemitonesToRatio(0.005f), 1.0);
    EXPECT_EQ(SemitonesToRatio(-0.01f), 1.0);
    EXPECT_EQ(SemitonesToRatio(0.01f), 1.0);
    EXPECT_NE(SemitonesToRatio(0.02f), 1.0);
    EXPECT_NEAR(SemitonesToRatio(7.0f), 1.4983070768766815, 1e-12);
    EXPECT_NEAR(SemitonesToRatio(-1.0f), 0.9438743126816935, 1e-12);
}

TEST(HzToMidi, Table) {
    struct Case {
        float hz;
        int32_t note;
        float cents;
        float tolerance;
    };
    // Cents are measured from the unclamped note: 20000 Hz is about 135.08, so the note is held at
    // 127 while cents stay near 7.6.
    const Case cases[] = {
        {440.0f, 69, 0.0f, 1e-4f},
        {0.0f, -1, 0.0f, 0.0f},
        {-5.0f, -1, 0.0f, 0.0f},
        {20000.0f, 127, 7.6f, 0.1f},     // unclamped note 135
        {4.0f, 0, -37.63f, 0.05f},       // unclamped -12
        {261.6256f, 60, 0.0f, 0.01f},    // middle C
        {466.1638f, 70, 0.0f, 0.01f},
    };
    for (const Case& c : cases) {
        int32_t note = 999;
        float cents = 999.0f;
        HzToMidi(c.hz, note, cents);
        EXPECT_EQ(note, c.note) << c.hz;
        EXPECT_NEAR(cents, c.cents, c.tolerance) << c.hz;
    }
}

TEST(HzToMidi, CentsStayWithinHalfASemitone) {
    // A factor of 1.013 is about 22 cents, so the sweep meets the notes at many different offsets.
    for (float hz = 1.0f; hz < 30000.0f; hz *= 1.013f) {
        int32_t note = 0;
        float cents = 0.0f;
        HzToMidi(hz, note, cents);
        EXPECT_GE(note, 0);
        EXPECT_LE(note, 127);
        EXPECT_LE(std::fabs(cents), 50.0001f) << hz;
    }
}

TEST(HzToMidi, NonFiniteMeansNoPitch) {
    for (float hz : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        int32_t note = 5;
        float cents = 5.0f;
        HzToMidi(hz, note, cents);
        EXPECT_EQ(note, -1);
        EXPECT_EQ(cents, 0.0f);
    }
}

} // namespace
