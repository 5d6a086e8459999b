/*
 * Checks the colour helpers against exact packed values: palette lookup by index, the value ramp,
 * alpha replacement, and a rectangle outline inspected through the vertices it adds to a headless
 * ImGui draw list.
 */
#include "ui/ColorHelpers.h"

#include "model/UIState.h"
#include "support/ImGuiHeadless.h"

#include <gtest/gtest.h>

namespace {

// Red sits in the lowest byte and alpha in the highest, so 0xC8D28C50 unpacks to R 80, G 140, B
// 210, A 200.
int R(ImU32 c) { return c & 0xFF; }
int G(ImU32 c) { return (c >> 8) & 0xFF; }
int B(ImU32 c) { return (c >> 16) & 0xFF; }
int A(ImU32 c) { return (c >> 24) & 0xFF; }

TEST(GroupColor, WrapsBothWays) {
    EXPECT_EQ(GroupColor(13), GroupColor(0));
    EXPECT_EQ(GroupColor(-1), GroupColor(12));
    EXPECT_EQ(GroupColor(1), 0xC8D28C50u);
    // The palette repeats every 13 entries; -27 + 3 * 13 = 12, whereas a bare % would leave -1.
    EXPECT_EQ(A(GroupColor(-27)), 200);
}

TEST(ShapeColor, KnownAndUnknownShapes) {
    EXPECT_EQ(ShapeColor(0, 200), 0xC882B450u);
    EXPECT_EQ(ShapeColor(7, 255), 0xFF969696u);
    EXPECT_EQ(ShapeColor(-1, 10), 0x0A969696u);
}

// Values outside 0.1 to 0.9 take the end colours. 0.3 is halfway from 0.1 to 0.5, so red is (68 +
// 33) / 2 = 50.5, cut to 50.
TEST(ValueToRampColor, DefaultRamp) {
    struct Case {
        float v;
        int r, g, b;
    } cases[] = {
        {0.5f, 33, 145, 140}, {0.3f, 50, 73, 112}, {-3.0f, 68, 1, 84},
        {0.1f, 68, 1, 84},    {0.95f, 253, 231, 37}, {0.9f, 253, 231, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        const ImU32 col = ValueToRampColor(c.v);
        EXPECT_EQ(R(col), c.r);
        EXPECT_EQ(G(col), c.g);
        EXPECT_EQ(B(col), c.b);
        EXPECT_EQ(A(col), 200);
    }
}

TEST(WithAlpha, KeepsColourBytes) {
    EXPECT_EQ(WithAlpha(0x12345678u, 0xAB), 0xAB345678u);
    EXPECT_EQ(WithAlpha(0xFF000000u, 0), 0u);
}

TEST(OutlineRect, DrawsOneOutlineInTheGivenAlpha) {
    HeadlessImGui imgui;
    imgui.Frame([] {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        const int before = list->VtxBuffer.Size;
        OutlineRect(list, ImVec2(10, 10), ImVec2(100, 50), 0xFF112233u, 150);
        ASSERT_GT(list->VtxBuffer.Size, before);
        // Anti-aliased: the fringe vertices fade to 0, the line itself is at 150.
        int at150 = 0;
        for (int i = before; i < list->VtxBuffer.Size; ++i) {
            const int a = A(list->VtxBuffer[i].col);
            EXPECT_TRUE(a == 150 || a == 0) << a;
            at150 += a == 150;
        }
        EXPECT_GT(at150, 0);
        // Alpha is masked off because a fringe vertex keeps the line's RGB.
        EXPECT_EQ(list->VtxBuffer[before + 1].col & 0xFFFFFFu, 0x112233u);
    });
}

} // namespace
