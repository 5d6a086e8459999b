// FNV-1a, 64 bits: a quick hash of bytes for keys, signatures and hash
// tables. Not a checksum that must hold against deliberate collisions.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;

// FNV-1a over `length` bytes at `data`, going on from `h` (the basis for a
// fresh hash), so a value may be hashed piece by piece.
inline uint64_t Fnv1a64(const void* data, size_t length, uint64_t h = kFnv1a64Basis) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
