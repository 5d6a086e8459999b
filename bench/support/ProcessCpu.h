// CPU time the whole process has used so far (every thread, user and
// system), in seconds: a benchmark whose work runs partly on threads of its
// own reports it beside its wall time, so a comparison does not depend on
// how many cores stood idle.
#pragma once

#include <sys/resource.h>

inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
