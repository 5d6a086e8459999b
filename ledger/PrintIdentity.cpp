// Print identities (see PrintIdentity.h).
#include "ledger/PrintIdentity.h"

#include "ledger/LedgerHooks.h"
#include "platform/RandomBytes.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Only the length is tested, not the characters. The default identity that MintPrintIdentity
// returns on failure has an empty printId and so gives false.
bool HasPrintId(const PrintIdentity& identity) {
    return identity.printId.size() == kPrintIdLength;
}

// Reads the bytes as one string of bits, highest bit first, and turns every five into a character.
// Bits beyond the end count as zero, so a count larger than the data fills is padded.
std::string CrockfordBase32(const uint8_t* bytes, size_t byteCount, int count) {
    std::string out;
    if (count < 1) return out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        unsigned value = 0;
        for (int b = 0; b < 5; ++b) {
            // Character 1, for example, takes bits 5 to 9: the low three of byte 0, then the top
            // two of byte 1.
            const size_t bit = static_cast<size_t>(i) * 5 + static_cast<size_t>(b);
            const size_t byte = bit / 8;
            unsigned set = 0;
            if (byte < byteCount && bytes != nullptr) set = (bytes[byte] >> (7 - bit % 8)) & 1u;
            value = (value << 1) | set;
        }
        out += kCrockfordAlphabet[value];
    }
    return out;
}

PrintIdentity PrintIdentityFromBytes(const uint8_t (&bytes)[kPrintIdBytes]) {
    static const char kHex[] = "0123456789abcdef";
    PrintIdentity identity;
    identity.printId.reserve(kPrintIdLength);
    for (uint8_t b : bytes) {
        identity.printId += kHex[b >> 4];
        identity.printId += kHex[b & 15];
    }
    identity.printToken = "QF" + CrockfordBase32(bytes, kPrintIdBytes, 26);
    // Five bytes are 40 bits, exactly eight characters. They equal the first eight after "QF" in
    // printToken, as both start from bit 0.
    identity.printRef = "~QF" + CrockfordBase32(bytes, 5, 8);
    return identity;
}

PrintIdentity MintPrintIdentity() {
    uint8_t bytes[kPrintIdBytes] = {};
    const bool ok = gLedgerHooks.randomBytes ? gLedgerHooks.randomBytes(bytes, sizeof bytes)
                                             : RandomBytes(bytes, sizeof bytes);
    if (!ok) {
        std::printf("[Ledger] no random bytes - file delivered without a print identity\n");
        return {};
    }
    return PrintIdentityFromBytes(bytes);
}

static bool IsCrockfordChar(char c) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // strchr also matches the terminating zero, so that character has to be ruled out first.
    return upper != '\0' && std::strchr(kCrockfordAlphabet, upper) != nullptr;
}

std::string ExtractPrintRef(std::string_view name) {
    if (name.size() < 3) return {};
    for (size_t at = name.find("~QF"); at != std::string_view::npos; at = name.find("~QF", at + 1)) {
        // Any later marker would have even fewer characters after it, so the search can end here.
        if (name.size() - (at + 3) < 8) return {};
        bool valid = true;
        for (size_t i = at + 3; i < at + 11 && valid; ++i) valid = IsCrockfordChar(name[i]);
        if (valid) return std::string(name.substr(at, 11));
    }
    return {};
}
