// What the main frame keeps between frames instead of reading every event
// each frame: the event list's order and groups, the Build button's lock
// count, the Bed upkeep's pass, and the list's rows passed over in runs.
// Each kind of writer must show on the next frame, checked against a fresh
// computation.
#include "ui/panels/EventList.h"

#include "builder/ClipBedLayers.h"
#include "model/EditGuard.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "session/EventListEdits.h"
#include "session/EventUpkeep.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "ui/MainFrame.h"
#include "ui/WidgetSpots.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One way of changing the document between two frames. The name labels failures, and in the event
// list test it also selects an extra preparation, so renaming "an edit undone" there takes a
// change in the loop as well.
struct Writer {
    const char* name;
    std::function<void()> write;
};

// Each check compares what the list kept with a pass that starts from nothing, so a change the
// kept state missed shows up as a difference between the two.
class KeptEventListTest : public ProjectCommandTest {
protected:
    static constexpr int kEvents = 1000;  // more than a frame checks in turn
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gEventList = EventListState();
        MakeProject(kEvents);
        // Out of time order, a few folders, a few locked.
        for (int i = 0; i < kEvents; ++i) {
            TimelineEvent& e = gDocument.events[static_cast<size_t>(i)];
            // 37 and 1000 share no factor, so the 1000 events get 1000 different times in a
            // shuffled order: event 1 is at 37, event 28 at 1036 % 1000 = 36.
            e.time = static_cast<float>((i * 37) % kEvents);
            // Every ninth event goes into a folder, odd indices into "Doors" and even ones into
            // "Steps". Every eleventh is locked, which makes 91.
            if (i % 9 == 0)
                SetFixedText(e.folder, i % 2 ? "Doors" : "Steps");
            e.locked = i % 11 == 0;
        }
        // The records were written directly, so the change is reported by hand. Clearing the
        // history afterwards gives each test an empty undo stack.
        CountEventsChange();
        ClearUndoHistory();
    }
    void TearDown() override {
        // The list state is global and describes this test's events, so it is dropped before the
        // next fixture can draw from it.
        gEventList = EventListState();
        ProjectCommandTest::TearDown();
    }
    // The groups and the lock count as a fresh pass over the records finds them.
    static std::vector<std::pair<std::string, std::vector<int32_t>>> FreshGroups() {
        // The model is local and starts empty, so nothing kept from an earlier frame can reach the
        // result.
        EventRowModel model;
        RebuildEventRows(model, gDocument.events, gDocument.results, 0, 0);
        std::vector<std::pair<std::string, std::vector<int32_t>>> out;
        for (const EventsTabItem& g : BuildEventGroups(model, gDocument, gUIState.timeline.selectedScene))
            out.emplace_back(g.name, g.members);
        return out;
    }
    // Reads what the last drawn frame left behind without bringing it up to date, so a frame has
    // to be drawn before calling this.
    static std::vector<std::pair<std::string, std::vector<int32_t>>> KeptGroups() {
        std::vector<std::pair<std::string, std::vector<int32_t>>> out;
        for (const EventsTabItem& g : gEventList.kept.groups)
            out.emplace_back(g.name, g.members);
        return out;
    }
    static int32_t FreshLockedCount() {
        int32_t n = 0;
        for (const TimelineEvent& e : gDocument.events)
            n += e.locked ? 1 : 0;
        return n;
    }
};

