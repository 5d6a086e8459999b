// The event list: the row model's weight samples and cache key, the kept
// time order, folder groups and their order, the scene filter, row labels
// at fractional frame rates, culling that keeps the scroll height the same
// wherever the list is scrolled, clicks with Shift, Ctrl and Alt on rows and
// folder headers, and the event context menu and batch section driven
// headless: rebuild requests, delete with renumbering, bounce to a clip and
// the variations submenu, the mixed bus chip, the batch edits over a mixed
// selection with their undo steps, the layer menu's channel layout, the
// scene row's background button and the picture following a chosen scene
// and a layer played alone.
#include "ui/panels/EventList.h"

#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "ledger/DeliveredProvenance.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/TimelineState.h"
#include "model/UndoHistory.h"
#include "export/VariationExport.h"
#include "session/BounceCommands.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "support/DeliveryFixtures.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/VideoFixtures.h"
#include "library/LibraryManager.h"
#include "presets/Recipes.h"
#include "session/CacheSnapshot.h"
#include "ui/MainFrame.h"
#include "ui/Widgets.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/PannerView.h"
#include "ui/timeline/TimelineView.h"
#include "video/VideoPlayer.h"
#include "session/RenderQueue.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <chrono>
#include <functional>
#include <thread>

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
    doc.fps = 0.0f;  // unset: the delivery's 24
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
        ClearRenderQueue();
    }
    void TearDown() override {
        gEventList = EventListState();
        ClearRenderQueue();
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
    gUIState.editing.expandedEvent = 20;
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
    gUIState.editing.linkedGroups = {"Linked"};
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
        ui.editing.selectedEvents = c.before;
        ui.editing.primaryEvent = c.primary;
        ui.editing.expandedEvent = -1;
        ClickEventRow(c.click, c.shift, c.ctrl, c.alt);
        EXPECT_EQ(ui.editing.selectedEvents, c.after) << c.name;
        EXPECT_EQ(ui.editing.expandedEvent, -1) << c.name;
    }
    // Clicking the only selected event toggles its layer rows.
    ui.editing.selectedEvents = {1};
    ui.editing.primaryEvent = 1;
    ClickEventRow(1, false, false, false);
    EXPECT_EQ(ui.editing.expandedEvent, 1);
    ClickEventRow(1, false, false, false);
    EXPECT_EQ(ui.editing.expandedEvent, -1);
    // A row click ends a layer played alone.
    ui.timeline.soloLayer = 4;
    gAudioEngine.soloBlock.store(2);
    ClickEventRow(0, false, false, false);
    EXPECT_EQ(ui.timeline.soloLayer, -1);
    EXPECT_EQ(gAudioEngine.soloBlock.load(), -1);
    EXPECT_EQ(gEventList.lastSoloLayer, 4);
}

