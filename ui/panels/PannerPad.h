// The panner pad: a square on which an event's surround position is dragged
// (left -1 .. right +1, rear -1 .. front +1), five speaker buttons around it
// that snap the position to a speaker, and a height bar beside it. Every
// gesture starts with exactly one undo step on the frame it begins; the
// callbacks change the model and take none themselves.
#pragma once

#include <imgui.h>

#include <functional>

// The pad's geometry for a radius: the square's half size r, the height
// bar's scale hb and the pad's centre x (shifted 9 to the left when there is
// a height bar).
struct PannerPadGeometry {
    float hb = 11.0f;
    float r = 0.0f;
    float cx = 0.0f;
    float cy = 0.0f;
};
PannerPadGeometry ComputePannerPad(ImVec2 centre, float radius, bool heightBar);

// Draws into the current window; onHeight may be empty (no height bar).
void PannerPad(ImU32 accent, ImVec2 centre, float radius, const char* id, bool manual, float x, float y, float z,
               const std::function<void(float x, float y)>& onPosition, const std::function<void()>& onReset,
               const std::function<void(float z)>& onHeight);
