// What the ledger reads from outside its own files: the clock, the random
// source of print identities, and the few live values of the playback engine
// and the shell that a print record snapshots. The engine and the shell sit
// above this folder, so they fill these slots at start-up; tests fill the
// clock and the random source to get fixed identities and times. An empty
// slot falls back to the system (clock, random) or to the neutral value
// given beside it. Set before any export runs; read from any thread.
#pragma once

#include "model/ReverbParams.h"

#include <cstdint>
#include <functional>
#include <string>

struct LedgerHooks {
    // Seconds since 1970-01-01 UTC. Empty: the system clock.
    std::function<int64_t()> nowUnixSeconds;
    // Fills count bytes; false when the source failed. Empty: RandomBytes.
    std::function<bool(void* buffer, uint32_t count)> randomBytes;

    // The engine's master gain (linear). Empty: 1.
    std::function<float()> masterGain;
    // The engine's gain of bus index 0..15 (linear). Empty: 1.
    std::function<float(int32_t bus)> busGain;
    // Copies the engine's reverb parameters; false when there are none.
    // Empty: no reverb parameters (the record leaves "reverb" out).
    std::function<bool(ReverbParams& out)> reverb;
    // The reference video's start on the session timeline, seconds. Empty: 0.
    std::function<float()> videoStartTime;
    // The export's spatialiser target layout preference. Empty: 0.
    std::function<int32_t()> spatialTargetLayout;
};

extern LedgerHooks gLedgerHooks;

// The current time through the clock slot, seconds since 1970 UTC.
int64_t LedgerNowSeconds();

// LedgerTimestamp of the clock slot's time: "YYYY-MM-DDTHH:MM:SSZ".
std::string LedgerNow();
