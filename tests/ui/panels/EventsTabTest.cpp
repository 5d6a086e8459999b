// The events tab driven headless against the real engine state: which
// inspector is shown for none, one and two selected events; the header's
// mute (blocks silenced at once, a muted layer stays silent), lock, rebuild
// and hero buttons; the library-filter and pinned-files lines ("unpin all"
// empties paths and ids together); every saved-state edit marks the project
// changed. The parameter row: timecode format and parse at the usual rates,
// typed offsets read from the left, a double-click and a click elsewhere
// changing nothing, the volume drag as one undo step reaching the blocks,
// the pitch drag. Alt-painting a curve, the sync marker's drag, the tool
// column's layouts, the draw-mode button and the pitch-tune cycle.
#include "ui/panels/EventsTab.h"

#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/Timecode.h"
#include "model/Selection.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "support/LibraryFixtures.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/UndoWalk.h"
#include "ui/MainFrame.h"
#include "support/ImGuiHeadless.h"
#include "ui/ColorHelpers.h"
#include "ui/panels/EventCurveEditors.h"
#include "ui/panels/InspectorParams.h"
#include "ui/panels/InspectorTools.h"
#include "ui/panels/PanelFrame.h"
#include "ui/timeline/CurvePainting.h"
#include "session/RenderQueue.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string IconId(unsigned int glyph, const char* id) { return std::string(Icon(glyph).bytes) + id; }

class EventsTabTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gEventsTab = EventsTabState{};
        ClearRenderQueue();
        gDocument.fps = 25.0f;
    }

    int32_t AddSelected(ShapeType shape, float time = 1.0f, float duration = 2.0f) {
        const int32_t i = AddEvent(gDocument, time, shape, 0.5f);
        TimelineEvent& e = gDocument.events[static_cast<size_t>(i)];
        e.time = time;
        e.duration = duration;
        SelectEvent(gUIState, i);
        return i;
    }
    TimelineEvent& Event(int32_t i) { return gDocument.events[static_cast<size_t>(i)]; }
    size_t UndoSteps() const { return gUndoHistory.undoStack.size(); }
    std::optional<ImVec2> Find(const std::string& label) { return tab.Find("##inspscroll", label.c_str()); }

    PanelDriver tab{[](const UILayout& layout) { DrawEventsTab(ImGui::GetWindowDrawList(), layout); }};
};

TEST_F(EventsTabTest, TheInspectorFollowsTheSelectionCount) {
    tab.Frame();
    EXPECT_FALSE(Find("##evkeywords")) << "nothing selected";
    const int32_t a = AddSelected(ShapeType::Spot);
    EXPECT_TRUE(Find("##evkeywords"));
    const int32_t b = AddSelected(ShapeType::Bloom, 4.0f);
    gUIState.editing.selectedEvents = {a, b};
    EXPECT_FALSE(Find("##evkeywords")) << "two events are the batch section's";
    gUIState.editing.selectedEvents = {a};
    gUIState.editing.primaryEvent = 99;
    EXPECT_FALSE(Find("##evkeywords")) << "an index out of range shows no event";
}

TEST_F(EventsTabTest, MuteSilencesTheBlocksAtOnceAndMarksTheProjectChanged) {
    const int32_t e = AddSelected(ShapeType::Spot);
    Result layer;
    layer.eventIdx = e;
    gDocument.results = {layer, layer};
    gDocument.results[1].muted = true;
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (int32_t k = 0; k < 2; ++k) {
            CacheBlock block;
            block.eventIdx = e;
            block.resultIndex = k;
            gAudioEngine.blocks.push_back(block);
        }
    }
    const auto mute = Find(std::string("\xef\x94\xa5") + "##shapemute");
    ASSERT_TRUE(mute);
    tab.Click(*mute);
    EXPECT_TRUE(Event(e).muted);
    EXPECT_TRUE(gAudioEngine.blocks[0].muted);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(UndoSteps(), 1u) << "the mute press takes one step, as the M key does";
    tab.Click(*mute);
    EXPECT_FALSE(Event(e).muted);
    EXPECT_FALSE(gAudioEngine.blocks[0].muted);
    EXPECT_TRUE(gAudioEngine.blocks[1].muted) << "its own layer is muted";
}

