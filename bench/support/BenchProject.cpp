/*
 * Fills events and layers from their index alone, with no random draws, so the same counts give
 * the same project on each call. The paths are made up and no file is opened. Layers refer to
 * events by index, so eventCount should be the count given to MakeBenchEvents.
 */
#include "support/BenchProject.h"

#include "model/FixedText.h"

#include <cstdio>
#include <string>

std::vector<TimelineEvent> MakeBenchEvents(size_t count) {
    std::vector<TimelineEvent> events(count);
    for (size_t i = 0; i < count; ++i) {
        TimelineEvent& e = events[i];
        e.time = float(i) * 0.37f;
        e.duration = 2.0f + float(i % 7);
        e.spread = 0.3f;
        e.weightCenter = 0.4f;
        // Remainder 4 is turned into 6, so the value 4 does not occur and 6 comes up twice in
        // seven events.
        e.shape = static_cast<ShapeType>(i % 7 == 4 ? 6 : i % 7);
        SetFixedText(e.keywords, "door slam wood heavy");
        if (e.shape == ShapeType::Bed) {
            // The four lists run in parallel, one entry for each pinned file in the same order;
            // change their lengths together.
            e.pinnedFiles = {"/lib/ambience/room tone 01.wav", "/lib/ambience/air 02.wav"};
            e.pinnedFileIds = {"0123456789abcdef", "fedcba9876543210"};
            e.bedLayerLoop = {1, 0};
            e.bedLayerWeight = {0.7f, 0.25f};
            e.usePinned = true;
        }
        for (int k = 0; k < kCurvePoints; ++k) {
            e.weight[k] = float(k) / 255.0f;
            e.intensity[k] = 1.0f - float(k) / 255.0f;
            // Repeats 0.5, 0.75, 1.0, so neighbouring points always differ, unlike a flat curve.
            e.traceGain[k] = 0.5f + 0.25f * float(k % 3);
        }
        e.hasTraceGain = true;
    }
    return events;
}

std::vector<Result> MakeBenchLayers(size_t count, size_t eventCount) {
    std::vector<Result> layers(count);
    for (size_t i = 0; i < count; ++i) {
        Result& r = layers[i];
        r.name = "Door Slam Heavy " + std::to_string(i % 97);
        r.filepath = "/lib/foley/doors/door slam heavy " + std::to_string(i % 97) + ".wav";
        char id[17];
        // Uses the same remainder as the path, so id and path stay paired: layers 1 and 98 both
        // get number 1 and id 0000000000001001.
        std::snprintf(id, sizeof id, "%016zx", 0x1000 + i % 97);
        r.fileId = id;
        r.startTime = float(i) * 0.11f;
        r.duration = 1.5f;
        r.weight = 0.5f;
        // Guards against a remainder by zero. With 40,000 layers and 10,000 events each event gets
        // four layers; as that event count is even, the curves below all land on even events.
        r.eventIdx = int32_t(i % (eventCount ? eventCount : 1));
        r.track = int32_t(i % 12);
        r.group = int32_t(i % 3);
        r.procMode = 2;
        r.fmt = 1;
        if (i % 2 == 0) {
            r.hasIntGain = true;
            // Each layer its own curve, as a Build makes them.
            LayerCurve<256>::Points gain;
            for (int k = 0; k < 256; ++k) gain[k] = float(k) / 255.0f;
            r.intGain.Set(gain);
        }
    }
    return layers;
}
