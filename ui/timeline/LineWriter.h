// Vertical lines written straight into a draw list. A zoomed-out event lane
// draws thousands of short vertical lines a frame, and the general polyline
// path (normals, a scratch buffer, a loop per point) costs more than the
// four vertices it writes.
#pragma once

#include <imgui.h>

// Writes exactly what list->AddLine(ImVec2(x, y0), ImVec2(x, y1), colour,
// thickness) writes: the same vertices, indices and commands. Lines the
// list draws another way (no textured anti-aliasing, a fractional
// thickness, a scaled fringe) go through AddLine.
void AddVerticalLine(ImDrawList* list, float x, float y0, float y1, ImU32 colour, float thickness);
