// Dear ImGui's global style in the program's look: flat borderless windows,
// small rounded frames, a narrow scrollbar, dim disabled controls and the
// current theme's colours.
#pragma once

// Writes the program's sizes and the theme's colours (gThemeColors) into the
// current context's style. Writes only those fields, so calling it again at
// any time (the frame driver does, every frame) changes nothing else. Sizes
// are logical units: the UI scale is applied through the frame buffer scale.
void SetupStyle();
