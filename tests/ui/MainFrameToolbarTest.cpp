// The shape toolbar, headless: when the shape buttons carry labels as the
// window narrows and how the labels ease away, the buttons' places shown by
// clicking them, the disabled state under the trace tab, the keyword text of
// new events, the place-preset popup's rows and what choosing one places,
// and the Bed entry of the place-material menu.
#include "ui/MainFrame.h"

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Recipes.h"
#include "support/ImGuiHeadless.h"
#include "support/ProjectCommandFixture.h"
#include "ui/UILayout.h"
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The built-in font (13 px) stands in for every face: F = 13, h = 19.
constexpr float kF = 13.0f;

class ToolbarTest : public ProjectCommandTest {
protected:
    HeadlessImGui imgui;

    void SetUp() override {
        ProjectCommandTest::SetUp();
        gMainFrame = MainFrameState{};
        gSavedRecipes.clear();
        gSavedChains.clear();
        gUIState.panels.sideTab = SideTab::Events;
        gUIState.video.trace.valid = false;
        gUIState.transport.playheadTime = 0.0f;
        std::memset(gUIState.timeline.sceneKeywords, 0, sizeof gUIState.timeline.sceneKeywords);
    }
    void TearDown() override {
        gSavedRecipes.clear();
        gSavedChains.clear();
        gMainFrame = MainFrameState{};
        gUIState.video.trace.valid = false;
        gUIState.panels.sideTab = SideTab::Events;
        std::memset(gUIState.timeline.sceneKeywords, 0, sizeof gUIState.timeline.sceneKeywords);
        ProjectCommandTest::TearDown();
    }

    // One frame of the strip at display width, the pointer at (mx, my), the
    // left button held when down.
    UILayout Frame(float width, float mx = -100.0f, float my = -100.0f, bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(width, 720.0f);
        io.MousePos = ImVec2(mx, my);
        io.MouseDown[0] = down;
        UILayout layout = ComputeUILayout(width, 720.0f, kF, false, false, 0.0f);
        imgui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
            ImGui::PopStyleVar();
            DrawTransportStrip(ImGui::GetWindowDrawList(), layout);
            ImGui::End();
        });
        return layout;
    }
    // Hover, press and release at (x, y): a full click.
    void Click(float width, float x, float y) {
        Frame(width, x, y, false);
        Frame(width, x, y, true);
        Frame(width, x, y, false);
    }
    static float StripMiddle(const UILayout& l) { return l.titleBarHeight + l.upperHeight + l.transportHeight * 0.5f; }
    // Settles the label expansion at a width.
    UILayout Settle(float width) {
        UILayout layout;
        for (int i = 0; i < 40; ++i)
            layout = Frame(width);
        return layout;
    }
    // Metrics of the toolbar as drawn with the built-in font.
    static float LabelWidth() { return 7.0f * 10 + 2 * ImGui::GetStyle().FramePadding.x; } // icon, 2 spaces, "Contour"
    static float FrameHeight() { return kF + 2 * ImGui::GetStyle().FramePadding.y; }
    static float ShapeButtonLeft(int i, float expansion) {
        return 0.5f * kF + i * (ShapeButtonWidth(FrameHeight(), LabelWidth(), expansion) + 0.25f * kF);
    }
    static float MaterialButtonLeft(float expansion) {
        return ShapeButtonLeft(3, expansion) + ShapeButtonWidth(FrameHeight(), LabelWidth(), expansion) + 0.75f * kF;
    }
    static ImGuiWindow* OpenPopupWindow() {
        ImGuiContext& g = *GImGui;
        return g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.back().Window;
    }
    // Centre of row k (0 first) of an open popup in the popup style: padding
    // 10, rows one font line tall, 6 apart.
    static ImVec2 PopupRow(const ImGuiWindow* w, float k) {
        return ImVec2(w->Pos.x + 40.0f, w->Pos.y + 10.0f + k * (kF + 6.0f) + kF * 0.5f);
    }
};

} // namespace

