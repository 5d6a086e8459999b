// Linux keeps a nice value per thread: PRIO_PROCESS with a thread id names
// that thread alone.
#include "platform/ThreadPriority.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

bool LowerThisThreadPriority(int niceSteps) {
    const id_t tid = static_cast<id_t>(gettid());
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return false;
    return setpriority(PRIO_PROCESS, tid, current + niceSteps) == 0;
}
