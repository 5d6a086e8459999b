/*
 * Covers how events find their bus, how busses are ordered, measured and removed, and how a
 * template replaces the layout. The plain tests work on a local TrackLayout. Those using the
 * TrackLayoutOps fixture change gDocument, gUIState and the template globals, and read back the
 * engine calls that the fixture's hooks record. Two kinds of number meet here: a bus's position in
 * groups, and its busId, which events and shapeHome refer to.
 */
#include "model/TrackLayout.h"

#include "model/EngineHooks.h"
#include "model/FixedText.h"
#include "model/UIState.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// A groupOverride of -1 means no explicit bus, so the event goes to the home bus of its shape.
TimelineEvent EventOf(ShapeType shape, int32_t groupOverride = -1) {
    TimelineEvent e;
    e.shape = shape;
    e.groupOverride = groupOverride;
    return e;
}

// Resets the application globals these operations touch, and records what
// they ask of the engine.
class TrackLayoutOps : public ::testing::Test {
protected:
    void SetUp() override {
        gDocument = Document();
        gUIState.project.projectDirty = false;
        for (bool& shown : gUIState.panels.busVisible) shown = false;
        ResetBusTemplates();
        gEngineHooks = EngineHooks();
        // The map keeps the last target for each bus, while the vector below keeps every reset in
        // call order, repeats included.
        gEngineHooks.setBusTargetLUFS = [this](int32_t bus, float lufs) { targets[bus] = lufs; };
        gEngineHooks.resetBusMix = [this](int32_t bus) { resets.push_back(bus); };
    }
    void TearDown() override {
        // The hooks capture this fixture, so they must be gone before it is destroyed.
        gEngineHooks = EngineHooks();
        ResetBusTemplates();
        gDocument = Document();
    }

    static BusTemplate Template(std::vector<const char*> names) {
        BusTemplate t;
        t.name = "T";
        t.busCount = static_cast<int32_t>(names.size());
        // Each bus gets values that tell its position: bus 1 has target -21 and bus 2 has color 6.
        // Names past the sixteenth would be counted in busCount but not stored.
        for (size_t i = 0; i < names.size() && i < 16; ++i) {
            SetFixedText(t.buses[i].name, names[i]);
            t.buses[i].targetLUFS = -20.0f - static_cast<float>(i);
            t.buses[i].colorIdx = static_cast<int32_t>(i) + 4;
        }
        return t;
    }

    std::map<int32_t, float> targets;
    std::vector<int32_t> resets;
};

}  // namespace

TEST(TrackLayout, BusOfEventInTheDefaultLayout) {
    TrackLayout layout;
    EXPECT_EQ(layout.busCount, 3);
    EXPECT_EQ(BusOfEvent(layout, EventOf(ShapeType::Fill)), 2);
    EXPECT_EQ(BusOfEvent(layout, EventOf(ShapeType::Scatter)), 0);
    EXPECT_EQ(BusOfEvent(layout, EventOf(ShapeType::Spot, 1)), 1);   // explicit bus
    EXPECT_EQ(BusOfEvent(layout, EventOf(ShapeType::Bloom, 42)), 1); // unknown id: home bus
}

