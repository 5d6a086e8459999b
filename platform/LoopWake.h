// Waking the window's frame loop from another thread. An idle window waits
// for input for a long while; a thread that hands the window something to
// show (a measured value, a dialog's answer, another instance's request)
// calls WakeFrameLoop so the window takes it at once instead of at the end
// of that wait.
#pragma once

#include <cstdint>

// Any thread, never blocks; wakes folded together until the loop drains
// them count once.
void WakeFrameLoop();

// The descriptor the frame loop waits on beside the window system's
// connection (readable after a wake); -1 when none could be made, and then
// the loop must not wait long.
int FrameLoopWakeFd();

// Empties the descriptor after a wait: the number of wakes folded into it
// since it was last emptied, 0 when none had come.
uint64_t DrainFrameLoopWake();
