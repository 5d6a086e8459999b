#include "model/UndoHistory.h"

#include "model/EngineHooks.h"
#include "model/FixedText.h"
#include "model/SharedRecords.h"
#include "model/UIState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class UndoTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDocument = Document();
        ClearUndoHistory();
        gUIState.project.projectDirty = false;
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
    EXPECT_FALSE(gUIState.project.projectDirty);
}

TEST_F(UndoTest, AtMostFiftyStepsAndTheOldestGoes) {
    for (int i = 0; i < 51; ++i) {
        SetState(1, static_cast<float>(i));
        PushUndo();
    }
    EXPECT_TRUE(gUIState.project.projectDirty);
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

namespace {

// Bit for bit where a float's sign of zero or NaN payload could hide behind
// ==: the curves, the times and the per-file Bed weights.
bool SameBits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

bool ExactlyEqual(const TimelineEvent& a, const TimelineEvent& b) {
    if (!(a == b)) return false;
    if (!SameBits(&a.time, &b.time, sizeof a.time) || !SameBits(a.weight, b.weight, sizeof a.weight)) return false;
    if (a.bedLayerWeight.size() != b.bedLayerWeight.size()) return false;
    if (!a.bedLayerWeight.empty() &&
        !SameBits(a.bedLayerWeight.data(), b.bedLayerWeight.data(), a.bedLayerWeight.size() * sizeof(float)))
        return false;
    if (a.bounceSource.size() != b.bounceSource.size()) return false;
    for (size_t i = 0; i < a.bounceSource.size(); ++i)
        if (!ExactlyEqual(a.bounceSource[i], b.bounceSource[i])) return false;
    return true;
}

template <size_t N>
bool SameBits(const LayerCurve<N>& a, const LayerCurve<N>& b) {
    return SameBits(a.data(), b.data(), N * sizeof(float));
}

bool ExactlyEqual(const Result& a, const Result& b) {
    return a == b && SameBits(a.intGain, b.intGain) && SameBits(a.fillGain, b.fillGain) &&
           SameBits(a.deconGain, b.deconGain) && SameBits(a.densityGain, b.densityGain) &&
           SameBits(a.alloyWeightCurve, b.alloyWeightCurve) &&
           SameBits(a.alloyIntensityCurve, b.alloyIntensityCurve) &&
           SameBits(&a.startTime, &b.startTime, sizeof a.startTime);
}

template <typename T>
bool ExactlyEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!ExactlyEqual(a[i], b[i])) return false;
    return true;
}

// The document against a full copy of what it should hold.
void ExpectDocumentIs(const EditState& want, const std::string& where) {
    const Document& d = gDocument;
    EXPECT_TRUE(ExactlyEqual(d.events.Items(), want.events)) << where;
    EXPECT_TRUE(ExactlyEqual(d.results.Items(), want.results)) << where;
    EXPECT_EQ(d.userShapes.size(), want.userShapes.size()) << where;
    EXPECT_EQ(d.bannedFiles, want.bannedFiles) << where;
    EXPECT_EQ(d.bannedFileIds, want.bannedFileIds) << where;
    EXPECT_EQ(d.scenes.size(), want.scenes.size()) << where;
    EXPECT_EQ(d.trackLayout.busCount, want.trackLayout.busCount) << where;
    EXPECT_EQ(d.hasBuild, want.hasBuild) << where;
}

// After a Build pushed on `before` and pushed again as `built`: the layers
// cleared, then undo back to the Build and past it, and redo the Build.
void ExpectBuildUndoneAndRedone(const EditState& before, const EditState& built) {
    gDocument.results.clear();
    PerformUndo();
    ExpectDocumentIs(built, "undo to the Build");
    PerformUndo();
    ExpectDocumentIs(before, "undo the Build");
    PerformRedo();
    ExpectDocumentIs(built, "redo the Build");
}

// One random edit of the kinds commands make: a field of one event or
// layer, a signed zero where a zero was, strings and lists inside a record,
// inserts and deletions that shift every later index, a Build's fresh
// layers, and the small lists beside them.
void RandomEdit(std::mt19937& rng) {
    Document& d = gDocument;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto value = [&] { return static_cast<float>(rng() % 1000) / 8.0f; };
    switch (rng() % 16) {
    case 0:
        if (!d.events.empty()) d.events[pick(d.events.size())].time = value();
        break;
    case 1:
        if (!d.events.empty()) {
            TimelineEvent& e = d.events[pick(d.events.size())];
            e.time = std::signbit(e.time) ? 0.0f : -0.0f;
            e.weight[pick(kCurvePoints)] = -0.0f;
        }
        break;
    case 2:
        if (!d.events.empty()) SetFixedText(d.events[pick(d.events.size())].keywords, std::to_string(rng() % 50).c_str());
        break;
    case 3:
        if (!d.events.empty()) {
            TimelineEvent& e = d.events[pick(d.events.size())];
            if (e.pinnedFiles.empty() || rng() % 3 == 0) {
                e.pinnedFiles.push_back("/snd/" + std::to_string(rng() % 9) + ".wav");
                e.pinnedFileIds.push_back(std::string(16, 'a'));
                e.bedLayerWeight.push_back(rng() % 2 ? -0.0f : 0.0f);
            } else {
                const size_t k = pick(e.pinnedFiles.size());
                switch (rng() % 3) {
                case 0: e.pinnedFiles[k] = "/snd/" + std::to_string(rng() % 9) + ".wav"; break;
                case 1: e.pinnedFileId = std::to_string(rng() % 10); break;
                default: e.bedLayerWeight[k] = rng() % 2 ? -0.0f : 0.0f; break;
                }
            }
        }
        break;
    case 4: {
        TimelineEvent e;
        e.time = value();
        e.intensity[pick(kCurvePoints)] = value();
        d.events.insert(d.events.begin() + static_cast<std::ptrdiff_t>(pick(d.events.size() + 1)), e);
        break;
    }
    case 13: {  // many events pasted, or many deleted, at once
        const size_t count = 40 + pick(20);
        if (d.events.size() > 120) {
            const auto first = d.events.begin() + static_cast<std::ptrdiff_t>(pick(d.events.size() - count));
            d.events.erase(first, first + static_cast<std::ptrdiff_t>(count));
        } else {
            std::vector<TimelineEvent> pasted(count);
            for (TimelineEvent& e : pasted) e.time = value();
            d.events.insert(d.events.begin() + static_cast<std::ptrdiff_t>(pick(d.events.size() + 1)), pasted.begin(),
                            pasted.end());
        }
        break;
    }
    case 5:
        if (!d.events.empty()) d.events.erase(d.events.begin() + static_cast<std::ptrdiff_t>(pick(d.events.size())));
        break;
    case 6:
        if (!d.events.empty()) {
            TimelineEvent& e = d.events[pick(d.events.size())];
            TimelineEvent inner;
            inner.time = -0.0f;
            inner.bedLayerWeight.assign(2, value());
            e.bounceSource.push_back(inner);
        }
        break;
    case 7:
        if (!d.results.empty()) {
            Result& r = d.results[pick(d.results.size())];
            r.intGain.SetPoint(pick(256), rng() % 2 ? -0.0f : value());
            r.hasIntGain = true;
        }
        break;
    case 8:
        if (!d.results.empty()) {
            // One owned member at a time, the strings at the same length, so
            // that nothing else gives the change away.
            Result& r = d.results[pick(d.results.size())];
            switch (rng() % 4) {
            case 0: r.name = "take " + std::to_string(rng() % 10); break;
            case 1: r.alloyMid.fileId = std::to_string(rng() % 10); break;
            case 2: r.soundHistory.assign(1, SoundHistoryEntry{}); r.soundHistory[0].filepath = std::to_string(rng() % 10); break;
            default: r.fillChunks.assign(1, FillChunk{static_cast<int32_t>(rng() % 4), 2, 0}); break;
            }
        }
        break;
    case 9: {  // a Build: every layer made again, a few more or fewer; some
               // Builds keep a few layers, which the sort moves among the new
        const size_t count = 20 + pick(40);
        std::vector<Result> fresh(count);
        for (size_t i = 0; i < count; ++i) {
            fresh[i].startTime = value();
            fresh[i].eventIdx = static_cast<int32_t>(i % 7);
        }
        if (rng() % 2 == 0)
            for (size_t i = 0; i < d.results.size(); i += 3) fresh.push_back(d.results[i]);
        std::stable_sort(fresh.begin(), fresh.end(),
                         [](const Result& a, const Result& b) { return a.startTime < b.startTime; });
        d.results = std::move(fresh);
        d.hasBuild = true;
        break;
    }
    case 10:  // a layer rebuilt in place: same values, a new serial
        if (!d.results.empty()) {
            Result& r = d.results[pick(d.results.size())];
            Result again = r;
            again.serial = TakeLayerSerial();
            r = again;
        }
        break;
    case 11:
        if (!d.results.empty()) d.results.erase(d.results.begin() + static_cast<std::ptrdiff_t>(pick(d.results.size())));
        break;
    case 12:
        d.bannedFiles.push_back("/snd/banned" + std::to_string(rng() % 5) + ".wav");
        d.bannedFileIds.push_back(std::string(16, 'b'));
        break;
    default:
        d.trackLayout.busCount = static_cast<int>(rng() % 9);
        d.userShapes.resize(pick(3));
        d.scenes.resize(pick(3));
        break;
    }
}

