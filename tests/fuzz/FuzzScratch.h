// Shared pieces of the libFuzzer harnesses (tests/fuzz/*Fuzz.cpp, built with
// -DQF_FUZZ=ON by scripts/fuzz.sh): a scratch folder per fuzzing process for
// the readers that take a path, the reset of the file identity registry
// (every reader of ids fills it, and over millions of runs it would grow
// without end and look like a leak), and the seed switch: when the variable
// QF_FUZZ_WRITE_SEEDS names a folder, a harness writes its generated seeds
// there before fuzzing starts.
#pragma once

#include "library/FileIdRegistry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// A fresh folder under TMPDIR (or /tmp), made on first use and removed when
// the process exits normally. Folders of a process that crashed are left
// behind; scripts/fuzz.sh points TMPDIR into the build folder for that.
inline const std::string& FuzzScratchDir() {
    // Never freed: the exit handler below runs after static destructors.
    static const std::string& dir = *new std::string([] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qf-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(FuzzScratchDir(), ec);
        });
        return pattern;
    }());
    return dir;
}

// Writes bytes to FuzzScratchDir()/name, replacing what was there; the path.
inline std::string WriteFuzzFile(const std::string& name, const void* data, size_t size) {
    std::string path = FuzzScratchDir() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

// Forgets every id the runs so far registered.
inline void ResetFileIdRegistry() {
    std::lock_guard<std::mutex> lock(gFileIdRegistry.mutex);
    gFileIdRegistry.identities.clear();
    gFileIdRegistry.aliases.clear();
    gFileIdRegistry.contentIndex.clear();
}

// The seed folder named by QF_FUZZ_WRITE_SEEDS, or "" when seeds are not wanted.
inline std::string FuzzSeedDir() {
    const char* dir = std::getenv("QF_FUZZ_WRITE_SEEDS");
    if (!dir || !*dir) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

inline void WriteSeed(const std::string& dir, const std::string& name, std::string_view bytes) {
    FILE* file = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Splits a fuzz input into two texts at the first line feed (the second
// empty when there is none), so one input can drive a function of two
// strings and the seeds stay plain text.
inline std::pair<std::string_view, std::string_view> SplitFuzzInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\n');
    if (cut == std::string_view::npos) return {all, {}};
    return {all.substr(0, cut), all.substr(cut + 1)};
}

// Loosely well-formed UTF-8 (lead bytes C2..F4 and continuation bytes), the
// check JsonWriter makes before it writes a text unescaped.
inline bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A failed property: print what and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
