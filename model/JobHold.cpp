// The test hold of jobs (see JobHold.h).
#include "model/JobHold.h"

#include "model/TestSeams.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

void WaitWhileTestHolds(const char* variable, const std::atomic<bool>* cancel, const char* label) {
    const char* path = TestSeamValue(variable);
    if (path == nullptr || path[0] == '\0')
        return;
    // A null label skips the filter, so an export waits whatever label is set.
    const char* only = label != nullptr ? TestSeamValue(kHoldTaskLabelVariable) : nullptr;
    // Compares only the set text's length: "Load" holds "Loading clip…", and an empty value holds
    // every task.
    if (only != nullptr && std::strncmp(label, only, std::strlen(only)) != 0)
        return;
    struct stat st {};
    if (::stat(path, &st) != 0)
        return;
    std::printf("[Test] the job waits for %s to go\n", path);
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // Any failing stat ends the wait, not only the file's removal. The steady clock keeps the ten
    // minutes unaffected by changes to the system time.
    while (::stat(path, &st) == 0 && std::chrono::steady_clock::now() < until) {
        if (cancel != nullptr && cancel->load())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
