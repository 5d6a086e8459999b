// Atomic file writes (see AtomicWrite.h).
//
// Order: write "<target>.tmp" completely, fsync it, close it, rename it over
// the target. rename(2) within one file system replaces the target in one
// step, so a reader or a crash sees either the old or the new content. Every
// step is checked: a short write, a failed fsync (delayed write errors such
// as a full disk surface there) or a failed close deletes the temporary file
// and leaves the target alone.
//
// Text and binary are the same on this platform: bytes are written as given,
// with no CR LF translation.
#include "model/AtomicWrite.h"

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SyncFile(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Writes content to path (created or truncated), synced and closed. On any
// failure the file is removed again.
bool WriteSyncedFile(const std::string& path, const char* data, size_t size) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.fd < 0)
        return false;
    const bool ok = WriteAll(fd.fd, data, size) && SyncFile(fd.fd);
    if (!fd.Close() || !ok) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// The temporary file lies on another file system than the target: copy it
// into "<target>.tmp" beside the target, then rename that, so the target is
// still replaced in one step. The source temporary file is removed either way
// by the caller.
bool CopyThenRename(const std::string& tempPath, const std::string& targetPath) {
    FileDescriptor in(::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return false;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::string local = targetPath + ".tmp";
    FileDescriptor out(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd < 0)
        return false;
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out.fd, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ok && SyncFile(out.fd);
    if (!out.Close() || !ok || ::rename(local.c_str(), targetPath.c_str()) != 0) {
        ::unlink(local.c_str());
        return false;
    }
    return true;
}

} // namespace

bool AtomicWriteFile(const std::string& path, std::string_view content) {
    if (path.empty())
        return false;
    const std::string temp = path + ".tmp";
    if (!WriteSyncedFile(temp, content.data(), content.size()))
        return false;
    return AtomicReplaceFile(temp, path);
}

bool AtomicReplaceFile(const std::string& tempPath, const std::string& targetPath) {
    if (tempPath.empty() || targetPath.empty())
        return false;
    // Commit the temporary file before it takes the target's name: a rename
    // that reaches the disk before the data would leave an empty target
    // after a crash. A file that cannot even be opened is left to the rename
    // to report; a failed sync is a failed write.
    bool synced = true;
    {
        FileDescriptor fd(::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd >= 0)
            synced = SyncFile(fd.fd);
    }
    bool moved = false;
    bool copied = false;
    if (synced) {
        if (::rename(tempPath.c_str(), targetPath.c_str()) == 0)
            moved = true;
        else if (errno == EXDEV)
            moved = copied = CopyThenRename(tempPath, targetPath);
    }
    // After a rename the temporary name is gone; after a copy or a failure
    // the temporary file is removed here. unlink never removes a folder.
    if (!moved || copied)
        ::unlink(tempPath.c_str());
    return moved;
}