TEST_F(KeptEventListTest, EveryWriterShowsOnTheNextFrame) {
    PanelDriver panel([](const UILayout& layout) { DrawEventList(ImGui::GetWindowDrawList(), layout); });
    // The writers run in this order on one document, each on what the ones before it left.
    // "Doors", for example, still has to be there when it is ungrouped.
    const std::vector<Writer> writers = {
        {"an event moved under the edit guard",
         [] {
             // The guard lives until the end of the lambda, so the write happens while it is held
             // and it is released before the next frame.
             EventsEditGuard guard;
             gDocument.events[500].time = -3.0f;
         }},
        {"an event locked from the list",
         [] {
             gUIState.editing.selectedEvents = {7, 8};
             BatchSetLocked(true);
         }},
        {"events moved into a folder",
         [] {
             gUIState.editing.selectedEvents = {3, 4, 5};
             MoveSelectionToFolder("Rain");
         }},
        {"a folder ungrouped", [] { UngroupFolder("Doors"); }},
        {"an edit undone", [] { PerformUndo(); }},
        {"the event list replaced",
         [] {
             // The new list has the same length as the old one, so comparing sizes would not
             // reveal it. The flipped lock also changes the lock count by one.
             std::vector<TimelineEvent> events(gDocument.events.rbegin(), gDocument.events.rend());
             events[0].locked = !events[0].locked;
             gDocument.events = std::move(events);
         }},
        {"an event added",
         [] {
             gDocument.events.push_back(gDocument.events[2]);
             gDocument.events.back().time = 0.5f;
         }},
        {"an event marked as changed",
         [] {
             SetFixedText(gDocument.events[20].folder, "Wind");
             gDocument.events[21].locked = true;
             // No guard is taken here. Marking the project as changed is the only sign the next
             // frame gets.
             gUIState.project.projectDirty = true;
         }},
    };
    panel.Frame();
    ASSERT_EQ(KeptGroups(), FreshGroups());
    for (const Writer& w : writers) {
        // Undo needs a step to undo.
        if (std::string(w.name) == "an edit undone") {
            // The step is pushed before the change, so undoing brings back the old time. The frame
            // below draws event 900 at 12345 first, and the undo then has to move it in a list
            // that has already been kept.
            PushUndo();
            EventsEditGuard guard;
            gDocument.events[900].time = 12345.0f;
        }
        // Brings the kept state up to date first, so that only this writer's change is outstanding
        // in the frame after it.
        panel.Frame();
        w.write();
        panel.Frame();
        EXPECT_EQ(KeptGroups(), FreshGroups()) << w.name;
        EXPECT_EQ(LockedEventCount(gDocument), FreshLockedCount()) << w.name;
    }
}

TEST_F(KeptEventListTest, AnUncountedChangeShowsWithinAFewFrames) {
    PanelDriver panel([](const UILayout& layout) { DrawEventList(ImGui::GetWindowDrawList(), layout); });
    panel.Frame();
    // Makes sure a lock count is already kept before the records change behind its back.
    LockedEventCount(gDocument);
    gDocument.events[777].time = -1.0f;
    SetFixedText(gDocument.events[778].folder, "Unseen");
    gDocument.events[779].locked = !gDocument.events[779].locked;
    // 1000 / 16 gives 62 frames. The lock count is asked for in each round as well, so its kept
    // value has as many chances to notice the change as the list has.
    for (int frame = 0; frame < kEvents / 16; ++frame) {
        panel.Frame();
        LockedEventCount(gDocument);
    }
    EXPECT_EQ(KeptGroups(), FreshGroups());
    EXPECT_EQ(LockedEventCount(gDocument), FreshLockedCount());
}

TEST_F(KeptEventListTest, AnotherDocumentIsCountedOnItsOwn) {
    const int32_t mine = LockedEventCount(gDocument);
    // Asking about a second document in between must neither return the first one's count nor
    // replace it: 1 of 3 here, and the earlier number again afterwards.
    Document other;
    other.events.assign(3, TimelineEvent());
    other.events[1].locked = true;
    EXPECT_EQ(LockedEventCount(other), 1);
    EXPECT_EQ(LockedEventCount(gDocument), mine);
    EXPECT_EQ(mine, FreshLockedCount());
}

// The rows a frame draws, by event: the top of each in the list's
// content (scroll added back), from the spots the rows note.
std::map<int32_t, float> DrawnRowTops(PanelDriver& panel, ImGuiWindow* list) {
    // Spots are noted only while this is on, so it is switched on before the frame and off again
    // once they have been taken.
    EnableWidgetSpots(true);
    panel.Frame();
    std::map<int32_t, float> tops;
    std::istringstream spots(TakeWidgetSpots(1.0f));
    std::string spot;
    const EventListMetrics metrics(ImGui::GetFontSize());
    while (spots >> spot) {
        int index = 0, x = 0, y = 0;
        // Other widgets leave spots too. Only text that yields all three numbers is a row.
        if (std::sscanf(spot.c_str(), "eventRow%d@%d,%d", &index, &x, &y) != 3)
            continue;
        (void)x;
        // The spot is the row's middle, so half a row is taken off to get its top. With y 300, a
        // row height of 20, the list at 100 and a scroll of 1234, that gives 300 - 10 - 100 + 1234
        // = 1424.
        tops[index] = static_cast<float>(y) - metrics.eventRowHeight * 0.5f - list->Pos.y + list->Scroll.y;
    }
    EnableWidgetSpots(false);
    return tops;
}

