// The busy overlay (see BusyOverlay.h).
#include "ui/BusyOverlay.h"

#include "model/ThemeColors.h"
#include "ui/MainFrame.h"
#include "ui/ImGuiCompat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr float kPi = 3.14159265358979f;

// Three rings grow from the centre to a radius of 100, their phases 30 degrees apart within a
// quarter turn, so one starts again while the others are still growing.
void DrawSpinner(ImDrawList* list, float cx, float cy, int alpha, float base) {
    ImVec2 points[41];
    for (int i = 0; i < 3; ++i) {
        const float s = std::sin(std::fmod(i * kPi / 6.0f + base, kPi / 2.0f));
        const float r = 100.0f * s;
        // Beyond half size a ring fades linearly, at s = 0.75 to half its alpha, and reaches 0 at
        // full size, which hides its jump back to the centre.
        const int ringAlpha = static_cast<int>(alpha * (s > 0.5f ? 2.0f - 2.0f * s : 1.0f));
        if (ringAlpha < 2 || r < 0.5f)
            continue;
        // Forty steps of pi / 20 make a full turn; the 41st point repeats the first and closes the
        // ring.
        for (int j = 0; j <= 40; ++j) {
            const float angle = j * kPi / 20.0f + base;
            points[j] = ImVec2(cx + r * std::cos(angle), cy + r * std::sin(angle));
        }
        list->AddPolyline(points, 41, IM_COL32(255, 255, 255, ringAlpha), 0, 10.0f);
    }
}

} // namespace

void DrawBusyOverlay(UIState& ui, double now, bool backdropBottomUp) {
    const ImGuiIO& io = ImGui::GetIO();
    // Read once, so the window flags and the Cancel button agree for the whole frame even if the
    // task ends meanwhile.
    const bool done = ui.workers.busyDone.load();
    const bool interactive = ui.workers.busyCancellable && !done;
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (!interactive)
        flags |= ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNav;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##busy", nullptr, flags);
    // Begin has already used the padding, so it is popped here to keep it from later windows.
    ImGui::PopStyleVar();

    const float t = static_cast<float>(now - ui.workers.busyStartTime);
    // Nothing shows for the first 0.2 s, then the overlay fades in over 0.3 s (t = 0.35 gives
    // 0.5), so a short task does not flash.
    const float a = std::clamp((t - 0.2f) / 0.3f, 0.0f, 1.0f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 size = io.DisplaySize;
    if (ui.workers.busyBackdrop) {
        const ImTextureID tex = reinterpret_cast<ImTextureID>(ui.workers.busyBackdrop);
        // A backdrop stored bottom row first is turned upright by swapping the vertical texture
        // coordinates.
        list->AddImage(tex, ImVec2(0, 0), size, ImVec2(0, backdropBottomUp ? 1.0f : 0.0f),
                       ImVec2(1, backdropBottomUp ? 0.0f : 1.0f));
    }
    list->AddRectFilled(ImVec2(0, 0), size, ThemeColor(9, static_cast<int>(a * 140)));

    if (a > 0.01f) {
        const float cx = size.x * 0.5f, cy = size.y * 0.5f - 24.0f;
        const int alpha = static_cast<int>(a * 220);
        DrawSpinner(list, cx, cy, alpha, static_cast<float>(now) * 0.5f);
        if (ui.workers.busyLabel[0]) {
            const float w = ImGui::CalcTextSize(ui.workers.busyLabel).x;
            list->AddText(ImVec2(cx - w * 0.5f, cy + 116.0f), ThemeColor(17, alpha), ui.workers.busyLabel);
        }
        const float progress = ui.workers.busyProgress.load();
        // Negative progress means the amount is unknown: no bar is drawn and what lies below moves
        // up.
        const bool bar = progress >= 0.0f;
        if (bar) {
            list->AddRectFilled(ImVec2(cx - 100, cy + 140), ImVec2(cx + 100, cy + 143),
                                ThemeColor(2, static_cast<int>(a * 120)), 2.0f);
            const float fill = std::clamp(progress, 0.0f, 1.0f) * 200.0f;
            if (fill > 0.0f)
                list->AddRectFilled(ImVec2(cx - 100, cy + 140), ImVec2(cx - 100 + fill, cy + 143),
                                    ThemeColor(17, static_cast<int>(a * 200)), 2.0f);
        }
        // The button waits until the fade is past half, about 0.35 s after the start.
        if (interactive && a > 0.5f) {
            ImGui::SetCursorPos(ImVec2(cx - 40, cy + (bar ? 156.0f : 140.0f)));
            ImGui::PushStyleColor(ImGuiCol_Button, QfColorVec(gThemeColors[27]));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, QfColorVec(gThemeColors[28]));
            ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(gThemeColors[17]));
            // This only raises the flag; the overlay stays until its caller stops drawing it.
            if (ImGui::Button("Cancel", ImVec2(80, 24)))
                ui.workers.busyCancel.store(true);
            ImGui::PopStyleColor(3);
        }
        // What the door said of a command given meanwhile (it waits for the
        // task, or was refused): the footer is under the overlay.
        if (ui.project.statusDuration > 0.0f && !ui.project.statusText.empty()) {
            const char* said = ui.project.statusText.c_str();
            const float w = ImGui::CalcTextSize(said).x;
            // With a bar the button spans 156 to 180, so 192 clears it. The test is interactive
            // rather than the button's visibility, so the text does not jump when the button
            // appears.
            const float y = cy + (interactive ? 192.0f : bar ? 160.0f : 146.0f);
            list->AddText(ImVec2(cx - w * 0.5f, y), StatusMessageColour(ui.project.statusKind, ui.project.statusDuration),
                          said);
        }
    }
    ImGui::End();
}
