#include "model/EditGuard.h"

#include "model/EngineHooks.h"

#include <atomic>

std::recursive_mutex gEngineMutex;

namespace {
std::atomic<uint64_t> gEventsChangeCount{0};
}

uint64_t EventsChangeCount() { return gEventsChangeCount.load(std::memory_order_acquire); }

void CountEventsChange() { gEventsChangeCount.fetch_add(1, std::memory_order_acq_rel); }

EventsEditGuard::EventsEditGuard() : lock_(gEngineMutex) {}

EventsEditGuard::EventsEditGuard(LeavesDrawnFields) : lock_(gEngineMutex), counts_(false) {}

EventsEditGuard::~EventsEditGuard() {
    // The audio thread may follow a block's pointer as soon as the lock is
    // released, so the pointers are right before it is.
    if (gEngineHooks.repointEventCurvesLocked) gEngineHooks.repointEventCurvesLocked();
    if (counts_) CountEventsChange();
}
