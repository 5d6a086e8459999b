// Processes that end with the test (see OwnedProcess.h).
#include "support/OwnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

extern char** environ;

namespace {

// The registered groups: a group's id and the process that registered it
// (a forked copy of the test, such as a death test's, never ends the groups
// of the test it was forked from). Fixed slots, so a signal handler can read
// them.
constexpr int kSlots = 256;
std::atomic<pid_t> groupOf[kSlots];
std::atomic<pid_t> ownerOf[kSlots];

void Register(pid_t group) {
    const pid_t me = getpid();
    for (int i = 0; i < kSlots; ++i) {
        pid_t free = 0;
        if (groupOf[i].compare_exchange_strong(free, group)) {
            ownerOf[i] = me;
            return;
        }
    }
}

void Forget(pid_t group) {
    for (int i = 0; i < kSlots; ++i) {
        if (groupOf[i].load() == group) {
            ownerOf[i] = 0;
            groupOf[i] = 0;
        }
    }
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] void BecomeChild(pid_t parent, int in, const OwnedProcessIo& io, int devnull, const char* path,
                              char* const* argv, char* const* envp) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone between the fork and the prctl: then no
    // signal would ever come.
    if (getppid() != parent)
        _exit(127);
    dup2(in, 0);
    dup2(io.out >= 0 ? io.out : devnull, 1);
    dup2(io.err >= 0 ? io.err : devnull, 2);
    int first = 3;
    if (io.passFd >= 0) {
        if (io.passFd != 3)
            dup2(io.passFd, 3);
        else
            fcntl(3, F_SETFD, 0);
        first = 4;
    }
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) != 0)
        for (int fd = first; fd < 4096; ++fd)
            close(fd);
    // The test's threads may block signals; the program starts with none.
    sigset_t none;
    sigemptyset(&none);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(unsigned long));
    execve(path, argv, envp);
    _exit(127);
}

void KillGroupsAtSignal(int signal) {
    KillOwnedProcessGroups();
    // SA_RESETHAND has put the default back: the test ends as it would have.
    raise(signal);
}

std::terminate_handler previousTerminate = nullptr;

void KillGroupsAtTerminate() {
    KillOwnedProcessGroups();
    if (previousTerminate != nullptr)
        previousTerminate();
    std::abort();
}

void ReadInto(int fd, std::string& output, OutputWatch* watch, std::chrono::steady_clock::time_point deadline,
              pid_t group, bool& timedOut) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-group, SIGKILL);
            timedOut = true;
            return;
        }
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const size_t from = output.size();
        output.append(buf, static_cast<size_t>(n));
        if (watch != nullptr && !watch->seen) {
            const size_t back = std::min(from, watch->text.size());
            if (output.find(watch->text, from - back) != std::string::npos)
                watch->seen = true;
        }
    }
}

} // namespace

std::string FindExecutable(const std::string& program) {
    if (program.empty())
        return {};
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return {};
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
        out.emplace_back(*e);
    return out;
}

pid_t StartOwnedProcess(const std::vector<std::string>& argvIn, const std::vector<std::string>& environment,
                        const OwnedProcessIo& io, std::string* why) {
    if (argvIn.empty()) {
        if (why != nullptr)
            *why = "nothing to start";
        return -1;
    }
    const std::string path = FindExecutable(argvIn[0]);
    if (path.empty()) {
        if (why != nullptr)
            *why = argvIn[0] + " is not installed";
        return -1;
    }
    // Everything the child needs is made before the fork: after it, in a
    // test with threads, the child may only make async-signal-safe calls.
    std::vector<char*> argv = CStrings(argvIn);
    std::vector<char*> envp = CStrings(environment);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        if (why != nullptr)
            *why = "no /dev/null";
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        BecomeChild(parent, devnull, io, devnull, path.c_str(), argv.data(), envp.data());
    close(devnull);
    if (pid < 0) {
        if (why != nullptr)
            *why = std::string("fork failed: ") + std::strerror(errno);
        return -1;
    }
    // Also here, so that the group exists before the first signal to it.
    setpgid(pid, pid);
    Register(pid);
    return pid;
}

int ReapOwnedProcess(pid_t pid) {
    if (pid <= 0)
        return -1;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Whatever the leader started and left in its group ends with it.
    kill(-pid, SIGKILL);
    Forget(pid);
    return got == pid ? status : -1;
}

bool OwnedProcessRunning(pid_t pid) {
    if (pid <= 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        kill(-pid, SIGKILL);
        Forget(pid);
        return false;
    }
    return true;
}

int EndOwnedProcess(pid_t pid, int signal) {
    if (pid <= 0)
        return -1;
    kill(-pid, signal);
    if (signal != SIGKILL && signal != SIGCONT)
        kill(-pid, SIGCONT);  // a held group takes the request only once it runs
    return ReapOwnedProcess(pid);
}

void KillOwnedProcessGroups() {
    const pid_t me = getpid();
    for (int i = 0; i < kSlots; ++i) {
        const pid_t group = groupOf[i].load();
        if (group > 0 && ownerOf[i].load() == me)
            kill(-group, SIGKILL);
    }
}

int OwnedProcessGroupCount() {
    const pid_t me = getpid();
    int n = 0;
    for (int i = 0; i < kSlots; ++i)
        n += groupOf[i].load() > 0 && ownerOf[i].load() == me ? 1 : 0;
    return n;
}

void EndOwnedProcessesWithTheTest() {
    std::atexit(KillOwnedProcessGroups);
    previousTerminate = std::set_terminate(KillGroupsAtTerminate);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's report ends the test with _exit, past atexit.
    __sanitizer_set_death_callback(KillOwnedProcessGroups);
#endif
    // A signal a sanitizer already handles (a crash) keeps its handler: the
    // death callback above serves it.
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction mine {};
        mine.sa_handler = KillGroupsAtSignal;
        sigemptyset(&mine.sa_mask);
        mine.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(signal, &mine, nullptr);
    }
}

bool OwnedRun::Exited() const { return !timedOut && status >= 0 && WIFEXITED(status); }

int OwnedRun::ExitCode() const { return Exited() ? WEXITSTATUS(status) : -1; }

OwnedRun RunOwnedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         std::string& output, double timeoutSeconds, bool mergeErrors, OutputWatch* watch) {
    OwnedRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return run;
    OwnedProcessIo io;
    io.out = fds[1];
    io.err = mergeErrors ? fds[1] : -1;
    const pid_t pid = StartOwnedProcess(argv, environment, io);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    ReadInto(fds[0], output, watch, deadline, pid, run.timedOut);
    close(fds[0]);
    run.status = ReapOwnedProcess(pid);
    return run;
}
