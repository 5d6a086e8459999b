// Faulting in fresh memory ahead of writing it.
//
// A buffer just taken from the allocator is usually pages the kernel has not
// handed out yet: the first write to each 4 KiB page traps, and on a
// virtual machine each trap costs as much as writing the page many times
// over. Asking for the whole range at once maps the same pages in one call.
#pragma once

#include <cstddef>

// Maps every whole page inside [data, data + bytes) for writing, without
// changing what they hold. Pages already mapped cost a look-up; where the
// system cannot do it, nothing happens and the first writes fault as usual.
void PrefaultForWrite(void* data, size_t bytes);
