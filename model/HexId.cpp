// Hex identities and ledger time stamps (see HexId.h).
#include "model/HexId.h"

#include <cstdio>
#include <ctime>

std::string HexId64(uint64_t value) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string LedgerTimestamp() {
    return LedgerTimestampAt(static_cast<int64_t>(std::time(nullptr)));
}

std::string LedgerTimestampAt(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr)
        return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, n);
}