TEST_F(EventListPanelTest, FolderHeaderSelectsCollapsesAndExpands) {
    MakeProject(5);
    const std::vector<int32_t> members{1, 2, 3};
    UIState& ui = gUIState;
    ui.editing.selectedEvents = {2};
    ClickFolderHeader("F", members, false);
    EXPECT_EQ(ui.editing.selectedEvents, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(ui.editing.primaryEvent, 1);
    ClickFolderHeader("F", members, false);
    EXPECT_TRUE(gEventList.collapsedFolders.count("F"));
    ClickFolderHeader("F", members, false);
    EXPECT_FALSE(gEventList.collapsedFolders.count("F"));
    // Ctrl on a fully selected folder deselects only its members.
    ui.editing.selectedEvents = {0, 1, 2, 3};
    ClickFolderHeader("F", members, true);
    EXPECT_EQ(ui.editing.selectedEvents, (std::set<int32_t>{0}));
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
        RenderRequestKind request;
        std::vector<int32_t> events;
    };
    constexpr RenderRequestKind kEvents = RenderRequestKind::Events, kNone = RenderRequestKind::None;
    const Case cases[] = {{{0, 2}, kEvents, {0, 2}}, {{1}, kEvents, {1}}, {{3}, kNone, {}}, {{1, 3}, kEvents, {1}}};
    for (const Case& c : cases) {
        ClearRenderQueue();
        for (TimelineEvent& e : gDocument.events)
            e.locked = true;
        gUIState.editing.selectedEvents = c.selection;
        menu.Choose("\xef\x80\xa1  Rebuild");
        EXPECT_EQ(QueuedRender().kind, c.request);
        EXPECT_EQ(QueuedRender().events, c.events);
        for (int32_t i : c.events)
            EXPECT_FALSE(gDocument.events[static_cast<size_t>(i)].locked);
    }
    // While a busy task runs the item is disabled and nothing is asked.
    gUIState.workers.busy = true;
    ClearRenderQueue();
    gUIState.editing.selectedEvents = {0};
    menu.Choose("\xef\x80\xa1  Rebuild");
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::None);
    gUIState.workers.busy = false;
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
        gUIState.editing.selectedEvents = {2, 5};
        gUIState.editing.primaryEvent = c.primary;
        menu.Choose("Delete");
        EXPECT_TRUE(menu.changed);
        ASSERT_EQ(gDocument.events.size(), 6u);
        EXPECT_EQ(gDocument.results.back().eventIdx, 5);  // the layer of event 7
        EXPECT_EQ(gUIState.editing.primaryEvent, c.primaryAfter);
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    }
    // During a Build, Delete is disabled.
    MakeProject(8);
    gUIState.workers.busy = true;
    gUIState.editing.selectedEvents = {2};
    menu.Choose("Delete");
    EXPECT_EQ(gDocument.events.size(), 8u);
    gUIState.workers.busy = false;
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
    gUIState.editing.selectedEvents = {clip};
    gUIState.editing.primaryEvent = clip;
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
    EXPECT_EQ(gUIState.project.statusText, "Restored 1 event / 1 layer, locked");
    EXPECT_EQ(gDocument.events.size(), events) << "the clip gave way to the one event inside it";
    for (const TimelineEvent& e : gDocument.events)
        EXPECT_NE(std::string(FixedText(e.pinnedFile)), project.delivered);
    EXPECT_TRUE(std::any_of(gDocument.events.begin(), gDocument.events.end(), [&](const TimelineEvent& e) {
        return e.locked && std::fabs(e.time - (project.start + 10.0f)) < 0.01f;
    })) << "the restored event stands where the clip stood";

    // A Clip whose file is gone: nothing to revert to.
    const int32_t plain = AddEvent(gDocument, 20.0f, ShapeType::Clip, 0.3f);
    SetFixedText(gDocument.events[static_cast<size_t>(plain)].pinnedFile, (dir / "gone.wav"));
    gUIState.editing.selectedEvents = {plain};
    gUIState.editing.primaryEvent = plain;
    ClipHasManifest(gDocument.events[static_cast<size_t>(plain)]);
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(20)));
    menu.changed = false;
    menu.Choose("\xee\x91\xb7  Revert to Source");
    menu.Choose("\xef\x81\xb4  Revert to Recipe");
    EXPECT_FALSE(menu.changed);
}

// Bounce to Clip and Export Variations, disabled, say why in their own
// words: the tooltips are the model's, for no build, no selection and a busy
// task alike.
TEST_F(EventListPanelTest, ContextMenuSaysWhyBounceAndVariationsAreDisabled) {
    MakeProject(2);
    gDocument.hasBuild = true;
    gUIState.editing.selectedEvents = {0};
    std::optional<ImVec2> bounce, variations;
    {
        // Found while enabled: a disabled item takes no hover.
        MenuPanel finder;
        finder.open = true;
        finder.panel.Frame();
        bounce = finder.panel.Find("##Popup", "\xee\x91\xba  Bounce to Clip", 2.0f);
        variations = finder.panel.Find("##Popup", "Export Variations", 2.0f);
    }
    ASSERT_TRUE(bounce.has_value());
    ASSERT_TRUE(variations.has_value());
    struct Case {
        bool built, busy;
        std::set<int32_t> selection;
    };
    const Case cases[] = {{false, false, {0}}, {true, false, {}}, {true, true, {0, 1}}, {true, false, {1}}};
    for (const Case& c : cases) {
        gDocument.hasBuild = c.built;
        gUIState.workers.busy = c.busy;
        gUIState.editing.selectedEvents = c.selection;
        const size_t n = c.selection.size();
        const char* noBounce = BounceDisabledReason(gDocument, n, EditsAllowed(gUIState));
        const char* noVariations = VariationsDisabledReason(gDocument, n, EditsAllowed(gUIState));
        EXPECT_EQ(noBounce == nullptr, c.built && !c.busy && n > 0);
        MenuPanel menu;
        menu.panel.captureText = true;
        menu.open = true;
        menu.panel.Frame();
        menu.panel.Frame(*bounce);
        menu.panel.Frame(*bounce);
        const std::string bounceTip =
            noBounce ? noBounce : "Build the selection to one dry stereo clip, in place. Reversible.";
        EXPECT_NE(menu.panel.shownText().find(bounceTip), std::string::npos) << menu.panel.shownText();
        if (noVariations) {
            menu.panel.Frame(*variations);
            menu.panel.Frame(*variations);
            EXPECT_NE(menu.panel.shownText().find(noVariations), std::string::npos) << menu.panel.shownText();
        }
    }
    gUIState.workers.busy = false;
}

