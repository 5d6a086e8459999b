// What the ledger reads from outside its own files: the clock, the random
// source of print identities, and the few live values of the playback engine
// and the reference video that a print record snapshots. The engine and the
// video sit above this folder, so the session fills those slots at start-up;
// the clock and the random source are test seams, filled by tests to get
// fixed identities and times. An empty slot falls back to the system (clock,
// random) or to the neutral value given beside it. Set before any export
// runs; read from any thread.
#pragma once

#include "model/ReverbParams.h"

#include <cstdint>
#include <functional>
#include <string>

struct LedgerHooks {
    // Test seam. Seconds since 1970-01-01 UTC. Empty: the system clock.
    std::function<int64_t()> nowUnixSeconds;
    // Test seam. Fills count bytes; false when the source failed. Empty:
    // RandomBytes.
    std::function<bool(void* buffer, uint32_t count)> randomBytes;

    // Up into the engine (above the ledger). The engine's master gain
    // (linear). Empty: 1.
    std::function<float()> masterGain;
    // Up into the engine. The engine's gain of bus index 0..15 (linear).
    // Empty: 1.
    std::function<float(int32_t bus)> busGain;
    // Up into the engine. Copies its reverb parameters; false when there
    // are none.
    // Empty: no reverb parameters (the record leaves "reverb" out).
    std::function<bool(ReverbParams& out)> reverb;
    // Up into the video library. The reference video's start on the session
    // timeline, seconds. Empty: 0.
    std::function<float()> videoStartTime;
};

extern LedgerHooks gLedgerHooks;

// The current time through the clock slot, seconds since 1970 UTC.
int64_t LedgerNowSeconds();

// LedgerTimestamp of the clock slot's time: "YYYY-MM-DDTHH:MM:SSZ".
std::string LedgerNow();
