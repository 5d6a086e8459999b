// Print identity: every delivered file (each exported WAV, the AAF
// composition, a bounce, a variation) gets one, minted from 16 random bytes
// just before it is written, in three forms: the 32-digit id that keys its
// ledger record, the 28-character token written into its bext chunk, and the
// 11-character reference that can ride in its file name. Pure apart from the
// random source; any thread.
//
// The token and the reference are Crockford base 32 of the same bits from the
// first bit on, so the reference is always "~" + the token's first 10
// characters. The stable base of a delivered file's name is
// DeliveredBaseName (library/IXmlChunk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct PrintIdentity {
    std::string printId;     // 32 lower-case hex digits
    std::string printToken;  // "QF" + 26 base-32 characters
    std::string printRef;    // "~QF" + 8 base-32 characters (the first 40 bits)
};

inline constexpr size_t kPrintIdBytes = 16;
inline constexpr size_t kPrintIdLength = 32;

// "0123456789ABCDEFGHJKMNPQRSTVWXYZ": digits, then A-Z without I, L, O, U.
inline constexpr char kCrockfordAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// True for an identity whose printId has exactly 32 characters; anything
// else stands for a file without a print and is never recorded.
bool HasPrintId(const PrintIdentity& identity);

// The three forms of 16 given bytes.
PrintIdentity PrintIdentityFromBytes(const uint8_t (&bytes)[kPrintIdBytes]);

// A new identity from the ledger's random source (gLedgerHooks.randomBytes,
// else the kernel's). When the source fails the identity is empty (the file
// is delivered without a print) and "[Ledger] no random bytes - file
// delivered without a print identity" is printed: a guessable or repeated
// identity would make two prints one.
PrintIdentity MintPrintIdentity();

// Exactly count characters: character i is the five bits at bit 5i of
// bytes (most significant bit of the first byte first), bits past byteCount
// reading as 0. count below 1 gives "".
std::string CrockfordBase32(const uint8_t* bytes, size_t byteCount, int count);

// The first valid print reference in a file name: "~QF" (case-sensitive)
// followed by 8 characters of the alphabet in either case, returned as they
// stand in the name; "" when there is none. An occurrence with fewer than 8
// characters after it ends the search.
std::string ExtractPrintRef(std::string_view name);
