// What a view derived from a document's events, so that it may keep the
// result between frames: an event record is kilobytes, and reading ten
// thousand of them every frame costs more than drawing the few in view.
// UI thread.
#pragma once

#include "model/Document.h"
#include "model/EditGuard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The document, the events change count (EventsChangeCount) and the list's
// storage and length. While the stamp is the same, no counted writer has
// touched the events.
struct EventsStamp {
    const Document* document = nullptr;
    uint64_t changeCount = 0;
    const TimelineEvent* data = nullptr;
    size_t size = 0;
    bool operator==(const EventsStamp&) const = default;
};

inline EventsStamp EventsStampOf(const Document& document) {
    return EventsStamp{&document, EventsChangeCount(), document.events.data(), document.events.size()};
}

// The same for the layers: their storage, length and generation.
struct LayersStamp {
    const Result* data = nullptr;
    size_t size = 0;
    uint32_t generation = 0;
    bool operator==(const LayersStamp&) const = default;
};

inline LayersStamp LayersStampOf(const Document& document) {
    return LayersStamp{document.results.data(), document.results.size(), document.layersGeneration};
}

// One small fact per event, kept between frames.
template <class Fact>
struct KeptEventFacts {
    EventsStamp stamp;
    bool valid = false;
    uint64_t serial = 0;  // +1 on every gather
    std::vector<Fact> facts;
    size_t nextCheck = 0;
};

// Makes kept.facts those of document's events (factOf(event) each, compared
// with ==). Gathered again when the stamp moved; while it stands, a few
// events a call are checked in turn, so that a change a writer did not count
// shows within moments (and a list of no more than that many is checked
// whole every call). Returns whether the facts were gathered afresh.
template <class Fact, class FactOf>
bool KeepEventFacts(KeptEventFacts<Fact>& kept, const Document& document, FactOf factOf) {
    constexpr size_t kChecksPerCall = 256;
    const EventsStamp stamp = EventsStampOf(document);
    const size_t n = document.events.size();
    if (kept.valid && kept.stamp == stamp && kept.facts.size() == n) {
        bool current = true;
        for (size_t k = 0; k < std::min(n, kChecksPerCall) && current; ++k) {
            if (kept.nextCheck >= n)
                kept.nextCheck = 0;
            current = factOf(document.events[kept.nextCheck]) == kept.facts[kept.nextCheck];
            ++kept.nextCheck;
        }
        if (current)
            return false;
    }
    kept.facts.resize(n);
    for (size_t i = 0; i < n; ++i)
        kept.facts[i] = factOf(document.events[i]);
    kept.stamp = stamp;
    kept.valid = true;
    ++kept.serial;
    return true;
}
