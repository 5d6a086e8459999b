#include "ui/WidgetSpots.h"

#include "support/ImGuiHeadless.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One frame of a 200 x 100 window at (100, 50) holding a button at its top,
// one a little past its bottom edge (half of it showing) and one scrolled
// far out of sight; the spots the frame noted, as the report lists them.
std::string FrameSpots(HeadlessImGui& imgui, float scale) {
    imgui.Frame([] {
        ImGui::SetNextWindowPos(ImVec2(100, 50));
        ImGui::SetNextWindowSize(ImVec2(200, 100));
        ImGui::Begin("##spots", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos(ImVec2(110, 60));
        ImGui::Button("##top", ImVec2(40, 20));
        NoteWidgetSpot("##top");
        ImGui::SetCursorScreenPos(ImVec2(110, 140));
        ImGui::Button("half row", ImVec2(40, 20));
        NoteWidgetSpot("half row", 3);
        ImGui::SetCursorScreenPos(ImVec2(110, 400));
        ImGui::Button("##gone", ImVec2(40, 20));
        NoteWidgetSpot("##gone");
        NoteWidgetRect("card", -1, ImVec2(120, 70), ImVec2(180, 90));
        ImGui::End();
    });
    return TakeWidgetSpots(scale);
}

TEST(WidgetSpots, ListsTheVisibleCentresOfTheFramesNamedWidgets) {
    HeadlessImGui imgui;
    // Nothing is noted until the report asks for it.
    EnableWidgetSpots(false);
    EXPECT_EQ(FrameSpots(imgui, 1.0f), "");
    EnableWidgetSpots(true);
    // The half-shown row counts its visible part (140 down to the window's
    // clip edge, a pixel inside its border: 144.5 at the centre); the widget
    // out of sight is not listed, so a test waiting for it waits on.
    EXPECT_EQ(FrameSpots(imgui, 1.0f), "top@130,70 half_row3@130,145 card@150,80 ");
    // Window pixels at a scale of 2, and each frame lists only its own.
    EXPECT_EQ(FrameSpots(imgui, 2.0f), "top@260,140 half_row3@260,289 card@300,160 ");
    EXPECT_EQ(TakeWidgetSpots(1.0f), "");
    EnableWidgetSpots(false);
}

} // namespace
