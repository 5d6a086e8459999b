// The program's side of one running instance (platform/InstanceSocket.h):
// at start-up a process given a project hands it to the running instance
// and ends; the running instance takes forwarded projects once per frame,
// brings its window forward and opens them through the normal open path.
#pragma once

#include <string>

struct UIState;

// What start-up does next.
enum class StartupHandover {
    Run,        // go on: this process is the instance (or runs without one)
    Forwarded,  // the running instance took the project: exit 0
    Refused,    // the running instance refused it (said on stderr): exit 1
};

// Claims the instance folder; when another instance holds it and a project
// was given, forwards its absolute path. An instance that answers it is
// ending is waited for (a few seconds at most), and this start then runs in
// its place. Says on stdout or stderr what it did.
StartupHandover ClaimInstanceOrForward(const std::string& projectPath);

// Once per frame: forwarded projects become ui.shell.pendingProjectPath (the
// window is raised); refusals are logged and said on the status line.
void ServeInstanceRequests(UIState& ui);

// The end has begun: a later start's project is no longer taken; that
// start waits for the instance to be released and runs its own window.
void MarkInstanceEnding();

// At exit: the socket and the lock are released.
void ReleaseInstance();
