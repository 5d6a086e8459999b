// The batch section driven headless over 2 and 200 selected events: every
// edit it offers (volume, pitch, keywords, library filter, pitch-tune, recipe,
// panner, lock, mute) is one undo step, and walking the history back and
// forth twice with the Undo and Redo commands gives back each state exactly.
// A volume or pitch drag used to record nothing, so Undo took back the edit
// before it and a leftover redo step wrote the drag back.
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "presets/Recipes.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "ui/MainFrame.h"
#include "ui/Widgets.h"
#include "ui/panels/EventList.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/PanelFrame.h"
#include "session/RenderQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The batch section in an inspector child, as the events tab draws it.
struct BatchPanel {
    PanelDriver panel{[](const UILayout& layout) {
        ImGui::BeginChild("##inspector", ImVec2(layout.sideColumnWidth, layout.upperHeight));
        DrawBatchSection(layout.sideColumnWidth, layout.upperHeight);
        ImGui::EndChild();
    }};
    ImVec2 At(const char* label) {
        panel.Frame();
        const auto at = panel.Find("##inspector", label);
        EXPECT_TRUE(at.has_value()) << label;
        return at.value_or(ImVec2(-100, -100));
    }
    void ClickItem(const char* label) { panel.Click(At(label)); }
    void ClickPopupItem(std::initializer_list<PanelDriver::IdPart> path) {
        panel.Frame();
        const auto at = panel.Find("##Popup", path, 2.0f);
        ASSERT_TRUE(at.has_value());
        panel.Click(*at);
    }
};

class BatchEditTest : public ProjectCommandTest {
protected:
    void TearDown() override {
        gSavedRecipes.clear();
        gEventsTab.pannerOpen = false;
        ClearRenderQueue();
        ProjectCommandTest::TearDown();
    }
};

struct Edit {
    const char* name;
    std::function<void(BatchPanel&)> act;
};

const std::vector<Edit>& Edits() {
    static const std::vector<Edit> edits = {
        {"volume",
         [](BatchPanel& b) {
             const ImVec2 at = b.At("##batchgain");
             b.panel.Drag(at, ImVec2(at.x - 40, at.y));
         }},
        {"pitch",
         [](BatchPanel& b) {
             const ImVec2 at = b.At("##batchpitch");
             b.panel.Drag(at, ImVec2(at.x + 40, at.y));
         }},
        {"keywords", [](BatchPanel& b) { b.panel.Type(b.At("##batchkw"), "rain wind"); }},
        {"library filter",
         [](BatchPanel& b) {
             b.ClickItem((std::string(Icon(0xE51E).bytes) + "##batchlibfilter").c_str());
             b.ClickPopupItem({"None"});
         }},
        {"pitch-tune", [](BatchPanel& b) { b.ClickItem("\xef\x80\x81##batchscaletune"); }},
        {"recipe",
         [](BatchPanel& b) {
             b.ClickItem("\xef\x9a\x82##bpresetdrop");
             b.ClickPopupItem({6000, "Bloom  Rumble##r1"});
         }},
        {"panner speaker",
         [](BatchPanel& b) {
             gEventsTab.pannerOpen = true;
             b.ClickItem("##batchspacepan_Ls");
             gEventsTab.pannerOpen = false;
         }},
        {"panner drag",
         [](BatchPanel& b) {
             gEventsTab.pannerOpen = true;
             const ImVec2 pad = b.At("##batchspacepan");
             b.panel.Drag(ImVec2(pad.x + 30, pad.y + 30), ImVec2(pad.x + 60, pad.y + 50));
             gEventsTab.pannerOpen = false;
         }},
        {"lock", [](BatchPanel& b) { b.ClickItem("\xef\x82\x9c##block"); }},
        {"mute", [](BatchPanel& b) { b.ClickItem("\xef\x89\x8d##bmute"); }},
    };
    return edits;
}

bool SameRecords(const EditState& want) {
    return gDocument.events == want.events && gDocument.results == want.results;
}

TEST_F(BatchEditTest, EveryBatchEditIsOneUndoStepThatWalksBackAndForthExactly) {
    EventPreset recipe;
    SetFixedText(recipe.name, "Rumble");
    recipe.shape = static_cast<int32_t>(ShapeType::Bloom);
    SetFixedText(recipe.keywords, "low rumble");
    for (int selected : {2, 200}) {
        SCOPED_TRACE(std::to_string(selected) + " selected");
        gSavedRecipes = {recipe};
        MakeProject(selected + 1);  // the last event stays out of the selection
        gDocument.hasBuild = false;  // no cache rebuild to wait for
        for (int i = 0; i < selected; ++i) {
            TimelineEvent& e = gDocument.events[static_cast<size_t>(i)];
            e.gain = i % 2 ? 0.5f : 1.0f / 3.0f;
            e.pitchVariation = 0.125f;
            gUIState.editing.selectedEvents.insert(i);
        }
        ClearUndoHistory();
        std::vector<EditState> states = {CaptureEditState()};
        for (const Edit& edit : Edits()) {
            SCOPED_TRACE(edit.name);
            BatchPanel batch;  // a fresh window: no popup or focus left from the edit before
            edit.act(batch);
            EXPECT_EQ(gUndoHistory.undoStack.size(), states.size()) << "one undo step";
            EXPECT_FALSE(SameRecords(states.back())) << "the edit changed the selection";
            EXPECT_EQ(gDocument.events.back(), states.back().events.back()) << "the event left out is untouched";
            states.push_back(CaptureEditState());
        }
        for (int walk = 0; walk < 2; ++walk) {
            SCOPED_TRACE("walk " + std::to_string(walk));
            for (size_t k = states.size() - 1; k-- > 0;) {
                ASSERT_TRUE(UndoEdit());
                EXPECT_TRUE(SameRecords(states[k])) << "undo back to before " << Edits()[k].name;
            }
            EXPECT_FALSE(UndoEdit()) << "nothing older";
            for (size_t k = 1; k < states.size(); ++k) {
                ASSERT_TRUE(RedoEdit());
                EXPECT_TRUE(SameRecords(states[k])) << "redo of " << Edits()[k - 1].name;
            }
            EXPECT_FALSE(RedoEdit()) << "nothing newer";
        }
        gUIState.editing.selectedEvents.clear();
    }
}

// A drag is one step however many frames it changes; a drag that changes
// nothing (every event already at 0 dB, pulled up) records none.
TEST_F(BatchEditTest, AVolumeDragIsOneStepAndANoOpDragNone) {
    MakeProject(3);
    gDocument.hasBuild = false;
    gUIState.editing.selectedEvents = {0, 1};
    ClearUndoHistory();
    {
        BatchPanel batch;
        const ImVec2 at = batch.At("##batchgain");
        batch.panel.Drag(at, ImVec2(at.x + 60, at.y));
    }
    EXPECT_TRUE(gUndoHistory.undoStack.empty()) << "0 dB pulled up changes nothing";
    BatchPanel batch;  // a second press at once would count as a double-click
    const ImVec2 at = batch.At("##batchgain");
    batch.panel.Drag(at, ImVec2(at.x - 60, at.y));
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_LT(gDocument.events[0].gain, 1.0f);
    EXPECT_TRUE(UndoEdit());
    EXPECT_EQ(gDocument.events[0].gain, 1.0f);
    EXPECT_EQ(gDocument.events[1].gain, 1.0f);
    gUIState.editing.selectedEvents.clear();
}

} // namespace
