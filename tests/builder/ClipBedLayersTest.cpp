// Clip and Bed layers from pinned files: the clip's region, fades, missing
// source and in-place rebuild (serial, mute and levels kept); the Bed's one
// layer per pinned file (two copies of one sound included), adding,
// removing and reordering, crossfades, and a second call that changes
// nothing.
#include "builder/ClipBedLayers.h"

#include "library/FileIdRegistry.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with an empty document and its
// own temporary directory.
class ClipBedLayersTest : public ::testing::Test {
protected:
    // A failed write is recorded but does not stop the test, and the path is returned all the
    // same.
    std::string Sine(const std::string& name, double seconds, int channels = 1) {
        const std::string path = dir_ / name;
        EXPECT_TRUE(WriteSine(path, seconds, channels));
        return path;
    }
    // Returns an index and not a reference, because adding another event can move the event
    // vector. References taken from doc_.events must not be used after a further AddEvent.
    int32_t AddClip(const std::string& path, float time = 1.0f) {
        const int32_t e = AddEvent(doc_, time, ShapeType::Clip, 0.3f);
        SetFixedText(doc_.events[static_cast<size_t>(e)].pinnedFile, path);
        return e;
    }
    // The pointers lead into doc_.results and follow its order. An update may move or replace
    // layers, so tests call this again after each one.
    std::vector<const Result*> LayersOf(int32_t event) const {
        std::vector<const Result*> out;
        for (const Result& r : doc_.results)
            if (r.eventIdx == event) out.push_back(&r);
        return out;
    }
    ScopedTempDir dir_{"qf-clipbed"};
    Document doc_;
};

TEST_F(ClipBedLayersTest, ClipLayerFromItsFile) {
    // The project's end limits how long a clip may run, which the checks near 59 s rely on.
    doc_.totalDuration = 60.0f;
    const int32_t e = AddClip(Sine("door.wav", 2.0, 2));
    EXPECT_TRUE(UpdateClipLayer(doc_, e));
    auto layers = LayersOf(e);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name, "door.wav");
    EXPECT_FLOAT_EQ(layers[0]->sourceDuration, 2.0f);
    EXPECT_FLOAT_EQ(layers[0]->duration, 2.0f);
    EXPECT_FLOAT_EQ(layers[0]->fadeIn, 0.01f);
    EXPECT_FLOAT_EQ(layers[0]->fadeOut, 0.05f);
    EXPECT_EQ(layers[0]->fmt, 1);
    EXPECT_EQ(layers[0]->procMode, 2);
    EXPECT_TRUE(layers[0]->hasIntGain);
    EXPECT_GE(layers[0]->track, 0);

    // Offset, a duration of 0 meaning "to the end", never past the project's end.
    TimelineEvent& ev = doc_.events[static_cast<size_t>(e)];
    // Skipping 0.5 s of the 2 s file leaves 1.5 s, but a start at 59 s leaves only 1 s of the
    // project, and the smaller value wins. The sync offset is cleared so that the layer starts at
    // the event's time.
    ev.clipSourceOffset = 0.5f;
    ev.time = 59.0f;
    ev.syncOffset = 0.0f;
    EXPECT_TRUE(UpdateClipLayer(doc_, e));
    EXPECT_FLOAT_EQ(LayersOf(e)[0]->sourceDuration, 1.0f);
    // Only 0.005 s of the project remains here, and the region is held at its minimum of 0.01 s.
    ev.time = 59.995f;
    EXPECT_TRUE(UpdateClipLayer(doc_, e));
    EXPECT_FLOAT_EQ(LayersOf(e)[0]->sourceDuration, 0.01f);

    // Default fades scale with short clips.
    const int32_t shortClip = AddClip(Sine("tick.wav", 0.3));
    EXPECT_TRUE(UpdateClipLayer(doc_, shortClip));
    // A file of 0.3 s gets 2 percent of its length, 0.006 s, in place of the usual 0.01 s.
    EXPECT_NEAR(LayersOf(shortClip)[0]->fadeIn, 0.006f, 1e-6f);
}

TEST_F(ClipBedLayersTest, ClipRebuildKeepsIdentityMuteAndLevels) {
    const int32_t e = AddClip(Sine("door.wav", 1.0));
    ASSERT_TRUE(UpdateClipLayer(doc_, e));
    // LayersOf gives const pointers, so the layer is looked up by hand in order to change it.
    Result* layer = nullptr;
    for (Result& r : doc_.results)
        if (r.eventIdx == e) layer = &r;
    ASSERT_NE(layer, nullptr);
    // The serial is copied before the rebuild, which may overwrite the layer or move it.
    const uint32_t serial = layer->serial;
    // These values differ from the defaults, so a rebuild that started from a fresh layer would be
    // noticed.
    layer->muted = true;
    layer->layerGain = 0.5f;
    layer->userVolume = 1.5f;
    ASSERT_TRUE(UpdateClipLayer(doc_, e));
    ASSERT_EQ(LayersOf(e).size(), 1u);
    const Result* again = LayersOf(e)[0];
    EXPECT_EQ(again->serial, serial);
    EXPECT_TRUE(again->muted);
    EXPECT_EQ(again->layerGain, 0.5f);
    EXPECT_EQ(again->userVolume, 1.5f);
}

