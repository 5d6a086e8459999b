// Brightness queue with a test-driven clock and a scripted (and slow)
// analysis: library weights at once, measured weights through the worker
// and the cache, Bed lists extended and matched by id or path, busy frames,
// missing files, and the worker coming back after a shutdown.
#include "library/BrightnessQueue.h"

#include "library/LibraryManager.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int gBedRebuilds = 0;

struct BrightnessQueueTest : ::testing::Test {
    ScopedTempDir temp{"qf-bright"};
    BrightnessQueue queue;
    Document doc;
    UIState ui;
    LibraryManager manager;
    std::atomic<int> analyses{0};
    std::map<std::string, float> values; // path -> brightness the scripted analysis gives

    void SetUp() override {
        gBedRebuilds = 0;
        SetBrightnessBedRebuild([](Document&, int32_t) { ++gBedRebuilds; });
        queue.analyse = [this](const std::string& path, float& brightness) {
            ++analyses;
            auto it = values.find(path);
            if (it == values.end()) return false;
            brightness = it->second;
            return true;
        };
    }
    void TearDown() override {
        StopBrightnessWorker(queue);
        SetBrightnessBedRebuild(nullptr);
    }

    std::string File(const std::string& name, float brightness) {
        std::string path = temp / name;
        EXPECT_TRUE(WriteSine(path, 0.1));
        values[path] = brightness;
        return path;
    }
    int32_t AddClip(const std::string& path, const std::string& id = "") {
        TimelineEvent event;
        event.shape = ShapeType::Clip;
        std::snprintf(event.pinnedFile, sizeof event.pinnedFile, "%s", path.c_str());
        event.pinnedFileId = id;
        doc.events.push_back(event);
        return static_cast<int32_t>(doc.events.size()) - 1;
    }
    std::vector<int32_t> Poll(double now) {
        ui.shell.uiClock = now;
        return PollBrightnessQueue(queue, doc, ui, manager);
    }
    // Lets the running worker finish, then applies what it measured.
    std::vector<int32_t> Settle(double now) {
        while (queue.workerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Poll(now);
    }
};

TEST_F(BrightnessQueueTest, LibrarySoundsNeedNoAnalysisAndLayersFollow) {
    SfxLibrary library;
    library.files.push_back(MakeSyntheticSound("door", 0.8f, 1.0f));
    manager.libraries.push_back(library);
    const int32_t clip = AddClip(library.files[0].path);
    Result layer;
    layer.eventIdx = clip;
    layer.weight = 0.5f;
    doc.results.push_back(layer);

    Poll(0.0);
    EXPECT_FLOAT_EQ(doc.events[0].clipWeight, 0.8f);
    EXPECT_FLOAT_EQ(doc.results[0].weight, 0.8f);
    EXPECT_FALSE(ui.project.projectDirty) << "a weight the program found by itself asks nobody to save";
    EXPECT_FALSE(queue.workerRunning.load());
    EXPECT_EQ(analyses.load(), 0);
}

TEST_F(BrightnessQueueTest, UnknownFilesAreMeasuredOnceAndThenComeFromTheCache) {
    const std::string path = File("outside.wav", 0.7f);
    AddClip(path);
    Poll(0.0);
    EXPECT_LT(doc.events[0].clipWeight, 0.0f); // measured in the background
    Settle(0.1);
    EXPECT_FLOAT_EQ(doc.events[0].clipWeight, 0.7f);
    EXPECT_FALSE(ui.project.projectDirty) << "a measured weight asks nobody to save";

    // A second clip of the same file, placed later: the next request pass
    // (two seconds after the last one) takes it from the cache.
    AddClip(path);
    Poll(1.9);
    EXPECT_LT(doc.events[1].clipWeight, 0.0f);
    Poll(2.0);
    EXPECT_FLOAT_EQ(doc.events[1].clipWeight, 0.7f);
    EXPECT_FALSE(ui.project.projectDirty);
    EXPECT_FALSE(queue.workerRunning.load());
    EXPECT_EQ(analyses.load(), 1);
}

// A measure that changes nothing the project holds (equal to the stored
// weight, or for a file no event waits on) leaves an opened project as it
// was: nothing to save.
TEST_F(BrightnessQueueTest, AMeasureEqualToTheStoredWeightChangesNothing) {
    const std::string path = File("stored.wav", 0.7f);
    const int32_t clip = AddClip(path);
    doc.events[static_cast<size_t>(clip)].clipWeight = 0.7f;  // as the file holds it
    Result layer;
    layer.eventIdx = clip;
    layer.weight = 0.7f;
    doc.results.push_back(layer);
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.measured.emplace_back(path, 0.7f);
        queue.measured.emplace_back(temp / "other.wav", 0.2f);
    }
    EXPECT_TRUE(Poll(0.0).empty());
    EXPECT_FALSE(ui.project.projectDirty);
    EXPECT_FLOAT_EQ(doc.events[0].clipWeight, 0.7f);
    EXPECT_EQ(gBedRebuilds, 0);
}