TEST_F(EventListPanelTest, ContextMenuLockHeroAndGroup) {
    MakeProject(3);
    MenuPanel menu;
    gDocument.events[0].locked = true;
    gUIState.editing.selectedEvents = {0, 1};
    menu.Choose("\xef\x80\xa3  Lock");
    EXPECT_TRUE(gDocument.events[0].locked && gDocument.events[1].locked);
    menu.Choose("\xef\x82\x9c  Unlock");
    EXPECT_FALSE(gDocument.events[0].locked || gDocument.events[1].locked);
    menu.Choose("\xef\x98\xa1  Hero");
    EXPECT_TRUE(gDocument.events[0].hero && gDocument.events[1].hero);
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::FullBuild);
    menu.Choose("Group");
    const std::string name = gDocument.events[0].folder;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name, std::string(gDocument.events[1].folder));
    EXPECT_TRUE(gUIState.editing.linkedGroups.count(name));
    EXPECT_EQ(gEventList.renamingFolder, name);
    menu.Choose("Ungroup");
    EXPECT_EQ(gDocument.events[0].folder[0], '\0');
}

TEST_F(EventListPanelTest, BatchBusChipShowsMixedOrTheCommonBus) {
    MakeProject(3);
    TrackLayout& l = gDocument.trackLayout;
    gUIState.editing.selectedEvents = {0, 1};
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


// The batch section in an inspector child, as the events tab draws it.
struct BatchPanel {
    PanelDriver panel{[](const UILayout& layout) {
        ImGui::BeginChild("##inspector", ImVec2(layout.sideColumnWidth, layout.upperHeight));
        DrawBatchSection(layout.sideColumnWidth, layout.upperHeight);
        ImGui::EndChild();
    }};
    void ClickItem(const char* label) {
        const auto at = panel.Find("##inspector", label);
        ASSERT_TRUE(at.has_value()) << label;
        panel.Click(*at);
    }
    void ClickPopupItem(std::initializer_list<PanelDriver::IdPart> path) {
        panel.Frame();
        const auto at = panel.Find("##Popup", path, 2.0f);
        ASSERT_TRUE(at.has_value());
        panel.Click(*at);
    }
    void ClickPopupItem(const char* label) {
        panel.Frame();
        const auto at = panel.Find("##Popup", label, 2.0f);
        ASSERT_TRUE(at.has_value()) << label;
        panel.Click(*at);
    }
};

// What a batch edit may change on one event, for comparing before and after.
std::string BatchFields(const TimelineEvent& e) {
    char text[1200];
    std::snprintf(text, sizeof text, "%s|%s|%s|%d|%d|%.3f|%.3f|%.3f|%.3f|%d|%d", e.keywords, e.libFilter,
                  e.presetName, e.scaleTuneOverride, e.panManual, e.panX, e.panY, e.panZ, e.time, e.locked,
                  static_cast<int>(e.shape));
    return text;
}

// Every batch edit over a selection of mixed values (one Clip among them,
// one event left out): it writes every selected event, leaves the others,
// is one undo step that restores the mix, and marks the project unsaved.
TEST_F(EventListPanelTest, BatchEditsOverAMixedSelectionAreOneUndoStepEach) {
    EventPreset recipe;
    SetFixedText(recipe.name, "Rumble");
    recipe.shape = static_cast<int32_t>(ShapeType::Bloom);
    SetFixedText(recipe.keywords, "low rumble");
    gSavedRecipes = {recipe};
    struct Case {
        const char* name;
        std::function<void(BatchPanel&)> act;
        std::function<void(const TimelineEvent&, bool selected, bool clip)> check;
    };
    const Case cases[] = {
        {"keywords",
         [](BatchPanel& b) {
             const auto at = b.panel.Find("##inspector", "##batchkw");
             ASSERT_TRUE(at.has_value());
             b.panel.Type(*at, "rain wind");
         },
         [](const TimelineEvent& e, bool selected, bool) {
             EXPECT_EQ(std::string(e.keywords) == "rain wind", selected);
             if (selected) {
                 EXPECT_FALSE(e.locked);
             }
         }},
        {"library filter",
         [](BatchPanel& b) {
             b.ClickItem((std::string(Icon(0xE51E).bytes) + "##batchlibfilter").c_str());
             b.ClickPopupItem("None");
         },
         [](const TimelineEvent& e, bool selected, bool clip) {
             EXPECT_EQ(std::string(e.libFilter) == "~none~", selected && !clip) << e.libFilter;
         }},
        {"scale tune",
         [](BatchPanel& b) { b.ClickItem("\xef\x80\x81##batchscaletune"); },
         [](const TimelineEvent& e, bool selected, bool) { EXPECT_EQ(e.scaleTuneOverride == 2, selected); }},
        {"recipe",
         [](BatchPanel& b) {
             b.ClickItem("\xef\x9a\x82##bpresetdrop");
             b.ClickPopupItem({6000, "Bloom  Rumble##r1"});
         },
         [](const TimelineEvent& e, bool selected, bool) {
             EXPECT_EQ(std::string(e.presetName) == "Rumble", selected);
         }},
        {"panner speaker",
         [](BatchPanel& b) {
             gEventsTab.pannerOpen = true;
             b.panel.Frame();
             b.ClickItem("##batchspacepan_Ls");
             gEventsTab.pannerOpen = false;
         },
         [](const TimelineEvent& e, bool selected, bool) {
             EXPECT_EQ(e.panManual && e.panX == -1.0f && e.panY == -1.0f, selected);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeProject(5);
        gDocument.hasBuild = false; // no cache rebuild to wait for
        std::vector<TimelineEvent>& events = gDocument.events.Mutable();
        events[3].shape = ShapeType::Clip;
        SetFixedText(events[0].keywords, "door");
        SetFixedText(events[1].libFilter, "Foley");
        events[1].scaleTuneOverride = 2;
        events[1].panManual = true;
        events[1].panX = 0.5f;
        for (TimelineEvent& e : events)
            e.locked = true;
        gUIState.editing.selectedEvents = {0, 1, 3, 4};
        ClearUndoHistory();
        gUIState.project.projectDirty = false;
        ClearRenderQueue();
        std::vector<std::string> before;
        for (const TimelineEvent& e : events)
            before.push_back(BatchFields(e));
        BatchPanel batch;
        c.act(batch);
        for (size_t i = 0; i < events.size(); ++i) {
            const bool selected = gUIState.editing.selectedEvents.count(static_cast<int32_t>(i)) > 0;
            SCOPED_TRACE(i);
            c.check(events[i], selected, i == 3);
        }
        EXPECT_EQ(BatchFields(events[2]), before[2]) << "an event left out is never touched";
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
        EXPECT_TRUE(gUIState.project.projectDirty);
        PerformUndo();
        for (size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(BatchFields(events[i]), before[i]) << "undo restores event " << i;
    }
    gSavedRecipes.clear();
}

// A recipe keeps every start and asks one rebuild of the events that are
// not Clips; while a busy task runs it is refused without an undo step;
// during an export the batch edits change nothing.
TEST_F(EventListPanelTest, BatchRecipeRebuildsAndWaitsForBusyWork) {
    EventPreset recipe;
    SetFixedText(recipe.name, "Swell");
    recipe.shape = static_cast<int32_t>(ShapeType::Spot);
    gSavedRecipes = {recipe};
    MakeProject(4);
    gDocument.events[2].shape = ShapeType::Clip;
    gDocument.events[2].time = 7.5f;
    gUIState.editing.selectedEvents = {1, 2, 3};
    ClearUndoHistory();
    BatchPanel batch;
    gUIState.workers.busy = true;
    batch.ClickItem("\xef\x9a\x82##bpresetdrop");
    batch.ClickPopupItem({6000, "Spot  Swell##r0"});
    gUIState.workers.busy = false;
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_EQ(gDocument.events[1].presetName[0], '\0');
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::None);

    batch.ClickItem("\xef\x9a\x82##bpresetdrop");
    batch.ClickPopupItem({6000, "Spot  Swell##r0"});
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_FLOAT_EQ(gDocument.events[2].time, 7.5f);
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::Events);
    std::vector<int32_t> expected;
    for (int32_t i : {1, 2, 3})
        if (gDocument.events[static_cast<size_t>(i)].shape != ShapeType::Clip)
            expected.push_back(i);
    EXPECT_EQ(QueuedRender().events, expected);

    gUIState.workers.exportRunning = true;
    BatchSetKeywords("late");
    BatchSetLibraryFilter("Late");
    EXPECT_STRNE(gDocument.events[1].keywords, "late");
    EXPECT_STRNE(gDocument.events[1].libFilter, "Late");
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    gUIState.workers.exportRunning = false;
    gSavedRecipes.clear();
}

// The shared panner opens from the bottom row and its reset hands every
// hand-placed event back to the engine in one step.
TEST_F(EventListPanelTest, BatchPannerOpensAndResets) {
    MakeProject(3);
    gUIState.editing.selectedEvents = {0, 1};
    gDocument.events[1].panManual = true;
    gEventsTab.pannerOpen = false;
    BatchPanel batch;
    EXPECT_FALSE(batch.panel.Find("##inspector", "##batchspacepan").has_value());
    EXPECT_TRUE(batch.panel.Find("##inspector", "##batchkw").has_value());
    batch.ClickItem("##spacemode");
    EXPECT_TRUE(gEventsTab.pannerOpen);
    batch.panel.Frame();
    EXPECT_TRUE(batch.panel.Find("##inspector", "##batchspacepan").has_value());
    EXPECT_FALSE(batch.panel.Find("##inspector", "##batchkw").has_value()) << "the panner takes the keyword rows";
    ClearUndoHistory();
    ResetEventsPan(ValidSelection(gUIState, gDocument));
    EXPECT_FALSE(gDocument.events[1].panManual);
    EXPECT_TRUE(gDocument.events[1].panKept);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    ResetEventsPan(ValidSelection(gUIState, gDocument));
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u) << "nothing hand-placed: no step";
    gEventsTab.pannerOpen = false;
}

TEST(BatchScaleTune, ModeFollowsTheMajority) {
    Document doc;
    doc.events.resize(4);
    UIState ui;
    struct Case {
        std::vector<int32_t> values;
        int32_t mode;
    };
    const Case cases[] = {{{0, 0, 2}, 0}, {{0, 2}, 2}, {{2, 2, 1}, 2}, {{1, 1, 0}, 0}, {{}, 2}};
    for (const Case& c : cases) {
        ui.editing.selectedEvents.clear();
        for (size_t i = 0; i < c.values.size(); ++i) {
            doc.events[i].scaleTuneOverride = c.values[i];
            ui.editing.selectedEvents.insert(static_cast<int32_t>(i));
        }
        EXPECT_EQ(BatchScaleTuneMode(ui, doc), c.mode);
    }
}

// The list with its layer rows (event 1 expanded) beside the timeline, as
// the events tab and the timeline share one frame.
struct ListAndTimeline {
    PanelDriver panel{[](const UILayout& layout) {
        ImGui::BeginChild("##listcolumn", ImVec2(layout.sideColumnRestWidth, layout.upperHeight));
        DrawEventList(ImGui::GetWindowDrawList(), layout);
        ImGui::EndChild();
        static const TimelineCacheSnapshot kNoBlocks;
        DrawTimeline(ImGui::GetWindowDrawList(), layout, kNoBlocks);
    }};
};

// The layer menu offers the channel layouts of a multi-channel file only;
// choosing one marks the file in its library and builds everything again.
TEST_F(EventListPanelTest, LayerMenuChannelLayout) {
    MakeProject(3);
    SfxLibrary library;
    library.name = "Ambiences";
    AnalysedSound quad;
    quad.path = dir / "quad.wav";
    quad.channels = 4;
    AnalysedSound mono;
    mono.path = dir / "mono.wav";
    mono.channels = 1;
    library.files = {quad, mono};
    gLibraryManager.libraries = {library};
    gLibraryManager.channelInfoStale = true;
    gDocument.results[1].filepath = quad.path;
    gDocument.results[1].name = "quad";
    gDocument.results[2].filepath = mono.path;
    gUIState.editing.expandedEvent = 1;
    for (TimelineEvent& e : gDocument.events)
        e.locked = true;
    PanelDriver panel([](const UILayout& layout) { DrawEventList(ImGui::GetWindowDrawList(), layout); });
    const auto menu = panel.Find("##evscroll", {0, 1001, "\xef\x85\x82##lm1"});
    ASSERT_TRUE(menu.has_value());
    panel.Click(*menu);
    panel.Frame();
    const auto layout = panel.Find("##Popup", "Channel layout", 2.0f);
    ASSERT_TRUE(layout.has_value());
    panel.Click(*layout);
    panel.Frame(*layout);
    const auto ambisonic = panel.Find("##Menu", "Ambisonic", 2.0f);
    ASSERT_TRUE(ambisonic.has_value());
    panel.Click(*ambisonic);
    EXPECT_EQ(gLibraryManager.libraries[0].files[0].mark, kInterpretAmbisonic);
    EXPECT_EQ(gLibraryManager.libraries[0].files[1].mark, 0);
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::FullBuild);
    for (const TimelineEvent& e : gDocument.events)
        EXPECT_FALSE(e.locked);
    // An export reads the libraries' readings, and a busy task (a Build)
    // owns the project the new reading must rebuild: the choice is refused
    // with the door's word and the file keeps its reading.
    const struct {
        bool exporting;
        const char* says;
    } jobs[] = {{true, "Editing resumes when the export finishes"}, {false, "Busy \xE2\x80\x94 try again"}};
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.says);
        ClearRenderQueue();
        gUIState.project.statusText.clear();
        gUIState.workers.exportRunning = job.exporting;
        gUIState.workers.busy = !job.exporting;
        EXPECT_FALSE(ChooseFileChannelLayout(quad.path, kInterpretSurround));
        gUIState.workers.exportRunning = false;
        gUIState.workers.busy = false;
        EXPECT_EQ(gLibraryManager.libraries[0].files[0].mark, kInterpretAmbisonic);
        EXPECT_EQ(QueuedRender().kind, RenderRequestKind::None);
        EXPECT_EQ(gUIState.project.statusText, job.says);
    }

    // A mono file's menu has no channel layouts.
    gUIState.editing.expandedEvent = 2;
    panel.Frame();
    panel.Frame();
    const auto monoMenu = panel.Find("##evscroll", {0, 1002, "\xef\x85\x82##lm2"});
    ASSERT_TRUE(monoMenu.has_value());
    panel.Click(*monoMenu);
    panel.Frame();
    EXPECT_TRUE(panel.Find("##Popup", "Delivery", 2.0f).has_value());
    EXPECT_FALSE(panel.Find("##Popup", "Channel layout", 2.0f).has_value());
    gLibraryManager.libraries.clear();
    gLibraryManager.channelInfoStale = true;
}

