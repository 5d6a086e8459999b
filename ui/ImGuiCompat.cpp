// Dear ImGui 1.86 shims that need a body.
#include "ui/ImGuiCompat.h"

#include <imgui_internal.h>

#include <cstring>

void QfClearHeldInput() {
    // Commands also run where no interface exists (tests, a scripted run
    // before the first frame): nothing is held there.
    if (!ImGui::GetCurrentContext())
        return;
    ImGuiIO& io = ImGui::GetIO();
    std::memset(io.KeysDown, 0, sizeof(io.KeysDown));
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
    for (bool& down : io.MouseDown)
        down = false;
    if (ImGui::GetCurrentContext())
        ImGui::ClearActiveID();
}