// One undo (redo) on the history and on the full copies beside it: the
// document must then hold the newest full copy of `from`.
void ExchangeBeside(std::deque<EditState>& from, std::deque<EditState>& to, void (*perform)(),
                    const std::string& where) {
    if (from.empty()) {
        perform();
        return;
    }
    to.push_back(CaptureEditState());
    const EditState want = std::move(from.back());
    from.pop_back();
    perform();
    ExpectDocumentIs(want, where);
}

}  // namespace

// Random edits, undos and redos against a history of full copies kept beside
// it: after every step the document holds exactly what the full copies say,
// bit for bit in the floats, through inserts and deletions that shift
// indices, Builds, the fifty-step limit and a new edit clearing the redos.
TEST_F(UndoTest, SharedSnapshotsRestoreWhatFullCopiesWould) {
    std::mt19937 rng(40017);
    for (int i = 0; i < 60; ++i) {
        TimelineEvent e;
        e.time = static_cast<float>(i);
        e.weight[i] = 0.5f;
        gDocument.events.push_back(e);
    }
    gDocument.results.resize(50);
    std::deque<EditState> undo;
    std::deque<EditState> redo;
    for (int step = 0; step < 1500; ++step) {
        const std::string where = "step " + std::to_string(step);
        const unsigned action = rng() % 10;
        if (action < 6) {
            undo.push_back(CaptureEditState());
            if (undo.size() > kMaxUndoSteps) undo.pop_front();
            redo.clear();
            PushUndo();
            for (unsigned n = 1 + rng() % 3; n > 0; --n) RandomEdit(rng);
        } else if (action < 8) {
            ExchangeBeside(undo, redo, PerformUndo, where + " undo");
        } else {
            ExchangeBeside(redo, undo, PerformRedo, where + " redo");
        }
        ASSERT_EQ(gUndoHistory.undoStack.size(), undo.size()) << where;
        ASSERT_EQ(gUndoHistory.redoStack.size(), redo.size()) << where;
        if (HasFailure()) return;
    }
    // Walk the whole history back and forth once more.
    while (!undo.empty()) ExchangeBeside(undo, redo, PerformUndo, "final undo");
    while (!redo.empty()) ExchangeBeside(redo, undo, PerformRedo, "final redo");
}

// A project large enough that its records are compared on several threads:
// a change at either edge of every share, and in the middle, is kept; every
// other record is shared; undo and redo give back the full copies.
TEST_F(UndoTest, LargeProjectKeepsEveryChangeAcrossComparisonShares) {
    constexpr size_t kCount = 9001;
    gDocument.events.resize(kCount);
    gDocument.results.resize(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        gDocument.events[i].time = static_cast<float>(i);
        gDocument.results[i].startTime = static_cast<float>(i);
    }
    PushUndo();
    const EditState before = CaptureEditState();
    std::vector<size_t> changed;
    for (size_t share = 1; share <= 8; ++share) {
        const size_t edge = kCount * share / 8;
        for (size_t i : {edge - 1, edge, edge + 1})
            if (i < kCount) changed.push_back(i);
    }
    for (size_t chunkEdge : {256u, 4096u, 8960u})  // where a thread's claim of 256 records ends
        for (size_t i : {chunkEdge - 1, chunkEdge})
            if (std::find(changed.begin(), changed.end(), i) == changed.end()) changed.push_back(i);
    changed.push_back(0);
    changed.push_back(kCount / 2 + 17);
    for (size_t i : changed) {
        gDocument.events[i].intensity[200] = -0.0f;
        gDocument.results[i].intGain.SetPoint(255, 1.0f);
    }
    PushUndo();
    const EditState after = CaptureEditState();
    const auto& a = gUndoHistory.undoStack[0];
    const auto& b = gUndoHistory.undoStack[1];
    for (size_t i = 0; i < kCount; ++i) {
        const bool edited = std::find(changed.begin(), changed.end(), i) != changed.end();
        ASSERT_EQ(a.events[i] != b.events[i], edited) << i;
        ASSERT_EQ(a.results[i] != b.results[i], edited) << i;
    }
    gDocument.events.clear();
    gDocument.results.clear();
    PerformUndo();
    ExpectDocumentIs(after, "undo to the edit");
    PerformUndo();
    ExpectDocumentIs(before, "undo to the start");
    PerformRedo();
    ExpectDocumentIs(after, "redo");
}