// The scene row's background button opens the timeline's background popup
// for the chosen scene; its "Empty Fill" adds the scene's background event.
TEST_F(EventListPanelTest, SceneRowAddsABackground) {
    MakeProject(3, 2);
    SetFixedText(gDocument.scenes[1].name, "Chase");
    gDocument.totalDuration = 30.0f;
    gUIState.timeline.viewStart = 0.0f;
    gUIState.timeline.viewSpan = 30.0f;
    ListAndTimeline view;
    EXPECT_FALSE(view.panel.Find("##eventlist", "\xef\x81\xa7##addbg").has_value()) << "only with a scene chosen";
    gUIState.timeline.selectedScene = 1;
    view.panel.Frame();
    const auto add = view.panel.Find("##eventlist", "\xef\x81\xa7##addbg");
    ASSERT_TRUE(add.has_value());
    view.panel.Click(*add);
    EXPECT_EQ(gUIState.timeline.backgroundScene, 1);
    view.panel.Frame();
    const auto fill = view.panel.Find("##Popup", "\xef\x9d\xb3  Empty Fill##r100", 2.0f);
    const size_t before = gDocument.events.size();
    ASSERT_TRUE(fill.has_value()) << "the background popup did not open";
    view.panel.Click(*fill);
    ASSERT_EQ(gDocument.events.size(), before + 1);
    EXPECT_TRUE(gDocument.events.back().sceneFill);
    EXPECT_EQ(gDocument.events.back().sceneLink, 1);
}

