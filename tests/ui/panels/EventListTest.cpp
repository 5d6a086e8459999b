// The event list: the row model's weight samples and cache key, the kept
// time order, folder groups and their order, the scene filter, row labels
// at fractional frame rates, culling that keeps the scroll height the same
// wherever the list is scrolled, clicks with Shift, Ctrl and Alt on rows and
// folder headers, and the event context menu and batch section driven
// headless: rebuild requests, delete with renumbering, bounce to a clip and
// the variations submenu, the mixed bus chip.
#include "ui/panels/EventList.h"

#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "ledger/DeliveredProvenance.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "export/VariationExport.h"
#include "session/BounceCommands.h"
#include "session/EventListEdits.h"
#include "support/DeliveryFixtures.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "ui/MainFrame.h"
#include "ui/Widgets.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

Result LayerOf(int32_t event, float weight, bool muted = false) {
    Result r;
    r.eventIdx = event;
    r.weight = weight;
    r.muted = muted;
    return r;
}

TEST(EventRowModel, WeightSamplesAreFiveQuantilesOfTheUnmutedLayers) {
    std::vector<TimelineEvent> events(3);
    std::vector<Result> layers;
    for (int k = 1; k <= 7; ++k)
        layers.push_back(LayerOf(0, 0.1f * static_cast<float>(8 - k)));  // out of order
    for (float w : {0.9f, 0.3f, 0.5f})
        layers.push_back(LayerOf(1, w));
    layers.push_back(LayerOf(1, 0.05f, true));
    layers.push_back(LayerOf(7, 0.5f));  // no such event
    EventRowModel m;
    RebuildEventRows(m, events, layers, static_cast<int32_t>(layers.size()), 1);
    EXPECT_EQ(m.layerCountByEvent, (std::vector<int32_t>{7, 4, 0}));
    EXPECT_EQ(m.weightSampleCount, (std::vector<int32_t>{5, 3, 0}));
    const float expected0[5] = {0.1f, 0.2f, 0.4f, 0.6f, 0.7f};
    for (int k = 0; k < 5; ++k)
        EXPECT_FLOAT_EQ(m.weightSamples[0][static_cast<size_t>(k)], expected0[k]);
    EXPECT_FLOAT_EQ(m.weightSamples[1][0], 0.3f);
    EXPECT_FLOAT_EQ(m.weightSamples[1][2], 0.9f);

    // Same key: kept; a new generation (a mute) rebuilds.
    layers[0].muted = true;
    RebuildEventRows(m, events, layers, static_cast<int32_t>(layers.size()), 1);
    EXPECT_EQ(m.weightSampleCount[0], 5);
    RebuildEventRows(m, events, layers, static_cast<int32_t>(layers.size()), 2);
    EXPECT_EQ(m.weightSampleCount[0], 5);
    EXPECT_FLOAT_EQ(m.weightSamples[0][4], 0.6f);
    EXPECT_EQ(m.rowsCacheKey[2], 2);
}

TEST(EventRowModel, TimeOrderIsKeptUntilItNoLongerHolds) {
    std::vector<TimelineEvent> events(4);
    const float times[] = {3.0f, 1.0f, 2.0f, 0.5f};
    for (size_t i = 0; i < 4; ++i)
        events[i].time = times[i];
    EventRowModel m;
    RebuildEventRows(m, events, {}, 0, 0);
    EXPECT_EQ(m.eventOrder, (std::vector<int32_t>{3, 1, 2, 0}));
    EXPECT_EQ(m.orderSorts, 1);
    for (int frame = 0; frame < 5; ++frame)
        RebuildEventRows(m, events, {}, 0, 0);
    EXPECT_EQ(m.orderSorts, 1);
    // Moving an event changes the order only.
    events[0].time = 0.1f;
    RebuildEventRows(m, events, {}, 0, 0);
    EXPECT_EQ(m.eventOrder, (std::vector<int32_t>{0, 3, 1, 2}));
    EXPECT_EQ(m.orderSorts, 2);
    events.push_back(TimelineEvent());
    RebuildEventRows(m, events, {}, 0, 0);
    EXPECT_EQ(m.eventOrder.size(), 5u);
}

