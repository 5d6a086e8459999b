// A Dear ImGui context without a renderer, for tests of drawing code: the
// built-in font, a 1280 x 720 display, 60 frames a second, the GLFW key map.
#pragma once

#include <imgui.h>

#include <functional>

class HeadlessImGui {
public:
    // fontCount copies of the built-in font, so tests can tell fonts apart.
    explicit HeadlessImGui(int fontCount = 1);
    ~HeadlessImGui();
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // NewFrame, draw(), Render.
    void Frame(const std::function<void()>& draw);
    // Holds key (a GLFW code) down for the next frame only.
    void PressKey(int key);

private:
    int pressedKey_ = -1;
};