TEST(ShapeToolbarRules, LabelFitExpansionAndWidths) {
    // Labels fit while 4 w + 0.75 F + F + 2 round(h) + 36 stays left of the cluster.
    const float need = 4 * 78.0f + 0.75f * kF + kF + 2 * 19.0f + 36.0f;
    EXPECT_TRUE(ShapeLabelsWanted(need, 78.0f, kF, 19.0f));
    EXPECT_FALSE(ShapeLabelsWanted(need - 0.01f, 78.0f, kF, 19.0f));
    EXPECT_TRUE(ShapeLabelsWanted(need, 78.0f, kF, 18.6f)); // round(18.6) = 19

    // Built-in font: play 26, gaps 6, stop 20, steps 22, timecode gaps 8.
    EXPECT_FLOAT_EQ(TransportClusterWidth(kF, 77.0f), 26 + 6 + 20 + 6 + 22 + 8 + 77 + 8 + 22);
    EXPECT_FLOAT_EQ(TransportClusterWidth(20.0f, 100.0f), 32 + 8 + 25 + 8 + 27 + 10 + 100 + 10 + 27);

    // From labels to icons at 60 frames a second: 0.783, 0.614, 0.481 (gone).
    struct Step {
        float e, target, dt, expect;
    } steps[] = {
        {1.0f, 0.0f, 1.0f / 60, 1.0f - 13.0f / 60},
        {0.5f, 1.0f, 0.1f, 0.5f + 0.5f * 0.325f}, // a long frame counts as 25 ms
        {0.997f, 1.0f, 1.0f / 60, 1.0f},           // within 0.004 of the target: snaps
        {0.003f, 0.0f, 0.0f, 0.0f},
        {0.9f, 0.9f, 1.0f / 60, 0.9f},
    };
    for (const Step& s : steps)
        EXPECT_NEAR(StepLabelExpansion(s.e, s.target, s.dt), s.expect, 1e-5) << s.e << " -> " << s.target;
    float e = 1.0f;
    std::vector<bool> shown;
    for (int frame = 0; frame < 4; ++frame) {
        e = StepLabelExpansion(e, 0.0f, 1.0f / 60);
        shown.push_back(ShapeLabelsShown(e));
    }
    EXPECT_EQ(shown, (std::vector<bool>{true, true, false, false}));
    EXPECT_FALSE(ShapeLabelsShown(0.55f));
    EXPECT_TRUE(ShapeLabelsShown(0.5501f));

    EXPECT_FLOAT_EQ(ShapeButtonWidth(18.6f, 78.0f, 0.0f), 19.0f);
    EXPECT_FLOAT_EQ(ShapeButtonWidth(18.6f, 78.0f, 1.0f), 78.0f);
    EXPECT_FLOAT_EQ(ShapeButtonWidth(18.6f, 78.0f, 0.5f), 48.5f);
}

TEST_F(ToolbarTest, WindowWidthDecidesTheLabels) {
    // With the built-in font labels need a window of about 1013 pixels.
    struct Case {
        float width;
        float expansion;
    } cases[] = {{1920, 1.0f}, {1280, 1.0f}, {1020, 1.0f}, {1000, 0.0f}, {800, 0.0f}, {400, 0.0f}};
    for (const Case& c : cases) {
        Settle(c.width);
        EXPECT_EQ(gMainFrame.labelExpansion, c.expansion) << c.width;
    }
    // Narrowing eases the buttons down and keeps the loop drawing meanwhile.
    Settle(1280);
    gUIState.shell.animating = false;
    Frame(800);
    EXPECT_NEAR(gMainFrame.labelExpansion, 1.0f - 13.0f / 60, 1e-4);
    EXPECT_TRUE(gUIState.shell.animating);
    Settle(800);
    gUIState.shell.animating = false;
    Frame(800);
    EXPECT_FALSE(gUIState.shell.animating);
}

TEST_F(ToolbarTest, ShapeButtonsSitWhereTheirWidthsPutThem) {
    // Each click hits the middle of button i as the expansion places it.
    for (float width : {1280.0f, 800.0f}) {
        const UILayout layout = Settle(width);
        const float e = gMainFrame.labelExpansion;
        const float bw = ShapeButtonWidth(FrameHeight(), LabelWidth(), e);
        gDocument.events.clear();
        for (int i = 0; i < 4; ++i) {
            gUIState.transport.playheadTime = 1.0f + i;
            Click(width, ShapeButtonLeft(i, e) + bw * 0.5f, StripMiddle(layout));
        }
        ASSERT_EQ(gDocument.events.size(), 4u) << width;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(gDocument.events[i].shape, static_cast<ShapeType>(i)) << width;
            EXPECT_FLOAT_EQ(gDocument.events[i].time, 1.0f + i);
        }
        EXPECT_EQ(gUIState.editing.primaryEvent, 3);
        EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{3}));
    }
}