// The texts a record keeps on the heap are compared as carefully as its
// plain fields when a large project's records are shared out to threads:
// one character changed in one text of one record, at the same length,
// anywhere in the list, is the one record the next step copies, and the
// undo takes it back.
namespace {

// Flips the low bit of a text's last character: a change a compare of
// lengths, or of the first characters, would miss.
void FlipLastCharacter(std::string& text) { text.back() = static_cast<char>(text.back() ^ 1); }
void FlipLastCharacter(SharedText& text) {
    std::string changed = text.str();
    FlipLastCharacter(changed);
    text = changed;
}

} // namespace

TEST_F(UndoTest, OneCharacterOfAnyTextIsSeenInALargeProject) {
    constexpr size_t kCount = 6000;
    gDocument.events.resize(kCount / 4);
    gDocument.results.resize(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        Result& r = gDocument.results[i];
        // Heap-held texts for most layers, short inline ones for every fifth.
        const std::string n = std::to_string(i);
        r.name = i % 5 == 0 ? n : "Door Slam Heavy " + n;
        r.filepath = "/lib/foley/doors/door slam heavy " + n + ".wav";
        r.fileId = i % 5 == 0 ? "ab" + n : std::string(16, 'c') + n;
        r.alloyMid.filepath = "/lib/alloy/mid " + n + ".wav";
        r.soundHistory.assign(1, SoundHistoryEntry{});
        r.soundHistory[0].fileId = std::string(16, 'd') + n;
        r.startTime = static_cast<float>(i);
    }
    for (size_t i = 0; i < gDocument.events.size(); ++i) {
        gDocument.events[i].time = static_cast<float>(i);
        gDocument.events[i].pinnedFileId = std::string(16, 'e') + std::to_string(i);
    }
    PushUndo();

    struct Case {
        const char* what;
        void (*flip)(Document&, size_t);  // changes the last character of one text
        size_t index;
    };
    const Case cases[] = {
        {"name", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].name); }, 0},
        {"short name", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].name); }, 4095},
        {"filepath", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].filepath); }, 256},
        {"fileId", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].fileId); }, kCount - 1},
        {"short fileId", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].fileId); }, 250},
        {"alloy filepath", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].alloyMid.filepath); }, 3001},
        {"history fileId", [](Document& d, size_t i) { FlipLastCharacter(d.results[i].soundHistory[0].fileId); }, 5119},
        {"event fileId", [](Document& d, size_t i) { FlipLastCharacter(d.events[i].pinnedFileId); }, 1499},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EditState before = CaptureEditState();
        c.flip(gDocument, c.index);
        const EditState after = CaptureEditState();
        PushUndo();
        const StoredEditState& older = gUndoHistory.undoStack[gUndoHistory.undoStack.size() - 2];
        const StoredEditState& newer = gUndoHistory.undoStack.back();
        size_t kept = 0;
        for (size_t i = 0; i < kCount; ++i) kept += newer.results[i] != older.results[i] ? 1 : 0;
        for (size_t i = 0; i < kCount / 4; ++i) kept += newer.events[i] != older.events[i] ? 1 : 0;
        EXPECT_EQ(kept, 1u) << "records copied into the step";
        PerformUndo();
        ExpectDocumentIs(after, "undo to the push after the edit");
        PerformUndo();
        ExpectDocumentIs(before, "undo of the edit");
        PerformRedo();
        PerformRedo();
        ExpectDocumentIs(after, "redo");
    }
}

namespace {

// Ten events with three layers each (layer 3k+j belongs to event k).
void LoadScopedProject() {
    gDocument.events.assign(10, TimelineEvent());
    for (size_t i = 0; i < gDocument.events.size(); ++i) {
        gDocument.events[i].time = static_cast<float>(i);
        gDocument.events[i].intensity[i] = 0.25f;
    }
    gDocument.results.assign(30, Result());
    for (size_t i = 0; i < gDocument.results.size(); ++i) {
        gDocument.results[i].eventIdx = static_cast<int32_t>(i / 3);
        gDocument.results[i].startTime = static_cast<float>(i / 3);
    }
}

// An edit the way the program's edit paths make one: the push (named or
// not) before the change, then the change.
struct EditKind {
    const char* name;
    bool named;  // PushUndoFor(scope) rather than PushUndo()
    UndoScope scope;
    void (*edit)(int round);
};

const EditKind kEditKinds[] = {
    {"gain", true, UndoScope{{4}, {}}, [](int round) { gDocument.events[4].gain = 0.5f / static_cast<float>(round); }},
    {"move", true, UndoScope{{2}, {}},
     [](int) {
         gDocument.events[2].time += 0.75f;
         for (Result& r : gDocument.results)
             if (r.eventIdx == 2) r.startTime += 0.75f;
     }},
    // Painting through zero: -0.0 and 0.0 are different values to keep.
    {"curve paint", true, UndoScope{{7}, {}},
     [](int round) {
         for (size_t p = 10; p < 40; ++p)
             gDocument.events[7].intensity[p] = round % 2 == 1 ? -0.0f : 0.1f * static_cast<float>(round);
     }},
    {"layer mute", true, UndoScope{{}, {13}}, [](int) { gDocument.results[13].muted = !gDocument.results[13].muted; }},
    {"batch mute", true, UndoScope{{1, 5, 9}, {}},
     [](int) {
         for (size_t i : {1u, 5u, 9u}) gDocument.events[i].muted = !gDocument.events[i].muted;
     }},
    {"batch gain with layers", true, UndoScope{{0, 3}, {}},
     [](int round) {
         for (size_t i : {0u, 3u}) gDocument.events[i].gain = 1.0f / static_cast<float>(round + 1);
         for (Result& r : gDocument.results)
             if (r.eventIdx == 0 || r.eventIdx == 3) r.userVolume = 0.5f / static_cast<float>(round);
     }},
    {"delete", false, UndoScope{},
     [](int) {
         const int32_t gone = 6 % static_cast<int32_t>(gDocument.events.size());
         gDocument.events.erase(gDocument.events.begin() + gone);
         std::erase_if(gDocument.results.Mutable(), [gone](const Result& r) { return r.eventIdx == gone; });
         for (Result& r : gDocument.results)
             if (r.eventIdx > gone) --r.eventIdx;
     }},
    {"add", false, UndoScope{},
     [](int round) {
         TimelineEvent e;
         e.time = 20.0f + static_cast<float>(round);
         gDocument.events.insert(gDocument.events.begin() + 3, e);
         for (Result& r : gDocument.results)
             if (r.eventIdx >= 3) ++r.eventIdx;
         Result layer;
         layer.eventIdx = 3;
         gDocument.results.push_back(layer);
     }},
};

}  // namespace

