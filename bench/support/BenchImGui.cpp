/*
 * Sets up Dear ImGui so that whole frames can be built with no window or graphics back-end; the
 * context must exist before a frame is run.
 */
#include "support/BenchImGui.h"

#include <imgui.h>

#include <cstdint>

BenchImGuiContext::BenchImGuiContext() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    // No settings file is read or written, so window positions from an earlier run cannot change
    // the figures.
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // Asking for the pixels above builds the font atlas, which NewFrame needs. Nothing is
    // uploaded: the id is only a non-zero placeholder for the draw commands.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

BenchImGuiContext::~BenchImGuiContext() { ImGui::DestroyContext(); }

void BareImGuiFrame() {
    ImGui::NewFrame();
    ImGui::Begin("##bare");
    ImGui::End();
    ImGui::Render();
}
