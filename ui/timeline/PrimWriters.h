// Small primitives written straight into a draw list. A zoomed-out event
// lane draws thousands of short vertical lines and marker triangles a
// frame, and the list's general paths (a path built point by point, a
// scratch buffer, loops over any number of points) cost more than the few
// vertices they write.
#pragma once

#include <imgui.h>

// Writes exactly what list->AddLine(ImVec2(x, y0), ImVec2(x, y1), colour,
// thickness) writes: the same vertices, indices and commands. Lines the
// list draws another way (no textured anti-aliasing, a fractional
// thickness, a scaled fringe) go through AddLine.
void AddVerticalLine(ImDrawList* list, float x, float y0, float y1, ImU32 colour, float thickness);

// Writes exactly what list->AddTriangleFilled(a, b, c, colour) writes.
void AddFilledTriangle(ImDrawList* list, ImVec2 a, ImVec2 b, ImVec2 c, ImU32 colour);
