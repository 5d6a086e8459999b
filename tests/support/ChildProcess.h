// Running part of a test in a child process, so that resource limits, user
// ids and signal settings never reach the test process; and a file-size
// limit under which writes fail as they do on a full disk.
#pragma once

#include <csignal>
#include <cstdio>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs body in a child process and returns its exit status (-1 when it did
// not exit normally).
template <class Body>
int InChild(Body body) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// While it lives, a write that would take a file of this process past bytes
// fails with EFBIG ("File too large") instead of raising SIGXFSZ. ok() is
// false when the limit could not be set.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~ScopedFileSizeLimit() {
        if (ok_) setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit old_ {};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// In a child process only: while it lives, this process can start no thread
// (the soft process limit is 0; root, whom the limit does not bind, is given
// up for good for the unprivileged "nobody", so files it writes need a folder
// anyone may write). ok() is false when that cannot be arranged, including a
// system that still starts a thread. Only the soft limit moves, so it is
// restored before the child exits (the leak check at exit needs a thread).
class ScopedNoNewThreads {
public:
    ScopedNoNewThreads() {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return;
        if (getrlimit(RLIMIT_NPROC, &old_) != 0) return;
        struct rlimit none = old_;
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_NPROC, &none) != 0) return;
        limited_ = true;
        pthread_t probe{};
        if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
            pthread_join(probe, nullptr);
            return;
        }
        ok_ = true;
    }
    ~ScopedNoNewThreads() {
        if (limited_) setrlimit(RLIMIT_NPROC, &old_);
    }
    ScopedNoNewThreads(const ScopedNoNewThreads&) = delete;
    ScopedNoNewThreads& operator=(const ScopedNoNewThreads&) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit old_ {};
    bool limited_ = false;
    bool ok_ = false;
};
