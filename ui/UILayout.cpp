// Frame layout (see UILayout.h).
#include "ui/UILayout.h"

#include <algorithm>

// Splits the display from the top down and then the upper band from left to right, and tests drop
// points against the result. The title bar, transport and footer scale with the font but have
// minimum heights, and the timeline takes what remains.
UILayout ComputeUILayout(float displayWidth, float displayHeight, float fontSize, bool captionButtons,
                         bool hasVideo, float videoAspect) {
    UILayout l;
    l.displayWidth = displayWidth;
    l.displayHeight = displayHeight;
    l.fontSize = fontSize;
    l.titleBarHeight = std::max(1.8f * fontSize, 32.0f) + (captionButtons ? 8.0f : 0.0f);
    l.upperHeight = 0.38f * displayHeight;
    l.transportHeight = std::max(2.3f * fontSize, 40.0f);
    l.footerHeight = std::max(1.4f * fontSize, 24.0f);
    l.timelineHeight = displayHeight - l.titleBarHeight - l.upperHeight - l.transportHeight - l.footerHeight;
    // With an upper height of 400 and a display width of 1920 this gives min(976, 1152) = 976. A
    // 16:9 video then narrows it to about 711, so no bars show beside the picture; videos narrower
    // than 16:9 keep the full width.
    float w = std::min(l.upperHeight * 2.4f + 16.0f, displayWidth * 0.6f);
    l.hasVideo = hasVideo ? 1 : 0;
    if (hasVideo && l.upperHeight > 0.0f && videoAspect >= 16.0f / 9.0f && w / l.upperHeight >= videoAspect)
        w = videoAspect * l.upperHeight;
    l.videoWidth = w;
    l.sidePanelWidth = displayWidth - w;
    l.sideColumnWidth = l.sidePanelWidth * 0.5f;
    l.sideColumnRestWidth = l.sidePanelWidth - l.sideColumnWidth;
    return l;
}

SidePanelDropAim AimSidePanelDrop(const UILayout& layout, int32_t sideTab, bool primaryIsBed, float x, float y) {
    SidePanelDropAim aim;
    // The bottom edge is excluded, since that y already belongs to the transport strip.
    const bool inUpper = y >= layout.titleBarHeight && y < layout.titleBarHeight + layout.upperHeight;
    aim.makePalette = sideTab == 2 && inUpper && x >= layout.videoWidth;
    aim.addToSelectedBed = sideTab == 0 && primaryIsBed && inUpper && x >= layout.videoWidth &&
                           x < layout.videoWidth + layout.sideColumnWidth;
    return aim;
}
