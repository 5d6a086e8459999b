// The about card and the build overlay: two full-window layers the frame
// driver draws after the main window.
//
// The about card (aboutOpen, toggled by the title bar's brand button and the
// Help menu) shows the logo, the name, the version and build, the libraries
// the program links with their licences, and a link to the legal folder
// beside the executable; any click closes it. The build overlay covers the
// window while a Build render runs, so nothing beneath takes a click, and
// fades rings and the job's progress in after a short delay.
#pragma once

#include <cstdint>

struct UIState;

// A library the program links and its licence, as listed on the card.
struct ThirdPartyLicence {
    const char* name;
    const char* licence;
};
extern const ThirdPartyLicence kThirdPartyLicences[];
extern const int32_t kThirdPartyLicenceCount;

// "Build <version> (<Debug|Release>)".
const char* BuildLine();

void DrawAboutCard(UIState& ui);
void DrawBuildOverlay(UIState& ui, double now);
