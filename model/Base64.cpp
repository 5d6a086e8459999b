// Base64 (see Base64.h).
#include "model/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value 0..63 of an alphabet byte; -1 for a byte that is skipped; -2 for a
// byte that makes the input invalid.
int DecodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=' || c == ' ' || c == '\n' || c == '\r')
        return -1;
    return -2;
}

} // namespace

std::string Base64Encode(const void* data, size_t count) {
    std::string out;
    if (data == nullptr || count == 0)
        return out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.reserve((count + 2) / 3 * 4);
    for (size_t i = 0; i < count; i += 3) {
        const bool has1 = i + 1 < count;
        const bool has2 = i + 2 < count;
        // Bytes missing from the last group count as zero bits. The single byte 0x4D gives v =
        // 0x4D0000, so the first two sextets are 19 and 16 and the output is "TQ==".
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (has1 ? uint32_t(bytes[i + 1]) << 8 : 0u) |
                           (has2 ? uint32_t(bytes[i + 2]) : 0u);
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(has1 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back(has2 ? kAlphabet[v & 0x3F] : '=');
    }
    return out;
}

std::vector<uint8_t> Base64Decode(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t accumulator = 0;
    int bits = 0;
    for (char ch : text) {
        const int value = DecodeValue(static_cast<unsigned char>(ch));
        if (value == -1)
            continue;
        // Bytes decoded before the bad one are discarded too, so a caller never gets a partial
        // result.
        if (value == -2)
            return {};
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        // At most one byte is ready per character, since bits is at most 4 before the 6 are added.
        // For "TQ==", T leaves 6 bits; Q makes 12 with accumulator 1232, and 1232 >> 4 gives 0x4D.
        // The 4 bits left over are never written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
            // Drops the bits already written, so the accumulator never holds more than 12 bits
            // however long the text is.
            accumulator &= (1u << bits) - 1;
        }
    }
    return out;
}