TEST_F(ClipBedLayersTest, ClipRefusalsAndMissingSource) {
    // Three refusals: an event that is not a Clip, a Clip without a pinned file, and an index
    // outside the event list. None of them may leave a layer behind.
    const int32_t spot = AddEvent(doc_, 0.0f, ShapeType::Spot, 0.3f);
    EXPECT_FALSE(UpdateClipLayer(doc_, spot));
    const int32_t empty = AddEvent(doc_, 0.0f, ShapeType::Clip, 0.3f);
    EXPECT_FALSE(UpdateClipLayer(doc_, empty));
    EXPECT_FALSE(UpdateClipLayer(doc_, 99));
    EXPECT_TRUE(doc_.results.empty());
    // A file that cannot be found is not a refusal. The clip gets a sketch layer as a placeholder,
    // and with no source to measure it takes the event's own duration.
    const int32_t missing = AddClip(dir_ / "gone.wav");
    EXPECT_TRUE(UpdateClipLayer(doc_, missing));
    ASSERT_EQ(LayersOf(missing).size(), 1u);
    EXPECT_EQ(LayersOf(missing)[0]->name, "[Missing] gone.wav");
    EXPECT_TRUE(LayersOf(missing)[0]->isSketch);
    EXPECT_FLOAT_EQ(LayersOf(missing)[0]->duration, doc_.events[static_cast<size_t>(missing)].duration);
}

TEST_F(ClipBedLayersTest, BedLayersMatchPinnedFilesOneToOne) {
    const std::string a = Sine("rain.wav", 1.0);
    const std::string b = Sine("wind.wav", 1.0, 2);
    // Two copies of one sound: the same content, so the same file id.
    const std::string copy = dir_ / "rain copy.wav";
    std::filesystem::copy_file(a, copy);
    const FileIdRecord idA = AcquireFileId(GetFileIdRegistry(), a);
    const FileIdRecord idCopy = AcquireFileId(GetFileIdRegistry(), copy);
    // Checked first, because two empty ids would also compare equal and prove nothing.
    ASSERT_FALSE(idA.fileId.empty());
    ASSERT_EQ(idA.fileId, idCopy.fileId);

    const int32_t bed = AddEvent(doc_, 2.0f, ShapeType::Bed, 0.3f);
    TimelineEvent& e = doc_.events[static_cast<size_t>(bed)];
    // Paths and ids are parallel arrays with one entry per layer. An empty id, as for the second
    // file, is allowed.
    e.pinnedFiles = {a, b, copy};
    e.pinnedFileIds = {idA.fileId, "", idCopy.fileId};
    EXPECT_TRUE(UpdateBedLayers(doc_, bed));
    auto layers = LayersOf(bed);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0]->filepath, a);
    EXPECT_EQ(layers[1]->filepath, b);
    EXPECT_EQ(layers[2]->filepath, copy);
    EXPECT_EQ(layers[1]->fmt, 1);
    for (const Result* r : layers) EXPECT_EQ(r->procMode, 1);
    // The update sizes the per-layer settings to the number of files, so the loop flags can be
    // indexed afterwards.
    EXPECT_EQ(e.bedLayerLoop.size(), 3u);
    // The return value says whether anything changed.
    EXPECT_FALSE(UpdateBedLayers(doc_, bed));  // nothing differs the second time

    // Reordering the files reorders the layers in place; both copies stay.
    std::swap(e.pinnedFiles[0], e.pinnedFiles[2]);
    EXPECT_TRUE(UpdateBedLayers(doc_, bed));
    layers = LayersOf(bed);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0]->filepath, copy);
    EXPECT_EQ(layers[2]->filepath, a);

    // Removing one copy removes exactly its layer.
    const uint32_t keptSerial = layers[2]->serial;
    // The four parallel arrays lose the same index together. Otherwise the loop and weight
    // settings would slide onto the wrong files.
    e.pinnedFiles.erase(e.pinnedFiles.begin());
    e.pinnedFileIds.erase(e.pinnedFileIds.begin());
    e.bedLayerLoop.erase(e.bedLayerLoop.begin());
    e.bedLayerWeight.erase(e.bedLayerWeight.begin());
    EXPECT_TRUE(UpdateBedLayers(doc_, bed));
    layers = LayersOf(bed);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]->filepath, b);
    EXPECT_EQ(layers[1]->filepath, a);
    // Both copies share an id, so the id alone cannot tell which layer to drop. The unchanged
    // serial shows that the surviving layer was kept and not built anew.
    EXPECT_EQ(layers[1]->serial, keptSerial);
}