// Each kind of edit twice, then undone twice and redone twice: every step
// gives back exactly the state it should, and a named edit's snapshot shares
// every record its scope leaves out.
TEST_F(UndoTest, NamedEditsUndoAndRedoExactly) {
    for (const EditKind& kind : kEditKinds) {
        SCOPED_TRACE(kind.name);
        ClearUndoHistory();
        LoadScopedProject();
        std::vector<EditState> states{CaptureEditState()};
        for (int round = 1; round <= 2; ++round) {
            if (kind.named)
                PushUndoFor(kind.scope);
            else
                PushUndo();
            kind.edit(round);
            states.push_back(CaptureEditState());
        }
        if (kind.named && gDocument.events.size() == states[0].events.size()) {
            // The second push stored the first edit's state through the scope.
            PushUndo();
            const auto& a = gUndoHistory.undoStack[0];
            const auto& b = gUndoHistory.undoStack[1];
            for (size_t i = 0; i < a.events.size(); ++i) {
                const bool named = std::find(kind.scope.events.begin(), kind.scope.events.end(),
                                             static_cast<int32_t>(i)) != kind.scope.events.end();
                if (!named) {
                    EXPECT_EQ(a.events[i], b.events[i]) << "event " << i;
                }
            }
            for (size_t i = 0; i < a.results.size(); ++i) {
                const bool named =
                    std::find(kind.scope.layers.begin(), kind.scope.layers.end(), static_cast<int32_t>(i)) !=
                        kind.scope.layers.end() ||
                    std::find(kind.scope.events.begin(), kind.scope.events.end(), a.results[i]->eventIdx) !=
                        kind.scope.events.end();
                if (!named) {
                    EXPECT_EQ(a.results[i], b.results[i]) << "layer " << i;
                }
            }
            PerformUndo();
        }
        ExpectDocumentIs(states[2], "after the edits");
        PerformUndo();
        ExpectDocumentIs(states[1], "first undo");
        PerformUndo();
        ExpectDocumentIs(states[0], "second undo");
        PerformRedo();
        ExpectDocumentIs(states[1], "first redo");
        PerformRedo();
        ExpectDocumentIs(states[2], "second redo");
        if (HasFailure()) return;
    }
}

// Changes made outside a named edit are kept once it is forgotten, and a
// list rebuilt in a new buffer (a Build) is compared whatever was named.
TEST_F(UndoTest, ForgottenScopeAndRebuiltListsKeepEveryChange) {
    LoadScopedProject();
    const EditState start = CaptureEditState();
    PushUndoFor(UndoScope{{1}, {}});
    gDocument.events[1].gain = 0.5f;
    ForgetUndoScope();
    gDocument.events[8].gain = 0.25f;  // a change with no push of its own
    gDocument.results[29].muted = true;
    const EditState forgotten = CaptureEditState();
    PushUndoFor(UndoScope{{}, {0}});
    std::vector<Result> rebuilt = gDocument.results;
    for (Result& r : rebuilt) r.startTime += 1.0f;
    gDocument.results = std::move(rebuilt);
    const EditState built = CaptureEditState();
    PerformUndo();
    ExpectDocumentIs(forgotten, "undo the Build");
    PerformUndo();
    ExpectDocumentIs(start, "undo the gain");
    PerformRedo();
    ExpectDocumentIs(forgotten, "redo the gain");
    PerformRedo();
    ExpectDocumentIs(built, "redo the Build");
}

// An edit that changes more than it named stops a Debug build at the next
// snapshot, naming the record, rather than leaving it out of the history.
TEST_F(UndoTest, ChangeOutsideTheNamedScopeIsCaught) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check runs in Debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        UndoScope scope;
        void (*edit)();
        const char* message;
    };
    const Case cases[] = {
        {"event beside the named one", UndoScope{{1}, {}},
         [] {
             gDocument.events[1].gain = 0.5f;
             gDocument.events[2].gain = 0.5f;
         },
         "event 2 changed outside the scope"},
        {"sign of a zero", UndoScope{{}, {4}}, [] { gDocument.events[0].intensity[5] = -0.0f; },
         "event 0 changed outside the scope"},
        {"layer of an unnamed event", UndoScope{{3}, {}}, [] { gDocument.results[12].startTime = 9.0f; },
         "layer 12 changed outside the scope"},
        {"layer beside the named one", UndoScope{{}, {13}}, [] { gDocument.results[14].muted = true; },
         "layer 14 changed outside the scope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearUndoHistory();
        LoadScopedProject();
        PushUndoFor(c.scope);
        c.edit();
        EXPECT_DEATH(PushUndo(), c.message);
        EXPECT_DEATH(PerformUndo(), c.message);
    }
#endif
}

namespace {

// A Build's result: `count` new layers with some of `kept` among them, all
// in start order as the Build sorts them.
std::vector<Result> BuiltLayers(size_t count, const std::vector<Result>& kept) {
    std::vector<Result> out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i].startTime = static_cast<float>(i) * 0.5f + 0.25f;
        out[i].eventIdx = static_cast<int32_t>(i % 9);
        out[i].intGain.SetPoint(i % 256, 0.5f);
    }
    out.insert(out.end(), kept.begin(), kept.end());
    std::stable_sort(out.begin(), out.end(), [](const Result& a, const Result& b) { return a.startTime < b.startTime; });
    return out;
}

}  // namespace

