// Colours of model values: bus colours, shape colours, the curve-value ramp,
// alpha replacement and a card outline. Colours are packed 0xAABBGGRR.
#pragma once

#include <imgui.h>

#include <cstdint>

// Bus palette entry ((index mod 13) + 13) mod 13; negative indices wrap.
ImU32 GroupColor(int index);
// The shape's colour with alpha in the top byte; unknown shapes are grey.
ImU32 ShapeColor(int shape, int alpha);
// Ramp colour (alpha 200) of a curve value: the low colour up to 0.1, the
// mid colour at 0.5, the high colour from 0.9, straight lines between. The
// three colours are the "weightColor*" preferences of gUIState.
ImU32 ValueToRampColor(float v);
ImU32 WithAlpha(ImU32 col, int alpha);
// Outlines a card: rounding 5, thickness 1.4, col at alpha.
void OutlineRect(ImDrawList* list, const ImVec2& min, const ImVec2& max, ImU32 col, int alpha);
