// Colour helpers (see ColorHelpers.h).
#include "ui/ColorHelpers.h"

#include "model/UIState.h"

namespace {

// Entries carry their own alpha in the top byte (0xC8 = 200), so GroupColor returns them as they
// are.
const ImU32 kGroupColors[13] = {0xC864737D, 0xC8D28C50, 0xC882B450, 0xC85082C8, 0xC8C86EAA, 0xC88C64D2, 0xC8C8AF78,
                                0xC85AB4C8, 0xC86EBE8C, 0xC86E78C8, 0xC8BE966E, 0xC87896BE, 0xC8C88C96};
// The top byte is zero here: ShapeColor ORs the caller's alpha into it, and a set bit would show
// through.
const ImU32 kShapeColors[7] = {0x82B450, 0xD28C50, 0x6487A0, 0xB9C3C8, 0x50B4F0, 0x918C8C, 0xA5AF96};

int Channel(ImU32 c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }

} // namespace

// C++ remainders keep the sign, so index -1 gives -1, then 12 after adding 13.
ImU32 GroupColor(int index) { return kGroupColors[((index % 13) + 13) % 13]; }

ImU32 ShapeColor(int shape, int alpha) {
    const ImU32 rgb = shape >= 0 && shape < 7 ? kShapeColors[shape] : 0x969696u;
    return rgb | (static_cast<ImU32>(alpha & 0xFF) << 24);
}

ImU32 ValueToRampColor(float v) {
    const auto packed = [](const ColorBytes& c) { return IM_COL32(c.r, c.g, c.b, 255); };
    const ImU32 low = packed(gUIState.prefs.weightColors[0]), mid = packed(gUIState.prefs.weightColors[1]),
                high = packed(gUIState.prefs.weightColors[2]);
    // NaN fails both comparisons and passes through the clamp unchanged, hence the separate test
    // after it.
    v = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    if (v != v) // NaN
        v = 0.0f;
    if (v <= 0.1f)
        return WithAlpha(low, 200);
    if (v >= 0.9f)
        return WithAlpha(high, 200);
    const ImU32 a = v < 0.5f ? low : mid;
    const ImU32 b = v < 0.5f ? mid : high;
    // Each half of the ramp spans 0.4, so 0.3 gives t = 0.5, halfway from low to mid, and 0.7 lies
    // halfway from mid to high.
    const float t = v < 0.5f ? (v - 0.1f) / 0.4f : (v - 0.5f) / 0.4f;
    ImU32 out = 200u << 24;
    for (int shift : {0, 8, 16}) {
        const int c = static_cast<int>(Channel(a, shift) * (1.0f - t) + Channel(b, shift) * t);
        out |= static_cast<ImU32>(c & 0xFF) << shift;
    }
    return out;
}

ImU32 WithAlpha(ImU32 col, int alpha) { return (col & 0x00FFFFFFu) | (static_cast<ImU32>(alpha & 0xFF) << 24); }

void OutlineRect(ImDrawList* list, const ImVec2& min, const ImVec2& max, ImU32 col, int alpha) {
    list->AddRect(min, max, WithAlpha(col, alpha), 5.0f, 0, 1.4f);
}
