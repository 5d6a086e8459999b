// The theme colour table: 76 packed colours (0xAABBGGRR, red in the low
// byte, the form Dear ImGui draws with) that every drawing routine reads by
// slot, and the seven numbered themes that fill it. Plain data, so the
// preferences reader can apply a theme without the user interface.
#pragma once

#include <cstdint>

constexpr int kThemeColorCount = 76;
constexpr int kThemeCount = 7; // themes 0..6; theme 1 is the light one

// The table. UI thread: written by ApplyTheme, read by every drawing routine.
extern uint32_t gThemeColors[kThemeColorCount];
// The index last given to ApplyTheme (0 at start), saved as "theme".
extern int32_t gThemeIndex;

// Stores theme as gThemeIndex whatever its value; for 0..6 writes every slot
// that theme defines. Slot 10 is kept by themes 3 to 6, so it holds whatever
// the table held before. The caller re-applies the style afterwards.
void ApplyTheme(int32_t theme);

// The initial palette, as the process starts (tests and a reset).
void ResetThemeColors();

// Colour slot with its alpha byte replaced (0..255).
uint32_t ThemeColor(int slot, int alpha);
inline uint32_t ThemeColor(int slot) { return gThemeColors[slot]; }
