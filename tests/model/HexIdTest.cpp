/*
 * Checks the fixed-width lowercase hex form of 64-bit ids and the UTC text of ledger timestamps.
 */
#include "model/HexId.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

TEST(HexId64, Table) {
    EXPECT_EQ(HexId64(255), "00000000000000ff");
    EXPECT_EQ(HexId64(0), "0000000000000000");
    EXPECT_EQ(HexId64(0xFFFFFFFFFFFFFFFFull), "ffffffffffffffff");
    EXPECT_EQ(HexId64(0x0123456789ABCDEFull), "0123456789abcdef");
}

TEST(LedgerTimestamp, FormatsUtc) {
    EXPECT_EQ(LedgerTimestampAt(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(LedgerTimestampAt(1788264005), "2026-09-01T12:00:05Z");
    // The zone of the process plays no part.
    const char* oldTz = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    const std::string savedTz = oldTz ? oldTz : "";
    // In POSIX notation this zone is twelve hours ahead of UTC, so formatting in local time would
    // change the text.
    setenv("TZ", "NZST-12", 1);
    tzset();
    EXPECT_EQ(LedgerTimestampAt(1788264005), "2026-09-01T12:00:05Z");
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    const std::string now = LedgerTimestamp();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

} // namespace
