#include "model/UndoHistory.h"

#include "model/EngineHooks.h"
#include "model/FixedText.h"
#include "model/UIState.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class UndoTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDocument = Document();
        ClearUndoHistory();
        gUIState.projectDirty = false;
        gEngineHooks = EngineHooks();
    }
    void TearDown() override {
        ClearUndoHistory();
        gDocument = Document();
        gEngineHooks = EngineHooks();
    }

    // A visible marker of the state: the number of events and the first one's time.
    static void SetState(int events, float firstTime) {
        gDocument.events.assign(static_cast<size_t>(events), TimelineEvent());
        if (events > 0) gDocument.events[0].time = firstTime;
    }
};

}  // namespace

TEST_F(UndoTest, EmptyStacksChangeNothing) {
    SetState(3, 1.0f);
    PerformUndo();
    PerformRedo();
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_TRUE(gUndoHistory.redoStack.empty());
    EXPECT_FALSE(gUIState.projectDirty);
}

TEST_F(UndoTest, AtMostFiftyStepsAndTheOldestGoes) {
    for (int i = 0; i < 51; ++i) {
        SetState(1, static_cast<float>(i));
        PushUndo();
    }
    EXPECT_TRUE(gUIState.projectDirty);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 50u);
    SetState(1, 99.0f);
    int steps = 0;
    while (!gUndoHistory.undoStack.empty()) {
        PerformUndo();
        ++steps;
    }
    EXPECT_EQ(steps, 50);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 1.0f);  // state 0 is gone
    EXPECT_EQ(gUndoHistory.redoStack.size(), 50u);
}

TEST_F(UndoTest, NewEditClearsRedo) {
    SetState(1, 1.0f);
    PushUndo();
    SetState(1, 2.0f);
    PerformUndo();
    EXPECT_EQ(gUndoHistory.redoStack.size(), 1u);
    PushUndo();
    EXPECT_TRUE(gUndoHistory.redoStack.empty());
}

TEST_F(UndoTest, UndoRedoRoundTripsEveryField) {
    Document& d = gDocument;
    SetState(2, 1.0f);
    d.results.resize(3);
    d.results[1].eventIdx = 1;
    d.userShapes.resize(1);
    d.scenes.resize(1);
    d.trackLayout.busCount = 5;
    d.hasBuild = true;
    PushUndo();
    const EditState before = CaptureEditState();

    // A ban: both lists grow together.
    d.bannedFiles.push_back("/snd/a.wav");
    d.bannedFileIds.push_back("0123456789abcdef");
    d.events.erase(d.events.begin());
    d.results.clear();
    d.userShapes.clear();
    d.scenes.clear();
    d.trackLayout.busCount = 2;
    d.hasBuild = false;
    const EditState after = CaptureEditState();

    PerformUndo();
    EXPECT_TRUE(CaptureEditState().events == before.events);
    EXPECT_TRUE(CaptureEditState().results == before.results);
    EXPECT_TRUE(d.bannedFiles.empty());
    EXPECT_TRUE(d.bannedFileIds.empty());  // the id left with its path
    EXPECT_EQ(d.userShapes.size(), 1u);
    EXPECT_EQ(d.scenes.size(), 1u);
    EXPECT_EQ(d.trackLayout.busCount, 5);
    EXPECT_TRUE(d.hasBuild);

    PerformRedo();
    EXPECT_TRUE(d.events == after.events);
    EXPECT_EQ(d.bannedFiles, after.bannedFiles);
    EXPECT_EQ(d.bannedFileIds, after.bannedFileIds);
    EXPECT_EQ(d.trackLayout.busCount, 2);
    EXPECT_FALSE(d.hasBuild);
}

TEST_F(UndoTest, RestoreClearsEveryBlockCurveUnderTheEngineMutex) {
    int cleared = 0;
    gEngineHooks.clearEventCurvesLocked = [&] { ++cleared; };
    SetState(1, 1.0f);
    PushUndo();
    PerformUndo();
    EXPECT_EQ(cleared, 1);
}

// Snapshots share unchanged events and layers, but a change to one record
// never leaks into a snapshot that shares the others.
TEST_F(UndoTest, SharedRecordsStayIndependent) {
    SetState(40, 0.0f);
    for (size_t i = 0; i < gDocument.events.size(); ++i) gDocument.events[i].time = static_cast<float>(i);
    gDocument.results.resize(40);
    PushUndo();  // state A
    gDocument.events[7].time = 100.0f;
    gDocument.events.erase(gDocument.events.begin() + 3);  // shifts the rest
    SetFixedText(gDocument.events[20].keywords, "door");
    PushUndo();  // state B
    const auto& a = gUndoHistory.undoStack[0];
    const auto& b = gUndoHistory.undoStack[1];
    EXPECT_EQ(a.events[0], b.events[0]);    // shared
    EXPECT_EQ(a.events[30], b.events[29]);  // shared across the deletion
    EXPECT_NE(a.events[7], b.events[6]);    // changed: its own copy
    EXPECT_EQ(a.results[5], b.results[5]);
    gDocument.events.clear();
    PerformUndo();  // back to B
    ASSERT_EQ(gDocument.events.size(), 39u);
    EXPECT_FLOAT_EQ(gDocument.events[6].time, 100.0f);
    EXPECT_STREQ(gDocument.events[20].keywords, "door");
    PerformUndo();  // back to A
    ASSERT_EQ(gDocument.events.size(), 40u);
    for (size_t i = 0; i < 40; ++i) EXPECT_FLOAT_EQ(gDocument.events[i].time, static_cast<float>(i));
    EXPECT_STREQ(gDocument.events[21].keywords, "");
}
