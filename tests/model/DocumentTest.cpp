/*
 * Pins the starting values of documents, layouts, scenes and shapes, together with the tables
 * indexed by shape, scale and root. The later tests cover behaviour: cutting text to fixed
 * buffers, resetting a layout, copying a document while its layers mutex is held, and tracking
 * changes of track assignment. For the last, TrackAssignmentHash condenses the layers into one
 * number, and UpdateTrackAssignmentHash compares it with the stored one and raises a generation
 * counter when they differ.
 */
#include "model/Document.h"

#include "model/FixedText.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

TEST(Document, DefaultProject) {
    Document doc;
    EXPECT_FLOAT_EQ(doc.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(doc.fps, 24.0f);
    EXPECT_FLOAT_EQ(doc.startTC, 0.0f);
    EXPECT_FLOAT_EQ(doc.maxEventDuration, 30.0f);
    // scaleType and scaleRoot are indexes into the name tables, so these two checks tie the
    // defaults to the order of the tables as well.
    EXPECT_STREQ(kScaleNames[doc.scaleType], "Off");
    EXPECT_STREQ(kScaleRootNames[doc.scaleRoot], "C");
    EXPECT_EQ(doc.pitchShiftProb, 0);
    EXPECT_EQ(doc.freqShiftIntensity, 0);
    EXPECT_EQ(doc.reverseProb, 0);
    EXPECT_TRUE(doc.normalizeLUFS);
    EXPECT_EQ(doc.alloyAlgorithm, 2);
    EXPECT_FLOAT_EQ(doc.alloyTransferDepth, 0.2f);
    EXPECT_FLOAT_EQ(doc.alloyAttackGraft, 0.03f);
    EXPECT_FLOAT_EQ(doc.alloyMicroPitch, 0.03f);
    EXPECT_EQ(doc.alloyFilterBands, 10);
    EXPECT_TRUE(doc.events.empty());
    EXPECT_TRUE(doc.results.empty());
    EXPECT_EQ(doc.layerCount.load(), 0);
    EXPECT_EQ(doc.layersGeneration, 0u);
    EXPECT_EQ(doc.trackAssignmentHash, 0u);
    EXPECT_EQ(doc.trackAssignmentGeneration, 0u);
    EXPECT_FALSE(doc.hasBuild);
    EXPECT_TRUE(doc.userShapes.empty());
    EXPECT_TRUE(doc.bannedFiles.empty());
    EXPECT_TRUE(doc.bannedFileIds.empty());
    EXPECT_TRUE(doc.scenes.empty());
    EXPECT_EQ(doc.drawCounter, 0u);
    EXPECT_FALSE(doc.scoreMemoValid);
    EXPECT_EQ(doc.scoreMemoList, 0u);
    EXPECT_EQ(doc.scoreMemoCount, 0u);
    EXPECT_TRUE(doc.scoreMemoQuery.empty());
    EXPECT_TRUE(doc.scoreMemoScores.empty());
    EXPECT_EQ(doc.trackLayout.busCount, 3);  // the default layout
    // The layers mutex starts unlocked.
    std::unique_lock lock(doc.layersMutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

// gDocument is shared by the whole process, so this holds only as long as tests that ran earlier
// have left it unchanged.
TEST(Document, GlobalDocumentStartsAsADefaultOne) {
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
    EXPECT_EQ(gDocument.trackLayout.busCount, 3);
    EXPECT_STREQ(gDocument.trackLayout.groups[2].name, "FX C");
}

TEST(Document, ScaleAndRootTables) {
    // The sizes fix the valid indexes at 0 to 16 and 0 to 11; the entries checked below include
    // the last of each table.
    EXPECT_EQ(std::size(kScaleNames), 17u);
    EXPECT_EQ(std::size(kScaleRootNames), 12u);
    EXPECT_STREQ(kScaleNames[16], "Power (1-5)");
    EXPECT_STREQ(kScaleNames[2], "Natural Minor");
    EXPECT_STREQ(kScaleRootNames[11], "B");
    EXPECT_STREQ(kScaleRootNames[1], "C#");
}

TEST(Document, ShapeTables) {
    // The three arrays are in ShapeType order, from Spot at 0 to Bed at 6. A type inserted in the
    // middle would shift all later entries.
    const float durations[] = {1.5f, 4.0f, 4.0f, 8.0f, 4.0f, 2.0f, 8.0f};
    const float spreads[] = {0.0f, 0.3f, 0.3f, 0.1f, 0.5f, 0.0f, 0.0f};
    const char* names[] = {"Spot", "Bloom", "Contour", "Fill", "Scatter", "Clip", "Bed"};
    for (int s = 0; s < kShapeTypeCount; ++s) {
        EXPECT_EQ(kShapeDefaultDuration[s], durations[s]) << s;
        EXPECT_EQ(kShapeDefaultSpread[s], spreads[s]) << s;
        EXPECT_STREQ(kShapeTypeNames[s], names[s]) << s;
    }
    EXPECT_EQ(ShapeIndex(ShapeType::Bed), 6);
    EXPECT_TRUE(IsValidShapeType(0));
    // 6 and 7 are the two sides of the upper limit: with seven types, the last valid index is 6.
    EXPECT_TRUE(IsValidShapeType(6));
    EXPECT_FALSE(IsValidShapeType(7));
    EXPECT_FALSE(IsValidShapeType(-1));
}

TEST(TrackLayout, DefaultLayoutHasThreeFxBusses) {
    TrackLayout layout;
    EXPECT_EQ(layout.busCount, 3);
    EXPECT_EQ(layout.nextBusId, 3);
    struct Bus {
        const char* name;
        float lufs;
        int32_t id;
        int32_t color;
    };
    // Ids follow the position but colours do not: FX C has id 2 and colour 0.
    const Bus busses[] = {{"FX A", -16.0f, 0, 1}, {"FX B", -25.0f, 1, 2}, {"FX C", -48.0f, 2, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(layout.groups[i].name, busses[i].name);
        EXPECT_FLOAT_EQ(layout.groups[i].targetLUFS, busses[i].lufs);
        EXPECT_EQ(layout.groups[i].busId, busses[i].id);
        EXPECT_EQ(layout.groups[i].colorIdx, busses[i].color);
        EXPECT_EQ(layout.groups[i].slotCount, 0);
    }
    // Entries past busCount keep the TrackGroup defaults, where busId -1 marks a group without a
    // bus.
    for (int i = 3; i < kMaxBusses; ++i) {
        EXPECT_EQ(layout.groups[i].busId, -1) << i;
        EXPECT_STREQ(layout.groups[i].name, "") << i;
        EXPECT_FLOAT_EQ(layout.groups[i].targetLUFS, -24.0f) << i;
    }
    // The order is filled for all kMaxBusses positions, not just the three in use, so a bus added
    // later already has a valid place.
    for (int i = 0; i < kMaxBusses; ++i) EXPECT_EQ(layout.busOrder[i], i);
    // Spot, Scatter, Clip -> FX A; Bloom, Contour -> FX B; Fill, Bed -> FX C.
    const int32_t homes[] = {0, 1, 1, 2, 0, 0, 2};
    for (int s = 0; s < kShapeTypeCount; ++s) EXPECT_EQ(layout.shapeHome[s], homes[s]) << s;
}

TEST(TrackLayout, AddDefaultFxBussesResetsAnEditedLayout) {
    TrackLayout layout;
    // The edits deliberately reach past what a fresh layout uses: a fifth bus, a second slot, a
    // swapped order and a shape sent to another bus. A reset that touched only the first three
    // busses would leave some of them behind.
    layout.busCount = 5;
    layout.nextBusId = 9;
    SetFixedText(layout.groups[0].name, "Dialogue");
    layout.groups[0].slotCount = 2;
    layout.groups[0].slots[1].n = 6;
    layout.groups[4].busId = 8;
    layout.groups[4].tracksInUse = 3;
    std::swap(layout.busOrder[0], layout.busOrder[4]);
    // 8 is the busId given to groups[4] above; that bus disappears in the reset, so the shape has
    // to get its default home back.
    layout.shapeHome[3] = 8;

    AddDefaultFxBusses(layout);
    TrackLayout fresh;
    EXPECT_EQ(layout.busCount, 3);
    EXPECT_EQ(layout.nextBusId, 3);
    EXPECT_STREQ(layout.groups[0].name, "FX A");
    EXPECT_EQ(layout.groups[0].slotCount, 0);
    // slotCount is 0 again, yet the slot behind it must also be back at its default width of 2.
    // Otherwise the old 6 would reappear when slots are added.
    EXPECT_EQ(layout.groups[0].slots[1].n, 2);
    EXPECT_EQ(layout.groups[4].busId, -1);
    EXPECT_EQ(layout.groups[4].tracksInUse, 0);
    for (int i = 0; i < kMaxBusses; ++i) EXPECT_EQ(layout.busOrder[i], i);
    for (int s = 0; s < kShapeTypeCount; ++s) EXPECT_EQ(layout.shapeHome[s], fresh.shapeHome[s]);
}

TEST(TrackLayout, BusAndSlotDefaults) {
    TrackGroup g;
    EXPECT_STREQ(g.name, "");
    EXPECT_FLOAT_EQ(g.targetLUFS, -24.0f);
    EXPECT_EQ(g.busId, -1);
    EXPECT_EQ(g.colorIdx, 0);
    EXPECT_EQ(g.slotCount, 0);
    EXPECT_EQ(g.tracksInUse, 0);
    for (const TrackSlot& s : g.slots) {
        // The defaults agree with each other: fmt 1 is the layout code for two channels, and n is
        // 2.
        EXPECT_EQ(s.n, 2);
        EXPECT_EQ(s.fmt, 1);
        EXPECT_STREQ(s.label, "");
    }
    // One byte goes to the terminating NUL, which leaves 31 bytes for a bus name and 23 for a slot
    // label.
    EXPECT_EQ(sizeof(g.name), 32u);
    EXPECT_EQ(sizeof(g.slots[0].label), 24u);
}

TEST(Document, SceneAndUserShapeTextsAreCut) {
    Scene scene;
    SetFixedText(scene.name, std::string(100, 'n'));
    SetFixedText(scene.keywords, std::string(200, 'k'));
    EXPECT_EQ(FixedText(scene.name).size(), 63u);
    EXPECT_EQ(FixedText(scene.keywords).size(), 127u);

    UserShape shape;
    // 64 characters are just one too many: 63 are kept and the last byte holds the terminator. The
    // 256 keywords characters below are cut to 255 in the same way.
    SetFixedText(shape.name, std::string(64, 'a'));
    SetFixedText(shape.keywords, std::string(256, 'b'));
    EXPECT_EQ(FixedText(shape.name).size(), 63u);
    EXPECT_EQ(FixedText(shape.keywords).size(), 255u);
    // A user shape made without a file holds the reader's fallbacks.
    EXPECT_FLOAT_EQ(shape.defaultDuration, 2.0f);
    EXPECT_FLOAT_EQ(shape.spread, 0.3f);
    EXPECT_FLOAT_EQ(shape.weightCenter, 0.3f);
    EXPECT_FLOAT_EQ(shape.intensityScale, 1.0f);
}

// A copy of a document never inherits a lock: whoever holds the original's
// layers mutex does not block the copy's users.
TEST(Document, CopyGetsAFreshUnlockedMutexAndTheValues) {
    Document doc;
    doc.events.resize(2);
    doc.results.resize(3);
    doc.layerCount.store(3, std::memory_order_release);
    doc.hasBuild = true;
    doc.bannedFiles = {"a.wav"};
    doc.bannedFileIds = {"0123456789abcdef"};

    // Held by this thread during the copy and both probes below. A copy that took over the lock
    // state, or shared the mutex, would make the first probe fail.
    std::lock_guard held(doc.layersMutex);
    Document copy = doc;
    EXPECT_EQ(copy.events.size(), 2u);
    EXPECT_EQ(copy.results.size(), 3u);
    // The copied result keeps the serial of its source instead of receiving a new one.
    EXPECT_EQ(copy.results[2].serial, doc.results[2].serial);
    EXPECT_EQ(copy.layerCount.load(), 3);
    EXPECT_TRUE(copy.hasBuild);
    EXPECT_EQ(copy.bannedFileIds, doc.bannedFileIds);

    // The probe needs a thread of its own, because the mutex is recursive and would let this
    // thread lock it again. launch::async guarantees that; a deferred call would run on this
    // thread inside get().
    auto other = std::async(std::launch::async, [&copy] {
        std::unique_lock lock(copy.layersMutex, std::try_to_lock);
        return lock.owns_lock();
    });
    EXPECT_TRUE(other.get());
    // The counter-check: the same probe on the original must fail, which proves that the lock was
    // held all along.
    auto blocked = std::async(std::launch::async, [&doc] {
        std::unique_lock lock(doc.layersMutex, std::try_to_lock);
        return lock.owns_lock();
    });
    EXPECT_FALSE(blocked.get());
}

TEST(Document, LayersMutexIsRecursive) {
    Document doc;
    std::lock_guard outer(doc.layersMutex);
    // A second lock by the same thread must succeed, so code that holds the mutex can call
    // functions that lock it too.
    std::unique_lock inner(doc.layersMutex, std::try_to_lock);
    EXPECT_TRUE(inner.owns_lock());
}

TEST(Document, TrackAssignmentHashOfKnownLayers) {
    // Reference: FNV-1a over 32-bit words, computed by hand from its definition.
    auto reference = [](std::initializer_list<uint32_t> words) {
        uint64_t h = 0x14650FB0739D0383ull;
        for (uint32_t w : words) {
            h ^= w;
            h *= 0x100000001B3ull;
        }
        return h;
    };
    std::vector<Result> layers(2);
    layers[0].group = 0;
    layers[0].groupTrack = 1;
    layers[0].startTime = 1.2345f;  // 1234 ms, truncated
    layers[1].group = 2;
    layers[1].groupTrack = 0;
    layers[1].startTime = -0.5f;  // -500 ms, toward zero
    // The words are the layer count, then for each layer group + 1, groupTrack + 1 and the start
    // in milliseconds. Layer 0 (group 0, track 1) gives 1, 2, 1234 and layer 1 (group 2, track 0)
    // gives 3, 1, -500, the last as its unsigned 32-bit pattern.
    EXPECT_EQ(TrackAssignmentHash(layers), reference({2, 1, 2, 1234, 3, 1, static_cast<uint32_t>(-500)}));
    // Without layers only the count 0 is hashed. The result is still not 0, so it differs from the
    // initial trackAssignmentHash.
    EXPECT_EQ(TrackAssignmentHash({}), reference({0}));
    // Start times far outside the int range saturate instead of overflowing.
    layers[0].startTime = 1e30f;
    // 1e30 becomes the largest 32-bit int, 0x7FFFFFFF; converting such a float directly would be
    // undefined behaviour.
    EXPECT_EQ(TrackAssignmentHash(layers), reference({2, 1, 2, 0x7FFFFFFFu, 3, 1, static_cast<uint32_t>(-500)}));
}

TEST(Document, GoingBackToAnEarlierAssignmentStillRaisesTheGeneration) {
    Document doc;
    doc.results.resize(3);
    for (int i = 0; i < 3; ++i) doc.results[i].startTime = static_cast<float>(i);
    // The first call reports a change because the stored hash is still 0.
    EXPECT_TRUE(UpdateTrackAssignmentHash(doc));
    EXPECT_EQ(doc.trackAssignmentGeneration, 1u);
    EXPECT_FALSE(UpdateTrackAssignmentHash(doc));  // unchanged
    EXPECT_EQ(doc.trackAssignmentGeneration, 1u);
    doc.results[1].groupTrack = 1;
    EXPECT_TRUE(UpdateTrackAssignmentHash(doc));
    doc.results[1].groupTrack = 0;  // back to the first assignment
    // The hash is the same as after the first call, but the generation goes from 2 to 3. A reader
    // that compares generations sees that something happened in between, which the hash alone
    // would hide.
    EXPECT_TRUE(UpdateTrackAssignmentHash(doc));
    EXPECT_EQ(doc.trackAssignmentGeneration, 3u);
    // The highest 32-bit value, so the next change wraps to 0. Readers should therefore test
    // generations for equality, not for which is larger.
    doc.trackAssignmentGeneration = 0xFFFFFFFFu;
    doc.results[0].group = 1;
    EXPECT_TRUE(UpdateTrackAssignmentHash(doc));
    EXPECT_EQ(doc.trackAssignmentGeneration, 0u);  // wraps
}
