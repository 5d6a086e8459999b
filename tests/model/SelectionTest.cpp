/*
 * Checks how clicks change the event selection held in UIState: plain and single clicks, ranges,
 * toggles and clearing. Each test starts from a prepared state with "Doors" linked and the Export
 * tab open, performs an action, then compares the selected set, the primary event, the side tab
 * and the scroll request. The selection holds event indices, and the primary event also serves as
 * the anchor for a range.
 */
#include "model/Selection.h"

#include "model/FixedText.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Eight events; 2, 5 and 7 form the linked group "Doors" (start times 4, 1, 1),
// 3 and 4 the unlinked group "Wind".
std::vector<TimelineEvent> Events() {
    std::vector<TimelineEvent> events(8);
    // Times 10 to 17 by default; the Doors events are then moved to 4, 1 and 1, so that the
    // earliest start is shared by 5 and 7.
    for (size_t i = 0; i < events.size(); ++i) events[i].time = 10.0f + static_cast<float>(i);
    const int doors[] = {2, 5, 7};
    const float times[] = {4.0f, 1.0f, 1.0f};
    for (int k = 0; k < 3; ++k) {
        SetFixedText(events[doors[k]].folder, "Doors");
        events[doors[k]].time = times[k];
    }
    SetFixedText(events[3].folder, "Wind");
    SetFixedText(events[4].folder, "Wind");
    return events;
}

void Prepare(UIState& ui) {
    ui.editing.linkedGroups = {"Doors"};
    // Starting on another tab makes a switch to Events visible, and equally shows when no switch
    // happened.
    ui.panels.sideTab = SideTab::Export;
}

}  // namespace

TEST(Selection, Clicks) {
    const auto events = Events();
    struct Case {
        const char* what;
        int32_t index;
        bool single;
        std::set<int32_t> selected;
        int32_t primary;
    };
    // Clicking 2 selects the linked group, but 5 and 7 start earlier at 1, and the lower index 5
    // becomes primary. Clicking 7 ties with 5 on time, and there the click decides.
    const Case cases[] = {
        {"linked group, earliest lowest index becomes primary", 2, false, {2, 5, 7}, 5},
        {"linked group, the clicked event wins a tie", 7, false, {2, 5, 7}, 7},
        {"Alt: only the clicked event", 7, true, {7}, 7},
        {"unlinked group: only the clicked event", 3, false, {3}, 3},
        {"no group", 0, false, {0}, 0},
        {"beyond the events", 20, false, {20}, 20},
    };
    for (const Case& c : cases) {
        UIState ui;
        Prepare(ui);
        ui.editing.scrollToPrimary = false;
        SelectEventMulti(ui, c.index, events, c.single);
        EXPECT_EQ(ui.editing.selectedEvents, c.selected) << c.what;
        EXPECT_EQ(ui.editing.primaryEvent, c.primary) << c.what;
        EXPECT_EQ(ui.panels.sideTab, SideTab::Events) << c.what;
        EXPECT_TRUE(ui.editing.scrollToPrimary) << c.what;
    }
}

TEST(Selection, SelectNothing) {
    UIState ui;
    Prepare(ui);
    ui.editing.selectedEvents = {1, 2};
    ui.editing.primaryEvent = 2;
    // A negative index clears the selection and leaves the tab alone, yet still ends with the
    // scroll request set.
    SelectEvent(ui, -1);
    EXPECT_TRUE(ui.editing.selectedEvents.empty());
    EXPECT_EQ(ui.editing.primaryEvent, -1);
    EXPECT_EQ(ui.panels.sideTab, SideTab::Export);
    EXPECT_TRUE(ui.editing.scrollToPrimary);
}

TEST(Selection, Range) {
    // Ranges follow the rows as displayed, not the indices: from 1 to 0 spans rows 1 to 3, which
    // hold events 1, 3 and 0.
    const std::vector<int32_t> order = {4, 1, 3, 0};
    struct Case {
        const char* what;
        int32_t anchor, clicked;
        std::set<int32_t> selected;
        int32_t primary;
        bool scrolls;
    };
    const Case cases[] = {
        {"between anchor and click in row order", 1, 0, {0, 1, 3}, 1, false},
        {"backwards", 0, 4, {0, 1, 3, 4}, 0, false},
        {"anchor hidden: just the click", 6, 3, {3}, 3, true},
        {"no anchor: just the click", -1, 3, {3}, 3, true},
    };
    for (const Case& c : cases) {
        UIState ui;
        Prepare(ui);
        // Event 7 must vanish in each case, since a range replaces the old selection.
        ui.editing.selectedEvents = {7};
        ui.editing.primaryEvent = c.anchor;
        ui.editing.scrollToPrimary = false;
        SelectEventRange(ui, c.clicked, order);
        EXPECT_EQ(ui.editing.selectedEvents, c.selected) << c.what;
        // A visible anchor stays primary, so a further range starts from the same event.
        EXPECT_EQ(ui.editing.primaryEvent, c.primary) << c.what;
        EXPECT_EQ(ui.editing.scrollToPrimary, c.scrolls) << c.what;
    }
}

TEST(Selection, Toggle) {
    UIState ui;
    Prepare(ui);
    ui.editing.selectedEvents = {3};
    ToggleSelectEvent(ui, 3);  // the only one, off
    EXPECT_TRUE(ui.editing.selectedEvents.empty());
    // Toggling off empties the set but keeps 3 as primary, so the primary event need not be
    // selected.
    EXPECT_EQ(ui.editing.primaryEvent, 3);
    EXPECT_EQ(ui.panels.sideTab, SideTab::Export);
    EXPECT_FALSE(ui.editing.scrollToPrimary);
    ToggleSelectEvent(ui, 5);
    ToggleSelectEvent(ui, 1);
    EXPECT_EQ(ui.editing.selectedEvents, (std::set<int32_t>{1, 5}));
    EXPECT_EQ(ui.editing.primaryEvent, 1);
    EXPECT_EQ(ui.panels.sideTab, SideTab::Events);
    EXPECT_TRUE(IsSelected(ui, 5));
    EXPECT_FALSE(IsSelected(ui, 3));
}

TEST(Selection, LinkedGroupNames) {
    UIState ui;
    Prepare(ui);
    // Even when the set itself contains an empty name, it must not count as a linked group.
    ui.editing.linkedGroups.insert("");
    EXPECT_FALSE(IsLinkedGroupName(ui, ""));
    EXPECT_FALSE(IsLinkedGroupName(ui, nullptr));
    EXPECT_FALSE(IsLinkedGroupName(ui, "doors"));
    EXPECT_TRUE(IsLinkedGroupName(ui, "Doors"));
}
