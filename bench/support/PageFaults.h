// What the process has used so far, as getrusage counts it. Minor page
// faults: a benchmark reads them before and after its loop and reports the
// difference per iteration, which shows a buffer taken afresh (and faulted
// in page by page) every time. CPU time: of every thread, the ones a
// benchmarked call starts included.
#pragma once

#include <sys/resource.h>

#include <cstdint>

inline int64_t ProcessPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return int64_t(usage.ru_minflt) + int64_t(usage.ru_majflt);
}

// CPU time of the whole process so far (every thread), in seconds.
inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
