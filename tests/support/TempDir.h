// Temporary folders for tests: created fresh, removed by the owner.
#pragma once

#include <filesystem>
#include <string>

// Creates a new, empty folder under the system temporary folder whose name
// starts with prefix.
std::filesystem::path MakeTempDir(const std::string& prefix);

// A temporary folder that is removed with everything in it when the object
// goes out of scope.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& prefix = "qf-test") : path_(MakeTempDir(prefix)) {}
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
