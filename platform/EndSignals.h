// The requests to end that come as signals (SIGTERM at logout or from
// `kill`, SIGINT from a terminal's Ctrl+C). The handler only notes the
// signal and wakes the frame loop (WakeFrameLoop); the loop then ends and
// the program shuts down in order, so nothing is cut off mid-write. A second
// signal of the same kind ends the process at once, as it would have before.
#pragma once

// Installs the handlers for SIGTERM and SIGINT. Start-up, once.
void InstallEndSignalHandlers();

// The signal that asked the program to end, or 0 when none came.
int EndSignalReceived();
