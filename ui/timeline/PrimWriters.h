// Small primitives written straight into a draw list. A zoomed-out event
// lane draws thousands of short vertical lines and marker triangles a
// frame, and the list's general paths (a path built point by point, a
// scratch buffer, loops over any number of points) cost more than the few
// vertices they write.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <vector>

// Writes exactly what list->AddLine(ImVec2(x, y0), ImVec2(x, y1), colour,
// thickness) writes: the same vertices, indices and commands. Lines the
// list draws another way (no textured anti-aliasing, a fractional
// thickness, a scaled fringe) go through AddLine.
void AddVerticalLine(ImDrawList* list, float x, float y0, float y1, ImU32 colour, float thickness);

// Writes exactly what list->AddTriangleFilled(a, b, c, colour) writes.
void AddFilledTriangle(ImDrawList* list, ImVec2 a, ImVec2 b, ImVec2 c, ImU32 colour);

// A plain filled rectangle.
struct PlainRect {
    float x0, y0, x1, y1;
    ImU32 colour;
};
// Writes rectangles (from `from` on) exactly as PrimRect writes them, in
// reservations of at most 8,192 (the draw list starts a new command past
// 65,536 vertices), without a call per rectangle.
void WritePlainRects(ImDrawList* list, const std::vector<PlainRect>& rects, size_t from = 0);
