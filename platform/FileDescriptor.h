// Ownership of a POSIX file descriptor: closed when the owner goes out of
// scope, or earlier with Close() when the caller must know whether the close
// succeeded (a delayed write error on a file being written shows there).
#pragma once

#include <cstddef>
#include <string>

#include <unistd.h>

struct FileDescriptor {
    int fd = -1;

    explicit FileDescriptor(int f = -1) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // Closes now. True when nothing was open or the close succeeded.
    bool Close() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

// The whole of the regular file open at fd, when it holds at most cap
// bytes: false for anything else (a pipe, a device, a longer file, a read
// error, a file that shrank while it was read).
bool ReadWholeRegularFile(int fd, size_t cap, std::string& text);
