#include "model/EditGuard.h"

#include "model/EngineHooks.h"

std::recursive_mutex gEngineMutex;

EventsEditGuard::EventsEditGuard() : lock_(gEngineMutex) {}

EventsEditGuard::~EventsEditGuard() {
    // The audio thread may follow a block's pointer as soon as the lock is
    // released, so the pointers are right before it is.
    if (gEngineHooks.repointEventCurvesLocked) gEngineHooks.repointEventCurvesLocked();
}
