// Little-endian integers appended to a byte buffer, as compound files and
// their property streams store them.
#pragma once

#include <cstdint>
#include <vector>

inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The sector number that ends a chain in a compound file's allocation tables.
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
