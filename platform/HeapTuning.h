// The allocator settings the program's sample memory is taken under.
//
// A render writes hundreds of megabytes into fresh sample blocks of about a
// megabyte from several workers at once. Under glibc's defaults each worker
// takes them from an arena of its own in 4 KiB pages: every first write to
// a page traps (hundreds of traps a layer), on a virtual machine each trap
// costs many times the write, and the workers' traps queue behind each
// other. One arena in 2 MiB pages takes a few traps a layer. glibc reads
// these settings (its "tunables") only as a process starts, so the program
// starts itself once more with them in its environment, before it does
// anything else.
#pragma once

#include <string>

// The value of GLIBC_TUNABLES with the heap settings added to `current`
// (null when unset); empty when `current` already says whether large pages
// are used: the user's own choice stands.
std::string TunablesWithLargePageHeap(const char* current);

// Replaces this process with the same program and arguments under those
// settings. Returns when they are in force (this is the restarted process:
// the environment is put back as it was, so programs started from here do
// not inherit them), when the user chose otherwise, or when the restart
// could not be made (the program then runs on the defaults).
void StartWithLargePageHeap(char** argv);