// "+" saves the work area as a scene and opens the timeline's name field on
// it with the keyboard there; once the name is entered the background popup
// follows. "All" lets go of the scene and of a zoom into it.
TEST_F(EventListPanelTest, SavedSceneIsNamedInPlaceThenOffersABackground) {
    MakeProject(3);
    gDocument.totalDuration = 30.0f;
    gUIState.timeline.viewStart = 0.0f;
    gUIState.timeline.viewSpan = 30.0f;
    gUIState.timeline.selectedScene = -1;
    gUIState.timeline.workAreaIn = 2.0f;
    gUIState.timeline.workAreaOut = 5.0f;
    ListAndTimeline view;
    const auto add = view.panel.Find("##eventlist", "\xef\x81\xa7##scadd");
    ASSERT_TRUE(add.has_value());
    view.panel.Click(*add);
    ASSERT_EQ(gDocument.scenes.size(), 1u);
    EXPECT_EQ(gUIState.timeline.renameScene, 0);
    EXPECT_TRUE(gUIState.timeline.renameNew);
    view.panel.Frame();
    view.panel.Frame();
    EXPECT_FALSE(gUIState.timeline.renameFocus) << "the name field never took the keyboard";
    ImGui::GetIO().AddInputCharacter('X');
    view.panel.Frame();
    view.panel.PressKey(257);  // Enter
    view.panel.Frame();
    EXPECT_STREQ(gDocument.scenes[0].name, "X");
    EXPECT_EQ(gUIState.timeline.renameScene, -1);
    EXPECT_EQ(gUIState.timeline.backgroundScene, 0);
    EXPECT_TRUE(view.panel.Find("##Popup", "\xef\x9d\xb3  Empty Fill##r100", 2.0f).has_value())
        << "the background popup did not follow the name";
    gUIState.timeline.backgroundScene = -1;
    view.panel.PressKey(256);  // Escape closes the popup

    // Zoomed into the scene, then "All".
    gUIState.timeline.selectedScene = 0;
    gUIState.timeline.sceneZoomStart = 0.0f;
    gUIState.timeline.sceneZoomSpan = 30.0f;
    view.panel.Frame();
    const auto combo = view.panel.Find("##eventlist", "##scenes");
    ASSERT_TRUE(combo.has_value());
    view.panel.Click(*combo);
    const auto all = view.panel.Find("##Combo", "All", 2.0f);
    ASSERT_TRUE(all.has_value());
    view.panel.Click(*all);
    EXPECT_EQ(gUIState.timeline.selectedScene, -1);
    EXPECT_FLOAT_EQ(gUIState.timeline.sceneZoomStart, -1.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.sceneZoomSpan, -1.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 30.0f);
}

