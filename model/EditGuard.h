// The edit guard: every edit that adds events to or removes them from
// gDocument while playback may run holds the engine mutex, and on release
// points the engine's cache blocks at the event list as the edit left it.
#pragma once

#include <cstdint>
#include <mutex>

// The render engine's mutex, the one lock edits and the engine share. Owned
// here, below the engine, so the model can take it; the engine's render jobs
// hold it while they render or rebuild the cache, the audio callback only
// ever try-locks it. Recursive: a thread that holds it may take it again.
extern std::recursive_mutex gEngineMutex;

// How many times gDocument's events may have changed: raised by every writer
// of the event list or of an event's fields (each EventsEditGuard on release,
// each undo push and each mark of the project as unsaved, and the few writers
// that lock gEngineMutex themselves), so that a view may keep what it derived
// from the records until the count moves. Any thread.
uint64_t EventsChangeCount();
void CountEventsChange();

// Scoped: locks gEngineMutex (a failure to lock throws std::system_error and
// changes nothing); the destructor re-points the cache blocks' event curves
// (gEngineHooks.repointEventCurvesLocked) and counts an events change while
// still holding the lock, then unlocks. UI thread.
class EventsEditGuard {
public:
    // For an upkeep that may change an event's other fields but none a view
    // draws (times, length, sync point, shape, bus, mute, lock, scene link,
    // keywords, curves): it counts no change, so that one run every frame
    // does not make the views gather the events again every frame.
    struct LeavesDrawnFields {};

    EventsEditGuard();
    explicit EventsEditGuard(LeavesDrawnFields);
    ~EventsEditGuard();
    EventsEditGuard(const EventsEditGuard&) = delete;
    EventsEditGuard& operator=(const EventsEditGuard&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
    bool counts_ = true;
};