TEST(EventGroups, FoldersByEarliestEventTiesInOrderOfAppearanceAndTheSceneFilter) {
    Document doc;
    const struct {
        float time;
        const char* folder;
    } rows[] = {{5.0f, "B"}, {2.0f, ""}, {2.0f, "A"}, {9.0f, "A"}, {20.0f, "B"}, {20.001f, ""}, {1.0f, "C"}};
    for (const auto& r : rows) {
        TimelineEvent e;
        e.time = r.time;
        SetFixedText(e.folder, r.folder);
        doc.events.push_back(e);
    }
    EventRowModel m;
    RebuildEventRows(m, doc.events, doc.results, 0, 0);
    std::vector<EventsTabItem> groups = BuildEventGroups(m, doc, -1);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].name, "C");
    // "" and "A" both start at 2 s: the one met first in the time order
    // comes first (the stable sort keeps it).
    const bool unnamedFirst = m.eventOrder[1] == 1;
    EXPECT_EQ(groups[1].name, unnamedFirst ? "" : "A");
    EXPECT_EQ(groups[3].name, "B");
    EXPECT_EQ(groups[3].members, (std::vector<int32_t>{0, 4}));

    Scene scene;
    scene.inTime = 10.0f;
    scene.outTime = 20.0f;
    doc.scenes.push_back(scene);
    groups = BuildEventGroups(m, doc, 0);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members, (std::vector<int32_t>{4}));
}

// Labels count frames at the true rate and name them at the nominal one, so
// they never run backwards.
TEST(EventRowTimecode, NominalRateLabelsAtFractionalRates) {
    Document doc;
    doc.fps = 29.97f;
    TimelineEvent e;
    e.time = 58.1f;
    EXPECT_EQ(EventRowTimecode(doc, e), "00:00:58:01");
    doc.fps = 23.976f;
    e.time = 10.0f;  // 240 frames at 23.976 are ten seconds of 24-frame labels
    EXPECT_EQ(EventRowTimecode(doc, e), "00:00:10:00");
    doc.fps = 0.0f;  // unset: 25
    e.time = 1.0f;
    EXPECT_EQ(EventRowTimecode(doc, e), "00:00:01:00");
    doc.fps = 29.97f;
    std::string last;
    for (int f = 0; f < 4000; f += 7) {
        e.time = static_cast<float>(f) / 29.97f;
        const std::string label = EventRowTimecode(doc, e);
        EXPECT_GE(label, last) << f;
        last = label;
    }
}

class EventListPanelTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gEventList = EventListState();
        gMainFrame.renderRequest = 0;
        gMainFrame.renderRequestEvents.clear();
    }
    void TearDown() override {
        gEventList = EventListState();
        gMainFrame.renderRequest = 0;
        gMainFrame.renderRequestEvents.clear();
        ProjectCommandTest::TearDown();
    }
    static ImGuiWindow* ListWindow() {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->WasActive && std::strstr(w->Name, "##evscroll"))
                return w;
        return nullptr;
    }
};

// The list from one list column: the list's content height is the same
// wherever it is scrolled, with an expanded event culled or drawn.
TEST_F(EventListPanelTest, CullingKeepsTheScrollHeight) {
    MakeProject(300);
    for (int k = 0; k < 3; ++k) {
        Result r = gDocument.results[20];
        r.serial = TakeLayerSerial();
        gDocument.results.push_back(r);
    }
    SetFixedText(gDocument.events[10].folder, "Doors");
    SetFixedText(gDocument.events[200].folder, "Doors");
    gUIState.expandedEvent = 20;
    PanelDriver panel([](const UILayout& layout) { DrawEventList(ImGui::GetWindowDrawList(), layout); });
    panel.Frame();
    panel.Frame();
    ImGuiWindow* list = ListWindow();
    ASSERT_NE(list, nullptr);
    const float height = list->ContentSize.y;
    EXPECT_GT(height, 300 * 32.0f);
    for (float scroll = 0.0f; scroll < list->ScrollMax.y; scroll += 397.0f) {
        ImGui::SetScrollY(list, scroll);
        panel.Frame();
        panel.Frame();
        EXPECT_FLOAT_EQ(list->ContentSize.y, height) << "scrolled to " << scroll;
    }
    // The expanded event's layer rows really were drawn at some point.
    EXPECT_TRUE(panel.Find("##evscroll", {0, 1000 + 20, "##vol20"}).has_value());
}

