// Bounce to Clip: the selected events are rendered, dry, into one stereo
// Broadcast Wave file in the user's "Bounces" folder, recorded as a print,
// and replaced in place by one locked Clip event that plays the file and
// keeps copies of them as its bounce source. One undo step brings them back.
//
// The render runs as a busy task (progress bar, Cancel), so a long bounce
// never freezes the window; while it runs the busy flag refuses every edit
// and keeps playback eviction from freeing the blocks it reads. The events
// are replaced on the UI thread by FinishBounce once the task is over.
#pragma once

#include "model/UIState.h"

// Queues the bounce of the current selection. Nothing happens (false, no
// message) while nothing is built, the selection holds no event or only
// muted or silent ones, or a busy task or an export runs. A selection
// longer than one hour, or a bounce that cannot get a file name of its own
// (every numbered name taken, or a path too long for a Clip), says so on
// the status line and changes nothing. UI thread.
bool BounceToClip();

// The frame driver's step once no busy task runs: replaces the bounced
// events by their Clip when the last bounce wrote its file, or puts its
// failure on the status line. Does nothing when no bounce finished. UI
// thread.
void FinishBounce(UIState& ui = gUIState);