// A poll names the events whose layers took a new weight, and only those,
// so the caller renders just them again: a Clip whose layer changed, a Bed
// whose layers were laid out again; not a Clip whose layer already had its
// weight, nor a Bed the rebuild left as it was.
TEST_F(BrightnessQueueTest, APollNamesTheEventsWhoseLayersChanged) {
    SetBrightnessBedRebuild([](Document& d, int32_t event) {
        for (Result& layer : d.results)
            if (layer.eventIdx == event && layer.weight != 0.25f) layer.weight = 0.25f;
    });
    const std::string outside = File("outside.wav", 0.6f);
    const int32_t measured = AddClip(outside);
    const int32_t known = AddClip(outside);
    doc.events[static_cast<size_t>(known)].clipWeight = 0.6f;
    TimelineEvent bed;
    bed.shape = ShapeType::Bed;
    doc.events.push_back(bed); // event 2: its layer takes a new weight
    doc.events.push_back(bed); // event 3: its layer already has it
    for (int32_t e = 0; e < 4; ++e) {
        Result layer;
        layer.eventIdx = e;
        layer.weight = e == 1 ? 0.6f : e == 3 ? 0.25f : 0.5f;
        doc.results.push_back(layer);
    }

    EXPECT_EQ(Poll(0.0), std::vector<int32_t>{}); // nothing known yet; the worker measures
    EXPECT_EQ(Settle(0.1), (std::vector<int32_t>{measured, 2}));
    EXPECT_FLOAT_EQ(doc.results[0].weight, 0.6f);
    EXPECT_EQ(Poll(0.2), std::vector<int32_t>{}) << "a quiet poll names nothing";
}

TEST_F(BrightnessQueueTest, BedListsGrowAndMatchByIdForTheFirstFileAndByPathForTheRest) {
    const std::string a = File("a.wav", 0.2f), b = File("b.wav", 0.4f), c = File("c.wav", 0.6f);
    TimelineEvent bed;
    bed.shape = ShapeType::Bed;
    bed.pinnedFiles = {a, b, c};
    bed.pinnedFileIds = {"00000000000000aa"};
    bed.bedLayerWeight = {-1.0f};
    doc.events.push_back(bed);

    Poll(0.0);
    ASSERT_EQ(doc.events[0].bedLayerWeight.size(), 3u);
    Settle(0.1);
    EXPECT_EQ(queue.cache.count("00000000000000aa"), 1u); // the first file's key is its id
    EXPECT_EQ(queue.cache.count(b), 1u);
    EXPECT_FLOAT_EQ(doc.events[0].bedLayerWeight[0], 0.2f);
    EXPECT_FLOAT_EQ(doc.events[0].bedLayerWeight[1], 0.4f);
    EXPECT_FLOAT_EQ(doc.events[0].bedLayerWeight[2], 0.6f);
    EXPECT_GE(gBedRebuilds, 1);
}