// A Build keeps some layers (Clip, Bed, locked events) and sorts the new ones
// in among them: the next snapshot shares the kept ones with the snapshot
// before the Build, wherever they moved, and copies only the new. Where it
// keeps none, every layer is copied; where it keeps only the newest or the
// oldest layer of the step before, that one is still found.
TEST_F(UndoTest, LayersABuildKeepsAreSharedWhereverTheSortMovedThem) {
    constexpr size_t kOld = 300;
    struct Case {
        const char* what;
        size_t first, step;  // the old layers kept: first, first + step, ...
    };
    const Case cases[] = {
        {"every fortieth", 0, 40},
        {"none", kOld, 1},
        {"the newest only", kOld - 1, kOld},
        {"the oldest only", 0, kOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearUndoHistory();
        gDocument = Document();
        gDocument.results.resize(kOld);
        for (size_t i = 0; i < kOld; ++i) gDocument.results[i].startTime = static_cast<float>(i);
        PushUndo();
        const EditState before = CaptureEditState();
        std::vector<Result> kept;
        for (size_t i = c.first; i < kOld; i += c.step) kept.push_back(gDocument.results[i]);
        gDocument.results = BuiltLayers(500, kept);
        PushUndo();
        const EditState built = CaptureEditState();

        const auto& a = gUndoHistory.undoStack[0];
        const auto& b = gUndoHistory.undoStack[1];
        size_t shared = 0, copied = 0;
        for (const auto& layer : b.results) {
            const auto same = std::find_if(a.results.begin(), a.results.end(),
                                           [&](const auto& old) { return old->serial == layer->serial; });
            if (same == a.results.end()) {
                ++copied;
                continue;
            }
            EXPECT_EQ(same->get(), layer.get()) << "kept layer " << layer->serial << " was copied";
            ++shared;
        }
        EXPECT_EQ(shared, kept.size());
        EXPECT_EQ(copied, 500u);

        ExpectBuildUndoneAndRedone(before, built);
    }
}

// Undoing a Build keeps the Build's layers for redo by moving the list, not
// copying it, and redo moves the same records back; an undo of a one-layer
// change exchanges that layer alone and leaves the list where it is.
TEST_F(UndoTest, UndoAndRedoMoveListsRatherThanCopyThem) {
    gDocument.results = BuiltLayers(200, {});
    PushUndo();
    const EditState first = CaptureEditState();
    gDocument.results = BuiltLayers(260, {});
    const EditState second = CaptureEditState();
    const Result* builtRecords = gDocument.results.data();

    PerformUndo();
    ExpectDocumentIs(first, "undo the Build");
    ASSERT_EQ(gUndoHistory.redoStack.size(), 1u);
    EXPECT_EQ(gUndoHistory.redoStack.back().results.front().get(), builtRecords);
    PerformRedo();
    ExpectDocumentIs(second, "redo the Build");
    EXPECT_EQ(gDocument.results.data(), builtRecords);

    const Result* list = gDocument.results.data();
    PushUndo();
    const std::shared_ptr<const Result> pushed = gUndoHistory.undoStack.back().results[16];
    gDocument.results[17].muted = true;
    const EditState muted = CaptureEditState();
    PerformUndo();
    ExpectDocumentIs(second, "undo the mute");
    EXPECT_EQ(gDocument.results.data(), list);
    const auto& kept = gUndoHistory.redoStack.back().results;
    EXPECT_EQ(kept[16], pushed);  // shared, not copied
    EXPECT_TRUE(kept[17]->muted);
    PerformRedo();
    ExpectDocumentIs(muted, "redo the mute");
    EXPECT_EQ(gDocument.results.data(), list);
}

namespace {

// Layers as a Build makes them: each with curves of its own.
std::vector<Result> LayersWithCurves(size_t count, float seed) {
    std::vector<Result> out(count);
    for (size_t i = 0; i < count; ++i) {
        Result& r = out[i];
        r.startTime = static_cast<float>(i) * 0.25f;
        r.eventIdx = static_cast<int32_t>(i % 7);
        LayerCurve<256>::Points gain;
        for (size_t k = 0; k < gain.size(); ++k) gain[k] = seed + static_cast<float>((k + i) % 9) / 9.0f;
        r.intGain.Set(gain);
        r.hasIntGain = true;
        LayerCurve<32>::Points decon;
        decon.fill(seed * 0.5f + static_cast<float>(i % 3) * 0.1f);
        r.deconGain.Set(decon);
        r.hasDeconGain = true;
        if (i % 2 == 0) {
            r.fillGain.Set(LayerCurve<128>::Points{seed});
            r.hasFillGain = true;
        }
    }
    return out;
}

}  // namespace

// The step pushed after a Build holds the Build's curves without copying
// them: every stored layer points at the same points as the document's, and
// undo and redo across the Build still give back every layer exactly.
TEST_F(UndoTest, ABuildsCurvesAreHeldOnceByTheDocumentAndItsStep) {
    gDocument.results = LayersWithCurves(300, 0.1f);
    PushUndo("Build");
    const EditState before = CaptureEditState();
    gDocument.results = LayersWithCurves(340, 0.2f);
    PushUndo();
    const EditState built = CaptureEditState();
    const StoredEditState& step = gUndoHistory.undoStack.back();
    ASSERT_EQ(step.results.size(), gDocument.results.size());
    for (size_t i = 0; i < step.results.size(); ++i) {
        EXPECT_EQ(step.results[i]->intGain.data(), gDocument.results[i].intGain.data()) << i;
        EXPECT_EQ(step.results[i]->deconGain.data(), gDocument.results[i].deconGain.data()) << i;
        EXPECT_EQ(step.results[i]->fillGain.data(), gDocument.results[i].fillGain.data()) << i;
    }

    ExpectBuildUndoneAndRedone(before, built);
}

// A write to a layer after its push, curve or field, named or not, never
// reaches the stored step through the points the two share: the step keeps
// what the layer was, undo gives that back, redo the write.
TEST_F(UndoTest, WritingALayerAfterItsPushLeavesTheStoredStep) {
    struct Case {
        const char* name;
        bool named;
        void (*write)(Result&);
    };
    const Case cases[] = {
        {"one point", false, [](Result& r) { r.intGain.SetPoint(3, -0.0f); }},
        {"one point, named", true, [](Result& r) { r.intGain.SetPoint(3, -0.0f); }},
        {"whole curve", false, [](Result& r) { r.deconGain.Set(LayerCurve<32>::Points{0.75f}); }},
        {"curve cleared", true, [](Result& r) { r.intGain.Clear(); }},
        {"curve taken from another", false, [](Result& r) { r.alloyWeightCurve = r.deconGain; }},
        {"curve and field", true,
         [](Result& r) {
             r.fillGain.SetPoint(127, 2.5f);
             r.userVolume = 0.5f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearUndoHistory();
        gDocument.results = LayersWithCurves(40, 0.3f);
        PushUndo();
        const std::vector<Result> stepBefore = gDocument.results;
        gDocument.results.push_back(Result());
        const EditState was = CaptureEditState();
        if (c.named)
            PushUndoFor(UndoScope{{}, {5, 6}});
        else
            PushUndo();
        c.write(gDocument.results[5]);
        c.write(gDocument.results[6]);
        const EditState written = CaptureEditState();

        const StoredEditState& step = gUndoHistory.undoStack.back();
        for (size_t i : {size_t(5), size_t(6)}) {
            EXPECT_TRUE(ExactlyEqual(*step.results[i], was.results[i])) << "layer " << i << " in the step";
            EXPECT_FALSE(ExactlyEqual(gDocument.results[i], was.results[i])) << "layer " << i << " was written";
        }
        const auto& older = gUndoHistory.undoStack.front().results;
        ASSERT_EQ(older.size(), stepBefore.size());
        for (size_t i = 0; i < older.size(); ++i) EXPECT_TRUE(ExactlyEqual(*older[i], stepBefore[i])) << i;

        PerformUndo();
        ExpectDocumentIs(was, "undo the write");
        PerformRedo();
        ExpectDocumentIs(written, "redo the write");
    }
}

// A pass that writes a curve's same points again (a new block, the same
// bytes) leaves the layer shareable, after a named push (whose scope it
// does not break) and after an unnamed one alike; a change of one point,
// however far into the curve, is still seen.
TEST_F(UndoTest, TheSamePointsWrittenAgainStillShareTheStoredLayer) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        ClearUndoHistory();
        gDocument.results = LayersWithCurves(60, 0.4f);
        if (named)
            PushUndoFor(UndoScope{{}, {2}});
        else
            PushUndo();
        const std::shared_ptr<const Result> kept = gUndoHistory.undoStack.back().results[9];
        gDocument.results[9].intGain.Set(gDocument.results[9].intGain.Copy());
        ASSERT_NE(gDocument.results[9].intGain.data(), kept->intGain.data());
        gDocument.results[2].userVolume = 1.5f;
        PushUndo();
        const auto& step = gUndoHistory.undoStack.back().results;
        EXPECT_EQ(step[9], kept) << "the rewritten layer shares the stored one";
        EXPECT_NE(step[2], gUndoHistory.undoStack.front().results[2]);

        gDocument.results[9].intGain.SetPoint(255, kept->intGain[255] + 1.0f);
        PushUndo();
        EXPECT_NE(gUndoHistory.undoStack.back().results[9], kept);
        EXPECT_FLOAT_EQ(gUndoHistory.undoStack.back().results[9]->intGain[255], kept->intGain[255] + 1.0f);
    }
}

namespace {

// What the program does between two pushes, in every way the lists can be
// written: the next unnamed push copies the records written (and changed)
// and shares the rest unread, or, where a list cannot tell, compares them.
struct TrackedEdit {
    const char* name;
    enum class Before { Push, Undo, UndoRedo } before;  // how the state edited was reached
    void (*edit)();
    // The records the push must copy, the rest shared with the snapshot the
    // marks count from; not checked where `compared` (the lists could not
    // tell, every record was compared).
    std::vector<size_t> copiedEvents;
    std::vector<size_t> copiedLayers;
    bool compared = false;
};

// A write of events[4] undone or redone before the edit.
void EditEventFour() { gDocument.events[4].gain = 0.5f; }

const TrackedEdit kTrackedEdits[] = {
    {"one field", TrackedEdit::Before::Push, [] { gDocument.events[4].time += 0.5f; }, {4}, {}},
    {"a layer's field", TrackedEdit::Before::Push, [] { gDocument.results[13].muted = true; }, {}, {13}},
    // Reached through a non-const access, or written with the value it had:
    // marked, compared, still shared.
    {"reads through a non-const access", TrackedEdit::Before::Push,
     [] {
         gDocument.events[2].gain = gDocument.events[6].gain + 1.0f;
         gDocument.events[3].gain = gDocument.events[3].gain;
         gDocument.results.back().userVolume = 0.25f;
     },
     {2}, {29}},
    {"marks the project unsaved", TrackedEdit::Before::Push,
     [] {
         gDocument.events[8].muted = true;
         gUIState.project.projectDirty = true;
     },
     {8}, {}},
    {"push_back", TrackedEdit::Before::Push,
     [] {
         TimelineEvent e;
         e.time = 40.0f;
         gDocument.events.push_back(e);
     },
     {}, {}, true},
    {"erase", TrackedEdit::Before::Push,
     [] {
         gDocument.events.erase(gDocument.events.begin() + 6);
         std::erase_if(gDocument.results.Mutable(), [](const Result& r) { return r.eventIdx == 6; });
         for (Result& r : gDocument.results)
             if (r.eventIdx > 6) --r.eventIdx;
     },
     {}, {}, true},
    {"sort through the whole list", TrackedEdit::Before::Push,
     [] {
         std::vector<TimelineEvent>& events = gDocument.events.Mutable();
         std::sort(events.begin(), events.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) { return a.time > b.time; });
     },
     {}, {}, true},
    // A render job's pass writes a layer on its own thread, with and without
    // telling the history first.
    {"a render's write", TrackedEdit::Before::Push,
     [] {
         std::thread([] {
             ForgetUndoScope();
             gDocument.results[5].startTime = 7.5f;
         }).join();
     },
     {}, {}, true},
    {"another thread's write", TrackedEdit::Before::Push,
     [] { std::thread([] { gDocument.results[22].muted = true; }).join(); }, {}, {}, true},
    // A write the lists cannot see, told to the history as a render's is.
    {"a write past the list, forgotten", TrackedEdit::Before::Push,
     [] {
         const_cast<TimelineEvent&>(std::as_const(gDocument.events)[1]).gain = 2.0f;
         ForgetUndoScope();
     },
     {}, {}, true},
    // After an undo or redo the marks hold what the exchange moved.
    {"undo, then an edit", TrackedEdit::Before::Undo, [] { gDocument.events[2].time = 30.0f; }, {2, 4}, {}},
    {"redo, then an edit", TrackedEdit::Before::UndoRedo, [] { gDocument.events[3].time = 31.0f; }, {3, 4}, {}},
};

// Whether `stored` shares exactly the records of `base` that `copied`
// leaves out.
template <typename T>
void ExpectCopiedExactly(const SharedRecords<T>& stored, const SharedRecords<T>& base,
                         const std::vector<size_t>& copied, const char* what) {
    ASSERT_EQ(stored.size(), base.size()) << what;
    for (size_t i = 0; i < stored.size(); ++i) {
        const bool isCopied = std::find(copied.begin(), copied.end(), i) != copied.end();
        EXPECT_EQ(stored[i] != base[i], isCopied) << what << " " << i;
    }
}

}  // namespace

