// Heap accounting for benchmarks: a counting replacement of the global
// operator new/delete family, and the live and peak byte counts it keeps.
// Only benches that use these functions carry the replacement (see
// HeapCounter.cpp); every other bench keeps the plain allocator.
#pragma once

#include <cstdint>

// Bytes of heap held right now by everything allocated through operator new
// (malloc's usable size, so rounding and padding count as held).
int64_t HeapLiveBytes();

// Starts a new peak: the peak becomes the bytes live now.
void ResetHeapPeak();

// The most bytes live at once since the last ResetHeapPeak (or start).
int64_t HeapPeakBytes();

// Allocations made through operator new since start (frees not subtracted).
int64_t HeapAllocationCount();