// Choosing a scene while stopped shows its first picture; playing a layer
// alone starts the picture at the layer's start.
TEST_F(EventListPanelTest, ChosenSceneAndLayerAloneMoveThePicture) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ASSERT_TRUE(LoadLiveStepVideo(dir / "picture.mp4", 4, 0.0f));
    VideoPlayer& player = gLiveVideoPlayer;
    MakeProject(4, 2);
    gDocument.scenes[1].inTime = 2.0f;
    gDocument.scenes[1].outTime = 3.0f;
    SetFixedText(gDocument.scenes[0].name, "Intro");
    SetFixedText(gDocument.scenes[1].name, "Chase");
    gDocument.totalDuration = 8.0f;
    RenderLayerBlocks();
    gUIState.transport.playing = false;
    PanelDriver panel([](const UILayout& layout) { DrawEventList(ImGui::GetWindowDrawList(), layout); });
    const auto combo = panel.Find("##eventlist", "##scenes");
    ASSERT_TRUE(combo.has_value());
    panel.Click(*combo);
    panel.Frame();
    const auto chase = panel.Find("##Combo", {8001, "Chase"}, 2.0f);
    ASSERT_TRUE(chase.has_value());
    panel.Click(*chase);
    EXPECT_EQ(gUIState.timeline.selectedScene, 1);
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 2.0f);
    // The decoder catches up with the seek on its own thread.
    for (int i = 0; i < 500 && (VideoSeekPending(player) || std::fabs(player.currentTime - 2.0f) > 0.05f); ++i) {
        VideoUpdate(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NEAR(player.currentTime, 2.0f, 0.05f);
    EXPECT_FALSE(VideoIsPlaying(player));

    // Event 1's layer starts at 1 s: playing it alone plays the picture.
    gUIState.timeline.selectedScene = -1;
    gUIState.editing.expandedEvent = 1;
    panel.Frame();
    panel.Frame();
    const auto name = panel.Find("##evscroll", {0, 1001, "##name"});
    ASSERT_TRUE(name.has_value());
    panel.Click(*name);
    EXPECT_EQ(gUIState.timeline.soloLayer, 1);
    EXPECT_TRUE(gUIState.transport.playing);
    EXPECT_TRUE(VideoIsPlaying(player));
    gUIState.transport.playing = false;
    gAudioEngine.playing.store(false);
    gAudioEngine.soloBlock.store(-1);
    VideoUnload(player);
}

} // namespace

