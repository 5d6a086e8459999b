// Folders held open, files named relative to them (see FolderAt.h).
#include "platform/FolderAt.h"

#include "platform/FileDescriptor.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens, lists and removes entries relative to a folder's descriptor, so a renamed or swapped
// parent cannot redirect the work. OpenFolderWithoutLinks walks down through OpenSubfolderAt and
// hands over a descriptor that NamesAt and RemoveOwnFileAt can use. A name must pass the check
// here before it is opened or removed, which keeps it inside that folder.
bool IsPlainPart(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

int OpenSubfolderAt(int dir, const std::string& name) {
    if (dir < 0 || !IsPlainPart(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int OpenFolderWithoutLinks(const std::string& path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    FileDescriptor at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // For "/a/b" begin goes 1, 3, 5: "a" is opened in the root, "b" in "a", and 5 is past the size
    // of 4.
    for (size_t begin = 1; at.fd >= 0 && begin <= path.size();) {
        const size_t slash = path.find('/', begin);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string name = path.substr(begin, end - begin);
        if (!IsPlainPart(name)) {
            errno = EINVAL;
            return -1;
        }
        FileDescriptor next(OpenSubfolderAt(at.fd, name));
        if (next.fd < 0) return -1;
        // After the swap next holds the parent, which its destructor closes at the end of the
        // pass.
        std::swap(at.fd, next.fd);
        begin = end + 1;
    }
    const int fd = at.fd;
    // Gives up ownership, or the destructor would close the descriptor being returned.
    at.fd = -1;
    return fd;
}

std::vector<std::string> NamesAt(int dir) {
    std::vector<std::string> names;
    // Opening "." anew gives the listing its own read position, and closedir closes that
    // descriptor, not the caller's.
    const int listing = dir < 0 ? -1 : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0) ::close(listing);
        return names;
    }
    while (const dirent* e = ::readdir(entries)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(entries);
    return names;
}

bool RemoveOwnFileAt(int dir, const std::string& name) {
    if (dir < 0 || !IsPlainPart(name)) return false;
    // O_NONBLOCK keeps the open from hanging on a named pipe.
    FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::getuid() ||
        ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat now {};
    // Device and inode must match the locked file, so a file put under the same name since the
    // open is left alone. The lock lasts until fd closes on return.
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
           now.st_ino == held.st_ino && ::unlinkat(dir, name.c_str(), 0) == 0;
}