TEST_F(EventListPanelTest, RowClicksWithShiftCtrlAndAlt) {
    MakeProject(6);
    for (int i : {2, 3, 4})
        SetFixedText(gDocument.events[static_cast<size_t>(i)].folder, "Linked");
    gUIState.linkedGroups = {"Linked"};
    RebuildEventRows(gEventList.rows, gDocument.events, gDocument.results, 6, 0);
    UIState& ui = gUIState;
    struct Case {
        const char* name;
        std::set<int32_t> before;
        int32_t primary;
        int32_t click;
        bool shift, ctrl, alt;
        std::set<int32_t> after;
    };
    const Case cases[] = {
        {"plain", {}, -1, 1, false, false, false, {1}},
        {"plain into a linked folder", {}, -1, 3, false, false, false, {2, 3, 4}},
        {"alt into a linked folder", {}, -1, 3, false, false, true, {3}},
        {"shift from the primary", {1}, 1, 4, true, false, false, {1, 2, 3, 4}},
        {"shift without a primary", {}, -1, 4, true, false, false, {4}},
        {"ctrl adds", {1}, 1, 5, false, true, false, {1, 5}},
        {"ctrl removes", {1, 5}, 5, 5, false, true, false, {1}},
        {"one of several selects it alone", {0, 1}, 0, 1, false, false, false, {1}},
    };
    for (const Case& c : cases) {
        ui.selectedEvents = c.before;
        ui.primaryEvent = c.primary;
        ui.expandedEvent = -1;
        ClickEventRow(c.click, c.shift, c.ctrl, c.alt);
        EXPECT_EQ(ui.selectedEvents, c.after) << c.name;
        EXPECT_EQ(ui.expandedEvent, -1) << c.name;
    }
    // Clicking the only selected event toggles its layer rows.
    ui.selectedEvents = {1};
    ui.primaryEvent = 1;
    ClickEventRow(1, false, false, false);
    EXPECT_EQ(ui.expandedEvent, 1);
    ClickEventRow(1, false, false, false);
    EXPECT_EQ(ui.expandedEvent, -1);
    // A row click ends a layer played alone.
    ui.soloLayer = 4;
    gAudioEngine.soloBlock.store(2);
    ClickEventRow(0, false, false, false);
    EXPECT_EQ(ui.soloLayer, -1);
    EXPECT_EQ(gAudioEngine.soloBlock.load(), -1);
    EXPECT_EQ(gEventList.lastSoloLayer, 4);
}

TEST_F(EventListPanelTest, FolderHeaderSelectsCollapsesAndExpands) {
    MakeProject(5);
    const std::vector<int32_t> members{1, 2, 3};
    UIState& ui = gUIState;
    ui.selectedEvents = {2};
    ClickFolderHeader("F", members, false);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(ui.primaryEvent, 1);
    ClickFolderHeader("F", members, false);
    EXPECT_TRUE(gEventList.collapsedFolders.count("F"));
    ClickFolderHeader("F", members, false);
    EXPECT_FALSE(gEventList.collapsedFolders.count("F"));
    // Ctrl on a fully selected folder deselects only its members.
    ui.selectedEvents = {0, 1, 2, 3};
    ClickFolderHeader("F", members, true);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0}));
}

// The event context menu in a headless panel: Choose opens it (one frame
// the popup opens, later frames draw it) and clicks an item.
struct MenuPanel {
    bool open = false, changed = false;
    PanelDriver panel{[this](const UILayout&) {
        if (open)
            ImGui::OpenPopup("##eventCtx");
        open = false;
        changed = EventContextMenu("##eventCtx") || changed;
    }};
    void Choose(const char* item) {
        open = true;
        panel.Frame();
        const auto at = panel.Find("##Popup", item, 2.0f);
        ASSERT_TRUE(at.has_value()) << item;
        panel.Click(*at);
    }
};

TEST_F(EventListPanelTest, ContextMenuRebuildRequests) {
    MakeProject(4);
    gDocument.events[3].shape = ShapeType::Clip;
    MenuPanel menu;
    struct Case {
        std::set<int32_t> selection;
        int32_t request;
        std::vector<int32_t> events;
    };
    const Case cases[] = {{{0, 2}, 4, {0, 2}}, {{1}, 4, {1}}, {{3}, 0, {}}, {{1, 3}, 4, {1}}};
    for (const Case& c : cases) {
        gMainFrame.renderRequest = 0;
        gMainFrame.renderRequestEvents.clear();
        for (TimelineEvent& e : gDocument.events)
            e.locked = true;
        gUIState.selectedEvents = c.selection;
        menu.Choose("\xef\x80\xa1  Rebuild");
        EXPECT_EQ(gMainFrame.renderRequest, c.request);
        EXPECT_EQ(gMainFrame.renderRequestEvents, c.events);
        for (int32_t i : c.events)
            EXPECT_FALSE(gDocument.events[static_cast<size_t>(i)].locked);
    }
    // While a busy task runs the item is disabled and nothing is asked.
    gUIState.busy = true;
    gMainFrame.renderRequest = 0;
    gUIState.selectedEvents = {0};
    menu.Choose("\xef\x80\xa1  Rebuild");
    EXPECT_EQ(gMainFrame.renderRequest, 0);
    gUIState.busy = false;
}