// Bounce to Clip and the Export Variations submenu, chosen in the menu on
// a project the real engines built and rendered.
TEST_F(EventListPanelTest, ContextMenuBouncesAndExportsVariations) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0}, {"Creak.wav", 2.0f, 1.0, 550.0}}));
    MenuPanel menu;
    gUIState.editing.selectedEvents = {0, 1};
    testing::internal::CaptureStdout();
    menu.Choose("\xee\x91\xba  Bounce to Clip");
    EXPECT_TRUE(gUIState.workers.busy.load()) << "the bounce renders as a busy task";
    ASSERT_TRUE(RunBusyTaskToEnd());
    FinishBounce();
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Clip);
    EXPECT_TRUE(gDocument.events[0].locked);

    // The submenu opens on hover; its export item queues the run that the
    // frame driver starts.
    gUIState.prefs.varCount = 3;
    menu.open = true;
    menu.panel.Frame();
    const auto submenu = menu.panel.Find("##Popup", "Export Variations", 2.0f);
    ASSERT_TRUE(submenu.has_value());
    for (int i = 0; i < 4; ++i) menu.panel.Frame(*submenu);
    EXPECT_STRNE(gUIState.panels.variationName, "") << "the name is filled when the submenu opens";
    const auto item = menu.panel.Find("##Menu_00", "\xee\x93\x80  Export 3", 2.0f);
    ASSERT_TRUE(item.has_value());
    menu.panel.Click(*item);
    EXPECT_TRUE(gUIState.panels.variationRequest);
    EXPECT_EQ(gUIState.panels.variationSelection, std::set<int32_t>{0});
    StartRequestedVariations();
    ASSERT_TRUE(gUIState.workers.busy.load());
    EXPECT_STREQ(gUIState.workers.busyLabel, "Rendering 3 variations\xE2\x80\xA6");
    ASSERT_TRUE(RunBusyTaskToEnd());
    FinishVariations();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.project.statusText, "Exported 3 variations");
    EXPECT_EQ(gDocument.events.size(), 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        gAudioEngine.blocks.clear();
        gAudioEngine.blockFadeIns.clear();
        gAudioEngine.blockFadeOuts.clear();
    }
}
