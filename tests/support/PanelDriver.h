// Drives a side tab in a headless Dear ImGui context the way a user does:
// frames with the pointer at a place, clicks, double-clicks, drags, typed
// text, and finding where an item was drawn by hovering over the panel.
#pragma once

#include "support/ImGuiHeadless.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

class PanelDriver {
public:
    // draw(layout) is called inside a full-window "##main" like the frame's.
    explicit PanelDriver(std::function<void(const UILayout&)> draw, float width = 1280.0f, float height = 720.0f);
    ~PanelDriver();
    PanelDriver(const PanelDriver&) = delete;
    PanelDriver& operator=(const PanelDriver&) = delete;

    void Frame(ImVec2 mouse = ImVec2(-100, -100), bool down = false, float wheel = 0.0f);
    void Click(ImVec2 at);
    void DoubleClick(ImVec2 at);
    void Drag(ImVec2 from, ImVec2 to);
    // Clicks at `at`, then types text and presses Enter.
    void Type(ImVec2 at, const std::string& text, bool enter = true);
    void PressKey(int key);

    // A point on the item `label` of the first shown window whose name
    // contains `window` (just inside its top left corner), found by hovering that
    // window in steps, scrolling it down half a page at a time from its top;
    // nullopt when no point hovers it.
    // Items inside PushID scopes are named by the path of scope ids, the
    // label last.
    struct IdPart {
        IdPart(const char* t) : text(t) {}
        IdPart(int n) : number(n) {}
        const char* text = nullptr;
        int number = 0;
    };
    std::optional<ImVec2> Find(const char* window, std::initializer_list<IdPart> path, float step = 4.0f);
    std::optional<ImVec2> Find(const char* window, const char* label, float step = 4.0f) {
        return Find(window, {IdPart(label)}, step);
    }

    // With captureText set, shownText() is the text Dear ImGui drew in the
    // last frame (labels, values, tooltips; not text put straight into a draw
    // list), lines as ImGui logs them. ImGui ends its log where the first
    // window of its own (a popup, a tooltip) ends, so text drawn after that
    // is missing.
    bool captureText = false;
    const std::string& shownText() const { return shownText_; }

    const UILayout& layout() const { return layout_; }
    HeadlessImGui& imgui() { return imgui_; }

private:
    HeadlessImGui imgui_;
    std::function<void(const UILayout&)> draw_;
    UILayout layout_;
    float width_, height_;
    std::string shownText_;
    std::string logPath_;
};
