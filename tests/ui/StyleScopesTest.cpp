/*
 * Checks the scope guards that push ImGui colours, style variables and fonts when built and pop
 * them when destroyed. The tests compare the depths of ImGui's three stacks around a guard's
 * lifetime, or read the style while a guard is alive. Guards take their values from the global
 * theme, fonts and preferences, so a test sets those globals before building a guard. Guards are
 * built inside a headless frame, which supplies the ImGui context.
 */
#include "ui/StyleScopes.h"

#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "support/ImGuiHeadless.h"
#include "ui/Fonts.h"
#include "ui/Widgets.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

struct Depths {
    int colors, vars, fonts;
    bool operator==(const Depths&) const = default;
};

// Reads the stack sizes from ImGui's internal context, so a context has to exist when this is
// called.
Depths Current() {
    const ImGuiContext& g = *GImGui;
    return {g.ColorStack.Size, g.StyleVarStack.Size, g.FontStack.Size};
}

struct StyleScopesTest : ::testing::Test {
    HeadlessImGui imgui{2};
    // These globals outlive the fixture, while the font pointers belong to its atlas. TearDown
    // runs before the imgui member is destroyed, so the next test doesn't inherit dangling fonts.
    void TearDown() override {
        gFonts = UIFonts{};
        gUIState.prefs.fontSizePreset = FontSizePreset::Medium;
    }
};

TEST_F(StyleScopesTest, EveryGuardLeavesTheStacksAsItFoundThem) {
    // With and without fonts loaded (a null font is not pushed).
    for (bool fonts : {false, true}) {
        SCOPED_TRACE(fonts);
        if (fonts) {
            ImFont* f = ImGui::GetIO().Fonts->Fonts[0];
            gFonts.fontSmall = f;
            // Column 0 is filled in each row, so the size preset in force doesn't decide whether a
            // font is found.
            for (auto& row : gFonts.regular)
                row[0] = f;
        }
        imgui.Frame([&] {
            const Depths before = Current();
            const std::function<void()> guards[] = {
                [] { ColorScope g; },       [] { ColorScopePanel g; },     [] { ColorScopeText g; },
                [] { ColorScopeTint g; },   [] { StyleScopeFrame g; },     [] { StyleScopeList g; },
                [] { MixerStyleScopeA g(true); }, [] { MixerStyleScopeA g(false); },
                [] { MixerStyleScopeB g(true); }, [] { MixerStyleScopeB g(false); },
                [] { StyleScopePopup g; },  [] { LibraryStyleScope g; },   [] { PanelStyleScope g; },
                [] { TooltipStyleScope g; },
            };
            for (const auto& guard : guards) {
                // The guard is a local of the lambda, so it has been both built and destroyed by
                // the time the call returns.
                guard();
                EXPECT_EQ(Current(), before);
            }
            // Nested, and unwound by an exception.
            try {
                StyleScopePopup popup;
                TooltipStyleScope tooltip;
                ColorScope accent;
                // With fonts loaded the three guards push two fonts between them; with null fonts
                // they must push none, or the pops would not match.
                EXPECT_EQ(Current().fonts, before.fonts + (fonts ? 2 : 0));
                throw std::runtime_error("early exit");
            } catch (const std::runtime_error&) {
            }
            EXPECT_EQ(Current(), before);
        });
    }
}

TEST_F(StyleScopesTest, GuardsReadTheThemeWhenBuilt) {
    imgui.Frame([] {
        {
            MixerStyleScopeA muted(true);
            // GetColorU32 multiplies in the style's global alpha, so these exact matches rely on
            // that alpha being 1.
            EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Button), gThemeColors[37]);
            EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Text), gThemeColors[41]);
        }
        {
            MixerStyleScopeA open(false);
            EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Button), ThemeColor(2, 200));
            EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_ButtonHovered), gThemeColors[40]);
            EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_ButtonActive), ThemeColor(2, 160));
        }
        {
            StyleScopeFrame frame;
            EXPECT_EQ(ImGui::GetStyle().FramePadding.x, ImGui::GetStyle().FramePadding.y);
        }
    });
}

TEST_F(StyleScopesTest, TooltipFontPresetIsClamped) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* small0 = atlas->Fonts[0];
    ImFont* small2 = atlas->Fonts[1];
    gFonts.regular[0][0] = small0;
    gFonts.regular[2][0] = small2;
    // Both presets lie outside the table: 5 must land on row 2 and -1 on row 0. Row 1 stays null,
    // so ending up there would not pass.
    for (auto [preset, expected] : {std::pair{5, small2}, std::pair{-1, small0}}) {
        gUIState.prefs.fontSizePreset = static_cast<FontSizePreset>(preset);
        imgui.Frame([&] {
            TooltipStyleScope tooltip;
            EXPECT_EQ(ImGui::GetFont(), expected);
        });
    }
}

TEST_F(StyleScopesTest, TooltipDrawsInsideItsScope) {
    imgui.Frame([] {
        ImGui::Begin("w");
        ImGui::Button("b");
        const Depths before = Current();
        // The text is an argument to "%s", so its %n is printed as plain characters and not read
        // as a conversion.
        Tooltip("%s", "untrusted %n text");
        EXPECT_EQ(Current(), before);
        ImGui::End();
    });
}

} // namespace
