// Memory taken from the system in whole pages, for large buffers.
//
// A fresh private mapping reads as zeros and costs nothing until touched;
// each first write to a 4 KiB page traps, and on a virtual machine a trap
// costs as much as writing the page many times over. Ranges of 2 MiB and
// more are aligned to and asked for in 2 MiB pages where the system gives
// them (a request only: with large pages off they come 4 KiB at a time), and
// a range about to be written can be mapped in one call instead of a trap a
// page.
#pragma once

#include <cstddef>

inline constexpr size_t kLargePageBytes = size_t(2) << 20;

// The system's page size.
size_t PageBytes();

// A private mapping of `bytes` (rounded up to whole pages) that reads as
// zeros, aligned to and advised for large pages from kLargePageBytes up.
// Null when the system has no room.
void* MapPages(size_t bytes);

// Unmaps what MapPages returned, with the same `bytes`.
void UnmapPages(void* data, size_t bytes);

// Maps every whole page inside [data, data + bytes) for writing, without
// changing what they hold, the whole large pages inside it as large pages
// where the system gives them. Pages already mapped cost a look-up; where the
// system cannot do it, nothing happens and the first writes fault as usual.
void PrefaultForWrite(void* data, size_t bytes);

// Hands the whole pages inside [data, data + bytes) back to the system: the
// range stays mapped, reads as zeros and takes memory again when written.
void ReleasePages(void* data, size_t bytes);

// Hands the pages of the C heap's free memory (every thread's arena, not
// only the top of each) back to the system, for a moment when the program
// has just let go of much more than it holds. Costs a walk of the heap's
// free lists: not for every pass of a loop.
void ReleaseFreeHeapPages();
