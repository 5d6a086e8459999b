// Headless Dear ImGui context (see ImGuiHeadless.h).
#include "support/ImGuiHeadless.h"

#include <cstdint>

HeadlessImGui::HeadlessImGui(int fontCount) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    // A null name stops ImGui loading and saving its settings file, so window state doesn't pass
    // from one run to the next.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // As the program's OpenGL 3 renderer: one draw list may pass 65,536
    // vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Each pair ties an ImGui key to its slot in KeysDown. PressKey(258) sets KeysDown[258], which
    // ImGui reads as Tab through KeyMap.
    const int keys[][2] = {{ImGuiKey_Tab, 258},       {ImGuiKey_LeftArrow, 263}, {ImGuiKey_RightArrow, 262},
                           {ImGuiKey_UpArrow, 265},   {ImGuiKey_DownArrow, 264}, {ImGuiKey_PageUp, 266},
                           {ImGuiKey_PageDown, 267},  {ImGuiKey_Home, 268},      {ImGuiKey_End, 269},
                           {ImGuiKey_Insert, 260},    {ImGuiKey_Delete, 261},    {ImGuiKey_Backspace, 259},
                           {ImGuiKey_Space, 32},      {ImGuiKey_Enter, 257},     {ImGuiKey_Escape, 256},
                           {ImGuiKey_KeyPadEnter, 335}, {ImGuiKey_A, 65},        {ImGuiKey_C, 67},
                           {ImGuiKey_V, 86},          {ImGuiKey_X, 88},          {ImGuiKey_Y, 89},
                           {ImGuiKey_Z, 90}};
    for (const auto& k : keys)
        io.KeyMap[k[0]] = k[1];
    for (int i = 0; i < fontCount; ++i)
        io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // NewFrame needs a built font atlas, and asking for the pixels builds it. The pixels
    // themselves aren't used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

HeadlessImGui::~HeadlessImGui() { ImGui::DestroyContext(); }

// The key goes down before NewFrame, which is where ImGui samples it, and up again after Render,
// so the following frame sees the release. One key is held at most: a second PressKey before the
// frame replaces the first.
void HeadlessImGui::Frame(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    if (pressedKey_ >= 0)
        io.KeysDown[pressedKey_] = true;
    ImGui::NewFrame();
    if (draw)
        draw();
    ImGui::Render();
    if (pressedKey_ >= 0)
        io.KeysDown[pressedKey_] = false;
    pressedKey_ = -1;
}

void HeadlessImGui::PressKey(int key) { pressedKey_ = key; }
