// Handing freed sample memory back to the system.
//
// Rendered audio lives in blocks of about a megabyte, allocated on the render
// workers (one malloc arena each) and, once glibc has raised its mmap
// threshold, carved from the arenas' heaps. Freeing such a block only marks
// it free: the pages stay resident until the allocator is asked to trim.
// The eviction pass reports what it frees here, and once enough has
// gathered a background thread asks every arena to give its free pages back,
// so the resident size follows the audio actually held.
#pragma once

#include <cstddef>
#include <cstdint>

// Records `bytes` of large buffers just freed. Cheap and never blocking (it
// may be called under the engine's lock); past kTrimAfterBytes since the
// last trim it wakes the trimming thread.
inline constexpr size_t kTrimAfterBytes = size_t(64) << 20;
void NoteLargeFree(size_t bytes);

// Gives every arena's free pages back to the system now, on this thread.
void ReleaseFreedMemoryNow();

// How many trims the background thread has finished (tests and benchmarks
// wait on it).
uint64_t FreedMemoryTrims();