TEST_F(EventsTabTest, HeaderButtonsLockRebuildAndMarkAsHero) {
    const int32_t e = AddSelected(ShapeType::Spot);
    gDocument.hasBuild = true;
    const auto lock = Find(IconId(0xF09C, "##lock"));
    ASSERT_TRUE(lock);
    tab.Click(*lock);
    EXPECT_TRUE(Event(e).locked);
    EXPECT_TRUE(gUIState.project.projectDirty);

    const auto rebuild = Find(IconId(0xF021, "##revise"));
    ASSERT_TRUE(rebuild);
    tab.Click(*rebuild);
    EXPECT_FALSE(Event(e).locked);
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::Events);
    EXPECT_EQ(QueuedRender().events, std::vector<int32_t>{e});
    EXPECT_EQ(UndoSteps(), 1u);

    const auto hero = Find(IconId(0xF621, "##hero"));
    ASSERT_TRUE(hero);
    tab.Click(*hero);
    EXPECT_TRUE(Event(e).hero);
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::FullBuild);
    EXPECT_EQ(UndoSteps(), 2u);
}

// The filter button opens the palette popup; a tick filters the inspected
// event, and nothing else.
TEST_F(EventsTabTest, TheLibraryFilterButtonFiltersTheInspectedEvent) {
    gLibraryManager.libraries.clear();
    for (const char* name : {"A", "B", "C"}) {
        SfxLibrary library = MakeSyntheticLibrary(name, 2, 7);
        library.name = name;
        gLibraryManager.libraries.push_back(std::move(library));
    }
    const int32_t bloom = AddSelected(ShapeType::Bloom, 4.0f);
    const int32_t spot = AddSelected(ShapeType::Spot);
    gUIState.project.projectDirty = false;
    tab.Frame();
    const auto button = Find(IconId(0xE51E, "##libfilterpanel"));
    ASSERT_TRUE(button);
    tab.Click(*button);
    const auto boxB = tab.Find("##Popup", {8001, "B  (2)"}, 2.0f);
    ASSERT_TRUE(boxB);
    tab.Click(*boxB);
    EXPECT_STREQ(Event(spot).libFilter, "A,C");
    EXPECT_STREQ(Event(bloom).libFilter, "");
    EXPECT_TRUE(gUIState.project.projectDirty);
    gLibraryManager.libraries.clear();
}

TEST_F(EventsTabTest, AClipHasNoRebuildButtonAndItsLockDoesNothing) {
    const int32_t e = AddSelected(ShapeType::Clip);
    gDocument.hasBuild = true;
    EXPECT_FALSE(Find(IconId(0xF021, "##revise")));
    const bool before = Event(e).locked;
    const auto lock = Find(IconId(0xF023, "##lock"));
    ASSERT_TRUE(lock);
    tab.Click(*lock);
    EXPECT_EQ(Event(e).locked, before);
    EXPECT_FALSE(Find("##evkeywords"));
    EXPECT_TRUE(Find(IconId(0xF621, "##hero")));
}

TEST_F(EventsTabTest, RebuildIsDisabledBeforeTheFirstBuild) {
    AddSelected(ShapeType::Spot);
    gDocument.hasBuild = false;
    const auto rebuild = Find(IconId(0xF021, "##revise"));
    if (rebuild)
        tab.Click(*rebuild);
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::None);
}

