#include "model/Result.h"

// Constant-initialised, so layers made during static initialisation still
// get serials from 1 upward.
std::atomic<uint32_t> gLayerSerialCounter{1};

uint32_t TakeLayerSerial() {
    // Only uniqueness matters, not ordering with other memory.
    return gLayerSerialCounter.fetch_add(1, std::memory_order_relaxed);
}
