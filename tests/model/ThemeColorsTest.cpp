/*
 * Checks the global color table that ApplyTheme rewrites in place. Every test starts and ends with
 * the table and theme index reset, so one test's theme cannot leak into the next. Single slots are
 * compared with Packed constants, while whole-table checks compare copies taken by Table.
 */
#include "model/ThemeColors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ThemeColorsTest : ::testing::Test {
    void SetUp() override {
        ResetThemeColors();
        gThemeIndex = 0;
    }
    void TearDown() override {
        ResetThemeColors();
        gThemeIndex = 0;
    }
    // Returns a copy, so a snapshot stays as it was when a later ApplyTheme changes the table.
    static std::vector<uint32_t> Table() { return {gThemeColors, gThemeColors + kThemeColorCount}; }
};

// RRGGBBAA as written in the theme table, packed red-low.
constexpr uint32_t Packed(uint32_t rrggbbaa) {
    // Red ends in the low byte and alpha in the top one: 0x14141AF2 becomes 0xF21A1414.
    return ((rrggbbaa >> 24) & 0xFF) | (((rrggbbaa >> 16) & 0xFF) << 8) | (((rrggbbaa >> 8) & 0xFF) << 16) |
           ((rrggbbaa & 0xFF) << 24);
}

TEST_F(ThemeColorsTest, InitialPaletteAndThemeSamples) {
    EXPECT_EQ(gThemeColors[0], Packed(0x0E0E10FF));
    EXPECT_EQ(gThemeColors[8], Packed(0x14141AF2));
    EXPECT_EQ(gThemeColors[75], Packed(0x8C5AC3FF));
    ApplyTheme(1);
    EXPECT_EQ(gThemeIndex, 1);
    EXPECT_EQ(gThemeColors[16], Packed(0x101014FF)) << "theme 1 is light: dark text";
    EXPECT_EQ(gThemeColors[0], Packed(0xACAAA6FF));
    ApplyTheme(3);
    EXPECT_EQ(gThemeColors[20], Packed(0xE8801CFF));
    ApplyTheme(4);
    EXPECT_EQ(gThemeColors[20], Packed(0x00E1B9FF));
}

TEST_F(ThemeColorsTest, OutOfRangeThemeStoresIndexOnly) {
    const auto before = Table();
    for (int theme : {7, -1}) {
        ApplyTheme(theme);
        EXPECT_EQ(gThemeIndex, theme);
        EXPECT_EQ(Table(), before);
    }
}

TEST_F(ThemeColorsTest, SlotTenIsKeptByThemesThreeToSix) {
    ApplyTheme(3);
    EXPECT_EQ(gThemeColors[10], Packed(0x18181BFF)) << "initial palette kept";
    ApplyTheme(1);
    ApplyTheme(3);
    EXPECT_EQ(gThemeColors[10], Packed(0x94928EFF)) << "theme 1's value kept";
}

TEST_F(ThemeColorsTest, ThemesFiveAndSixOverwriteEachOther) {
    // Going 6, 5, 6, 5 shows up any slot that one theme sets and the other leaves alone.
    ApplyTheme(6);
    const auto six = Table();
    ApplyTheme(5);
    const auto five = Table();
    ApplyTheme(6);
    EXPECT_EQ(Table(), six);
    ApplyTheme(5);
    EXPECT_EQ(Table(), five);
}

TEST_F(ThemeColorsTest, ThemeColorReplacesAlphaOnly) {
    // Alpha is the top byte, so the mask keeps the other 24 bits.
    EXPECT_EQ(ThemeColor(17, 0x40), (gThemeColors[17] & 0x00FFFFFFu) | 0x40000000u);
}

} // namespace
