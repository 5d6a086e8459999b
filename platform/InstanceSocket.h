// One running instance per user: the first instance holds a lock file and
// listens on a Unix socket in a private folder under $XDG_RUNTIME_DIR; a
// later instance started with a project hands the path to it and exits.
//
// Folder: "$XDG_RUNTIME_DIR/quillfen", mode 0700, a real directory owned by
// this user (created when missing; refused otherwise). Inside it
// "instance.lock" (flock held for the life of the owner, so it is released
// even by kill -9) and "instance.sock". Whoever takes the lock owns the
// socket; a socket file left by a killed owner answers no connect and is
// replaced. Two instances started at once: exactly one takes the lock.
//
// Message: the absolute path in UTF-8 and one terminating NUL byte, at most
// kMaxForwardedMessage bytes, then the sender shuts down its writing side.
// Answer: "OK", "REFUSED: <reason>", or "ENDING" from an owner that has
// begun to end (it takes no project any more; the lock is free soon). The receiver opens nothing itself;
// it checks the sender's user (SO_PEERCRED) and the path (CheckForwardedMessage)
// and hands an accepted path back to its caller.
//
// The owner answers on a thread of its own from the moment it claims the
// instance, however long the rest of its start-up takes: "OK" means the path
// is queued, and the program opens it once its window runs (Accept). That
// thread serves many connections at once, each with its own deadline
// (kInstanceConnectionDeadlineMs), so idle connections cost a sender at most
// that wait and never touch the window's frame.
#pragma once

#include "platform/FileDescriptor.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr size_t kMaxForwardedMessage = 4096;
inline constexpr const char* kInstanceEndingAnswer = "ENDING";
// How long one connection may take to send its message.
inline constexpr int kInstanceConnectionDeadlineMs = 2000;
// Connections served at once; more wait in the listen queue.
inline constexpr int kInstanceConnectionSlots = 32;

// "$XDG_RUNTIME_DIR/quillfen", empty when the variable is unset or not absolute.
std::string InstanceFolder();

// Creates the folder (mode 0700) when missing and checks it: a directory,
// not a link, owned by this user, no access for group or others. Returns ""
// when it may be used, else why not.
std::string PrepareInstanceFolder(const std::string& folder);

// Checks one received message. Returns "" and sets path when it names an
// existing regular ".qfproj" file by an absolute path (the extension in any
// case), else the reason it is refused.
std::string CheckForwardedMessage(const std::string& message, std::string& path);

enum class InstanceClaim { Owner, Taken, Failed };

// A message from a second instance: the accepted path, or the reason it was
// refused (path empty).
struct ForwardedRequest {
    std::string path;
    std::string refusal;
};

class InstanceServer {
public:
    InstanceServer() = default;
    ~InstanceServer() { Close(); }
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Owner: the lock is ours, the socket listens and its thread answers.
    // Taken: another instance holds the lock. Failed: error() says why (the
    // program then runs on without forwarding).
    InstanceClaim Claim(const std::string& folder);
    // The messages answered since the last call, without waiting. Refusals
    // are returned too, so the caller can say them.
    std::vector<ForwardedRequest> Accept();
    // Stops the thread and listening, removes the socket file; the lock goes
    // last.
    void Close();
    // The owner has begun to end: from now on every message is answered
    // "ENDING" and none is handed to Accept. Any thread.
    void MarkEnding() { ending_.store(true); }

    bool listening() const { return listen_.fd >= 0; }
    const std::string& error() const { return error_; }
    const std::string& socketPath() const { return socketPath_; }

private:
    void Serve();

    FileDescriptor lock_;
    FileDescriptor listen_;
    FileDescriptor wake_[2];  // a byte on the pipe stops the thread
    std::thread server_;
    std::mutex answeredLock_;
    std::atomic<bool> ending_{false};
    std::vector<ForwardedRequest> answered_;
    std::string socketPath_;
    std::string error_;
};

// Sends message (a path; the NUL is added) to the instance listening in
// folder and returns its answer, or "" when no instance answered within
// timeoutMs (it keeps trying while the owner is still starting to listen,
// and while other connections fill its slots).
std::string ForwardToInstance(const std::string& folder, const std::string& message, int timeoutMs = 3000);

// The raw form for tests: sends bytes exactly as given.
std::string SendInstanceBytes(const std::string& socketPath, const std::string& bytes, int timeoutMs);
