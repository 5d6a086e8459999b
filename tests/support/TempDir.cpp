/*
 * Picks a root folder for the requested reach and has mkdtemp create a uniquely named folder under
 * it. For AnyUser a root qualifies only if each folder from it up to "/" has the execute bit for
 * others.
 */
#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// Every folder from the root down to path lets other users pass through.
bool OthersCanEnter(const std::filesystem::path& path) {
    std::error_code ec;
    // Links are resolved first, so the walk checks the real folders; a path that does not exist
    // gives false.
    const std::filesystem::path full = std::filesystem::canonical(path, ec);
    if (ec) return false;
    for (std::filesystem::path p = full;; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
        // The root is its own parent, so without this test the loop would not end.
        if (p == p.root_path()) return true;
    }
}

std::filesystem::path TempRoot(TempDirReach reach) {
    const std::filesystem::path own = std::filesystem::temp_directory_path();
    if (reach == TempDirReach::Owner || OthersCanEnter(own)) return own;
    for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm"})
        if (OthersCanEnter(shared) && ::access(shared, W_OK | X_OK) == 0) return shared;
    return own;
}

} // namespace

std::filesystem::path MakeTempDir(const std::string& prefix, TempDirReach reach) {
    std::string pattern = (TempRoot(reach) / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return std::filesystem::path(buf.data());
}