TEST_F(UndoTest, UnnamedPushCopiesWhatTheListsSawWritten) {
    for (const TrackedEdit& c : kTrackedEdits) {
        SCOPED_TRACE(c.name);
        ClearUndoHistory();
        LoadScopedProject();
        const EditState loaded = CaptureEditState();
        // Two steps: the marks count from the first push with nothing
        // written before it.
        PushUndo();
        PushUndo();
        if (c.before != TrackedEdit::Before::Push) {
            EditEventFour();
            PerformUndo();
            if (c.before == TrackedEdit::Before::UndoRedo) PerformRedo();
        }
        // The snapshot the marks count from: the step an undo moved onto the
        // redo stack, else the newest undo step.
        const StoredEditState& base = c.before == TrackedEdit::Before::Undo ? gUndoHistory.redoStack.back()
                                                                             : gUndoHistory.undoStack.back();
        const auto baseEvents = base.events;
        const auto baseLayers = base.results;
        gUIState.project.projectDirty = false;
        c.edit();
        const EditState after = CaptureEditState();
        PushUndo();
        if (!c.compared) {
            ExpectCopiedExactly(gUndoHistory.undoStack.back().events, baseEvents, c.copiedEvents, "event");
            ExpectCopiedExactly(gUndoHistory.undoStack.back().results, baseLayers, c.copiedLayers, "layer");
        }
        // The step holds the state after the edit; below it, the state the
        // project was loaded in.
        PerformUndo();
        ExpectDocumentIs(after, "the step pushed");
        PerformUndo();
        ExpectDocumentIs(loaded, "the step below");
        PerformRedo();
        PerformRedo();
        ExpectDocumentIs(after, "redone");
        // A second edit after the undo and redo is still kept exactly.
        gDocument.events[gDocument.events.size() - 1].time = 50.0f;
        const EditState again = CaptureEditState();
        PushUndo();
        gDocument.events[0].time = 60.0f;
        PerformUndo();
        ExpectDocumentIs(again, "an edit after the redo");
        if (HasFailure()) return;
    }
}