TEST(TrackLayout, HomeBusFallbacks) {
    TrackLayout layout;
    layout.busOrder[0] = 2;
    layout.busOrder[1] = 0;
    layout.busOrder[2] = 1;
    // No bus has the id 77, so every shape has to use the fallback: the bus shown last for Bed and
    // Fill, the one shown first for the others.
    for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = 77;  // a removed bus
    struct Case {
        int32_t shape, bus;
    };
    const Case cases[] = {
        {ShapeIndex(ShapeType::Bed), 1}, {ShapeIndex(ShapeType::Fill), 1},  // shown last
        {ShapeIndex(ShapeType::Spot), 2}, {ShapeIndex(ShapeType::Clip), 2}, // shown first
        {9, 2}, {-1, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(DefaultBusForKind(layout, c.shape), c.bus) << c.shape;

    layout.busOrder[2] = 9;  // stale: the last position stands for itself
    layout.busOrder[0] = -3;
    // The stale 9 sits at position 2, so the answer is bus 2; in the same way the -3 at position 0
    // gives bus 0.
    EXPECT_EQ(DefaultBusForKind(layout, ShapeIndex(ShapeType::Bed)), 2);
    EXPECT_EQ(DefaultBusForKind(layout, ShapeIndex(ShapeType::Spot)), 0);

    layout.busCount = 0;
    // With no busses the answer is 0 for every shape, including one step outside the range at both
    // ends.
    for (int s = -1; s <= kShapeTypeCount; ++s) EXPECT_EQ(DefaultBusForKind(layout, s), 0);
    EXPECT_EQ(BusOfEvent(layout, EventOf(ShapeType::Bed, 0)), 0);
    EXPECT_EQ(DisplayBusIndex(layout, 0), 0);
}

TEST(TrackLayout, DisplayBusIndex) {
    TrackLayout layout;
    layout.busOrder[0] = 2;
    // 5 is not below the bus count of 3, so position 1 stands for itself. Positions outside the
    // layout give 0.
    layout.busOrder[1] = 5;  // stale
    EXPECT_EQ(DisplayBusIndex(layout, 0), 2);
    EXPECT_EQ(DisplayBusIndex(layout, 1), 1);
    EXPECT_EQ(DisplayBusIndex(layout, 2), 2);
    EXPECT_EQ(DisplayBusIndex(layout, 3), 0);
    EXPECT_EQ(DisplayBusIndex(layout, -1), 0);
}

TEST(TrackLayout, BusWidth) {
    TrackLayout layout;
    layout.groups[0].tracksInUse = 3;  // Auto bus
    layout.groups[1].slotCount = 2;    // 2 x stereo
    layout.groups[1].tracksInUse = 1;
    layout.groups[2].slotCount = 2;    // declares but holds no layers
    // An Auto bus is as wide as its tracks in use. A bus with declared slots takes the declared
    // width, 2 x 2 = 4, even with one track in use, but drops to 0 when it holds nothing.
    EXPECT_EQ(BusWidth(layout, 0), 3);
    EXPECT_EQ(BusWidth(layout, 1), 4);
    EXPECT_EQ(BusWidth(layout, 2), 0);
    EXPECT_EQ(BusWidth(layout, -1), 0);
    EXPECT_EQ(BusWidth(layout, 16), 0);
}

TEST(TrackLayout, RecountGroupTracks) {
    TrackLayout layout;
    // A leftover count that the recount must bring back to 0, since no layer is in group 1.
    layout.groups[1].tracksInUse = 9;
    std::vector<Result> layers(4);
    // The count is the highest track plus one, not the number of layers: tracks 2 and 0 give 3.
    layers[0].group = 0, layers[0].groupTrack = 2;
    layers[1].group = 0, layers[1].groupTrack = 0;
    layers[2].group = 7, layers[2].groupTrack = 5;   // beyond busCount
    layers[3].group = -1, layers[3].groupTrack = 5;
    RecountGroupTracks(layout, layers);
    EXPECT_EQ(layout.groups[0].tracksInUse, 3);
    EXPECT_EQ(layout.groups[1].tracksInUse, 0);
    EXPECT_EQ(layout.groups[7].tracksInUse, 0);
}

TEST(TrackLayout, RemoveBusFromOrder) {
    TrackLayout layout;
    layout.busCount = 4;
    const int32_t order[] = {3, 1, 0, 2};
    for (int i = 0; i < 4; ++i) layout.busOrder[i] = order[i];
    // Taking bus 1 out of 3, 1, 0, 2 leaves 3, 0, 2. Busses above it move down one, so the order
    // becomes 2, 0, 1.
    RemoveBusFromOrder(layout, 1);
    EXPECT_EQ(layout.busCount, 3);
    EXPECT_EQ(layout.busOrder[0], 2);
    EXPECT_EQ(layout.busOrder[1], 0);
    EXPECT_EQ(layout.busOrder[2], 1);
}

TEST_F(TrackLayoutOps, ApplyTemplateKeepsExplicitBussesByName) {
    gDocument.events = {EventOf(ShapeType::Spot, 1),  // "FX B"
                        EventOf(ShapeType::Spot, 0),  // "FX A": not in the template
                        EventOf(ShapeType::Spot, 55), // unknown id
                        EventOf(ShapeType::Spot)};
    BusTemplate t = Template({"Dialogue", "FX B", "Music"});
    t.busOrder[0] = 2, t.busOrder[1] = 0, t.busOrder[2] = 1;
    t.shapeHome[ShapeIndex(ShapeType::Bed)] = 9;     // clamped to the last bus
    t.shapeHome[ShapeIndex(ShapeType::Fill)] = -2;   // negative: bus 0
    t.shapeHome[ShapeIndex(ShapeType::Bloom)] = 1;
    t.buses[1].slotCount = 1;
    t.buses[1].slots[0].n = 6;
    t.buses[1].slots[0].fmt = 2;

    // Returns how many events lost their explicit bus: the "FX A" one and the unknown id. The
    // fourth event had none to lose.
    EXPECT_EQ(ApplyTrackLayout(t), 2);
    // A reference into gDocument, so the checks after the second apply see the new layout.
    const TrackLayout& layout = gDocument.trackLayout;
    EXPECT_EQ(layout.busCount, 3);
    // The three busses took the ids 3, 4 and 5. Old ids are not handed out again, so a leftover
    // reference cannot hit a new bus by chance.
    EXPECT_EQ(layout.nextBusId, 6);
    EXPECT_STREQ(layout.groups[1].name, "FX B");
    EXPECT_EQ(layout.groups[1].busId, 4);
    EXPECT_EQ(layout.groups[1].slotCount, 1);
    EXPECT_EQ(layout.groups[1].slots[0].n, 6);
    EXPECT_EQ(layout.groups[2].colorIdx, 6);
    EXPECT_EQ(layout.busOrder[0], 2);
    EXPECT_EQ(gDocument.events[0].groupOverride, 4);  // followed its name to the new id
    EXPECT_EQ(gDocument.events[1].groupOverride, -1);
    EXPECT_EQ(gDocument.events[2].groupOverride, -1);
    EXPECT_EQ(gDocument.events[3].groupOverride, -1);
    // The template stores home busses as positions, while the layout stores them as ids.
    EXPECT_EQ(layout.shapeHome[ShapeIndex(ShapeType::Bed)], layout.groups[2].busId);
    EXPECT_EQ(layout.shapeHome[ShapeIndex(ShapeType::Fill)], layout.groups[0].busId);
    EXPECT_EQ(layout.shapeHome[ShapeIndex(ShapeType::Bloom)], layout.groups[1].busId);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_FLOAT_EQ(targets[1], -21.0f);
    EXPECT_EQ(resets, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(gUIState.panels.busVisible[2]);
    EXPECT_FALSE(gUIState.panels.busVisible[3]);

    // Applying again hands out fresh ids once more.
    EXPECT_EQ(ApplyTrackLayout(t), 0);
    // This round used 6, 7 and 8, which puts "FX B" at 7. Nothing was dropped, because the two
    // lost events already stood at -1.
    EXPECT_EQ(layout.nextBusId, 9);
    EXPECT_EQ(gDocument.events[0].groupOverride, 7);
}

TEST_F(TrackLayoutOps, ApplyTemplateClampsTheBusCount) {
    BusTemplate wide = Template({});
    // Set by hand to go past the 16 busses a layout can hold; the count is cut to 16, and 0 is
    // raised to 1.
    wide.busCount = 20;
    ApplyTrackLayout(wide);
    EXPECT_EQ(gDocument.trackLayout.busCount, 16);
    BusTemplate none = Template({});
    none.busCount = 0;
    ApplyTrackLayout(none);
    EXPECT_EQ(gDocument.trackLayout.busCount, 1);
}

TEST_F(TrackLayoutOps, NewProjectDefaults) {
    gDocument.trackLayout.busCount = 7;
    ApplyNewProjectDefaults();
    EXPECT_EQ(gDocument.trackLayout.busCount, 3);
    EXPECT_FLOAT_EQ(targets[0], -16.0f);
    EXPECT_FLOAT_EQ(targets[2], -48.0f);
    EXPECT_TRUE(gCurrentLayoutName.empty());

    // With a default template: its layout, its name, and not marked changed.
    gBusTemplates.push_back(Template({"Other"}));
    gBusTemplates.back().name = "Other";
    gBusTemplates.push_back(Template({"Dlg", "Fx"}));
    gBusTemplates.back().name = "Film";
    gDefaultLayoutName = "Film";
    ApplyNewProjectDefaults();
    EXPECT_EQ(gDocument.trackLayout.busCount, 2);
    EXPECT_STREQ(gDocument.trackLayout.groups[0].name, "Dlg");
    EXPECT_EQ(gCurrentLayoutName, "Film");
    // ApplyTrackLayout marks the project changed, so using it for a new project must not leave
    // that mark behind.
    EXPECT_FALSE(gUIState.project.projectDirty);

    // The case differs from "Film", so nothing matches and the lookup gives null.
    gDefaultLayoutName = "film";  // byte for byte
    EXPECT_EQ(DefaultDeliveryTemplate(), nullptr);
}