TEST_F(EventsTabTest, UnpinAllClearsPathsAndIdsTogether) {
    const int32_t e = AddSelected(ShapeType::Spot);
    Event(e).pinnedFiles = {"/a/rain.wav", "thunder.wav"};
    Event(e).pinnedFileIds = {"0123456789abcdef", "fedcba9876543210"};
    Event(e).usePinned = true;
    EXPECT_EQ(PinnedFilesTooltip(Event(e)), "Pinned files - click to unpin all:\n  rain.wav\n  thunder.wav\n");
    const size_t steps = gUndoHistory.undoStack.size();
    gUIState.project.projectDirty = false;
    UnpinAllFiles(e);
    EXPECT_EQ(gUndoHistory.undoStack.size(), steps) << "unpinning takes no undo step";
    EXPECT_TRUE(Event(e).pinnedFiles.empty());
    EXPECT_TRUE(Event(e).pinnedFileIds.empty());
    EXPECT_FALSE(Event(e).usePinned);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

TEST_F(EventsTabTest, TypingKeywordsChangesTheEventAndMarksTheProject) {
    const int32_t e = AddSelected(ShapeType::Spot);
    const auto field = Find("##evkeywords");
    ASSERT_TRUE(field);
    tab.Type(*field, "rain");
    EXPECT_STREQ(Event(e).keywords, "rain");
    EXPECT_TRUE(gUIState.project.projectDirty);
}

// ---- parameter row ----------------------------------------------------------

// The curve editor's segments: about 120 across, never closer than 2 px.
TEST(CurveEditorTest, SegmentsFollowTheWidth) {
    const struct {
        float width;
        int step, count;
    } cases[] = {{100, 2, 50}, {600, 5, 120}, {1, 2, 1}, {239, 2, 119}, {240, 2, 120}, {360, 3, 120}};
    for (const auto& c : cases) {
        const CurveEditorSegments seg = CurveEditorSegmentsFor(c.width);
        EXPECT_EQ(seg.step, c.step) << c.width;
        EXPECT_EQ(seg.count, c.count) << c.width;
    }
}

// A spectral editor draws the band grid with its labels and fills under the
// curve in the value ramp's colours; a plain one fills in its own colour.
// Every part follows the editor's alpha.
TEST(CurveEditorTest, SpectralEditorsShowTheBandsAndTheRamp) {
    HeadlessImGui imgui;
    float curve[kCurvePoints];
    for (int i = 0; i < kCurvePoints; ++i) curve[i] = static_cast<float>(i) / (kCurvePoints - 1);
    // How many vertices of the frame's lists carry colour.
    const auto count = [](ImU32 colour) {
        int n = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) n += v.col == colour ? 1 : 0;
        return n;
    };
    const auto draw = [&](bool spectral, float alpha) {
        imgui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            ImGui::Begin("##curvetest");
            EditEventCurve("##c", 0, curve, ImVec2(20, 20), ImVec2(100, 80), IM_COL32(10, 200, 30, 255),
                           ImGui::GetWindowDrawList(), 0.0f, 1.0f, true, spectral, nullptr, alpha);
            ImGui::End();
        });
    };
    draw(false, 1.0f);
    EXPECT_EQ(count(IM_COL32(10, 200, 30, 25)), 4 * 50) << "one flat quad a segment";
    EXPECT_EQ(count(ThemeColor(18, 72)), 0) << "band labels on a plain editor";
    draw(true, 1.0f);
    EXPECT_GT(count(ThemeColor(18, 72)), 4 * 10) << "the band names (\"Air\" .. \"Sub\")";
    EXPECT_GT(count(ThemeColor(18, 55)), 4 * 8) << "the band frequencies (\"6k\" .. \"20\")";
    EXPECT_EQ(count(IM_COL32(10, 200, 30, 25)), 0);
    // The first segment (values 0 .. 1/50) in the ramp's low colour.
    const float v1 = (curve[5] + (curve[6] - curve[5]) * (2.0f / 100.0f * 255.0f - 5.0f));
    EXPECT_GE(count(WithAlpha(ValueToRampColor(v1 * 0.5f), 65)), 4);
    draw(true, 0.5f);
    EXPECT_EQ(count(ThemeColor(18, 72)), 0);
    EXPECT_GT(count(ThemeColor(18, 36)), 0) << "the labels at half alpha";
}

TEST(OffsetTimecodeTest, FormatThenParseIsTheIdentityOnFrameTimes) {
    for (double fps : {23.976, 24.0, 25.0, 29.97, 30.0})
        for (int frames : {0, 1, 13, 23, 24, 29, 30, 599, 1740, 1798, 1799, 1800, 17982, 107892, 215000}) {
            const double t = frames / TimecodeFrameRate(fps);  // 29.97 counts 30000/1001
            const std::string text = FormatOffsetTimecode(fps, t);
            EXPECT_NEAR(ParseOffsetTimecode(fps, text), t, 1e-9) << fps << " fps, frame " << frames << ": " << text;
        }
}

