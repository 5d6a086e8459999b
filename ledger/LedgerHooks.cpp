// The ledger's hook table (see LedgerHooks.h).
#include "ledger/LedgerHooks.h"

#include "model/HexId.h"

#include <ctime>
#include <string>

LedgerHooks gLedgerHooks;

int64_t LedgerNowSeconds() {
    // Calling an empty std::function would throw, so the slot is tested first.
    if (gLedgerHooks.nowUnixSeconds) return gLedgerHooks.nowUnixSeconds();
    return static_cast<int64_t>(std::time(nullptr));
}

// Reads the clock through LedgerNowSeconds, so a filled slot sets this text too.
std::string LedgerNow() {
    return LedgerTimestampAt(LedgerNowSeconds());
}
