/*
 * Holds the application's document, the default bus layout and the change detection for the
 * layers' track assignment. A newly constructed layout and one reset later go through the same
 * code, so both end up identical. The fingerprint is recomputed from the whole layer list each
 * time, and the generation moves only when it differs from the stored one.
 */
#include "model/Document.h"

#include "model/FixedText.h"
#include "model/NumberText.h"

Document gDocument;

TrackLayout::TrackLayout() {
    AddDefaultFxBusses(*this);
}

void AddDefaultFxBusses(TrackLayout& layout) {
    // Entries past the three defaults must read busId -1, so leftovers of an earlier layout are
    // cleared too.
    for (int i = 0; i < kMaxBusses; ++i) {
        layout.groups[i] = TrackGroup();
        layout.busOrder[i] = i;
    }

    struct DefaultBus {
        const char* name;
        float targetLUFS;
        int32_t colorIdx;
    };
    static constexpr DefaultBus kDefaults[] = {
        {"FX A", -16.0f, 1},
        {"FX B", -25.0f, 2},
        {"FX C", -48.0f, 0},
    };
    int32_t id = 0;
    for (const DefaultBus& bus : kDefaults) {
        TrackGroup& g = layout.groups[id];
        SetFixedText(g.name, bus.name);
        g.targetLUFS = bus.targetLUFS;
        g.busId = id;
        g.colorIdx = bus.colorIdx;
        ++id;
    }
    // id is 3 here: ids 0 to 2 are taken and the next bus gets 3.
    layout.busCount = id;
    layout.nextBusId = id;

    // Home busId per shape: Spot, Bloom, Contour, Fill, Scatter, Clip, Bed.
    static constexpr int32_t kHomes[kShapeTypeCount] = {0, 1, 1, 2, 0, 0, 2};
    for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = kHomes[s];
}

uint64_t TrackAssignmentHash(const std::vector<Result>& layers) {
    uint64_t hash = 0x14650FB0739D0383ull;
    auto fold = [&hash](int32_t value) {
        hash ^= static_cast<uint32_t>(value);
        hash *= 0x100000001B3ull;
    };
    fold(static_cast<int32_t>(layers.size()));
    for (const Result& layer : layers) {
        fold(layer.group + 1);
        fold(layer.groupTrack + 1);
        // Saturating: a start time beyond the int range must not be an
        // undefined conversion.
        fold(DoubleToInt32(static_cast<double>(layer.startTime) * 1000.0, 0));
    }
    return hash;
}

bool UpdateTrackAssignmentHash(Document& document) {
    const uint64_t hash = TrackAssignmentHash(document.results);
    if (hash == document.trackAssignmentHash) return false;
    document.trackAssignmentHash = hash;
    ++document.trackAssignmentGeneration;
    return true;
}
