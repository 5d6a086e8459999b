#include "ui/timeline/PrimWriters.h"

#include "support/ImGuiHeadless.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// The two lists' vertices, indices and commands are byte for byte alike.
void ExpectSameLists(const ImDrawList& a, const ImDrawList& b, const char* what) {
    ASSERT_EQ(a.VtxBuffer.Size, b.VtxBuffer.Size) << what;
    ASSERT_EQ(a.IdxBuffer.Size, b.IdxBuffer.Size) << what;
    ASSERT_EQ(a.CmdBuffer.Size, b.CmdBuffer.Size) << what;
    EXPECT_EQ(std::memcmp(a.VtxBuffer.Data, b.VtxBuffer.Data, (size_t)a.VtxBuffer.Size * sizeof(ImDrawVert)), 0) << what;
    EXPECT_EQ(std::memcmp(a.IdxBuffer.Data, b.IdxBuffer.Data, (size_t)a.IdxBuffer.Size * sizeof(ImDrawIdx)), 0) << what;
    for (int c = 0; c < a.CmdBuffer.Size; ++c) {
        const ImDrawCmd &x = a.CmdBuffer[c], &y = b.CmdBuffer[c];
        EXPECT_EQ(x.ElemCount, y.ElemCount) << what << " command " << c;
        EXPECT_EQ(x.IdxOffset, y.IdxOffset) << what << " command " << c;
        EXPECT_EQ(x.VtxOffset, y.VtxOffset) << what << " command " << c;
        EXPECT_EQ(x.TextureId, y.TextureId) << what << " command " << c;
        EXPECT_EQ(std::memcmp(&x.ClipRect, &y.ClipRect, sizeof x.ClipRect), 0) << what << " command " << c;
    }
    EXPECT_EQ(a._VtxCurrentIdx, b._VtxCurrentIdx) << what;
}

struct Line {
    float x, y0, y1, thickness;
    ImU32 colour;
};

// Draws with the list's own call into the foreground list and with the
// writer into the background list, after `before` rectangles in each (a
// list past 65,536 vertices opens a new command), and compares the lists.
void CompareWrites(int before, const std::function<void(ImGuiStyle&)>& style,
                   const std::function<void(ImDrawList* reference, ImDrawList* written)>& draw, const char* what) {
    HeadlessImGui imgui;
    style(ImGui::GetStyle());
    imgui.Frame([&] {
        ImDrawList* reference = ImGui::GetForegroundDrawList();
        ImDrawList* written = ImGui::GetBackgroundDrawList();
        for (ImDrawList* list : {reference, written})
            for (int k = 0; k < before; ++k)
                list->AddRectFilled(ImVec2((float)(k % 100), 1.0f), ImVec2((float)(k % 100) + 1.0f, 3.0f), 0xFF102030u);
        draw(reference, written);
        ExpectSameLists(*reference, *written, what);
    });
}

void CompareLines(const std::vector<Line>& lines, int before, bool texturedLines, const char* what) {
    CompareWrites(
        before, [&](ImGuiStyle& style) { style.AntiAliasedLinesUseTex = texturedLines; },
        [&](ImDrawList* reference, ImDrawList* written) {
            for (const Line& l : lines) {
                reference->AddLine(ImVec2(l.x, l.y0), ImVec2(l.x, l.y1), l.colour, l.thickness);
                AddVerticalLine(written, l.x, l.y0, l.y1, l.colour, l.thickness);
            }
        },
        what);
}

TEST(AddVerticalLine, WritesWhatAddLineWrites) {
    // Positions on and off the pixel grid, both directions, long, short and
    // empty lines, whole and fractional thicknesses, clear and faint
    // colours: the textured lines are written here, the rest handed to
    // AddLine, and every list ends up alike.
    std::vector<Line> lines;
    const float xs[] = {0.0f, 10.25f, 99.5f, 1000.7f, -3.3f, 1919.99f};
    const float spans[][2] = {{5, 29}, {29, 5}, {7.5f, 7.5f}, {0.1f, 1000.9f}, {100, 100.25f}, {-4, 60}};
    const float thicknesses[] = {1.0f, 2.0f, 3.0f, 1.5f, 0.5f, 7.0f};
    const ImU32 colours[] = {0xFFFFFFFFu, 0x1400A0F0u, 0x00FFFFFFu, 0x64646464u};
    for (float x : xs)
        for (const auto& s : spans)
            for (float t : thicknesses)
                for (ImU32 c : colours) lines.push_back(Line{x, s[0], s[1], t, c});
    CompareLines(lines, 0, true, "textured lines");
    CompareLines(lines, 0, false, "untextured lines");
}

TEST(AddVerticalLine, SplitsCommandsWhereAddLineDoes) {
    // Past 65,536 vertices a list with 16-bit indices opens a new command:
    // lines written across that point split exactly as AddLine's do.
    std::vector<Line> lines;
    for (int k = 0; k < 40; ++k) lines.push_back(Line{10.0f + (float)k * 1.5f, 2.0f, 26.0f, 2.0f, 0xFF00FF00u});
    CompareLines(lines, 16378, true, "across the vertex limit");
}

TEST(AddFilledTriangle, WritesWhatAddTriangleFilledWrites) {
    // Marker triangles on and off the pixel grid, both windings, thin and
    // degenerate ones, clear colours, with and without anti-aliased fills,
    // and across the list's vertex limit.
    const float xs[] = {0.0f, 10.25f, 99.5f, 1000.7f, -3.3f, 1919.99f, 7.0f / 3.0f};
    const ImU32 colours[] = {0xFFFFFFFFu, 0x6400A0F0u, 0x00FFFFFFu};
    auto draw = [&](ImDrawList* reference, ImDrawList* written) {
        for (float x : xs)
            for (ImU32 c : colours) {
                const ImVec2 shapes[][3] = {{{x - 5, 40}, {x + 5, 40}, {x, 46}},
                                            {{x + 5, 40}, {x - 5, 40}, {x, 46}},
                                            {{x, 1}, {x + 0.01f, 300}, {x - 200, 2}},
                                            {{x, 5}, {x, 5}, {x, 5}},
                                            {{x, 5}, {x + 3, 5}, {x + 6, 5}}};
                for (const auto& t : shapes) {
                    reference->AddTriangleFilled(t[0], t[1], t[2], c);
                    AddFilledTriangle(written, t[0], t[1], t[2], c);
                }
            }
    };
    for (bool antiAliased : {true, false})
        for (int before : {0, 16380})
            CompareWrites(
                before, [&](ImGuiStyle& style) { style.AntiAliasedFill = antiAliased; }, draw,
                antiAliased ? "anti-aliased" : "plain");
}

}  // namespace
