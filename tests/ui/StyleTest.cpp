/*
 * Checks that SetupStyle writes fixed sizes and the current theme's colours into the live ImGui
 * style. Colours travel from ApplyTheme to gThemeColors and reach the style only at the next
 * SetupStyle, so tests that switch themes call the two in that order. Fields that SetupStyle
 * doesn't own have to survive it.
 */
#include "ui/Style.h"

#include "model/ThemeColors.h"
#include "support/ImGuiHeadless.h"
#include "ui/ImGuiCompat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct StyleTest : ::testing::Test {
    HeadlessImGui imgui;
    // The theme table and index are globals, so a theme applied here would otherwise leak into
    // later tests.
    void TearDown() override {
        ResetThemeColors();
        gThemeIndex = 0;
    }
};

// Exact float equality works because the expected side goes through ImGui's own unpacking, which
// gives the same floats for the same packed value.
bool SameColor(const ImVec4& a, ImU32 packed) {
    const ImVec4 b = ImGui::ColorConvertU32ToFloat4(packed);
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

TEST_F(StyleTest, SizesAndThemeColoursFromTheTables) {
    SetupStyle();
    const ImGuiStyle& s = ImGui::GetStyle();
    EXPECT_EQ(s.DisabledAlpha, 0.2f);
    EXPECT_EQ(s.WindowPadding.x, 0.0f);
    EXPECT_EQ(s.FramePadding.x, 6.0f);
    EXPECT_EQ(s.FramePadding.y, 3.0f);
    EXPECT_EQ(s.ItemSpacing.x, 8.0f);
    EXPECT_EQ(s.ItemInnerSpacing.x, 6.0f);
    EXPECT_EQ(s.ScrollbarSize, 10.0f);
    EXPECT_EQ(s.GrabMinSize, 8.0f);
    EXPECT_EQ(s.GrabRounding, 3.0f);
    // Pairs an ImGui colour with its index in gThemeColors. Slots may be shared: border, scrollbar
    // grab and separator all use 14.
    const struct { ImGuiCol col; int slot; } table[] = {
        {ImGuiCol_Text, 16},     {ImGuiCol_TextDisabled, 18}, {ImGuiCol_WindowBg, 0},
        {ImGuiCol_Border, 14},   {ImGuiCol_FrameBg, 24},      {ImGuiCol_ScrollbarGrab, 14}, {ImGuiCol_CheckMark, 29},
        {ImGuiCol_Button, 27},   {ImGuiCol_ButtonActive, 21}, {ImGuiCol_HeaderActive, 20}, {ImGuiCol_Separator, 14},
    };
    for (const auto& row : table)
        EXPECT_TRUE(SameColor(s.Colors[row.col], gThemeColors[row.slot])) << ImGui::GetStyleColorName(row.col);
    // Alpha 0 keeps these from being visible. The casts give the list a single element type, which
    // the range-for needs to deduce it.
    for (ImGuiCol col : {ImGuiCol(ImGuiCol_ChildBg), QfCol_NavCursor, ImGuiCol(ImGuiCol_NavWindowingHighlight),
                         ImGuiCol(ImGuiCol_NavWindowingDimBg)})
        EXPECT_EQ(s.Colors[col].w, 0.0f) << ImGui::GetStyleColorName(col);
}

// Menus and popups take the theme's popup colour but are never see-through,
// in any theme (the table's popup slot carries some transparency).
TEST_F(StyleTest, PopupsAreOpaqueInEveryTheme) {
    for (int theme = 0; theme < kThemeCount; ++theme) {
        ApplyTheme(theme);
        SetupStyle();
        const ImVec4 popup = ImGui::GetStyle().Colors[ImGuiCol_PopupBg];
        const ImVec4 slot = ImGui::ColorConvertU32ToFloat4(gThemeColors[8]);
        // Only alpha departs from slot 8; red, green and blue must still match it exactly.
        EXPECT_EQ(popup.w, 1.0f) << "theme " << theme;
        EXPECT_TRUE(popup.x == slot.x && popup.y == slot.y && popup.z == slot.z) << "theme " << theme;
    }
}

TEST_F(StyleTest, IdempotentAndLeavesOtherFieldsAlone) {
    ImGuiStyle& s = ImGui::GetStyle();
    // Set before SetupStyle runs, so the checks at the end show that neither value was
    // overwritten.
    s.Colors[ImGuiCol_TitleBg] = ImVec4(0.1f, 0.2f, 0.3f, 0.4f);
    s.Alpha = 0.75f;
    SetupStyle();
    ImGuiStyle once = s;
    SetupStyle();
    // Comparing the whole struct catches a second call that scales or adds to a value instead of
    // assigning it.
    EXPECT_EQ(std::memcmp(&once, &s, sizeof(ImGuiStyle)), 0);
    EXPECT_EQ(s.Alpha, 0.75f);
    EXPECT_EQ(s.Colors[ImGuiCol_TitleBg].z, 0.3f);
}

TEST_F(StyleTest, ThemeChangeRecolours) {
    SetupStyle();
    // Copied by value, since GetStyle returns the live style that the next SetupStyle overwrites.
    const ImVec4 before = ImGui::GetStyle().Colors[ImGuiCol_Button];
    ApplyTheme(1);
    SetupStyle();
    const ImVec4 after = ImGui::GetStyle().Colors[ImGuiCol_Button];
    // Compares red alone, so the starting theme and theme 1 must differ in the red of slot 27.
    EXPECT_NE(before.x, after.x);
    EXPECT_TRUE(SameColor(after, gThemeColors[27]));
}

} // namespace
