// Fixed-width text forms of identities and times used by the ledger: a
// 64-bit value as 16 hex digits and a UTC time stamp. Pure apart from
// reading the clock; any thread.
#pragma once

#include <cstdint>
#include <string>

// Sixteen lower-case hex digits, zero-padded ("%016llx").
std::string HexId64(uint64_t value);

// Appends the same 16 digits to out, for writers that build long files.
void AppendHexId64(std::string& out, uint64_t value);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (20 characters).
std::string LedgerTimestamp();

// The same form for a given time in seconds since 1970-01-01 UTC.
std::string LedgerTimestampAt(int64_t unixSeconds);