TEST_F(EventListPanelTest, ContextMenuDeleteRenumbersLayersAndThePrimaryEvent) {
    MenuPanel menu;
    struct Case {
        int32_t primary, primaryAfter;
    };
    for (const Case c : {Case{7, 5}, Case{5, -1}}) {
        MakeProject(8);
        ClearUndoHistory();
        menu.changed = false;
        gUIState.selectedEvents = {2, 5};
        gUIState.primaryEvent = c.primary;
        menu.Choose("Delete");
        EXPECT_TRUE(menu.changed);
        ASSERT_EQ(gDocument.events.size(), 6u);
        EXPECT_EQ(gDocument.results.back().eventIdx, 5);  // the layer of event 7
        EXPECT_EQ(gUIState.primaryEvent, c.primaryAfter);
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    }
    // During a Build, Delete is disabled.
    MakeProject(8);
    gUIState.busy = true;
    gUIState.selectedEvents = {2};
    menu.Choose("Delete");
    EXPECT_EQ(gDocument.events.size(), 8u);
    gUIState.busy = false;
}

// One selected Clip offers the reverts. Whether its file carries a manifest
// comes from a worker: both items stay greyed until it has answered, then
// Revert to Source puts back the events that made the delivered file.
TEST_F(EventListPanelTest, ContextMenuRevertsADeliveredClip) {
    DeliveredClipProject project;
    ASSERT_TRUE(MakeDeliveredClipProject(dir.str(), project));
    const int32_t clip = AddEvent(gDocument, project.start + 10.0f, ShapeType::Clip, 0.3f);
    SetFixedText(gDocument.events[static_cast<size_t>(clip)].pinnedFile, project.delivered);
    UpdateClipLayer(gDocument, clip);
    gUIState.selectedEvents = {clip};
    gUIState.primaryEvent = clip;
    const size_t events = gDocument.events.size();
    ForgetClipManifests();
    bool known = true;
    EXPECT_FALSE(ClipHasManifest(gDocument.events[static_cast<size_t>(clip)], &known));
    EXPECT_FALSE(known) << "the first ask only queues the file";
    MenuPanel menu;
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(20)));
    testing::internal::CaptureStdout();
    menu.Choose("\xee\x91\xb7  Revert to Source");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(menu.changed);
    EXPECT_EQ(gUIState.statusText, "Restored 1 event / 1 layer, locked");
    EXPECT_EQ(gDocument.events.size(), events) << "the clip gave way to the one event inside it";
    for (const TimelineEvent& e : gDocument.events)
        EXPECT_NE(std::string(FixedText(e.pinnedFile)), project.delivered);
    EXPECT_TRUE(std::any_of(gDocument.events.begin(), gDocument.events.end(), [&](const TimelineEvent& e) {
        return e.locked && std::fabs(e.time - (project.start + 10.0f)) < 0.01f;
    })) << "the restored event stands where the clip stood";

    // A Clip whose file is gone: nothing to revert to.
    const int32_t plain = AddEvent(gDocument, 20.0f, ShapeType::Clip, 0.3f);
    SetFixedText(gDocument.events[static_cast<size_t>(plain)].pinnedFile, (dir / "gone.wav"));
    gUIState.selectedEvents = {plain};
    gUIState.primaryEvent = plain;
    ClipHasManifest(gDocument.events[static_cast<size_t>(plain)]);
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(20)));
    menu.changed = false;
    menu.Choose("\xee\x91\xb7  Revert to Source");
    menu.Choose("\xef\x81\xb4  Revert to Recipe");
    EXPECT_FALSE(menu.changed);
}

