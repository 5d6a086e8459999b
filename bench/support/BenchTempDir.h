// A temporary folder for a benchmark's generated files: a fresh folder under
// the system temporary folder, removed with everything in it when the owner
// goes (at exit, for a static).
#pragma once

#include <filesystem>
#include <string>

class BenchTempDir {
public:
    // Makes <temp>/<prefix>-XXXXXX. On failure path() is empty and errno
    // tells why.
    explicit BenchTempDir(const std::string& prefix);
    ~BenchTempDir();
    BenchTempDir(BenchTempDir&& other) noexcept;
    BenchTempDir& operator=(BenchTempDir&&) = delete;
    BenchTempDir(const BenchTempDir&) = delete;
    BenchTempDir& operator=(const BenchTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
