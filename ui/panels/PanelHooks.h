// What the panels lend to the timeline below them: the event context menu,
// opened from the timeline's event lane and layer blocks as from the events
// list. Start-up installs it once, before the first frame.
#pragma once

// Fills gTimelineHooks (ui/timeline/TimelineHooks.h).
void InstallTimelineHooks();