TEST(OffsetTimecodeTest, TypedTextIsReadFromTheLeft) {
    struct Case {
        const char* text;
        double fps;
        double seconds;
    } cases[] = {
        {"1:2:3", 25.0, 3723.0},        {"00:00:01:13", 25.0, 1.52}, {"12", 25.0, -1.0},
        {"1:2", 25.0, -1.0},            {"", 25.0, -1.0},            {"0:0:0:99", 25.0, 24.0 / 25.0},
        {"99:99:99", 25.0, 23 * 3600.0 + 59 * 60 + 59}, {"0:0:2:0", 0.5, 2.0}, {"0:0:1", 0.0, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ParseOffsetTimecode(c.fps, c.text), c.seconds, 1e-9) << c.text;
    EXPECT_EQ(FormatOffsetTimecode(25.0, 1.5), "00:00:01:13");
    EXPECT_EQ(FormatOffsetTimecode(0.5, 3.0), "00:00:03:00") << "a rate below 1 counts whole seconds";
}

TEST(EventGainTest, DecibelsAndGain) {
    EXPECT_FLOAT_EQ(EventGainToDb(0.0005f), -24.0f);
    EXPECT_FLOAT_EQ(EventGainFromDb(0.0f), 1.0f);
    EXPECT_NEAR(EventGainFromDb(-6.0f), 0.501f, 0.001f);
    EXPECT_FLOAT_EQ(EventGainFromDb(12.0f), 1.0f);
}

TEST_F(EventsTabTest, ADoubleClickAndAClickElsewhereLeaveTheSyncPointAlone) {
    const int32_t e = AddSelected(ShapeType::Clip, 2.0f, 4.0f);
    gDocument.fps = 29.97f;
    Event(e).syncOffset = 10.0f / 29.97f * 3.0f; // a frame time the old labels did not round-trip
    Result layer;
    layer.eventIdx = e;
    layer.startTime = 2.0f;
    gDocument.results = {layer};
    const float before = Event(e).syncOffset;
    const auto field = Find("##evoffTC");
    ASSERT_TRUE(field);
    tab.DoubleClick(*field);
    for (int i = 0; i < 4; ++i)
        tab.Frame(*field);
    tab.Click(ImVec2(5, 5));
    tab.Frame();
    EXPECT_FLOAT_EQ(Event(e).syncOffset, before);
    EXPECT_FLOAT_EQ(gDocument.results[0].startTime, 2.0f);
    EXPECT_EQ(UndoSteps(), 0u);
}

TEST_F(EventsTabTest, ATypedOffsetMovesTheSyncPointAndSlidesTheLayer) {
    const int32_t e = AddSelected(ShapeType::Clip, 2.0f, 4.0f);
    Result layer;
    layer.eventIdx = e;
    layer.startTime = 2.0f;
    gDocument.results = {layer};
    const auto field = Find("##evoffTC");
    ASSERT_TRUE(field);
    tab.DoubleClick(*field);
    tab.Frame(*field);
    ImGuiIO& io = ImGui::GetIO();
    for (char c : std::string("00:00:01:00"))
        io.AddInputCharacter(static_cast<unsigned char>(c));
    for (int i = 0; i < 3; ++i)
        tab.Frame(*field);
    tab.PressKey(257);
    tab.Frame();
    EXPECT_NEAR(Event(e).syncOffset, 1.0f, 1e-5);
    EXPECT_NEAR(gDocument.results[0].startTime, 1.0f, 1e-5);
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

TEST_F(EventsTabTest, DraggingTheVolumeIsOneUndoStepAndReachesTheBlocks) {
    const int32_t e = AddSelected(ShapeType::Spot);
    Event(e).gain = 0.5f;
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        CacheBlock block;
        block.eventIdx = e;
        gAudioEngine.blocks.push_back(block);
    }
    const auto gain = Find("##evgain");
    ASSERT_TRUE(gain);
    tab.Drag(*gain, ImVec2(gain->x + 60, gain->y));
    EXPECT_GT(Event(e).gain, 0.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[0].eventGain, Event(e).gain);
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

// Inspector gestures, each its own undo step, walked back and forth: the
// gain drag and the curve stroke name their event for the step, the pitch
// drag does not; every step gives back exactly the events it should.
TEST_F(EventsTabTest, InspectorGesturesUndoAndRedoExactly) {
    AddSelected(ShapeType::Spot, 6.0f);  // an event the gestures leave alone
    const int32_t e = AddSelected(ShapeType::Bloom, 3.0f, 2.0f);
    Event(e).weightOffset = 0.0f;
    Event(e).gain = 0.5f;
    ClearUndoHistory();
    std::vector<EditState> states{CaptureEditState()};
    const auto gain = Find("##evgain");
    ASSERT_TRUE(gain);
    tab.Drag(*gain, ImVec2(gain->x + 60, gain->y));
    states.push_back(CaptureEditState());
    ASSERT_EQ(UndoSteps(), 1u);
    const auto editor = Find("##cW");
    ASSERT_TRUE(editor);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyAlt = true;
    tab.Drag(ImVec2(editor->x + 20, editor->y + 10), ImVec2(editor->x + 140, editor->y + 20));
    io.KeyAlt = false;
    tab.Frame();
    states.push_back(CaptureEditState());
    ASSERT_EQ(UndoSteps(), 2u);
    const auto pitch = Find("##evpitch");
    ASSERT_TRUE(pitch);
    tab.Drag(*pitch, ImVec2(pitch->x + 40, pitch->y));
    states.push_back(CaptureEditState());
    ASSERT_EQ(UndoSteps(), 3u);
    for (size_t k = 1; k < states.size(); ++k)
        ASSERT_FALSE(states[k].events == states[k - 1].events) << "gesture " << k << " changed nothing";
    ExpectUndoRedoWalk(states);
}

TEST_F(EventsTabTest, DraggingThePitchUnlocksTheEvent) {
    const int32_t e = AddSelected(ShapeType::Bloom);
    Event(e).locked = true;
    const auto pitch = Find("##evpitch");
    ASSERT_TRUE(pitch);
    tab.Drag(*pitch, ImVec2(pitch->x + 40, pitch->y));
    EXPECT_GT(Event(e).pitchVariation, 0.0f);
    EXPECT_FALSE(Event(e).locked);
    EXPECT_EQ(UndoSteps(), 1u);
}

// A volume or pitch drag already held when a Build starts changes nothing
// more: its later frames are the door's like any other, however far the
// pointer goes. Once the Build has ended the same drag goes on.
TEST_F(EventsTabTest, ADragHeldWhenABuildStartsChangesNothingMore) {
    const struct {
        const char* field;
        float TimelineEvent::*value;
    } drags[] = {{"##evgain", &TimelineEvent::gain}, {"##evpitch", &TimelineEvent::pitchVariation}};
    for (const auto& d : drags) {
        SCOPED_TRACE(d.field);
        TearDown();
        SetUp();
        const int32_t e = AddSelected(ShapeType::Bloom);
        Event(e).gain = 0.5f;
        Event(e).pitchVariation = 0.0f;
        const auto at = Find(d.field);
        ASSERT_TRUE(at);
        tab.Frame(*at, false);
        tab.Frame(*at, true);
        tab.Frame(ImVec2(at->x + 30, at->y), true);
        const float held = Event(e).*d.value;
        ASSERT_NE(held, d.value == &TimelineEvent::gain ? 0.5f : 0.0f) << "the drag changes the value";
        ASSERT_EQ(UndoSteps(), 1u);
        gUIState.workers.busy = true;
        gUIState.workers.renderJob = true;
        gUIState.workers.buildRender = true;
        for (float dx : {120.0f, 260.0f, 400.0f})
            tab.Frame(ImVec2(at->x + dx, at->y), true);
        EXPECT_EQ(Event(e).*d.value, held);
        EXPECT_EQ(UndoSteps(), 1u);
        gUIState.workers.busy = false;
        gUIState.workers.renderJob = false;
        gUIState.workers.buildRender = false;
        tab.Frame(ImVec2(at->x + 420, at->y), false);
    }
}

TEST_F(EventsTabTest, RowsByShape) {
    AddSelected(ShapeType::Bed);
    EXPECT_TRUE(Find("##evgain"));
    EXPECT_FALSE(Find("##evpitch"));
    EXPECT_FALSE(Find("##evoffTC"));
    AddSelected(ShapeType::Clip, 5.0f);
    EXPECT_TRUE(Find("##evoffTC"));
    EXPECT_FALSE(Find("##evpitch"));
}

// ---- curves and sync marker -------------------------------------------------

TEST_F(EventsTabTest, TheSyncMarkerDragPinsToTheEndsWithOneUndoStep) {
    const int32_t e = AddSelected(ShapeType::Bloom, 3.0f, 2.0f);
    Event(e).intensityMode = 0;
    Event(e).syncOffset = 1.0f;
    gUIState.transport.playheadTime = 0.0f;
    const auto curve = Find("##cI");
    ASSERT_TRUE(curve);
    // The marker sits at the middle of the intensity editor.
    ImVec2 marker;
    bool found = false;
    for (float x = curve->x; x < curve->x + 800 && !found; x += 1.0f) {
        tab.Frame(ImVec2(x, curve->y + 6));
        if (ImGui::GetMouseCursor() == ImGuiMouseCursor_ResizeEW) {
            marker = ImVec2(x, curve->y + 6);
            found = true;
        }
    }
    ASSERT_TRUE(found);
    tab.Drag(marker, ImVec2(marker.x + 2000, marker.y));
    EXPECT_FLOAT_EQ(Event(e).syncOffset, 2.0f);
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 3.0f) << "the stopped play head follows the event";
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

// Dragging a curve up or down without Alt shifts the weight curve or scales
// the intensity curve (a Spot's read-only curves too), unlocks the event and
// marks the project unsaved, but takes no undo step: the history keeps the
// step before it, whose undo still works.
TEST_F(EventsTabTest, CurveDragsTakeNoUndoStep) {
    struct Case {
        const char* editor;
        ShapeType shape;
        float TimelineEvent::*field;
        float lowered;  // the field after dragging down, below its start
    };
    const Case cases[] = {
        {"##cW", ShapeType::Bloom, &TimelineEvent::weightOffset, 0.0f},
        {"##cW", ShapeType::Spot, &TimelineEvent::weightOffset, 0.0f},
        {"##cI", ShapeType::Spot, &TimelineEvent::intensityScale, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.editor);
        gDocument.events.clear();
        const int32_t e = AddSelected(c.shape, 3.0f, 2.0f);
        Event(e).weightOffset = 0.0f;
        Event(e).intensityScale = 1.0f;
        Event(e).intensityMode = 1;  // no sync marker over the intensity editor
        ClearUndoHistory();
        PushUndo("Earlier");
        Event(e).locked = true;
        gUIState.project.projectDirty = false;
        const auto editor = Find(c.editor);
        ASSERT_TRUE(editor);
        tab.Drag(ImVec2(editor->x + 40, editor->y + 4), ImVec2(editor->x + 40, editor->y + 24));
        EXPECT_LT(Event(e).*c.field, c.lowered) << "dragging down lowers it";
        EXPECT_FALSE(Event(e).locked);
        EXPECT_TRUE(gUIState.project.projectDirty);
        EXPECT_EQ(UndoSteps(), 1u) << "the drag took a step";
        EXPECT_STREQ(NextUndoName(), "Earlier");
    }
}

// Alt-painting an inspector curve uses the timeline's brush and smoothing:
// one click writes one dab and, on release, smooths the seven indices it
// touched; the stroke is one undo step and marks the project changed.
TEST_F(EventsTabTest, AltPaintingTheWeightCurveIsTheSharedBrushThenSmoothing) {
    const int32_t e = AddSelected(ShapeType::Bloom, 3.0f, 2.0f);
    Event(e).weightOffset = 0.0f;
    std::fill(std::begin(Event(e).weight), std::end(Event(e).weight), 0.2f);
    const auto editor = Find("##cW");
    ASSERT_TRUE(editor);
    ClearUndoHistory();
    gUIState.project.projectDirty = false;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyAlt = true;
    tab.Click(ImVec2(editor->x + 60, editor->y + 4));
    io.KeyAlt = false;
    tab.Frame();

    const float* curve = Event(e).weight;
    std::vector<int> changed;
    for (int i = 0; i < kCurvePoints; ++i)
        if (curve[i] != 0.2f)
            changed.push_back(i);
    ASSERT_EQ(changed.size(), 7u) << "a 7-index brush, smoothed over what it touched";
    const int c = changed[3];
    EXPECT_EQ(changed.back() - changed.front(), 6);
    // The same dab and smoothing on a copy, for the painted value that gives
    // the centre (the result is linear in it).
    auto reference = [c](float value) {
        std::vector<float> ref(kCurvePoints, 0.2f);
        int32_t lo = kCurvePoints, hi = -1;
        PaintCurveRange(ref.data(), (c + 0.5f) / kCurvePoints, value, -1.0f, -1.0f, &lo, &hi);
        SmoothCurve(ref.data(), lo, hi);
        return ref;
    };
    const float k = (reference(1.0f)[static_cast<size_t>(c)] - 0.2f) / 0.8f;
    const float painted = 0.2f + (curve[c] - 0.2f) / k;
    EXPECT_GT(painted, 0.5f) << "painted near the editor's top";
    const std::vector<float> ref = reference(painted);
    for (int i = c - 3; i <= c + 3; ++i)
        EXPECT_NEAR(curve[i], ref[static_cast<size_t>(i)], 1e-5) << i;
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);

    // A drag is one stroke: one more undo step however many frames it paints.
    io.KeyAlt = true;
    tab.Drag(ImVec2(editor->x + 20, editor->y + 10), ImVec2(editor->x + 140, editor->y + 20));
    io.KeyAlt = false;
    tab.Frame();
    EXPECT_EQ(UndoSteps(), 2u);
    PerformUndo();
    PerformUndo();
    for (int i = 0; i < kCurvePoints; ++i)
        ASSERT_FLOAT_EQ(Event(e).weight[i], 0.2f) << i;
}

// ---- tool column -----------------------------------------------------------

TEST_F(EventsTabTest, TheToolColumnByShape) {
    AddSelected(ShapeType::Clip);
    EXPECT_TRUE(Find(IconId(0xF141, "##clipreplace")));
    EXPECT_TRUE(Find(IconId(0xF001, "##scaletune")));
    EXPECT_TRUE(Find(IconId(0xF682, "##presetdrop")));

    const int32_t fill = AddSelected(ShapeType::Fill, 6.0f);
    Scene s;
    SetFixedText(s.name, "Chase");
    gDocument.scenes = {s, s};
    const bool separate = static_cast<bool>(Find(IconId(0xE131, "##scenelink")));
    const bool folded = static_cast<bool>(Find(IconId(0xF141, "##ctxovf")));
    EXPECT_NE(separate, folded) << "either separate buttons or the More tools menu";
    LinkEventToScene(fill, 1);
    EXPECT_EQ(Event(fill).sceneLink, 1);
    EXPECT_FALSE(Event(fill).locked);
    const int32_t bed = AddSelected(ShapeType::Bed, 9.0f);
    LinkEventToScene(bed, 0);
    EXPECT_TRUE(Event(bed).locked) << "a Bed linked to a scene is locked";
    EXPECT_TRUE(Find(IconId(0xF65E, "##bedaddcol")));
}

// The draw-mode button switches the timeline's draw mode as its pencil
// does: on, the view is held on the event with the curve lanes at their
// tallest; off, the view and lanes come back. A Spot's button does nothing
// and a Clip has none.
TEST_F(EventsTabTest, TheDrawModeButtonEntersAndLeavesDrawMode) {
    UIState& ui = gUIState;
    gDocument.totalDuration = 60.0f;
    ui.timeline.viewStart = 0.0f;
    ui.timeline.viewSpan = 60.0f;
    ui.timeline.laneMode = LaneMode::Tracks;
    ui.timeline.drawMode = false;
    Event(AddSelected(ShapeType::Bloom, 20.0f, 10.0f)).syncOffset = 0.0f;
    const auto button = Find(IconId(0xF303, "##drawmode"));
    ASSERT_TRUE(button);
    tab.Click(*button);
    EXPECT_TRUE(ui.timeline.drawMode);
    EXPECT_EQ(ui.timeline.laneMode, LaneMode::CurvesPlus);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 19.5f);  // the event's 10 s with 5 % on each side
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 11.0f);
    tab.Click(*button);
    EXPECT_FALSE(ui.timeline.drawMode);
    EXPECT_EQ(ui.timeline.laneMode, LaneMode::Tracks);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 60.0f);

    AddSelected(ShapeType::Spot, 40.0f);
    const auto spot = Find(IconId(0xF303, "##drawmode"));
    ASSERT_TRUE(spot) << "shown, greyed";
    tab.Click(*spot);
    EXPECT_FALSE(ui.timeline.drawMode);
    AddSelected(ShapeType::Clip, 50.0f);
    EXPECT_FALSE(Find(IconId(0xF303, "##drawmode")));
}