TEST_F(EventListPanelTest, ContextMenuLockHeroAndGroup) {
    MakeProject(3);
    MenuPanel menu;
    gDocument.events[0].locked = true;
    gUIState.selectedEvents = {0, 1};
    menu.Choose("\xef\x80\xa3  Lock");
    EXPECT_TRUE(gDocument.events[0].locked && gDocument.events[1].locked);
    menu.Choose("\xef\x82\x9c  Unlock");
    EXPECT_FALSE(gDocument.events[0].locked || gDocument.events[1].locked);
    menu.Choose("\xef\x98\xa1  Hero");
    EXPECT_TRUE(gDocument.events[0].hero && gDocument.events[1].hero);
    EXPECT_EQ(gMainFrame.renderRequest, 1);
    menu.Choose("Group");
    const std::string name = gDocument.events[0].folder;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name, std::string(gDocument.events[1].folder));
    EXPECT_TRUE(gUIState.linkedGroups.count(name));
    EXPECT_EQ(gEventList.renamingFolder, name);
    menu.Choose("Ungroup");
    EXPECT_EQ(gDocument.events[0].folder[0], '\0');
}

TEST_F(EventListPanelTest, BatchBusChipShowsMixedOrTheCommonBus) {
    MakeProject(3);
    TrackLayout& l = gDocument.trackLayout;
    gUIState.selectedEvents = {0, 1};
    gDocument.events[0].groupOverride = l.groups[0].busId;
    gDocument.events[1].groupOverride = l.groups[1].busId;
    PanelDriver panel([](const UILayout& layout) {
        ImGui::BeginChild("##inspector", ImVec2(layout.sideColumnWidth, layout.upperHeight));
        DrawBatchSection(layout.sideColumnWidth, layout.upperHeight);
        ImGui::EndChild();
    });
    EXPECT_TRUE(panel.Find("##inspector", "\xE2\x80\x94##batchbusmenu").has_value());
    const auto gain = panel.Find("##inspector", "##batchgain");
    ASSERT_TRUE(gain.has_value());
    gDocument.events[1].groupOverride = l.groups[0].busId;
    char initials[8];
    BusInitials(l.groups[0].name, initials, 4);
    EXPECT_TRUE(panel.Find("##inspector", (std::string(initials) + "##batchbusmenu").c_str()).has_value());
    // Dragging the volume field left lowers both events together.
    gDocument.events[0].gain = 1.0f;
    gDocument.events[1].gain = 0.5f;
    panel.Drag(*gain, ImVec2(gain->x - 30, gain->y));
    EXPECT_LT(gDocument.events[0].gain, 1.0f);
    EXPECT_NEAR(20.0f * std::log10(gDocument.events[0].gain) - 20.0f * std::log10(gDocument.events[1].gain),
                20.0f * std::log10(2.0f), 0.05f);
    EXPECT_FLOAT_EQ(gDocument.events[2].gain, 1.0f);
}

} // namespace

// Bounce to Clip and the Export Variations submenu, chosen in the menu on
// a project the real engines built and rendered.
TEST_F(EventListPanelTest, ContextMenuBouncesAndExportsVariations) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0}, {"Creak.wav", 2.0f, 1.0, 550.0}}));
    MenuPanel menu;
    gUIState.selectedEvents = {0, 1};
    testing::internal::CaptureStdout();
    menu.Choose("\xee\x91\xba  Bounce to Clip");
    EXPECT_TRUE(gUIState.busy.load()) << "the bounce renders as a busy task";
    ASSERT_TRUE(RunBusyTaskToEnd());
    FinishBounce();
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Clip);
    EXPECT_TRUE(gDocument.events[0].locked);

    // The submenu opens on hover; its export item queues the run that the
    // frame driver starts.
    gUIState.varCount = 3;
    menu.open = true;
    menu.panel.Frame();
    const auto submenu = menu.panel.Find("##Popup", "Export Variations", 2.0f);
    ASSERT_TRUE(submenu.has_value());
    for (int i = 0; i < 4; ++i) menu.panel.Frame(*submenu);
    EXPECT_STRNE(gUIState.variationName, "") << "the name is filled when the submenu opens";
    const auto item = menu.panel.Find("##Menu_00", "\xee\x93\x80  Export 3", 2.0f);
    ASSERT_TRUE(item.has_value());
    menu.panel.Click(*item);
    EXPECT_TRUE(gUIState.variationRequest);
    EXPECT_EQ(gUIState.variationSelection, std::set<int32_t>{0});
    StartRequestedVariations();
    ASSERT_TRUE(gUIState.busy.load());
    EXPECT_STREQ(gUIState.busyLabel, "Rendering 3 variations\xE2\x80\xA6");
    ASSERT_TRUE(RunBusyTaskToEnd());
    FinishVariations();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.statusText, "Exported 3 variations");
    EXPECT_EQ(gDocument.events.size(), 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        gAudioEngine.blocks.clear();
        gAudioEngine.blockFadeIns.clear();
        gAudioEngine.blockFadeOuts.clear();
    }
}
