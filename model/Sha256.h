// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104): to tell a file this
// program wrote from one planted beside it, with a key only this install
// holds. No state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of a digest (64 characters).
std::string DigestHex(const Sha256Digest& digest);
// Compares two texts in time that depends on their length only.
bool EqualInConstantTime(std::string_view a, std::string_view b);
