// Processes as the crash lock sees them: this process's id, and whether an
// id still names a running process of this program.
#pragma once

// The id of this process.
int CurrentProcessId();

// True when pid names a running process that runs the same program as this
// one. A pid that no process holds, or one reused by another program since,
// gives false. Never true for pid <= 0.
bool IsSameProgramRunning(int pid);