// The usual command takes its record, pushes its step and then writes: the
// record it took still counts as written at the next snapshot.
TEST_F(UndoTest, AWriteThroughARecordTakenBeforeItsPushIsKept) {
    LoadScopedProject();
    PushUndo();
    const EditState before = CaptureEditState();
    TimelineEvent* event = EventAt(gDocument, 5);
    Result& layer = gDocument.results[7];
    PushUndo();
    event->gain = 3.0f;
    layer.startTime = 12.0f;
    const EditState after = CaptureEditState();
    PushUndo();
    PerformUndo();
    ExpectDocumentIs(after, "the step after the write");
    PerformUndo();
    ExpectDocumentIs(before, "the step before it");
}

// A write through a reference held across two pushes is one the lists
// cannot see: a Debug build stops at the next snapshot, naming the record.
TEST_F(UndoTest, AWriteThroughAReferenceHeldAcrossPushesIsCaught) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check runs in Debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*edit)();
        const char* message;
    };
    const Case cases[] = {
        {"event", [] {
             TimelineEvent& held = gDocument.events[3];
             PushUndo();
             PushUndo();
             held.gain = 0.5f;
         },
         "event 3 changed but not marked as written"},
        {"layer", [] {
             Result& held = gDocument.results[17];
             PushUndo();
             PushUndo();
             held.startTime = 9.0f;
         },
         "layer 17 changed but not marked as written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearUndoHistory();
        LoadScopedProject();
        PushUndo();
        c.edit();
        EXPECT_DEATH(PushUndo(), c.message);
        EXPECT_DEATH(PerformUndo(), c.message);
    }
#endif
}

namespace {

// A project of 808 events and 808 layers: three full chunks of record
// pointers and a partial fourth. Every record differs from every other, and
// no layer belongs to an event, so a scope names exactly what it lists.
constexpr size_t kChunked = 3 * SharedRecords<Result>::kChunkSize + 40;

void LoadChunkedProject() {
    gDocument = Document();
    gDocument.events.resize(kChunked);
    gDocument.results.resize(kChunked);
    for (size_t i = 0; i < kChunked; ++i) {
        gDocument.events[i].time = static_cast<float>(i);
        gDocument.results[i].startTime = static_cast<float>(i);
        gDocument.results[i].eventIdx = -1;
    }
}

void WriteEvent(size_t i) { gDocument.events[i].time += 1000.0f; }
void WriteLayer(size_t i) { gDocument.results[i].startTime += 1000.0f; }

void AddEvents(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        TimelineEvent e;
        e.time = 5000.0f + static_cast<float>(i);
        gDocument.events.push_back(e);
    }
}

std::vector<size_t> Range(size_t first, size_t end) {
    std::vector<size_t> out;
    for (size_t i = first; i < end; ++i) out.push_back(i);
    return out;
}

// Whether `step` holds exactly the records of `want`.
template <typename T>
void ExpectStepHolds(const SharedRecords<T>& step, const std::vector<T>& want, const std::string& where) {
    ASSERT_EQ(step.size(), want.size()) << where;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(ExactlyEqual(*step[i], want[i])) << where << " record " << i;
}

void ExpectStepHolds(const StoredEditState& step, const EditState& want, const std::string& where) {
    ExpectStepHolds(step.events, want.events, where + ", events");
    ExpectStepHolds(step.results, want.results, where + ", layers");
}

// `newer` holds the very chunk of `older` wherever both cover the same span
// of records and none of `written` lies in it, and a chunk of its own
// everywhere else.
template <typename T>
void ExpectChunksShared(const SharedRecords<T>& older, const SharedRecords<T>& newer,
                        const std::vector<size_t>& written, const std::string& where) {
    constexpr size_t kChunk = SharedRecords<T>::kChunkSize;
    ASSERT_EQ(newer.ChunkCount(), (newer.size() + kChunk - 1) / kChunk) << where;
    for (size_t c = 0; c < newer.ChunkCount(); ++c) {
        const bool sameSpan = c < older.ChunkCount() && older.ChunkSpan(c) == newer.ChunkSpan(c);
        const bool untouched =
            std::none_of(written.begin(), written.end(), [&](size_t i) { return i / kChunk == c; });
        const bool shared = c < older.ChunkCount() && older.ChunkAddress(c) == newer.ChunkAddress(c);
        EXPECT_EQ(shared, sameSpan && untouched) << where << ", chunk " << c;
    }
}

// How the edit reaches the step after it: through the lists' marks, through
// the scope its push named, or by comparing every record.
enum class EditPath { Marked, Named, Compared };

const char* PathName(EditPath path) {
    switch (path) {
    case EditPath::Marked: return "marked";
    case EditPath::Named: return "named";
    case EditPath::Compared: return "compared";
    }
    return "";
}

