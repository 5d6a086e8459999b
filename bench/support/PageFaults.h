// Minor page faults the process has taken so far: a benchmark reads it
// before and after its loop and reports the difference per iteration, which
// shows a buffer taken afresh (and faulted in page by page) every time.
#pragma once

#include <sys/resource.h>

#include <cstdint>

inline int64_t ProcessPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return int64_t(usage.ru_minflt) + int64_t(usage.ru_majflt);
}