TEST_F(EventsTabTest, ToolLayoutsFollowTheInspectorsHeight) {
    InspectorGrid tall = StartInspectorGrid(ImVec2(0, 0), 400, 600, 13, 19);
    FinishInspectorGrid(tall, false);
    EXPECT_TRUE(ToolButtonsFit(tall, true));
    InspectorGrid shortGrid = StartInspectorGrid(ImVec2(0, 0), 400, 150, 13, 19);
    FinishInspectorGrid(shortGrid, false);
    EXPECT_FALSE(ToolButtonsFit(shortGrid, true));
}

TEST_F(EventsTabTest, PitchTuneCycles) {
    const int32_t e = AddSelected(ShapeType::Spot);
    Event(e).scaleTuneOverride = 1;
    TogglePitchTune(e);
    EXPECT_EQ(Event(e).scaleTuneOverride, 2);
    TogglePitchTune(e);
    EXPECT_EQ(Event(e).scaleTuneOverride, 0);
    Event(e).scaleTuneOverride = -3;
    TogglePitchTune(e);
    EXPECT_EQ(Event(e).scaleTuneOverride, 0);
    EXPECT_EQ(UndoSteps(), 3u);
}

// The pitch field and the scale-tune button show the texts of the model's
// rules, for a variation between semitones and for values out of range, and
// the button's click sets what the model's toggle gives.
TEST_F(EventsTabTest, PitchFieldAndScaleTuneShowTheModelsTexts) {
    const int32_t e = AddSelected(ShapeType::Bloom);
    tab.captureText = true;
    for (float v : {0.0f, 0.3f, 0.5f, 1.0f}) {
        Event(e).pitchVariation = v;
        tab.Frame();
        EXPECT_NE(tab.shownText().find(PitchVariationText(v)), std::string::npos) << v << "\n" << tab.shownText();
    }
    const auto tune = Find(IconId(0xF001, "##scaletune"));
    ASSERT_TRUE(tune);
    for (int32_t v : {0, 1, 2, 3, -1}) {
        Event(e).scaleTuneOverride = v;
        tab.Frame(*tune);
        tab.Frame(*tune);
        EXPECT_NE(tab.shownText().find(ScaleTuneTooltip(v)), std::string::npos) << v << "\n" << tab.shownText();
        tab.Click(*tune);
        EXPECT_EQ(Event(e).scaleTuneOverride, ToggledScaleTune(v)) << v;
    }
}

TEST_F(EventsTabTest, TracingNeedsAPictureTraceAndFillsBothCurves) {
    const int32_t e = AddSelected(ShapeType::Fill, 0.0f, 1.0f);
    TraceResult& trace = gUIState.video.trace;
    trace = TraceResult{};
    trace.valid = true;
    trace.fps = 10.0f;
    for (int i = 0; i < 20; ++i) {
        TraceFrame f;
        f.time = i * 0.1f;
        f.composite = 0.25f;
        f.brightness = 1.0f;
        trace.frames.push_back(f);
    }
    trace.numFrames = 20;
    Event(e).locked = true;
    TracePictureToCurves(e);
    EXPECT_NEAR(Event(e).intensity[100], 0.5f, 1e-4);
    EXPECT_NEAR(Event(e).weight[100], 0.8f, 1e-4);
    EXPECT_FALSE(Event(e).locked);
    trace = TraceResult{};
}

} // namespace
