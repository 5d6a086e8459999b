// Hex identities and ledger time stamps (see HexId.h).
#include "model/HexId.h"

#include <ctime>

// Works from the last digit back, since masking yields the lowest four bits first: 0x2f puts 'f'
// in buffer[15], '2' in buffer[14] and '0' in the other fourteen.
void AppendHexId64(std::string& out, uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buffer[16];
    for (int i = 15; i >= 0; --i) {
        buffer[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    // The buffer has no terminator, so the length must be given.
    out.append(buffer, 16);
}

std::string HexId64(uint64_t value) {
    std::string out;
    AppendHexId64(out, value);
    return out;
}

std::string LedgerTimestamp() {
    return LedgerTimestampAt(static_cast<int64_t>(std::time(nullptr)));
}

std::string LedgerTimestampAt(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // A time whose year does not fit std::tm gives an empty string.
    if (gmtime_r(&t, &utc) == nullptr)
        return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, n);
}
