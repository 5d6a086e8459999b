#include "support/BenchTempDir.h"

#include <stdlib.h>

#include <utility>

BenchTempDir::BenchTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data())) path_ = pattern;
}

BenchTempDir::~BenchTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// The moved-from folder is left empty, so only the new owner removes it.
BenchTempDir::BenchTempDir(BenchTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
