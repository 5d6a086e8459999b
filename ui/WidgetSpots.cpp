// The widget spots of the window report (see WidgetSpots.h).
#include "ui/WidgetSpots.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Records where named widgets were drawn and hands the list out as text. While recording is on,
// drawing code adds the visible centre of each widget, and TakeWidgetSpots formats the list and
// empties it, so each spot is reported once.
struct Spot {
    std::string name;
    ImVec2 centre;
};

struct WidgetSpots {
    bool on = false;
    std::vector<Spot> drawn;
};
WidgetSpots gWidgetSpots;

// A frame draws a few dozen named widgets; a runaway list stays bounded.
constexpr size_t kMaxSpots = 512;

// Drops leading '#' characters and turns spaces into underscores, as spaces separate the report's
// entries: "##my list" with index 2 gives "my_list2". A negative index adds nothing.
std::string SpotName(const char* name, int index) {
    std::string out;
    for (const char* c = name; *c; ++c) {
        if (*c == '#' && out.empty())
            continue;
        out += *c == ' ' ? '_' : *c;
    }
    if (index >= 0)
        out += std::to_string(index);
    return out;
}

} // namespace

void EnableWidgetSpots(bool on) {
    gWidgetSpots.on = on;
    gWidgetSpots.drawn.clear();
}

// Must directly follow the widget, because it reads the last item's rectangle.
void NoteWidgetSpot(const char* name, int index) {
    if (gWidgetSpots.on)
        NoteWidgetRect(name, index, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void NoteWidgetRect(const char* name, int index, ImVec2 min, ImVec2 max) {
    WidgetSpots& spots = gWidgetSpots;
    if (!spots.on || !name || spots.drawn.size() >= kMaxSpots)
        return;
    const ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 clipMin = list->GetClipRectMin(), clipMax = list->GetClipRectMax();
    // Clipping moves the centre into the visible part; widgets with less than a pixel showing are
    // left out.
    const float x0 = std::max(min.x, clipMin.x), y0 = std::max(min.y, clipMin.y);
    const float x1 = std::min(max.x, clipMax.x), y1 = std::min(max.y, clipMax.y);
    if (x1 - x0 < 1.0f || y1 - y0 < 1.0f)
        return;
    spots.drawn.push_back({SpotName(name, index), ImVec2((x0 + x1) * 0.5f, (y0 + y1) * 0.5f)});
}

// A spot "Save" at (100.4, 50) with scale 2 becomes "Save@201,100 ", trailing space included.
std::string TakeWidgetSpots(float scale) {
    std::string out;
    for (const Spot& s : gWidgetSpots.drawn)
        out += s.name + "@" + std::to_string(std::lround(s.centre.x * scale)) + "," +
               std::to_string(std::lround(s.centre.y * scale)) + " ";
    gWidgetSpots.drawn.clear();
    return out;
}