TEST_F(ToolbarTest, TraceTabDisablesTheToolbar) {
    struct Case {
        SideTab tab;
        bool trace, markers;
        bool disabled;
    } cases[] = {
        {SideTab::Trace, true, false, true},   {SideTab::Trace, false, true, true},
        {SideTab::Trace, false, false, false}, {SideTab::Events, true, true, false},
        {SideTab::Library, true, false, false},
    };
    for (const Case& c : cases) {
        gUIState.panels.sideTab = c.tab;
        gUIState.video.trace.valid = c.trace;
        gUIState.panels.traceTab.importedMarkers[1] = c.markers ? std::vector<float>{1.0f} : std::vector<float>{};
        EXPECT_EQ(ShapeToolbarDisabled(gUIState), c.disabled) << static_cast<int>(c.tab) << c.trace << c.markers;
        // A disabled toolbar says why, naming the buttons to use instead.
        const std::string reason = ShapeToolbarDisabledReason(gUIState);
        EXPECT_EQ(!reason.empty(), c.disabled) << static_cast<int>(c.tab) << c.trace << c.markers;
        if (c.disabled) {
            EXPECT_NE(reason.find("Import"), std::string::npos) << reason;
            EXPECT_NE(reason.find("Events tab"), std::string::npos) << reason;
        }
    }
    // A click on a disabled button adds nothing; the same click works once
    // the trace is gone.
    gUIState.panels.sideTab = SideTab::Trace;
    gUIState.video.trace.valid = true;
    gUIState.panels.traceTab.importedMarkers[1].clear();
    const UILayout layout = Settle(1280);
    // Hovering a disabled button shows the reason, an enabled one its own
    // tooltip: the tooltip is as wide as the text it shows.
    for (const bool disabled : {true, false}) {
        gUIState.video.trace.valid = disabled;
        Frame(1280, ShapeButtonLeft(1, 1.0f) + 10, StripMiddle(layout));
        Frame(1280, ShapeButtonLeft(1, 1.0f) + 10, StripMiddle(layout));
        const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        ASSERT_TRUE(tip && tip->Active) << "no tooltip over the " << (disabled ? "disabled" : "enabled") << " button";
        const char* text = disabled ? ShapeToolbarDisabledReason(gUIState) : "Add Bloom event at playhead";
        EXPECT_NEAR(tip->ContentSize.x, ImGui::CalcTextSize(text).x, 1.0f) << text;
        Frame(1280);
    }
    gUIState.video.trace.valid = true;
    Click(1280, ShapeButtonLeft(0, 1.0f) + 10, StripMiddle(layout));
    EXPECT_TRUE(gDocument.events.empty());
    gUIState.video.trace.valid = false;
    Click(1280, ShapeButtonLeft(0, 1.0f) + 10, StripMiddle(layout));
    EXPECT_EQ(gDocument.events.size(), 1u);
}

TEST_F(ToolbarTest, NewShapeEventTakesTheKeywordTextAndOneUndoStep) {
    MakeProject(2);
    gUIState.project.projectDirty = false;
    gUIState.panels.sideTab = SideTab::Mixer;
    gUIState.transport.playheadTime = 7.5f;
    // A text filling the whole field survives in full.
    std::memset(gUIState.timeline.sceneKeywords, 'k', sizeof gUIState.timeline.sceneKeywords - 1);
    gUIState.timeline.sceneKeywords[0] = '+';
    const int32_t index = AddShapeEventAtPlayhead(2);
    ASSERT_EQ(index, 2);
    const TimelineEvent& e = gDocument.events[2];
    EXPECT_EQ(e.shape, ShapeType::Contour);
    EXPECT_FLOAT_EQ(e.time, 7.5f);
    EXPECT_FALSE(e.locked);
    EXPECT_EQ(std::string(e.keywords), std::string(gUIState.timeline.sceneKeywords));
    EXPECT_EQ(std::strlen(e.keywords), 255u);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_EQ(gUIState.editing.primaryEvent, 2);
    // The new event makes the project unsaved, so closing asks first.
    EXPECT_TRUE(gUIState.project.projectDirty);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 2u);

    // An empty keyword text leaves AddEvent's keywords alone.
    std::memset(gUIState.timeline.sceneKeywords, 0, sizeof gUIState.timeline.sceneKeywords);
    ASSERT_EQ(AddShapeEventAtPlayhead(0), 2);
    EXPECT_STREQ(gDocument.events[2].keywords, "");
}

