// Every bench runs under the allocator settings the program starts with
// (app/main.cpp): linked into each bench binary as an object of its own, so
// it runs before the bench's main without the bench naming it.
#include "platform/HeapTuning.h"

namespace {

// glibc hands constructors in .init_array the program's arguments.
__attribute__((constructor(101))) void StartBenchWithLargePageHeap(int, char** argv, char**) {
    StartWithLargePageHeap(argv);
}

} // namespace
