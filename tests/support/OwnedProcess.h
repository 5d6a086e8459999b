// The processes a test starts (the program under test, Xvfb, a sound
// server, a tool) end with the test, however the test ends. Each starts in a
// process group of its own, with the parent-death signal set (SIGKILL when
// the thread that started it is gone, even after a SIGKILL of the test), its
// standard input from /dev/null and its output into a file or a pipe of the
// test's, never into the test's own stdout and stderr (which ctest reads
// until every holder has closed them) and with no other descriptor of the
// test's. The groups are registered while they run; the test's exit, its
// std::terminate and its fatal signals (EndOwnedProcessesWithTheTest) kill
// every registered group first.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

// What a started process writes: a descriptor of the caller's, or /dev/null
// for -1. passFd, when not -1, is the child's descriptor 3 (Xvfb's
// -displayfd); every other descriptor of the test is closed in the child.
struct OwnedProcessIo {
    int out = -1;
    int err = -1;
    int passFd = -1;
};

// Starts argv (argv[0] found on PATH when it holds no slash) with exactly
// this environment ("NAME=value" entries); its process group is registered.
// The process id (also its group's id), or -1 with why set.
pid_t StartOwnedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                        const OwnedProcessIo& io, std::string* why = nullptr);
// The test's own environment, as a list for StartOwnedProcess.
std::vector<std::string> CurrentEnvironment();

// Waits for the process (the group's leader) to end, kills whatever is left
// of its group and forgets the group. Its wait status; -1 when it could not
// be waited for.
int ReapOwnedProcess(pid_t pid);
// True while the process has not ended (reaped, and its group ended, once it
// has: ReapOwnedProcess).
bool OwnedProcessRunning(pid_t pid);
// Sends the signal to the process's whole group (a held group is let go
// after a catchable one, so it hears it), waits for the leader and ends the
// rest of the group: ReapOwnedProcess.
int EndOwnedProcess(pid_t pid, int signal);

// Kills every group this process registered (SIGKILL): async-signal-safe.
void KillOwnedProcessGroups();
// How many groups this process has registered now.
int OwnedProcessGroupCount();

// Installs the ends: at exit, in std::terminate and on a fatal or ending
// signal (abort, a crash, SIGTERM, SIGINT, SIGHUP, SIGQUIT), every
// registered group is killed before the test goes; a sanitizer's report ends
// them as well. Called once by the test main.
void EndOwnedProcessesWithTheTest();

// The full path of program (on PATH when it holds no slash); empty when it is
// not an executable.
std::string FindExecutable(const std::string& program);

// A started process's output read to its end (or until timeoutSeconds, when
// the group is killed); the process is reaped.
struct OwnedRun {
    int status = -1;      // the wait status, -1 when it could not start
    bool timedOut = false;
    bool Exited() const;  // ended by exit (not by a signal, a start failure or the limit)
    int ExitCode() const; // its exit status when Exited, else -1
};

// Watches a started program's output for a line the program prints when it
// reaches a state (a held job, a stall), so that a test acts only once the
// program has said it is there. Safe to ask from any thread.
struct OutputWatch {
    explicit OutputWatch(std::string text) : text(std::move(text)) {}
    const std::string text;
    std::atomic<bool> seen{false};
};

// Runs argv with this environment, its standard output and error together
// appended to output; watch (when given) is marked once the output holds
// its text.
OwnedRun RunOwnedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         std::string& output, double timeoutSeconds, bool mergeErrors = true,
                         OutputWatch* watch = nullptr);
