// Side-tab driver (see PanelDriver.h).
#include "support/PanelDriver.h"

#include <imgui_internal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

PanelDriver::PanelDriver(std::function<void(const UILayout&)> draw, float width, float height)
    : draw_(std::move(draw)), width_(width), height_(height) {
    // A window takes the pointer from its second frame on.
    Frame();
    Frame();
}

PanelDriver::~PanelDriver() {
    if (!logPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove(logPath_, ec);
    }
}

void PanelDriver::Frame(ImVec2 mouse, bool down, float wheel) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width_, height_);
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    io.MouseWheel = wheel;
    layout_ = ComputeUILayout(width_, height_, 13.0f, false, false, 0.0f);
    imgui_.Frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
        ImGui::PopStyleVar();
        // ImGui empties a log buffer when it closes the log at the end of any
        // window of its own, so the log goes to a file, which keeps what was
        // written. Depth 0: logging must not open tree nodes the panel keeps
        // closed.
        if (captureText) {
            static std::atomic<int> serial{0};
            if (logPath_.empty())
                logPath_ = (std::filesystem::temp_directory_path() /
                            ("qf-panel-text-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
                               .string();
            std::ofstream(logPath_, std::ios::trunc).close();
            ImGui::LogToFile(0, logPath_.c_str());
        }
        draw_(layout_);
        if (captureText) {
            if (ImGui::GetCurrentContext()->LogEnabled)
                ImGui::LogFinish();
            std::ifstream in(logPath_, std::ios::binary);
            shownText_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ImGui::End();
    });
}

void PanelDriver::Click(ImVec2 at) {
    Frame(at);
    Frame(at, true);
    Frame(at);
}

void PanelDriver::DoubleClick(ImVec2 at) {
    Click(at);
    Frame(at, true);
    Frame(at);
}

void PanelDriver::Drag(ImVec2 from, ImVec2 to) {
    Frame(from);
    Frame(from, true);
    for (int i = 1; i <= 6; ++i)
        Frame(ImVec2(from.x + (to.x - from.x) * i / 6, from.y + (to.y - from.y) * i / 6), true);
    Frame(to);
}

void PanelDriver::Type(ImVec2 at, const std::string& text, bool enter) {
    Click(at);
    ImGuiIO& io = ImGui::GetIO();
    for (char c : text) {
        io.AddInputCharacter(static_cast<unsigned char>(c));
        Frame(at);
    }
    if (enter) {
        imgui_.PressKey(257);
        Frame(at);
    }
    Frame(at);
}

void PanelDriver::PressKey(int key) {
    imgui_.PressKey(key);
    Frame();
}

std::optional<ImVec2> PanelDriver::Find(const char* window, std::initializer_list<IdPart> path, float step) {
    // A popup opened by the last click sizes itself over its first frames.
    Frame();
    Frame();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* target = nullptr;
    for (ImGuiWindow* w : g.Windows)
        if (w->WasActive && std::strstr(w->Name, window)) {
            target = w;
            break;
        }
    if (!target)
        return std::nullopt;
    ImGuiID id = target->ID;
    for (const IdPart& part : path)
        id = part.text ? ImHashStr(part.text, 0, id) : ImHashData(&part.number, sizeof part.number, id);
    // Scrolled from the top a page at a time until the item shows.
    target->Scroll.y = 0.0f;
    for (int page = 0; page < 20; ++page) {
        const ImVec2 lo = target->InnerClipRect.Min, hi = target->InnerClipRect.Max;
        for (float y = lo.y + 1; y < hi.y; y += step)
            for (float x = lo.x + 1; x < hi.x; x += step) {
                Frame(ImVec2(x, y));
                if (g.HoveredId == id) {
                    Frame();
                    return ImVec2(x + 1, y + 1);
                }
            }
        if (target->Scroll.y >= target->ScrollMax.y)
            break;
        ImGui::SetScrollY(target, std::min(target->ScrollMax.y, target->Scroll.y + (hi.y - lo.y) * 0.5f));
        Frame();
    }
    return std::nullopt;
}