TEST_F(BrightnessQueueTest, KnownWeightsMissingFilesAndBusyFramesAreLeftAlone) {
    const std::string path = File("kept.wav", 0.9f);
    const int32_t zero = AddClip(path);
    doc.events[static_cast<size_t>(zero)].clipWeight = 0.0f; // a weight of 0 is a weight
    AddClip(temp / "missing.wav");
    Poll(0.0);
    EXPECT_FALSE(queue.workerRunning.load()); // nothing to measure: no worker
    EXPECT_EQ(doc.events[0].clipWeight, 0.0f);
    EXPECT_LT(doc.events[1].clipWeight, 0.0f);
    EXPECT_TRUE(queue.requested.empty()); // the missing file is looked for again later

    // The missing file appears; while a busy task runs nothing is asked or
    // applied, and the measured value waits in the queue.
    const std::string late = File("missing.wav", 0.3f);
    ASSERT_EQ(late, temp / "missing.wav");
    ui.workers.busy = true;
    Poll(5.0);
    EXPECT_FALSE(queue.workerRunning.load());
    ui.workers.busy = false;
    Poll(5.0);
    while (queue.workerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ui.workers.busy = true;
    Poll(5.1);
    EXPECT_LT(doc.events[1].clipWeight, 0.0f);
    ui.workers.busy = false;
    Poll(5.2);
    EXPECT_FLOAT_EQ(doc.events[1].clipWeight, 0.3f);
}

TEST_F(BrightnessQueueTest, FailedAndOddAnalysesGiveNeutralOrClampedValues) {
    const std::string unreadable = temp / "unreadable.wav";
    ASSERT_TRUE(WriteBytes(unreadable, {1, 2, 3, 4}));
    const std::string nan = File("nan.wav", std::numeric_limits<float>::quiet_NaN());
    const std::string loud = File("loud.wav", 7.0f);
    AddClip(unreadable);
    AddClip(nan);
    AddClip(loud);
    Poll(0.0);
    Settle(0.1);
    EXPECT_FLOAT_EQ(doc.events[0].clipWeight, 0.5f);
    EXPECT_FLOAT_EQ(doc.events[1].clipWeight, 0.0f);
    EXPECT_FLOAT_EQ(doc.events[2].clipWeight, 1.0f);
}

TEST_F(BrightnessQueueTest, RealAnalysisMeasuresAFile) {
    queue.analyse = nullptr;
    const std::string noise = temp / "noise.wav";
    ASSERT_TRUE(WriteNoise(noise, 0.5));
    AddClip(noise);
    Poll(0.0);
    Settle(0.1);
    EXPECT_GE(doc.events[0].clipWeight, 0.0f);
    EXPECT_LE(doc.events[0].clipWeight, 1.0f);
    EXPECT_NE(doc.events[0].clipWeight, 0.5f);
}

// The worker shutdown before a project switch raises the stop flag. The next
// worker must still measure, and what the stopped worker never reached is
// measured after all.
TEST_F(BrightnessQueueTest, TheWorkerWorksAgainAfterAShutdown) {
    std::mutex gate;
    std::condition_variable opened;
    bool release = false;
    std::atomic<bool> inFirst{false};
    const std::string first = File("first.wav", 0.25f), second = File("second.wav", 0.75f);
    queue.analyse = [&](const std::string& path, float& brightness) {
        if (path == first) {
            inFirst = true;
            std::unique_lock<std::mutex> lock(gate);
            opened.wait(lock, [&] { return release; });
        }
        ++analyses;
        brightness = values[path];
        return true;
    };
    AddClip(first);
    AddClip(second);
    Poll(0.0);
    while (!inFirst.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue.stop = true; // the shutdown's request, while the slow analysis runs
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    opened.notify_all();
    StopBrightnessWorker(queue);
    EXPECT_TRUE(queue.stop.load());

    // The old project's worker measured the first file only.
    Poll(0.5);
    EXPECT_FLOAT_EQ(doc.events[0].clipWeight, 0.25f);
    EXPECT_LT(doc.events[1].clipWeight, 0.0f);
    EXPECT_EQ(queue.requested.count(second), 0u);

    Poll(2.0); // the next request pass starts a worker that runs
    EXPECT_FALSE(queue.stop.load());
    Settle(2.1);
    EXPECT_FLOAT_EQ(doc.events[1].clipWeight, 0.75f);
    EXPECT_EQ(analyses.load(), 2);
}

} // namespace