TEST_F(ClipBedLayersTest, BedCrossfadesAndLoops) {
    doc_.fps = 24.0f;
    const int32_t bed = AddEvent(doc_, 0.0f, ShapeType::Bed, 0.3f);
    TimelineEvent& e = doc_.events[static_cast<size_t>(bed)];
    e.duration = 8.0f;
    e.pinnedFiles = {Sine("room.wav", 1.0)};
    // The crossfade is counted in frames: 12 at 24 fps is 0.5 s. It lengthens the layer from 8 to
    // 8.5 s and becomes its fade-in.
    e.sceneLink = 0;
    e.sceneCrossfade = 12;
    EXPECT_TRUE(UpdateBedLayers(doc_, bed));
    const Result* layer = LayersOf(bed)[0];
    EXPECT_FLOAT_EQ(layer->duration, 8.5f);
    EXPECT_FLOAT_EQ(layer->fadeIn, 0.5f);
    EXPECT_FLOAT_EQ(layer->weight, 0.5f);
    // Without a scene link the crossfade no longer applies, and the fade-out is a single frame,
    // 1/24 s.
    e.sceneLink = -1;
    e.bedLayerLoop[0] = 1;
    EXPECT_TRUE(UpdateBedLayers(doc_, bed));
    layer = LayersOf(bed)[0];
    EXPECT_NEAR(layer->fadeOut, 1.0f / 24.0f, 1e-6f);
    EXPECT_TRUE(layer->fillLoop);
    EXPECT_FALSE(UpdateBedLayers(doc_, AddEvent(doc_, 0.0f, ShapeType::Spot, 0.3f)));
}

// The frame's upkeep lays out every Bed in one call. It must come to the
// same layers as laying them out one at a time, also when a Bed's change
// moves the layers of the events after it.
TEST_F(ClipBedLayersTest, AllBedsAtOnceMatchOneAtATime) {
    const std::string a = Sine("rain.wav", 1.0);
    const std::string b = Sine("wind.wav", 1.0, 2);
    const std::string c = Sine("room.wav", 1.0);
    // Beds land on the even indices 0 to 6 and Spots on the odd ones between them. The edits
    // further down use these indices.
    for (int i = 0; i < 4; ++i) {
        const int32_t bed = AddEvent(doc_, 2.0f * static_cast<float>(i), ShapeType::Bed, 0.3f);
        doc_.events[static_cast<size_t>(bed)].pinnedFiles = {a, b, c};
        AddEvent(doc_, 2.0f * static_cast<float>(i) + 1.0f, ShapeType::Spot, 0.3f);
    }
    // The copy is taken before any layer exists, so both documents start equal.
    Document single = doc_;
    auto layOutOneByOne = [&] {
        bool changed = false;
        // The update stands before the "or" so that it runs for each event. The other way round,
        // the first change would short-circuit the rest.
        for (int32_t i = 0; i < static_cast<int32_t>(single.events.size()); ++i)
            changed = UpdateBedLayers(single, i) || changed;
        return changed;
    };
    // Layers are compared by position, so their order counts too, and times must match exactly.
    // The size check returns from the lambda early, before a shorter list could be indexed past
    // its end.
    auto expectSameLayers = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(doc_.results.size(), single.results.size());
        for (size_t i = 0; i < doc_.results.size(); ++i) {
            const Result& x = doc_.results[i];
            const Result& y = single.results[i];
            EXPECT_EQ(x.eventIdx, y.eventIdx) << i;
            EXPECT_EQ(x.filepath, y.filepath) << i;
            EXPECT_EQ(x.startTime, y.startTime) << i;
            EXPECT_EQ(x.duration, y.duration) << i;
            EXPECT_EQ(x.track, y.track) << i;
            EXPECT_EQ(x.fillLoop, y.fillLoop) << i;
        }
    };
    EXPECT_TRUE(UpdateAllBedLayers(doc_));
    EXPECT_TRUE(layOutOneByOne());
    expectSameLayers("first layout");
    EXPECT_FALSE(UpdateAllBedLayers(doc_));

    // A file removed from the first Bed, the second's reordered, one added
    // to the third, the last one looped and moved.
    for (Document* d : {&doc_, &single}) {
        d->events[0].pinnedFiles.erase(d->events[0].pinnedFiles.begin());
        d->events[0].pinnedFileIds.erase(d->events[0].pinnedFileIds.begin());
        d->events[0].bedLayerLoop.erase(d->events[0].bedLayerLoop.begin());
        d->events[0].bedLayerWeight.erase(d->events[0].bedLayerWeight.begin());
        std::swap(d->events[2].pinnedFiles[0], d->events[2].pinnedFiles[2]);
        // Only the path is added here. The update has to cope with ids, loop flags and weights
        // that are one entry short.
        d->events[4].pinnedFiles.push_back(a);
        d->events[6].bedLayerLoop[1] = 1;
        d->events[6].time += 0.5f;
    }
    EXPECT_TRUE(UpdateAllBedLayers(doc_));
    EXPECT_TRUE(layOutOneByOne());
    expectSameLayers("after the changes");
    EXPECT_FALSE(UpdateAllBedLayers(doc_));
    // The first Bed went from three files to two, the third from three to four.
    EXPECT_EQ(LayersOf(0).size(), 2u);
    EXPECT_EQ(LayersOf(4).size(), 4u);
}

} // namespace
