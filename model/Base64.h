// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) for the binary
// blocks embedded in delivered files. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string Base64Encode(const void* data, size_t count);

// Tolerant of '=', space, LF and CR anywhere (skipped) and of missing
// padding; leftover bits under a byte are dropped. Any other byte outside
// the alphabet (TAB, '-', '_', bytes >= 0x80) makes the result empty: empty
// is the only failure signal.
std::vector<uint8_t> Base64Decode(std::string_view text);
