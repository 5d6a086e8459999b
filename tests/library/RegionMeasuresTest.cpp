// Brightness and region level measures on generated sounds with known
// attacks.
#include "library/RegionMeasures.h"

#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

class RegionMeasuresTest : public ::testing::Test {
protected:
    ScopedTempDir dir_{"qf-measures"};
};

TEST_F(RegionMeasuresTest, RegionMeasuresFindTheAttack) {
    const std::string path = dir_ / "attack.wav";
    ASSERT_TRUE(WriteBursts(path, 1.0, {{0.25, 0.6, 0.8, 0.0}}));
    EXPECT_NEAR(FindSourceOnset(path, 0.0f, 1.0f), 0.25f, 0.002f);
    const float peak = FindPeakTime(path, 0.0f, 1.0f);
    EXPECT_GE(peak, 0.25f);
    EXPECT_LT(peak, 0.6f);
    // Relative to the region's start, and cut at the file's end.
    EXPECT_NEAR(FindSourceOnset(path, 0.1f, 5.0f), 0.15f, 0.002f);
    EXPECT_EQ(FindSourceOnset(path, 0.7f, 0.2f), 0.0f);          // silent region
    EXPECT_EQ(FindSourceOnset(path, 2.0f, 1.0f), 0.0f);          // beyond the end
    EXPECT_EQ(FindSourceOnset(dir_ / "none.wav", 0.0f, 1.0f), 0.0f);
    // One millisecond is one window: the loudest frame's time instead.
    EXPECT_EQ(FindSourceOnset(path, 0.3f, 0.001f), FindPeakTime(path, 0.3f, 0.001f));
}

TEST_F(RegionMeasuresTest, BrightnessFromTheLibraryOrAnalysis) {
    std::vector<SfxLibrary> libs(1);
    libs[0].files.push_back(MakeSyntheticSound("known", 0.8f, 1.0f));
    EXPECT_FLOAT_EQ(MeasureSoundBrightness(libs[0].files[0].path, "", &libs, false), 0.8f);
    EXPECT_EQ(MeasureSoundBrightness("/unknown.wav", "", &libs, false), -1.0f);
    EXPECT_EQ(MeasureSoundBrightness(dir_ / "unreadable.wav", "", nullptr, true), 0.5f);
}

} // namespace
