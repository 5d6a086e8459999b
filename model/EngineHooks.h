// What the model asks of the playback engine, as a table of slots the engine
// fills at start-up. The model sits below the engine and never includes it;
// an empty slot means "no engine" (tests, tools) and the call is skipped.
// UI thread only, unless a slot says otherwise.
#pragma once

#include <cstdint>
#include <functional>

struct EngineHooks {
    // [event curves] Cache blocks point into the event list's storage (the
    // audio thread reads each block's event intensity curve through it).
    // Both slots run with gEngineMutex held.
    // Points every block that has a curve pointer at the curve of its event
    // index when that index is valid; other blocks keep their pointer.
    std::function<void()> repointEventCurvesLocked;
    // Clears every block's curve pointer (the events are about to be replaced).
    std::function<void()> clearEventCurvesLocked;

    // [busses]
    // The engine's loudness target of one bus (0..15), copied from targetLUFS.
    std::function<void(int32_t bus, float targetLUFS)> setBusTargetLUFS;
    // A bus's mix back to its start: fader 1.0, mute off, solo off, reverb send 0.2.
    std::function<void(int32_t bus)> resetBusMix;
    // The engine's copy of the document's loudness switch.
    std::function<void(bool normalizeLUFS)> setNormalizeLUFS;
    // After a repack: re-attach the rendered blocks to the renumbered layers
    // (by layer serial) and finalise their gains. Takes the engine mutex itself.
    std::function<void()> restoreCacheAfterRepack;
};

extern EngineHooks gEngineHooks;
