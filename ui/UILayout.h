// The geometry of one frame: five horizontal bands (title bar, upper area
// with video and side panel, transport strip, timeline, footer) derived from
// the display size and the font size. Computed once per frame by the frame
// driver; every panel gets the same instance by constant reference.
#pragma once

#include <cstdint>

struct UILayout {
    float displayWidth = 0;
    float displayHeight = 0;
    float fontSize = 0;
    float titleBarHeight = 0;  // max(1.8 F, 32) + 8 with caption buttons
    float upperHeight = 0;     // video area and side panel
    float transportHeight = 0;
    float footerHeight = 0;
    float timelineHeight = 0;  // the rest; may be small or negative
    float videoWidth = 0;
    float sidePanelWidth = 0;
    float sideColumnWidth = 0;
    float sideColumnRestWidth = 0;
    uint8_t hasVideo = 0;
};

// videoAspect is width / height of the loaded video (used only with hasVideo).
UILayout ComputeUILayout(float displayWidth, float displayHeight, float fontSize, bool captionButtons,
                         bool hasVideo, float videoAspect);

// Where sound files dragged or dropped at (x, y) go in the side panel: into a
// new palette when the library tab (sideTab 2) shows and the point lies in
// the side panel; into the primary selected Bed when the events tab (0)
// shows, that Bed exists and the point lies in the inspector column.
struct SidePanelDropAim {
    bool makePalette = false;
    bool addToSelectedBed = false;
};
SidePanelDropAim AimSidePanelDrop(const UILayout& layout, int32_t sideTab, bool primaryIsBed, float x, float y);

// Where a drop of sound files goes: the side panel's aim, and the scene
// whose block in the scenes lane lies under the pointer (-1 none).
struct DropAim {
    SidePanelDropAim side;
    int32_t scene = -1;
};
