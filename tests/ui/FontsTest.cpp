#include "ui/Fonts.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const char* kDebianFonts[][2] = {
    {"Roboto-Regular", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"},
    {"Roboto-Medium", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf"},
    {"Roboto-Bold", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"},
    {"fa-solid-900", "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf"},
};

// A program folder with "Fonts" holding the named faces.
struct FontFolder {
    ScopedTempDir dir{"qf-fonts"};
    bool Fill(std::initializer_list<std::string> names) {
        fs::create_directories(dir.path() / "Fonts");
        for (const std::string& name : names) {
            for (const auto& entry : kDebianFonts) {
                if (name != entry[0])
                    continue;
                std::error_code ec;
                if (!fs::copy_file(entry[1], dir.path() / "Fonts" / (name + ".ttf"), ec))
                    return false;
            }
        }
        return true;
    }
};

struct FontsTest : ::testing::Test {
    UIState ui;
    void SetUp() override {
        ImGui::CreateContext();
        gFonts = UIFonts{};
    }
    void TearDown() override {
        ImGui::DestroyContext();
        gFonts = UIFonts{};
    }
};

TEST_F(FontsTest, FindFontFileSkipsMissingFilesAndFolders) {
    FontFolder folder;
    fs::create_directories(folder.dir.path() / "Fonts" / "Roboto-Medium.ttf");
    EXPECT_EQ(FindFontFile(folder.dir.str(), "Roboto-Regular"), "");
    EXPECT_EQ(FindFontFile(folder.dir.str(), "Roboto-Medium"), "") << "a folder is not a font";
    if (!folder.Fill({"Roboto-Regular"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    EXPECT_EQ(FindFontFile(folder.dir.str(), "Roboto-Regular"), folder.dir.str() + "/Fonts/Roboto-Regular.ttf");
}

TEST_F(FontsTest, NoFontFilesGiveTheBuiltInFontEverywhere) {
    FontFolder folder;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    ASSERT_NE(gFonts.fontBody, nullptr);
    EXPECT_EQ(gFonts.fontSmall, gFonts.fontBody);
    EXPECT_EQ(gFonts.fontEmphasis, gFonts.fontBody);
    EXPECT_EQ(gFonts.fontHeading, gFonts.fontBody);
    EXPECT_EQ(ImGui::GetIO().FontDefault, gFonts.fontBody);
    EXPECT_EQ(gFonts.regular[1][1], nullptr);
    EXPECT_EQ(gFonts.display, nullptr);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
}

TEST_F(FontsTest, MissingBoldLeavesTheBoldTableEmptyAndUsesRegular) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    ui.boldFonts = true;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    EXPECT_EQ(gFonts.display, nullptr);
    for (auto& row : gFonts.bold)
        for (ImFont* f : row)
            EXPECT_EQ(f, nullptr);
    EXPECT_EQ(gFonts.fontBody, gFonts.regular[1][FontFace_Body]);
    EXPECT_EQ(gFonts.fontHeading, gFonts.regular[1][FontFace_Heading]);
    EXPECT_FLOAT_EQ(gFonts.fontHeading->FontSize, 22.0f);
}

TEST_F(FontsTest, MissingRegularLeavesFacesZeroAndOneNull) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    ui.boldFonts = false;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    for (auto& row : gFonts.regular) {
        EXPECT_EQ(row[FontFace_Small], nullptr);
        EXPECT_EQ(row[FontFace_Body], nullptr);
        EXPECT_NE(row[FontFace_Emphasis], nullptr);
    }
    // No body face: the built-in font fills all four current slots.
    ASSERT_NE(gFonts.fontBody, nullptr);
    EXPECT_EQ(gFonts.fontBody, ImGui::GetIO().FontDefault);
    EXPECT_EQ(gFonts.fontHeading, gFonts.fontBody);
    EXPECT_EQ(gFonts.fontSmall, gFonts.fontBody);
}

TEST_F(FontsTest, IconsMergeAtScaledSizeAndNewIconsAreRemapped) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium", "fa-solid-900"}))
        GTEST_SKIP() << "fonts-roboto or fonts-font-awesome is not installed";
    ui.boldFonts = false;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    ImFont* heading = gFonts.regular[1][FontFace_Heading];
    ASSERT_NE(heading, nullptr);
    const ImFontGlyph* bell = heading->FindGlyphNoFallback(0xF0F3);
    ASSERT_NE(bell, nullptr) << "an icon at its own code point";
    // Every program icon without a glyph of its own is drawn with its stand-in.
    for (int i = 0; i < kIconRemapCount; ++i) {
        const ImFontGlyph* g = heading->FindGlyphNoFallback(kIconRemaps[i].icon);
        EXPECT_NE(g, nullptr) << std::hex << kIconRemaps[i].icon;
    }
    // The icon font is rasterised at 0.78 x the face size: its glyphs are
    // narrower than the same icon in a face built at full size would be.
    EXPECT_LT(bell->Y1 - bell->Y0, 22.0f);
}

TEST_F(FontsTest, ScaledLoadKeepsLogicalSizes) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    LoadFonts(folder.dir.str(), 1.5f, ui);
    EXPECT_FLOAT_EQ(gFonts.regular[1][FontFace_Body]->FontSize, 27.0f);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0f / 1.5f);
}

TEST_F(FontsTest, ApplyFontPresetRules) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* a = atlas->AddFontDefault();
    ImFont* b = atlas->AddFontDefault();
    atlas->Build();
    ui.boldFonts = false;

    // Clamping.
    ApplyFontPreset(ui, 9);
    EXPECT_EQ(ui.fontSizePreset, 2);
    ApplyFontPreset(ui, -3);
    EXPECT_EQ(ui.fontSizePreset, 0);

    // Only the body face of the row: small keeps the old body.
    gFonts.fontBody = a;
    gFonts.regular[2][FontFace_Body] = b;
    ApplyFontPreset(ui, 2);
    EXPECT_EQ(gFonts.fontBody, b);
    EXPECT_EQ(gFonts.fontEmphasis, b);
    EXPECT_EQ(gFonts.fontHeading, b);
    EXPECT_EQ(gFonts.fontSmall, a);
    EXPECT_EQ(ImGui::GetIO().FontDefault, b);

    // An empty row: all four become the body that was current.
    ApplyFontPreset(ui, 0);
    EXPECT_EQ(gFonts.fontBody, b);
    EXPECT_EQ(gFonts.fontSmall, b);
    EXPECT_EQ(gFonts.fontEmphasis, b);
    EXPECT_EQ(gFonts.fontHeading, b);
}

} // namespace
