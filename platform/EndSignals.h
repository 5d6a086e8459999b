// The requests to end that come as signals (SIGTERM at logout or from
// `kill`, SIGINT from a terminal's Ctrl+C). The handler only notes the
// signal and wakes the frame loop (WakeFrameLoop); the loop then ends and
// the program shuts down in order, so nothing is cut off mid-write. A second
// signal (an impatient Ctrl+C, a session manager's repeat) never cuts the end
// short before the unsaved work is on disk and the project's lock released:
// until the end says so (AllowEndAtOnce) it is only noted; from then on it
// ends the process at once, leaving only what the next start clears.
#pragma once

// Installs the handlers for SIGTERM and SIGINT. Start-up, once.
void InstallEndSignalHandlers();

// The signal that asked the program to end, or 0 when none came.
int EndSignalReceived();

// The end has put everything that must not be lost in safety: a further
// signal now ends the process at once (exit code 128 + the signal), and one
// that came already does so here. UI thread.
void AllowEndAtOnce();
