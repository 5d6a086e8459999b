/*
 * Checks how channels are counted, mapped and named inside one bus, and then how several busses
 * are laid end to end. The helpers build a TrackGroup from a slot list, so the expected numbers
 * can be added up from the declarations in the test.
 */
#include "model/BusChannels.h"

#include "model/FixedText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TrackGroup Group(const char* name, std::initializer_list<TrackSlot> slots) {
    TrackGroup g;
    SetFixedText(g.name, name);
    // Slots are appended in list order and slotCount grows with them; the list must fit in
    // g.slots, since nothing is checked here.
    for (const TrackSlot& s : slots) g.slots[g.slotCount++] = s;
    return g;
}

TrackSlot Slot(int32_t n, int32_t fmt, const char* label = "") {
    TrackSlot s;
    s.n = n;
    s.fmt = fmt;
    SetFixedText(s.label, label);
    return s;
}

std::string Name(const TrackGroup& g, uint32_t channel) {
    char buffer[96];
    DeclaredTrackName(g, channel, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

TEST(BusChannels, ChannelCountForLayout) {
    // Pairs of layout code and channel count. Codes outside 0 to 3, here 7 and -1, fall back to
    // two channels.
    const int32_t expected[][2] = {{0, 1}, {1, 2}, {2, 6}, {3, 8}, {7, 2}, {-1, 2}};
    for (auto [code, channels] : expected) EXPECT_EQ(ChannelCountForLayout(code), channels) << code;
}

TEST(BusChannels, DeclaredSlots) {
    // The widths add up to 2 + 0 + 2 + 1 = 5, so channels 0-1 fall in the first slot, 2-3 in the
    // third and 4 in the last, whose fmt 9 comes back as 3.
    TrackGroup g = Group("FX A", {Slot(2, 1, "Dlg"), Slot(0, 3), Slot(2, 0), Slot(1, 9)});
    EXPECT_EQ(TemplateBusChannels(g), 5);
    int32_t code = -5;
    EXPECT_TRUE(DeclaredChannelToSubTrack(g, 1, code));
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(DeclaredChannelToSubTrack(g, 2, code));  // the zero slot is skipped
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(DeclaredChannelToSubTrack(g, 4, code));
    EXPECT_EQ(code, 3);  // clamped
    EXPECT_FALSE(DeclaredChannelToSubTrack(g, 5, code));
    EXPECT_FALSE(DeclaredChannelToSubTrack(g, -1, code));
    EXPECT_EQ(Name(g, 0), "FX A Dlg 1");
    EXPECT_EQ(Name(g, 1), "FX A Dlg 2");
    // The third slot has no label, so the name falls back to the bus name and the one-based
    // channel in two digits. Channel 40, past all slots, takes the same form.
    EXPECT_EQ(Name(g, 2), "FX A 03");
    EXPECT_EQ(Name(g, 40), "FX A 41");

    TrackGroup autoBus = Group("Music", {});
    EXPECT_EQ(TemplateBusChannels(autoBus), 0);
    EXPECT_FALSE(DeclaredChannelToSubTrack(autoBus, 0, code));
    EXPECT_EQ(Name(autoBus, 0), "Music 01");

    TrackGroup negative = Group("N", {Slot(-3, 1), Slot(2, 1)});
    EXPECT_EQ(TemplateBusChannels(negative), -1);  // as declared, no clamping
}

TEST(BusChannels, FirstTracksAndTotals) {
    TrackLayout layout;  // three busses
    layout.groups[0].tracksInUse = 2;
    layout.groups[1].tracksInUse = 0;  // declares 4 but holds nothing: width 0
    layout.groups[1].slotCount = 2;
    layout.groups[2].tracksInUse = 1;
    layout.groups[2].slotCount = 1;
    layout.groups[2].slots[0].n = 6;
    // The walk is bus 2 (width 6), bus 1 (width 0), bus 0 (width 2, from tracksInUse, as it
    // declares no slots). The first tracks are therefore 0, 6 and 6, and the total is 8.
    layout.busOrder[0] = 2, layout.busOrder[1] = 9, layout.busOrder[2] = 0;  // 9 is stale: position 1
    EXPECT_EQ(GroupFirstTrack(layout, 2), 0);
    EXPECT_EQ(GroupFirstTrack(layout, 1), 6);
    EXPECT_EQ(GroupFirstTrack(layout, 0), 6);
    EXPECT_EQ(GroupFirstTrack(layout, 5), 8);  // never shown: after everything
    EXPECT_EQ(TotalBusChannels(layout), 8u);
    // The groups stay filled, but with busCount 0 none of them counts.
    layout.busCount = 0;
    EXPECT_EQ(GroupFirstTrack(layout, 0), 0);
    EXPECT_EQ(TotalBusChannels(layout), 0u);
}