// Rows passed over in runs leave the cursor where row by row would: with a
// whole and a fractional item spacing (whose rounding differs above and
// below the screen's top), at every scroll, the rows drawn are those in view
// at the places that stepping row by row gives.
TEST_F(KeptEventListTest, RowsPassedOverInRunsLeaveTheRowsInView) {
    // Without folders the list is made of plain event rows, so the expected places can be worked
    // out with one fixed step.
    for (int i = 0; i < kEvents; ++i)
        gDocument.events[static_cast<size_t>(i)].folder[0] = '\0';
    CountEventsChange();
    for (const float spacing : {4.0f, 4.5f, 5.3f}) {
        SCOPED_TRACE(spacing);
        gEventList = EventListState();
        PanelDriver panel([](const UILayout& layout) { DrawEventList(ImGui::GetWindowDrawList(), layout); });
        // The style belongs to the ImGui context, so it is set once the driver exists and before
        // the first frame is laid out.
        ImGui::GetStyle().ItemSpacing.y = spacing;
        panel.Frame();
        // ImGui works out a window's content size from the frame before, so the height read below
        // needs a second frame.
        panel.Frame();
        ImGuiWindow* list = nullptr;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->WasActive && std::strstr(w->Name, "##evscroll"))
                list = w;
        ASSERT_NE(list, nullptr);
        const float height = list->ContentSize.y;
        const std::vector<int32_t>& order = gEventList.rows.eventOrder;
        for (float scroll : {0.0f, 1234.0f, 20000.0f, list->ScrollMax.y}) {
            ImGui::SetScrollY(list, scroll);
            // A scroll set from outside takes effect when the window next begins, so one frame is
            // drawn before the rows are noted.
            panel.Frame();
            const std::map<int32_t, float> tops = DrawnRowTops(panel, list);
            ASSERT_FALSE(tops.empty()) << scroll;
            // A fractional spacing rounds up above the screen's top, so the
            // content's height moves with the scroll, row by row as in runs.
            if (spacing == std::trunc(spacing)) {
                EXPECT_FLOAT_EQ(list->ContentSize.y, height) << scroll;
            }
            // Row by row from the first row's screen place, each line ending
            // on a whole pixel rounded toward zero.
            const EventListMetrics metrics(ImGui::GetFontSize());
            const float span = metrics.RowSpan(false, 0), h = metrics.eventRowHeight;
            const ImRect clip = list->InnerClipRect;
            float y = list->DC.CursorStartPos.y;  // screen
            size_t drawnInOrder = 0;
            for (size_t k = 0; k < order.size(); ++k) {
                const auto it = tops.find(order[k]);
                // A row that only touches the edge by a pixel may be drawn or not, so it is not
                // required.
                if (y + h > clip.Min.y + 1.0f && y < clip.Max.y - 1.0f) {
                    EXPECT_NE(it, tops.end()) << "row " << k << " in view not drawn, scroll " << scroll;
                }
                // Positions are compared only for rows wholly in view. The spots are whole pixels,
                // hence the tolerance of about half a pixel.
                if (y >= clip.Min.y && y + h <= clip.Max.y && it != tops.end()) {
                    EXPECT_NEAR(it->second, y - list->Pos.y + list->Scroll.y, 0.51f) << "row " << k << ", scroll " << scroll;
                    ++drawnInOrder;
                }
                // Rounding toward zero differs by sign. With a span of 20 and a spacing of 4.5, a
                // row at 100 is followed by one at 124, a step of 24, but a row at -100 by one at
                // -75, a step of 25. A run that simply multiplied the step would drift.
                y = std::trunc(y + span + spacing);
            }
            // Guards against a pass in which no row was compared at all.
            EXPECT_GE(drawnInOrder, 3u) << scroll;
        }
    }
}

class KeptBedLayersTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        MakeProject(200);
        // Twenty Beds, at 0, 10 and so on up to 190. The writers below pick their targets by these
        // indices.
        for (int i = 0; i < 200; i += 10) {
            TimelineEvent& e = gDocument.events[static_cast<size_t>(i)];
            e.shape = ShapeType::Bed;
            e.pinnedFiles = {"bed-a.wav", "bed-b.wav"};
            e.pinnedFileIds = {"", ""};
        }
        CountEventsChange();
        ClearUndoHistory();
        // Lays out all the Beds once, so that afterwards only a test's own change is outstanding.
        // The last argument says whether a drag is going on.
        KeepBedLayers(gDocument, gUIState, false);
        ASSERT_TRUE(NothingToLayOut());
    }
    // A fresh pass over a copy finds every Bed laid out.
    static bool NothingToLayOut() {
        // The pass runs on a copy because it lays out whatever it finds. On the real document it
        // would repair the very miss it is meant to reveal.
        Document copy = gDocument;
        return !UpdateAllBedLayers(copy);
    }
};

TEST_F(KeptBedLayersTest, EveryWriterIsLaidOutOnTheNextFrame) {
    // The order matters here too: the undo takes back the removal just before it, which pushed its
    // step first, and so returns "bed-a.wav" to event 40.
    const std::vector<Writer> writers = {
        {"a Bed lengthened under the edit guard",
         [] {
             EventsEditGuard guard;
             gDocument.events[10].duration = 7.0f;
         }},
        {"a Bed moved under the edit guard",
         [] {
             EventsEditGuard guard;
             gDocument.events[20].time += 3.0f;
         }},
        {"a file pinned to a Bed, marked unsaved",
         [] {
             gDocument.events[30].pinnedFiles.push_back("bed-c.wav");
             gDocument.events[30].pinnedFileIds.push_back("");
             gUIState.project.projectDirty = true;
         }},
        {"a pinned file taken off", [] {
             PushUndo();
             RemovePinnedFile(gDocument.events[40], "bed-a.wav");
         }},
        {"an edit undone", [] { PerformUndo(); }},
        {"a Spot made a Bed",
         [] {
             EventsEditGuard guard;
             // 55 is not a multiple of ten, so this event had no Bed layers until now.
             gDocument.events[55].shape = ShapeType::Bed;
             gDocument.events[55].pinnedFiles = {"bed-d.wav"};
             gDocument.events[55].pinnedFileIds = {""};
         }},
        {"a Bed's layer removed from the layers",
         [] {
             for (size_t k = 0; k < gDocument.results.size(); ++k)
                 if (gDocument.results[k].eventIdx == 60) {
                     // Only the number of layers changes, as neither an event nor the generation
                     // is touched. The loop stops here because erasing shifts the layers behind
                     // this one.
                     gDocument.results.erase(gDocument.results.begin() + static_cast<ptrdiff_t>(k));
                     break;
                 }
         }},
        {"the layers replaced",
         [] {
             std::vector<Result> layers = gDocument.results;
             // The number of layers stays the same and only a start time is off by two seconds, so
             // the raised generation is what gives the replacement away.
             for (Result& r : layers)
                 if (r.eventIdx == 70) r.startTime += 2.0f;
             gDocument.results = std::move(layers);
             ++gDocument.layersGeneration;
         }},
        {"the frame rate changed, marked unsaved",
         [] {
             gDocument.fps = 30.0f;
             gUIState.project.projectDirty = true;
         }},
    };
    for (const Writer& w : writers) {
        w.write();
        KeepBedLayers(gDocument, gUIState, false);
        EXPECT_TRUE(NothingToLayOut()) << w.name;
        // Laying out must settle at once. If the pass took its own result for a new change, it
        // would do the work again in every frame.
        EXPECT_FALSE(KeepBedLayers(gDocument, gUIState, false)) << w.name << ": a second frame laid out again";
    }
}

TEST_F(KeptBedLayersTest, ADragIsLaidOutOnceLetGo) {
    {
        EventsEditGuard guard;
        gDocument.events[10].duration = 9.0f;
    }
    // While the drag lasts nothing is laid out, but the change must not be forgotten: no further
    // write follows, and the first call after the drag still has to find it.
    EXPECT_FALSE(KeepBedLayers(gDocument, gUIState, true));
    EXPECT_FALSE(NothingToLayOut());
    EXPECT_TRUE(KeepBedLayers(gDocument, gUIState, false));
    EXPECT_TRUE(NothingToLayOut());
}

} // namespace