// A new Fill takes the intensity mode last chosen; in scene-fill mode its
// curve starts level at one half. Other shapes keep AddEvent's mode.
TEST_F(ToolbarTest, ANewFillTakesTheLastIntensityMode) {
    MakeProject(0);
    struct Case {
        IntensityMode last;
        int shape;
        int32_t mode;
        float curve;  // every point, or -1: not checked
    };
    const Case cases[] = {
        {IntensityMode::SceneFill, 3, 1, 0.5f},
        {IntensityMode::Drawn, 3, 2, -1.0f},
        {IntensityMode::SyncPoint, 3, 0, -1.0f},
        {IntensityMode::SceneFill, 0, 0, -1.0f},
    };
    for (const Case& c : cases) {
        gUIState.prefs.lastIntensityMode = c.last;
        const int32_t index = AddShapeEventAtPlayhead(c.shape);
        ASSERT_GE(index, 0);
        const TimelineEvent& e = gDocument.events[static_cast<size_t>(index)];
        EXPECT_EQ(e.intensityMode, c.mode) << c.shape;
        if (c.curve >= 0.0f) {
            for (float v : e.intensity)
                ASSERT_FLOAT_EQ(v, c.curve);
        }
    }
    gUIState.prefs.lastIntensityMode = IntensityMode::SyncPoint;
}

namespace {

EventPreset Recipe(const char* name, int shape) {
    EventPreset r;
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.shape = shape;
    return r;
}

ChainItem Chain(const char* name, int entries) {
    ChainItem c;
    std::snprintf(c.name, sizeof c.name, "%s", name);
    for (int i = 0; i < entries; ++i) {
        ChainEntry entry;
        entry.shape = static_cast<int32_t>(ShapeType::Spot);
        entry.relTime = 0.5f * i;
        c.entries.push_back(entry);
    }
    return c;
}

std::string Describe(const std::vector<PresetPopupRow>& rows) {
    static const char* const kinds[] = {"empty", "header", "sep", "space", "recipe", "chain"};
    std::string s;
    for (const PresetPopupRow& r : rows) {
        s += kinds[r.kind];
        if (!r.text.empty())
            s += ":" + r.text;
        if (r.kind == PresetPopupRow::Recipe)
            s += "/" + std::to_string(r.index) + "/" + std::to_string(r.shape);
        if (r.kind == PresetPopupRow::Chain)
            s += "/" + std::to_string(r.index);
        s += " ";
    }
    return s;
}

} // namespace

TEST(PresetPopup, RowsForEachCombinationOfLists) {
    const std::vector<EventPreset> recipes = {Recipe("Door slam", 0), Recipe("Odd", 9), Recipe("Neg", -3)};
    const std::vector<ChainItem> chains = {Chain("Car pass", 3), Chain("One", 1)};
    struct Case {
        bool recipes, chains;
        const char* rows;
    } cases[] = {
        {false, false, "empty:No recipes or chains saved "},
        {true, false, "header:Recipes sep recipe:Door slam/0/0 recipe:Odd/1/6 recipe:Neg/2/0 "},
        {false, true, "header:Chains sep chain:Car pass, 3 events/0 chain:One, 1 events/1 "},
        {true, true,
         "header:Recipes sep recipe:Door slam/0/0 recipe:Odd/1/6 recipe:Neg/2/0 space header:Chains sep "
         "chain:Car pass, 3 events/0 chain:One, 1 events/1 "},
    };
    for (const Case& c : cases) {
        const auto rows = PresetPopupRows(c.recipes ? recipes : std::vector<EventPreset>{},
                                          c.chains ? chains : std::vector<ChainItem>{});
        EXPECT_EQ(Describe(rows), c.rows);
    }
    // Icons by shape: Scatter (4) reuses Spot's; out of range is clamped.
    EXPECT_STREQ(RecipeShapeIcon(4), RecipeShapeIcon(0));
    EXPECT_STREQ(RecipeShapeIcon(99), RecipeShapeIcon(6));
    EXPECT_STREQ(RecipeShapeIcon(-1), RecipeShapeIcon(0));
    EXPECT_STRNE(RecipeShapeIcon(5), RecipeShapeIcon(6));
}

