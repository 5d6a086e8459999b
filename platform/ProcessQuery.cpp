#include "platform/ProcessQuery.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The executable name the kernel keeps for a process ("" when unreadable).
std::string ProcessCommandName(const std::string& procEntry) {
    std::ifstream in("/proc/" + procEntry + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

int CurrentProcessId() { return static_cast<int>(getpid()); }

bool IsSameProgramRunning(int pid) {
    if (pid <= 0) return false;
    // Signal 0 only checks: EPERM still means the process exists.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // Ids are reused; a process running another program now holds no lock of
    // ours. When /proc cannot tell, the process counts as ours.
    const std::string theirs = ProcessCommandName(std::to_string(pid));
    const std::string ours = ProcessCommandName("self");
    return theirs.empty() || ours.empty() || theirs == ours;
}
