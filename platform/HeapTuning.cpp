#include "platform/HeapTuning.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// What GLIBC_TUNABLES held before the restart, for the restarted process to
// put back: the value after a leading '=', or nothing when it was unset.
constexpr const char* kBefore = "QF_GLIBC_TUNABLES_BEFORE";

} // namespace

std::string TunablesWithLargePageHeap(const char* current) {
    const std::string_view settings = "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1";
    if (!current || !*current) return std::string(settings);
    const std::string_view have(current);
    if (have.find("glibc.malloc.hugetlb") != std::string_view::npos) return {};
    if (have.find("glibc.malloc.arena_max") != std::string_view::npos)
        return std::string(have) + ":glibc.malloc.hugetlb=1";
    return std::string(have) + ":" + std::string(settings);
}

void StartWithLargePageHeap(char** argv) {
    static bool done = false;  // once a process: after the restart the environment is as before
    if (std::exchange(done, true)) return;
    if (const char* before = std::getenv(kBefore)) {
        // The restarted process: the settings are read; the environment
        // goes back to what the user started the program with.
        if (*before == '=')
            setenv(kTunables, before + 1, 1);
        else
            unsetenv(kTunables);
        unsetenv(kBefore);
        return;
    }
    if (!argv || !argv[0]) return;
    // Copied: setting the variable below may free what getenv returned.
    const char* current = std::getenv(kTunables);
    const bool had = current != nullptr;
    const std::string was = had ? current : "";
    const std::string tuned = TunablesWithLargePageHeap(current);
    if (tuned.empty()) return;
    const std::string before = had ? "=" + was : std::string();
    auto putBack = [&] {
        if (had)
            setenv(kTunables, was.c_str(), 1);
        else
            unsetenv(kTunables);
        unsetenv(kBefore);
    };
    if (setenv(kBefore, before.c_str(), 1) != 0 || setenv(kTunables, tuned.c_str(), 1) != 0) {
        putBack();
        return;
    }
    execv("/proc/self/exe", argv);
    putBack();  // still here: the program runs on as it is
}
