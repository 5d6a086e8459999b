// Folder walk that always ends (see FolderWalk.h).
//
// Every folder is opened once and identified by (device, inode) from fstat
// of its open descriptor; a folder met again (through a link, a bind mount
// or a link cycle) is skipped. Entries are queried relative to the open
// folder (fstatat), and only when the directory entry does not already say
// what they are or the caller wants sizes, so a walk over names costs one
// readdir entry per file.
#include "library/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace {

using FolderKey = std::pair<uint64_t, uint64_t>; // (device, inode)

// Owns an open directory stream (and so its descriptor).
class OpenFolder {
public:
    explicit OpenFolder(const std::string& path) {
        // O_NONBLOCK: a path swapped for a FIFO never blocks the open;
        // O_DIRECTORY refuses it anyway.
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        dir_ = fdopendir(fd);
        if (!dir_) close(fd);
    }
    ~OpenFolder() {
        if (dir_) closedir(dir_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    bool IsOpen() const { return dir_ != nullptr; }
    int Fd() const { return dirfd(dir_); }
    DIR* Stream() const { return dir_; }

private:
    DIR* dir_ = nullptr;
};

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

bool IsSystemFolder(const std::string& folder) {
    if (folder.empty()) return false;
    // The real path when the folder exists; its plain spelling otherwise
    // (a missing folder is refused later for what it is).
    std::string real;
    if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        std::error_code ec;
        real = std::filesystem::absolute(folder, ec).lexically_normal().string();
        if (ec) real = folder;
    }
    while (real.size() > 1 && real.back() == '/') real.pop_back();
    if (real.empty() || real == "/") return true;
    // The system's own folders below the root, and the parents of every
    // user's home and every mounted drive. Another top-level folder (a
    // drive mounted at "/sfx") is a library like any other.
    static constexpr std::string_view kTopLevel[] = {"/bin",  "/boot", "/dev",  "/etc",  "/home", "/lib",
                                                     "/lib32", "/lib64", "/libx32", "/lost+found", "/media", "/mnt",
                                                     "/opt",  "/proc", "/root", "/run",  "/sbin", "/snap",
                                                     "/srv",  "/sys",  "/tmp",  "/usr",  "/var"};
    for (std::string_view top : kTopLevel)
        if (real == top) return true;
    for (std::string_view tree : {"/proc/", "/sys/", "/dev/", "/run/"})
        if (real.starts_with(tree)) return true;
    return false;
}

std::string JoinWalkedPath(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

bool WalkRegularFiles(const std::string& folder, bool withSize, const std::function<void(const WalkedFile&)>& visit) {
    std::set<FolderKey> seen;
    std::vector<std::string> pending{folder};
    bool first = true;
    while (!pending.empty()) {
        std::string path = std::move(pending.back());
        pending.pop_back();
        OpenFolder dir(path);
        if (!dir.IsOpen()) {
            if (first) return false;
            continue; // no permission, removed meanwhile: skipped
        }
        struct stat self {};
        if (fstat(dir.Fd(), &self) != 0) {
            if (first) return false;
            continue;
        }
        first = false;
        if (!seen.emplace(static_cast<uint64_t>(self.st_dev), static_cast<uint64_t>(self.st_ino)).second) continue;

        // Sub-folders are walked after this folder's files, in the order met.
        std::vector<std::string> subFolders;
        while (dirent* entry = readdir(dir.Stream())) {
            if (IsDotOrDotDot(entry->d_name)) continue;
            const unsigned char type = entry->d_type;
            bool isFile = type == DT_REG;
            bool isFolder = type == DT_DIR;
            WalkedFile file;
            file.folder = path;
            file.name = entry->d_name;
            if (type == DT_LNK || type == DT_UNKNOWN || (isFile && withSize)) {
                struct stat st {};
                if (fstatat(dir.Fd(), entry->d_name, &st, 0) != 0) continue; // dangling link, no access
                isFile = S_ISREG(st.st_mode);
                isFolder = S_ISDIR(st.st_mode);
                file.size = static_cast<uint64_t>(st.st_size);
                file.sized = true;
            }
            if (isFolder) {
                subFolders.push_back(JoinWalkedPath(path, entry->d_name));
            } else if (isFile) {
                if (withSize && !file.sized) continue;
                visit(file);
            }
        }
        for (auto it = subFolders.rbegin(); it != subFolders.rend(); ++it) pending.push_back(std::move(*it));
    }
    return !first;
}
