// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104): to tell a file this
// program wrote from one planted beside it, with a key only this install
// holds. No state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// The same digest taken over data handed in pieces, in turn (a text as it is
// written, a file as it is read), so that no whole copy is ever needed.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void Update(std::string_view data);
    // The digest of everything handed in; the stream is spent after it.
    Sha256Digest Final();

    struct State;  // the running digest, shared with the one-call forms

private:
    std::unique_ptr<State> state_;
};
Sha256Digest HmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of a digest (64 characters).
std::string DigestHex(const Sha256Digest& digest);
// Compares two texts in time that depends on their length only.
bool EqualInConstantTime(std::string_view a, std::string_view b);