TEST_F(ToolbarTest, ChoosingARowPlacesItsRecipeOrChain) {
    gSavedRecipes = {Recipe("Thud", static_cast<int>(ShapeType::Contour))};
    gSavedChains = {Chain("Pass", 3)};
    gUIState.transport.playheadTime = 4.0f;
    const auto rows = PresetPopupRows(gSavedRecipes, gSavedChains);
    for (const PresetPopupRow& row : rows)
        if (row.kind != PresetPopupRow::Recipe && row.kind != PresetPopupRow::Chain)
            ChoosePresetRow(row);
    EXPECT_TRUE(gDocument.events.empty()); // headers and separators do nothing

    ChoosePresetRow(rows[2]); // the recipe
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Contour);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 4.0f);
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);

    ChoosePresetRow(rows.back()); // the chain: three events from the playhead
    ASSERT_EQ(gDocument.events.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(gDocument.events[1 + i].time, 4.0f + 0.5f * i);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 1u);

    // A row left over from a list that has since shrunk places nothing.
    gSavedRecipes.clear();
    ChoosePresetRow(rows[2]);
    EXPECT_EQ(gDocument.events.size(), 1u);
}

TEST_F(ToolbarTest, PresetPopupOpensUnderItsButtonAndPlacesTheClickedRecipe) {
    gSavedRecipes = {Recipe("Alpha", 0), Recipe("Beta", 1)};
    gUIState.transport.playheadTime = 2.0f;
    const UILayout layout = Settle(1280);
    const float y = StripMiddle(layout);
    const float materialWidth = 7.0f + 2 * ImGui::GetStyle().FramePadding.x; // one icon glyph
    const float presetLeft = MaterialButtonLeft(1.0f) + materialWidth + 0.75f * kF;
    Click(1280, presetLeft + 4, y);
    ImGuiWindow* popup = OpenPopupWindow();
    ASSERT_NE(popup, nullptr);
    // Under the button, 2 pixels down (to the pixel grid), max(14 F, 180) wide.
    EXPECT_NEAR(popup->Pos.x, presetLeft, 1.5f);
    EXPECT_NEAR(popup->Pos.y, y + FrameHeight() * 0.5f + 2.0f, 1.5f);
    EXPECT_FLOAT_EQ(popup->Size.x, 182.0f);
    // Rows: "Recipes", the separator (1 pixel), Alpha, Beta.
    const ImVec2 beta = PopupRow(popup, 2.0f + 7.0f / 19.0f);
    Click(1280, beta.x, beta.y);
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Bloom);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 2.0f);
    EXPECT_EQ(OpenPopupWindow(), nullptr); // choosing closes the popup

    // A long list stops at half the display's height and scrolls.
    gSavedRecipes.clear();
    for (int i = 0; i < 100; ++i)
        gSavedRecipes.push_back(Recipe(("Take " + std::to_string(i)).c_str(), i % 7));
    Click(1280, presetLeft + 4, y);
    Frame(1280);
    popup = OpenPopupWindow();
    ASSERT_NE(popup, nullptr);
    EXPECT_LE(popup->Size.y, 360.0f);
    EXPECT_GT(popup->ScrollMax.y, 0.0f);
}

TEST_F(ToolbarTest, BedEntryPlacesALockedBedAtThePlayhead) {
    MakeProject(1);
    gUIState.transport.playheadTime = 3.25f;
    gUIState.panels.sideTab = SideTab::Library;
    const UILayout layout = Settle(1280);
    Click(1280, MaterialButtonLeft(1.0f) + 4, StripMiddle(layout));
    const ImGuiWindow* popup = OpenPopupWindow();
    ASSERT_NE(popup, nullptr);
    const ImVec2 bed = PopupRow(popup, 1);
    Click(1280, bed.x, bed.y);
    ASSERT_EQ(gDocument.events.size(), 2u);
    const TimelineEvent& e = gDocument.events[1];
    EXPECT_EQ(e.shape, ShapeType::Bed);
    EXPECT_FLOAT_EQ(e.time, 3.25f);
    EXPECT_TRUE(e.locked);
    EXPECT_EQ(gUIState.editing.primaryEvent, 1);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_TRUE(gUIState.project.projectDirty);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 1u);

    // The Clip entry asks for a file; cancelling adds nothing.
    int asked = 0;
    gMainFrame.openFileDialog = [&](const std::string&, const std::string&) {
        ++asked;
        return std::string();
    };
    Click(1280, MaterialButtonLeft(1.0f) + 4, StripMiddle(layout));
    popup = OpenPopupWindow();
    ASSERT_NE(popup, nullptr);
    const ImVec2 clip = PopupRow(popup, 0);
    Click(1280, clip.x, clip.y);
    FinishFileDialog();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(gDocument.events.size(), 1u);
}
