// Temporary folders for tests: created fresh, removed by the owner.
#pragma once

#include <filesystem>
#include <string>

// Who must be able to reach a temporary folder. Owner: under the system
// temporary folder (TMPDIR), which may be private to the user running the
// tests. AnyUser: under the first temporary root that every user may pass
// through (TMPDIR when it is open, else /tmp, /var/tmp or /dev/shm), for
// tests whose child process runs as another user; the folder itself is still
// made private, and the test opens what that user needs.
enum class TempDirReach { Owner, AnyUser };

// Creates a new, empty folder whose name starts with prefix.
std::filesystem::path MakeTempDir(const std::string& prefix, TempDirReach reach = TempDirReach::Owner);

// A temporary folder that is removed with everything in it when the object
// goes out of scope.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& prefix = "qf-test", TempDirReach reach = TempDirReach::Owner)
        : path_(MakeTempDir(prefix, reach)) {}
    ~ScopedTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