struct ChunkEdit {
    const char* name;
    void (*edit)();
    bool inPlace;                // nothing added or removed: a named scope can describe it
    std::vector<size_t> events;  // the records written in place
    std::vector<size_t> layers;
};

const ChunkEdit kChunkEdits[] = {
    {"first record of a chunk", [] { WriteEvent(256); WriteLayer(512); }, true, {256}, {512}},
    {"last record of a chunk", [] { WriteEvent(255); WriteLayer(767); }, true, {255}, {767}},
    {"first record and last of the partial chunk", [] { WriteEvent(0); WriteEvent(kChunked - 1); WriteLayer(kChunked - 1); },
     true, {0, kChunked - 1}, {kChunked - 1}},
    {"every record of one chunk", [] { for (size_t i : Range(256, 512)) WriteEvent(i); }, true, Range(256, 512), {}},
    {"records in two chunks either side of an edge", [] { WriteLayer(511); WriteLayer(512); }, true, {}, {511, 512}},
    {"grown across a chunk edge",
     [] {
         AddEvents(230);
         gDocument.results.resize(kChunked + 1);
         WriteLayer(kChunked);
     },
     false, {}, {}},
    {"shrunk across a chunk edge", [] { gDocument.events.resize(700); gDocument.results.erase(gDocument.results.begin() + 500, gDocument.results.end()); },
     false, {}, {}},
    {"shrunk to a chunk edge", [] { gDocument.events.resize(768); gDocument.results.resize(512); }, false, {}, {}},
};

std::vector<int32_t> AsScope(const std::vector<size_t>& indices) {
    return std::vector<int32_t>(indices.begin(), indices.end());
}

}  // namespace

// An edit at the edges of the chunks that snapshots share record pointers
// in, made after three steps that share every chunk: the new step holds
// chunks of its own only where the edit wrote, the three steps before it
// still hold every record as it was, and undo and redo give back both
// states exactly.
TEST_F(UndoTest, EditsAtChunkEdgesLeaveTheStepsThatShareTheChunksAlone) {
    for (const ChunkEdit& c : kChunkEdits) {
        for (EditPath path : {EditPath::Marked, EditPath::Named, EditPath::Compared}) {
            if (path == EditPath::Named && !c.inPlace) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + PathName(path));
            ClearUndoHistory();
            LoadChunkedProject();
            const EditState before = CaptureEditState();
            PushUndo();
            PushUndo();
            if (path == EditPath::Named)
                PushUndoFor(UndoScope{AsScope(c.events), AsScope(c.layers)});
            else
                PushUndo();
            const std::deque<StoredEditState>& undo = gUndoHistory.undoStack;
            ASSERT_EQ(undo.size(), 3u);
            for (size_t s = 1; s < 3; ++s) {
                ExpectChunksShared(undo[0].events, undo[s].events, {}, "events of the steps before");
                ExpectChunksShared(undo[0].results, undo[s].results, {}, "layers of the steps before");
            }
            c.edit();
            if (path == EditPath::Compared) ForgetUndoScope();
            const EditState after = CaptureEditState();
            PushUndo();
            ASSERT_EQ(undo.size(), 4u);
            for (size_t s = 0; s < 3; ++s) ExpectStepHolds(undo[s], before, "step " + std::to_string(s));
            ExpectStepHolds(undo[3], after, "the step after the edit");
            ExpectChunksShared(undo[2].events, undo[3].events, c.events, "events pushed");
            ExpectChunksShared(undo[2].results, undo[3].results, c.layers, "layers pushed");

            PerformUndo();
            ExpectDocumentIs(after, "undo of the push after the edit");
            PerformUndo();
            ExpectDocumentIs(before, "undo of the edit");
            // The state the undo left is kept sharing the chunks it did not
            // write with the step below.
            ExpectStepHolds(gUndoHistory.redoStack.back(), after, "the state the undo left");
            ExpectChunksShared(undo[1].events, gUndoHistory.redoStack.back().events, c.events, "events undone");
            ExpectChunksShared(undo[1].results, gUndoHistory.redoStack.back().results, c.layers, "layers undone");
            PerformUndo();
            PerformUndo();
            ExpectDocumentIs(before, "undo to the first step");
            PerformRedo();
            PerformRedo();
            ExpectDocumentIs(before, "redo to the step of the edit");
            PerformRedo();
            ExpectDocumentIs(after, "redo of the edit");
            PerformRedo();
            ExpectDocumentIs(after, "redo of the push after the edit");
            for (size_t s = 0; s < 3; ++s) ExpectStepHolds(undo[s], before, "step " + std::to_string(s) + " redone");
            if (HasFailure()) return;
        }
    }
}

// A copy of a list shares its chunks; setting a record gives the copy its own
// chunk for that record alone, and the list it was copied from never sees it.
TEST(SharedRecordsTest, SettingARecordCopiesOnlyItsSharedChunk) {
    auto block = std::make_shared<std::vector<int>>(600);
    for (size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<int>(i);
    const SharedRecords<int> first(block);
    ASSERT_EQ(first.size(), 600u);
    ASSERT_EQ(first.ChunkCount(), 3u);
    EXPECT_EQ(first.ChunkSpan(2), 600u - 512u);
    SharedRecords<int> second = first;
    const SharedRecords<int> third = first;
    for (size_t i : {255u, 256u, 599u}) {
        auto record = std::make_shared<const int>(-static_cast<int>(i));
        second.Set(i, record);
        EXPECT_EQ(second[i], record);
    }
    const SharedRecords<int> fourth = second;
    second.Set(300, std::make_shared<const int>(-300));  // its own chunk now, but the fourth shares it
    for (size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(*first[i], static_cast<int>(i)) << i;
        ASSERT_EQ(third[i], first[i]) << i;
        const bool set = i == 255 || i == 256 || i == 599 || i == 300;
        ASSERT_EQ(*second[i], set ? -static_cast<int>(i) : static_cast<int>(i)) << i;
        ASSERT_EQ(*fourth[i], set && i != 300 ? -static_cast<int>(i) : static_cast<int>(i)) << i;
    }
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(third.ChunkAddress(c), first.ChunkAddress(c)) << c;
        EXPECT_NE(second.ChunkAddress(c), first.ChunkAddress(c)) << c;
    }
    EXPECT_EQ(fourth.ChunkAddress(0), second.ChunkAddress(0));
    EXPECT_NE(fourth.ChunkAddress(1), second.ChunkAddress(1));
    EXPECT_EQ(fourth.ChunkAddress(2), second.ChunkAddress(2));
    size_t walked = 0;
    for (const std::shared_ptr<const int>& record : third) EXPECT_EQ(*record, static_cast<int>(walked++));
    EXPECT_EQ(walked, 600u);
}
