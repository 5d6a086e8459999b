// Scheduling priority of background threads: a thread that does long
// background work (the render's workers) steps back so that the audio
// thread and the interface thread win the cores they share with it.
#pragma once

// Lowers the calling thread's scheduling priority by `niceSteps` nice levels
// (Linux: per-thread nice). Only that thread changes; false when the system
// refuses, which leaves the thread as it was.
bool LowerThisThreadPriority(int niceSteps);
