// The library tab, headless: the card order and file counts, plain, Shift
// and Super selection, the shifts after a removal, renaming through the
// card's menu (filters of events and recipes follow only a rename that
// reached the disk), removal with its confirmation, the actions held back
// while an export runs, the missing-sources section and its relink
// messages, the save-palette mode and its names, the spectral coverage and
// the palette filter popup; every disabled control saying why on hover.
#include "ui/panels/LibraryTab.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "presets/Recipes.h"
#include "session/EditCommands.h"
#include "support/LibraryFixtures.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"
#include "ui/MainFrame.h"
#include "ui/panels/MissingSourcesPanel.h"
#include "session/SourceRefresh.h"
#include "ui/panels/PalettePopup.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/SavePalette.h"
#include "ui/panels/SpectralCoverage.h"
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"
#include "support/ImGuiHeadless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// The seed is fixed, so a library depends only on the arguments given. The folder is just a path
// in the struct: nothing is created on disk, and a test that needs an index file has to write it
// itself.
SfxLibrary NamedLibrary(const std::string& name, size_t files = 0, bool enabled = true) {
    SfxLibrary library = MakeSyntheticLibrary(name, files, 7);
    library.name = name;
    library.folder = "/sfx/" + name;
    library.enabled = enabled;
    return library;
}

// LibraryDisplayOrder returns indices into the manager's list and leaves the list as it is. The
// names are looked up through those indices, so the result is what the user reads from top to
// bottom.
std::vector<std::string> DisplayedNames() {
    std::vector<std::string> names;
    for (int32_t i : LibraryDisplayOrder(gLibraryManager.libraries))
        names.push_back(gLibraryManager.libraries[static_cast<size_t>(i)].name);
    return names;
}

// ImGui IDs are hashed from the full label, icon bytes included, so a lookup must build exactly
// the text that the tab draws.
std::string MenuLabel(unsigned int icon, const char* text) { return std::string(Icon(icon).bytes) + text; }

// The tab, the library manager and the UI state are globals, so SetUp puts back each field these
// tests depend on and TearDown undoes what could reach another suite. One test runs the pair
// several times within its body, so both must stay repeatable.
class LibraryTabTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gLibraryTab.savePaletteMode = false;
        // For renameIndex, anchor and confirmRemove, -1 means none, because 0 is a valid library
        // index.
        gLibraryTab.renameIndex = -1;
        gLibraryTab.selection.clear();
        gLibraryTab.anchor = -1;
        gLibraryTab.notice[0] = '\0';
        gLibraryTab.confirmRemove = -1;
        gLibraryTab.pendingRelinkId.clear();
        gLibraryTab.pendingRelinkPath.clear();
        gLibraryTab.saveGroups = PaletteSaveGroups{};
        // Index files go to a folder inside the test's temporary directory, so renames and
        // removals work on real files without touching a user's libraries.
        gLibraryManager.librariesFolder = dir / "libs";
        fs::create_directories(gLibraryManager.librariesFolder);
        gUIState.workers.exportRunning = false;
        gUIState.panels.missingSources.clear();
        gSpectralCoverage = SpectralCoverage{};
    }
    void TearDown() override {
        // The project fixture resets the libraries and the project state.
        gMainFrame.openFileDialog = nullptr;
        // Both dialog hooks may hold references to locals of the finished test, so they are
        // dropped here, where it also happens after a failed ASSERT.
        gMainFrame.browseForFolder = nullptr;
        gUIState.workers.exportRunning = false;
        gUIState.panels.missingSources.clear();
        gLibraryManager.librariesFolder.clear();
        gSavedRecipes.clear();
        ProjectCommandTest::TearDown();
    }
    // The libraries, each with its index written.
    void AddLibraries(std::initializer_list<const char*> names) {
        // The index files matter because the rename and removal tests check the disk as well as
        // the list. A failed ASSERT leaves only this helper, not the test that called it.
        for (const char* name : names) {
            SfxLibrary library = NamedLibrary(name, 3);
            ASSERT_TRUE(SaveLibraryIndex(library, LibraryIndexPath(gLibraryManager.librariesFolder, name)));
            gLibraryManager.libraries.push_back(std::move(library));
        }
    }
    // A card has no label of its own to look up, so its place is derived from its check box: 120
    // pixels to the right and 2 down lands on the card but off the box. The index is the position
    // in the manager's list, not the displayed row.
    static std::optional<ImVec2> CardPoint(PanelDriver& panel, int32_t index) {
        const auto box = panel.Find("##libscroll", {index, "##en"});
        if (!box)
            return std::nullopt;
        return ImVec2(box->x + 120, box->y + 2);
    }
    // Opens library index's menu and clicks its entry.
    static bool ChooseMenuEntry(PanelDriver& panel, int32_t index, const std::string& entry) {
        // The library's index comes first in the ID path and tells the cards' otherwise identical
        // menu buttons apart.
        const std::string ctx = MenuLabel(0xF142, "##ctx");
        const auto button = panel.Find("##libscroll", {index, ctx.c_str()});
        if (!button) {
            ADD_FAILURE() << "no menu button on card " << index;
            return false;
        }
        panel.Click(*button);
        // The menu is a popup with its own window, so the entry is looked up there and only after
        // the click that opens it.
        const auto item = panel.Find("##Popup", entry.c_str(), 2.0f);
        if (!item) {
            ADD_FAILURE() << "no menu entry " << entry;
            return false;
        }
        panel.Click(*item);
        // True means the entry was found and clicked. A disabled entry gives true as well, which
        // the export test relies on, so callers check the effect themselves.
        return true;
    }
};

// The driver draws the tab from global state, so tests can raise flags or change the library list
// between two frames of the same panel.
PanelDriver LibraryPanel() {
    return PanelDriver([](const UILayout& layout) { DrawLibraryTab(ImGui::GetWindowDrawList(), layout); });
}

} // namespace

// [SECTION] Order, counts and selection

TEST(LibraryTabTables, DisplayOrderFoldsCaseAndPutsPrefixesFirst) {
    // Without regard to case, "ALPHA2" starts with "alpha" and so comes right after it, and both
    // come before "Beta".
    gLibraryManager.libraries = {NamedLibrary("alpha"), NamedLibrary("Beta"), NamedLibrary("ALPHA2")};
    EXPECT_THAT(DisplayedNames(), ElementsAre("alpha", "ALPHA2", "Beta"));
    // "Rain" is a prefix of the other two and comes first. The blank in "rain a" sorts before the
    // underscore in "rain_b".
    gLibraryManager.libraries = {NamedLibrary("rain_b"), NamedLibrary("Rain"), NamedLibrary("rain a")};
    EXPECT_THAT(DisplayedNames(), ElementsAre("Rain", "rain a", "rain_b"));
    // This is a plain TEST without the fixture, so it has to empty the global list itself.
    gLibraryManager.libraries.clear();
}

TEST(LibraryTabTables, FileCountText) {
    struct Case {
        int64_t files;
        const char* text;
    };
    // The values sit on both sides of each new separator: 999 has none and 1000 gets one, 999999
    // has one and 1000000 gets two.
    const Case cases[] = {{0, "0 files"},           {1, "1 files"},          {999, "999 files"},
                          {1000, "1,000 files"},    {12345, "12,345 files"}, {999999, "999,999 files"},
                          {1000000, "1,000,000 files"}, {1234567, "1,234,567 files"}};
    for (const Case& c : cases)
        EXPECT_EQ(LibraryFileCountText(c.files), c.text) << c.files;
}

TEST(LibraryTabTables, ShiftSelectionRunsOverTheDisplayedOrder) {
    LibraryTabState tab;
    const std::vector<int32_t> order = {3, 0, 4, 1, 2};
    LibraryAnchorSelect(tab, 0);
    // The anchor 0 is in the second displayed row and 1 in the fourth, so the range takes in rows
    // 0, 4 and 1. Library 2 has an index close to them but is displayed after them and stays out.
    // The matcher lists the set in index order.
    LibraryExtendSelection(tab, 1, order);
    EXPECT_THAT(tab.selection, ElementsAre(0, 1, 4));
    EXPECT_EQ(tab.anchor, 0);
    // The second extension starts from the same anchor and replaces the first range: from 0 up to
    // 3 in the top row, with 1 and 4 dropped.
    LibraryExtendSelection(tab, 3, order);
    EXPECT_THAT(tab.selection, ElementsAre(0, 3));
    // An anchor no longer shown, and no anchor: a plain select.
    tab.anchor = 9;
    LibraryExtendSelection(tab, 2, order);
    EXPECT_THAT(tab.selection, ElementsAre(2));
    EXPECT_EQ(tab.anchor, 2);
    // Selecting -1 empties the selection and leaves no anchor, which sets up the second fallback:
    // the extension below selects 4 alone and makes it the new anchor.
    LibraryAnchorSelect(tab, -1);
    EXPECT_TRUE(tab.selection.empty());
    LibraryExtendSelection(tab, 4, order);
    EXPECT_THAT(tab.selection, ElementsAre(4));
    EXPECT_EQ(tab.anchor, 4);
}

TEST(LibraryTabTables, RemovalShiftsSelectionAnchorAndRename) {
    struct Case {
        std::set<int32_t> selection;
        int32_t anchor, rename, removed;
        std::set<int32_t> selectionAfter;
        int32_t anchorAfter, renameAfter;
    };
    // In the first row library 2 goes, so 1 stays while 3 and 4 become 2 and 3, and the anchor
    // moves from 4 to 3. In the second the removed library was selected, anchor and being renamed:
    // it leaves the selection and both indices fall to -1. An index that is already -1 is not
    // shifted further.
    const Case cases[] = {
        {{1, 3, 4}, 4, -1, 2, {1, 2, 3}, 3, -1},
        {{1, 2}, 2, 2, 2, {1}, -1, -1},
        {{0}, 0, 5, 3, {0}, 0, 4},
        {{}, -1, 0, 0, {}, -1, -1},
    };
    for (const Case& c : cases) {
        LibraryTabState tab;
        tab.selection = c.selection;
        tab.anchor = c.anchor;
        tab.renameIndex = c.rename;
        ShiftLibraryTabAfterRemoval(tab, c.removed);
        EXPECT_EQ(tab.selection, c.selectionAfter) << c.removed;
        EXPECT_EQ(tab.anchor, c.anchorAfter) << c.removed;
        EXPECT_EQ(tab.renameIndex, c.renameAfter) << c.removed;
    }
}

TEST_F(LibraryTabTest, ClicksSelectPlainShiftAndSuper) {
    gLibraryManager.libraries = {NamedLibrary("alpha"), NamedLibrary("Beta"), NamedLibrary("ALPHA2"),
                                 NamedLibrary("delta")};
    // Displayed: alpha (0), ALPHA2 (2), Beta (1), delta (3).
    PanelDriver panel = LibraryPanel();
    // The three points are taken once and used throughout, which works because selecting a card
    // does not move the others.
    const auto alpha = CardPoint(panel, 0), beta = CardPoint(panel, 1), delta = CardPoint(panel, 3);
    ASSERT_TRUE(alpha && beta && delta);
    panel.Click(*alpha);
    EXPECT_THAT(gLibraryTab.selection, ElementsAre(0));
    EXPECT_EQ(gLibraryTab.anchor, 0);

    // The modifier is set directly in ImGui's input state and must stay set through all the frames
    // of the click, then be cleared so that later clicks are plain.
    ImGui::GetIO().KeyShift = true;
    // The range runs over the displayed rows from alpha to Beta and so picks up ALPHA2 between
    // them, although its index 2 is higher than Beta's 1.
    panel.Click(*beta);
    ImGui::GetIO().KeyShift = false;
    EXPECT_THAT(gLibraryTab.selection, ElementsAre(0, 1, 2));
    EXPECT_EQ(gLibraryTab.anchor, 0);

    // With Super each click toggles one card and keeps the rest: delta joins the selection, then
    // alpha leaves it. The anchor ends on 0 although that card is no longer selected.
    ImGui::GetIO().KeySuper = true;
    panel.Click(*delta);
    EXPECT_THAT(gLibraryTab.selection, ElementsAre(0, 1, 2, 3));
    panel.Click(*alpha);
    ImGui::GetIO().KeySuper = false;
    EXPECT_THAT(gLibraryTab.selection, ElementsAre(1, 2, 3));
    EXPECT_EQ(gLibraryTab.anchor, 0);

    // Unticking one selected card's box unticks every selected card.
    const auto box = panel.Find("##libscroll", {1, "##en"});
    ASSERT_TRUE(box);
    // The box belongs to card 1, which is part of the selection 1, 2, 3, so all three are switched
    // off. Card 0 is outside the selection and stays enabled.
    panel.Click(*box);
    EXPECT_TRUE(gLibraryManager.libraries[0].enabled);
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(gLibraryManager.libraries[static_cast<size_t>(i)].enabled) << i;
    // The box is no card click: the selection stays.
    EXPECT_THAT(gLibraryTab.selection, ElementsAre(1, 2, 3));
}

TEST_F(LibraryTabTest, ScanCardCancelsAndQueueCardsRemoveTheirFolder) {
    LibraryManager& manager = gLibraryManager;
    // The queue and its names are parallel lists, so taking an entry out must remove the same
    // position from both; the checks below look at each.
    manager.scanQueue = {"/sfx/a", "/sfx/b", "/sfx/c"};
    manager.scanQueueNames = {"a", "b", "c"};
    // No thread runs: the flag alone stands for the scan here.
    manager.scanning.store(true);
    PanelDriver panel = LibraryPanel();
    const std::string cross = Icon(0xF00D).bytes;
    // Queue cards take their IDs from 5000 upwards by position, so 5001 is the second entry,
    // "/sfx/b".
    const auto remove = panel.Find("##libscroll", {5001, (cross + "##qrm").c_str()});
    ASSERT_TRUE(remove);
    panel.Click(*remove);
    EXPECT_THAT(manager.scanQueue, ElementsAre("/sfx/a", "/sfx/c"));
    EXPECT_THAT(manager.scanQueueNames, ElementsAre("a", "c"));
    const auto cancel = panel.Find("##libscroll", {"##scancard", (cross + "##scancancel").c_str()});
    ASSERT_TRUE(cancel);
    panel.Click(*cancel);
    // With no scan thread to answer, the cleared flag is the visible result of the cancel.
    EXPECT_FALSE(manager.scanning.load());
    // Add Folder waits for no scan: its press asks for a folder next frame.
    std::vector<std::string> asked;
    // The empty string stands for a cancelled dialog, so the test counts the question and no new
    // folder enters the queue.
    gMainFrame.browseForFolder = [&] {
        asked.push_back("folder");
        return std::string();
    };
    const auto add = panel.Find("##library_panel", (std::string(Icon(0xF65E).bytes) + " Add Folder##libscan").c_str());
    ASSERT_TRUE(add);
    panel.Click(*add);
    panel.Frame();
    FinishFileDialog();
    EXPECT_THAT(asked, ElementsAre("folder"));
    manager.scanQueue.clear();
    manager.scanQueueNames.clear();
}

TEST_F(LibraryTabTest, FoldersAProjectNamesAreScannedOnlyWhenTheUserSaysSo) {
    // A shared project names two folders this user has no library of. The
    // tab offers them, even with no library yet; Scan queues one (a scan
    // runs), the cross turns the other down, and nothing else is walked.
    MakeProject(1);
    const std::string rain = dir / "Rain", wind = dir / "Wind";
    fs::create_directories(rain);
    fs::create_directories(wind);
    // Each library needs no more than its folder here. Saving writes the folders into the project,
    // and emptying the list afterwards makes them unknown when the project is opened again.
    gLibraryManager.libraries.assign(2, SfxLibrary());
    gLibraryManager.libraries[0].folder = rain;
    gLibraryManager.libraries[1].folder = wind;
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    gLibraryManager.libraries.clear();
    gLibraryManager.scanning.store(true);  // no thread: the flag stands for a running scan
    ASSERT_TRUE(DoOpenProject(gUIState.project.projectPath));
    // Opening the project only offers the folders, in the order the project names them.
    ASSERT_EQ(gLibraryManager.offeredFolders, (std::vector<std::string>{rain, wind}));

    PanelDriver panel = LibraryPanel();
    const std::string cross = Icon(0xF00D).bytes;
    const auto scanRain = panel.Find("##libscroll", {6000, "Scan##offerscan"});
    ASSERT_TRUE(scanRain);
    panel.Click(*scanRain);
    EXPECT_EQ(gLibraryManager.offeredFolders, (std::vector<std::string>{wind}));
    EXPECT_EQ(gLibraryManager.scanQueue, (std::vector<std::string>{rain}));
    // Offers are numbered from 6000 by position. Once Rain has left the list, Wind is the first
    // offer and is found under the same 6000.
    const auto declineWind = panel.Find("##libscroll", {6000, (cross + "##offerrm").c_str()});
    ASSERT_TRUE(declineWind);
    panel.Click(*declineWind);
    EXPECT_TRUE(gLibraryManager.offeredFolders.empty());
    // The queue still holds Rain alone: turning an offer down removes it without queueing it.
    EXPECT_EQ(gLibraryManager.scanQueue, (std::vector<std::string>{rain}));
    gLibraryManager.scanning.store(false);
}

// [SECTION] Rename and removal

TEST_F(LibraryTabTest, RenameThroughTheMenuRewritesEventAndRecipeFilters) {
    AddLibraries({"rain", "wind"});
    MakeProject(2);
    // The three filters cover a list containing the old name, a list without it, and a recipe,
    // which is stored outside the document.
    SetFixedText(gDocument.events[0].libFilter, "rain, wind");
    SetFixedText(gDocument.events[1].libFilter, "wind");
    EventPreset recipe;
    SetFixedText(recipe.name, "Storm");
    SetFixedText(recipe.libFilter, "rain, wind");
    gSavedRecipes.push_back(recipe);

    PanelDriver panel = LibraryPanel();
    ASSERT_TRUE(ChooseMenuEntry(panel, 0, MenuLabel(0xF303, "  Rename")));
    EXPECT_EQ(gLibraryTab.renameIndex, 0);
    // The menu entry only opens the editing field, filled with the current name. Nothing is
    // renamed until the edit is committed.
    EXPECT_STREQ(gLibraryTab.renameBuffer, "rain");
    const auto field = panel.Find("##libscroll", {0, "##libren"});
    ASSERT_TRUE(field);
    // The field has the focus with the whole name selected: typing replaces it.
    for (char c : std::string("rain2")) {
        // Each character gets a frame of its own, so the field takes them in one after another as
        // typed input.
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
        panel.Frame();
    }
    panel.PressKey(257);
    panel.Frame();
    EXPECT_EQ(gLibraryTab.renameIndex, -1);
    ASSERT_EQ(gLibraryManager.libraries[0].name, "rain2");
    // The old name is kept with the library after the rename.
    EXPECT_THAT(gLibraryManager.libraries[0].previousName, ElementsAre("rain"));
    // The index file is named after the library, so the rename has to move it on disk: the new
    // name exists and the old one is gone.
    EXPECT_TRUE(fs::exists(LibraryIndexPath(gLibraryManager.librariesFolder, "rain2")));
    EXPECT_FALSE(fs::exists(LibraryIndexPath(gLibraryManager.librariesFolder, "rain")));
    // A filter that names the library is written anew, which also drops the blank after the comma:
    // "rain, wind" becomes "rain2,wind". The second event does not name it and keeps its text.
    EXPECT_EQ(FixedText(gDocument.events[0].libFilter), "rain2,wind");
    EXPECT_EQ(FixedText(gDocument.events[1].libFilter), "wind");
    EXPECT_EQ(FixedText(gSavedRecipes[0].libFilter), "rain2,wind");
    EXPECT_TRUE(gUIState.project.projectDirty);
}

TEST_F(LibraryTabTest, RefusedRenameKeepsFiltersAndSaysWhy) {
    AddLibraries({"rain", "wind"});
    MakeProject(1);
    SetFixedText(gDocument.events[0].libFilter, "rain, wind");
    // The names are refused for different reasons: the first belongs to another library, the
    // second contains a path separator and the third is the parent directory.
    for (const char* name : {"wind", "a/b", ".."}) {
        // The rename state is set again for each name, so no round depends on what the refused
        // commit before it left behind.
        gLibraryTab.renameIndex = 0;
        std::snprintf(gLibraryTab.renameBuffer, sizeof gLibraryTab.renameBuffer, "%s", name);
        // Clearing the text first makes sure that the message found below comes from this refusal
        // and not from the previous round.
        gUIState.project.statusText.clear();
        EXPECT_FALSE(CommitLibraryRename(gLibraryTab)) << name;
        EXPECT_FALSE(gUIState.project.statusText.empty()) << name;
        EXPECT_EQ(gLibraryManager.libraries[0].name, "rain");
        EXPECT_EQ(FixedText(gDocument.events[0].libFilter), "rain, wind");
    }
    EXPECT_TRUE(fs::exists(LibraryIndexPath(gLibraryManager.librariesFolder, "rain")));
}

TEST_F(LibraryTabTest, RemoveAsksForConfirmationThenShiftsTheSelection) {
    AddLibraries({"a", "b", "c", "d", "e"});
    gLibraryTab.selection = {1, 3, 4};
    gLibraryTab.anchor = 4;
    PanelDriver panel = LibraryPanel();
    const std::string bin = Icon(0xF1F8).bytes;
    // The first press only arms the removal. The entry then reads "Confirm remove?" in the same
    // popup, which is why the second lookup uses a new label without opening the menu again.
    ASSERT_TRUE(ChooseMenuEntry(panel, 2, bin + "  Remove"));
    // The menu stays open and asks again.
    EXPECT_EQ(gLibraryTab.confirmRemove, 2);
    EXPECT_EQ(gLibraryManager.libraries.size(), 5u);
    const auto confirm = panel.Find("##Popup", (bin + "  Confirm remove?").c_str(), 2.0f);
    ASSERT_TRUE(confirm);
    panel.Click(*confirm);
    ASSERT_EQ(gLibraryManager.libraries.size(), 4u);
    // With "c" gone from position 2, "d" moves into it. The selection follows its libraries, so 1,
    // 3, 4 becomes 1, 2, 3 and the anchor goes from 4 to 3.
    EXPECT_EQ(gLibraryManager.libraries[2].name, "d");
    EXPECT_FALSE(fs::exists(LibraryIndexPath(gLibraryManager.librariesFolder, "c")));
    EXPECT_THAT(gLibraryTab.selection, ElementsAre(1, 2, 3));
    EXPECT_EQ(gLibraryTab.anchor, 3);
    // Closing the menu disarms a confirmation.
    ASSERT_TRUE(ChooseMenuEntry(panel, 0, bin + "  Remove"));
    EXPECT_EQ(gLibraryTab.confirmRemove, 0);
    panel.Frame(ImVec2(5, 5));
    // The point lies outside the popup, so the click closes the menu and must leave no armed
    // removal for the next time it opens.
    panel.Click(ImVec2(5, 5));
    EXPECT_EQ(gLibraryTab.confirmRemove, -1);
    EXPECT_EQ(gLibraryManager.libraries.size(), 4u);
}

TEST_F(LibraryTabTest, WhileAnExportRunsModelEditsAreHeldBack) {
    AddLibraries({"rain"});
    MakeProject(1);
    gUIState.workers.exportRunning = true;
    PanelDriver panel = LibraryPanel();
    const std::string bin = Icon(0xF1F8).bytes;
    // The entry is shown and clicked, so the helper succeeds. The unchanged renameIndex is what
    // proves it was disabled.
    ASSERT_TRUE(ChooseMenuEntry(panel, 0, MenuLabel(0xF303, "  Rename")));
    EXPECT_EQ(gLibraryTab.renameIndex, -1);
    // The disabled entry leaves the menu open; Remove is disabled too.
    const auto remove = panel.Find("##Popup", (bin + "  Remove").c_str(), 2.0f);
    ASSERT_TRUE(remove);
    panel.Click(*remove);
    EXPECT_EQ(gLibraryTab.confirmRemove, -1);
    panel.Click(ImVec2(5, 5));
    // A rename already under way is refused with the export's message.
    gLibraryTab.renameIndex = 0;
    // The menu cannot start a rename now, so the state of an edit begun before the export is set
    // by hand and committed directly.
    std::snprintf(gLibraryTab.renameBuffer, sizeof gLibraryTab.renameBuffer, "rain2");
    EXPECT_FALSE(CommitLibraryRename(gLibraryTab));
    EXPECT_EQ(gUIState.project.statusText, "Editing resumes when the export finishes");
    EXPECT_EQ(gLibraryManager.libraries[0].name, "rain");
    // Save Palette is disabled: its press requests nothing.
    const auto save = panel.Find("##library_panel", (std::string(Icon(0xF3A5).bytes) + " Save Palette##libsave").c_str());
    ASSERT_TRUE(save);
    panel.Click(*save);
    // The extra frame gives a request from the button the chance to be served, so a wrongly
    // accepted press would show up here.
    panel.Frame();
    EXPECT_FALSE(gLibraryTab.savePaletteMode);
}

// A Build reads the libraries on its worker: while it runs, a library's
// rename, its channel layout and its grouping of multi-mono files are each
// refused with the door's word, and the library keeps what it had.
TEST_F(LibraryTabTest, LibraryEditsDuringABuildAreRefusedWithTheDoorsWord) {
    const struct {
        const char* edit;
        // The actions need no captures: the tab state is global and ChooseMenuEntry is a static
        // member of the fixture. Two of them need the open panel, while the rename goes straight
        // to the commit.
        std::function<void(PanelDriver&)> run;
    } edits[] = {
        {"rename",
         [](PanelDriver&) {
             gLibraryTab.renameIndex = 0;
             std::snprintf(gLibraryTab.renameBuffer, sizeof gLibraryTab.renameBuffer, "rain2");
             EXPECT_FALSE(CommitLibraryRename(gLibraryTab));
         }},
        {"channel layout",
         [](PanelDriver& panel) {
             // "Channel layout" is a submenu, so the path has three stages: open the card's menu,
             // rest the pointer on the entry, then pick a layout in the submenu's own window.
             ASSERT_TRUE(ChooseMenuEntry(panel, 0, MenuLabel(0xF682, "  Channel layout")));
             const auto layout = panel.Find("##Popup", MenuLabel(0xF682, "  Channel layout").c_str(), 2.0f);
             ASSERT_TRUE(layout);
             panel.Frame(*layout);
             const auto ambisonic = panel.Find("##Menu", "Ambisonic", 2.0f);
             ASSERT_TRUE(ambisonic);
             panel.Click(*ambisonic);
         }},
        {"separate files",
         [](PanelDriver& panel) { ASSERT_TRUE(ChooseMenuEntry(panel, 0, MenuLabel(0xF127, "  Treat as separate files"))); }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.edit);
        // Each edit starts from a fresh fixture, so a library, open menu or message from the
        // previous one cannot affect it. The first round also replaces the state from the regular
        // SetUp.
        TearDown();
        SetUp();
        AddLibraries({"rain"});
        MakeProject(1);
        // This is a full copy, because a reference would follow the very changes the comparison
        // looks for.
        const SfxLibrary before = gLibraryManager.libraries[0];
        // Together the three flags stand for a running Build; no worker thread is started. They
        // are cleared at the end of each round, before the fixture is torn down again.
        gUIState.workers.busy = true;
        gUIState.workers.renderJob = true;
        gUIState.workers.buildRender = true;
        gUIState.project.statusText.clear();
        PanelDriver panel = LibraryPanel();
        e.run(panel);
        const SfxLibrary& after = gLibraryManager.libraries[0];
        // All three properties are compared after each edit, so an edit that changed one of the
        // others would be caught too.
        EXPECT_EQ(after.name, before.name);
        EXPECT_EQ(after.paletteInterpret, before.paletteInterpret);
        EXPECT_EQ(after.mmDisableGrouping, before.mmDisableGrouping);
        EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");
        gUIState.workers.busy = false;
        gUIState.workers.renderJob = false;
        gUIState.workers.buildRender = false;
    }
}

// A palette saved while a Build runs would join the library list the Build
// reads: the press is refused with the door's word and the ticked groups
// stay; once the Build has ended the same press saves them.
TEST_F(LibraryTabTest, APaletteSavedDuringABuildWaitsWithItsGroupsKept) {
    MakeProject(1);
    const std::string sound = dir / "rain_loop.wav";
    ASSERT_TRUE(WriteNoise(sound, 0.1, 1, 48000, 7));
    // The group lists are parallel: one name, one file list, one count and one tick for each
    // group. Filling them by hand skips the grouping step and opens the save mode directly.
    gLibraryTab.saveGroups.names = {"Rain"};
    gLibraryTab.saveGroups.files = {{sound}};
    gLibraryTab.saveGroups.counts = {1};
    gLibraryTab.saveGroups.checked = {true};
    gLibraryTab.savePaletteMode = true;
    PanelDriver panel = LibraryPanel();
    const std::string saveLabel = std::string(Icon(0xF0C7).bytes) + "  Save 1 file";
    const auto save = panel.Find("##library_panel", saveLabel.c_str());
    ASSERT_TRUE(save);
    // The flags go up only after the panel is drawn and the button found, so the press meets a
    // Build that started while the save mode was already open.
    gUIState.workers.busy = true;
    gUIState.workers.renderJob = true;
    gUIState.workers.buildRender = true;
    gUIState.project.statusText.clear();
    panel.Click(*save);
    EXPECT_TRUE(gLibraryManager.libraries.empty());
    EXPECT_TRUE(gLibraryTab.savePaletteMode);
    EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");
    gUIState.workers.busy = false;
    gUIState.workers.renderJob = false;
    gUIState.workers.buildRender = false;
    // Nothing is entered again between the presses: the same button at the same place saves the
    // kept group, which shows the refusal lost nothing.
    panel.Click(*save);
    EXPECT_FALSE(gLibraryTab.savePaletteMode);
    EXPECT_EQ(gLibraryManager.libraries.size(), 1u);
}

// [SECTION] Missing sources

TEST(LibraryMissingSources, ExtensionsAndUsage) {
    // A name without a dot and a name ending in one both fall back to "wav"; otherwise the text
    // after the dot is used.
    EXPECT_EQ(MissingFileExtension("rain_01"), "wav");
    EXPECT_EQ(MissingFileExtension("hit.aif"), "aif");
    EXPECT_EQ(MissingFileExtension("odd."), "wav");
    // The event count is printed even when it is 0, while palettes are mentioned only when there
    // are some. Each noun takes its plural from its own number.
    EXPECT_EQ(MissingSourceUsage(1, 0), "used by 1 event");
    EXPECT_EQ(MissingSourceUsage(3, 1), "used by 3 events, 1 palette");
    EXPECT_EQ(MissingSourceUsage(0, 2), "used by 0 events, 2 palettes");
}

TEST_F(LibraryTabTest, RelinkMessages) {
    // The argument is the number of files relinked. Zero has a message of its own, and one and
    // three check the singular and plural.
    FinishSourceRelink(0);
    EXPECT_EQ(gUIState.project.statusText, "No matching files found");
    FinishSourceRelink(1);
    EXPECT_EQ(gUIState.project.statusText, "Relinked 1 file");
    FinishSourceRelink(3);
    EXPECT_EQ(gUIState.project.statusText, "Relinked 3 files");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 4.0f);
}

TEST_F(LibraryTabTest, LocatingAFileOfOtherContentAsksBeforeRelinking) {
    const std::string original = dir / "rain_01.wav", other = dir / "other.wav";
    // The two files differ only in the last argument, the noise seed, which gives them the same
    // length and format but other content.
    ASSERT_TRUE(WriteNoise(original, 0.1, 1, 48000, 1));
    ASSERT_TRUE(WriteNoise(other, 0.1, 1, 48000, 2));
    // The ID must be acquired while the file still exists. Deleting the file afterwards leaves a
    // known ID whose source is gone.
    const FileIdRecord record = AcquireFileId(GetFileIdRegistry(), original);
    ASSERT_FALSE(record.fileId.empty());
    fs::remove(original);
    gUIState.panels.missingSources = {MissingSource{record.fileId, original, "rain_01.wav", 1, 0}};
    std::vector<std::string> asked;
    gMainFrame.openFileDialog = [&](const std::string& title, const std::string& extension) {
        asked.push_back(title + "|" + extension);
        return other;
    };
    PanelDriver panel = LibraryPanel();
    const auto locate = panel.Find("##libscroll", {record.fileId.c_str(), "Locate...##msFile"});
    ASSERT_TRUE(locate);
    panel.Click(*locate);
    FinishFileDialog();
    // The dialog is asked for the missing file's own extension, here taken from "rain_01.wav".
    EXPECT_THAT(asked, ElementsAre("Locate Missing File|wav"));
    // The chosen file does not match, so the relink is parked under the file's ID and waits for
    // "Use anyway".
    EXPECT_EQ(gLibraryTab.pendingRelinkId, record.fileId);
    const auto force = panel.Find("##libscroll", {record.fileId.c_str(), "Use anyway##msForce"});
    ASSERT_TRUE(force);
    panel.Click(*force);
    EXPECT_TRUE(gLibraryTab.pendingRelinkId.empty());
    EXPECT_EQ(gUIState.project.statusText, "Relinked 1 file");
    // After the forced relink the old ID leads to the other file, so whatever refers to the ID
    // needs no change.
    EXPECT_EQ(GetFileIdRegistry().Resolve(record.fileId), other);
}

TEST_F(LibraryTabTest, LocateFolderSearchesOnTheBusyWorker) {
    const std::string original = dir / "hit.aif", moved = dir / "moved";
    ASSERT_TRUE(WriteNoise(original, 0.1, 1, 48000, 3));
    const FileIdRecord record = AcquireFileId(GetFileIdRegistry(), original);
    ASSERT_FALSE(record.fileId.empty());
    fs::create_directories(moved);
    // Moving the file keeps its content and name, which lets the folder search recognise it at its
    // new place.
    fs::rename(original, moved + "/hit.aif");
    gUIState.panels.missingSources = {MissingSource{record.fileId, original, "hit.aif", 3, 1}};
    gMainFrame.browseForFolder = [&] { return moved; };
    PanelDriver panel = LibraryPanel();
    const auto locate = panel.Find("##libscroll", {record.fileId.c_str(), "Locate folder...##msFolder"});
    ASSERT_TRUE(locate);
    panel.Click(*locate);
    FinishFileDialog();
    // The walk is queued as a busy task, not run in the frame.
    ASSERT_TRUE(gUIState.workers.busy.load());
    EXPECT_STREQ(gUIState.workers.busyLabel, "Searching folder\xE2\x80\xA6");
    // Only the task has been queued so far. That the ID still resolves to nothing shows the frame
    // did not do the search itself.
    EXPECT_TRUE(GetFileIdRegistry().Resolve(record.fileId).empty());
    panel.Frame();
    // The worker's part, then the frame after the task has closed.
    ASSERT_TRUE(gUIState.workers.busyJob);
    // The test plays the worker on its own thread: it runs the job, then clears the job and the
    // busy flag. The flag has to be down before the next frame, which is the one that reports the
    // result.
    gUIState.workers.busyJob();
    gUIState.workers.busyJob = nullptr;
    gUIState.workers.busy = false;
    panel.Frame();
    EXPECT_EQ(gUIState.project.statusText, "Relinked 1 file");
    EXPECT_EQ(GetFileIdRegistry().Resolve(record.fileId), moved + "/hit.aif");
}

// [SECTION] Save palette

TEST(LibrarySavePalette, NamesFromFilesAndFromTheTickedGroups) {
    // "001" and "take" give no usable word, so the fixed name is used.
    EXPECT_EQ(PaletteNameFromFiles({"/a/001.wav", "/a/take.wav"}), "Project Sounds");
    // "whoosh" and "metal" each occur in two files and "impact" in one, so "impact" comes last.
    // The first two are tied and either order is accepted. "metalImpact" shows that a capital
    // letter starts a new word, while "01" and "take" are left out.
    const std::string words = PaletteNameFromFiles({"/a/Whoosh_Metal_01.wav", "/b/whoosh-take.wav", "/c/metalImpact.wav"});
    EXPECT_TRUE(words == "whoosh, metal, impact" || words == "metal, whoosh, impact") << words;

    PaletteSaveGroups groups;
    groups.names = {"Rain", "Wind", "Fire"};
    groups.files = {{"/r.wav"}, {"/w1.wav", "/w2.wav"}, {"/f.wav"}};
    groups.counts = {1, 2, 1};
    groups.checked = {true, true, false};
    // Two ticked groups are both named. With three, the first is named and the rest counted,
    // giving "Rain + 2 more". The file count adds up the ticked groups only: 1 + 2 = 3, without
    // Fire.
    EXPECT_EQ(SavedPaletteName(groups), "Rain + Wind");
    EXPECT_EQ(CheckedPaletteFiles(groups), 3);
    groups.checked = {true, true, true};
    EXPECT_EQ(SavedPaletteName(groups), "Rain + 2 more");
    groups.checked = {false, true, false};
    EXPECT_EQ(SavedPaletteName(groups), "Wind");
    groups.checked = {false, false, false};
    EXPECT_EQ(SavedPaletteName(groups), "");
    EXPECT_EQ(CheckedPaletteFiles(groups), 0);
}

TEST_F(LibraryTabTest, SavePaletteGroupsByRecipeAndSavesTheTickedOnes) {
    MakeProject(3);
    std::vector<std::string> sounds;
    for (const char* name : {"rain_a.wav", "rain_b.wav", "wind_a.wav", "door_slam.wav"}) {
        sounds.push_back(dir / name);
        // The seed is the running number of the file, 1 to 4, so no two sounds have the same
        // content.
        ASSERT_TRUE(WriteNoise(sounds.back(), 0.1, 1, 48000, static_cast<uint32_t>(sounds.size())));
    }
    SetFixedText(gDocument.events[0].presetName, "Rain");
    SetFixedText(gDocument.events[1].presetName, "Wind");
    gDocument.results.resize(4);
    // The first two layers belong to event 0 and the other two to events 1 and 2, so the recipe
    // "Rain" gathers two files.
    const int32_t owners[] = {0, 0, 1, 2};
    for (size_t i = 0; i < 4; ++i) {
        gDocument.results[i].filepath = sounds[i];
        gDocument.results[i].eventIdx = owners[i];
    }
    // A pinned file that a layer already uses stays in the layer's group.
    gDocument.events[2].pinnedFiles = {sounds[0]};

    PanelDriver panel = LibraryPanel();
    const auto button = panel.Find("##library_panel", (std::string(Icon(0xF3A5).bytes) + " Save Palette##libsave").c_str());
    ASSERT_TRUE(button);
    panel.Click(*button);
    panel.Frame();
    ASSERT_TRUE(gLibraryTab.savePaletteMode);
    // Event 2 has no recipe, so its group takes its name from the words of door_slam.wav. The
    // pinned rain_a.wav is not counted again there, which leaves the counts at 2, 1, 1.
    EXPECT_THAT(gLibraryTab.saveGroups.names, ElementsAre("Rain", "Wind", "door, slam"));
    EXPECT_THAT(gLibraryTab.saveGroups.counts, ElementsAre(2, 1, 1));

    // Untick the third group, then save.
    const auto third = panel.Find("##libscroll", {7002, "door, slam  -  1 file"});
    ASSERT_TRUE(third);
    panel.Click(*third);
    EXPECT_THAT(gLibraryTab.saveGroups.checked, ElementsAre(true, true, false));
    // The button's label carries the number of ticked files, now 2 + 1 = 3, so it can be looked up
    // only after the third group is unticked.
    const std::string saveLabel = std::string(Icon(0xF0C7).bytes) + "  Save 3 files";
    const auto save = panel.Find("##library_panel", saveLabel.c_str());
    ASSERT_TRUE(save);
    panel.Click(*save);
    EXPECT_FALSE(gLibraryTab.savePaletteMode);
    ASSERT_EQ(gLibraryManager.libraries.size(), 1u);
    const SfxLibrary& palette = gLibraryManager.libraries[0];
    EXPECT_EQ(palette.name, "Rain + Wind");
    EXPECT_TRUE(palette.savedPalette);
    EXPECT_EQ(palette.files.size(), 3u);
    EXPECT_STREQ(gLibraryTab.notice, "Rain + Wind: 3 files");
    // The new palette is at once open for renaming, so the user can replace the suggested name.
    EXPECT_EQ(gLibraryTab.renameIndex, 0);
    EXPECT_TRUE(fs::exists(LibraryIndexPath(gLibraryManager.librariesFolder, "Rain + Wind")));
}

TEST_F(LibraryTabTest, RecipeNamesFromElsewhereNeverNameAPathOutsideTheLibrariesFolder) {
    // A recipe name restored from another machine's manifest.
    MakeProject(1);
    const std::string sound = dir / "hit.wav";
    ASSERT_TRUE(WriteNoise(sound, 0.1, 1, 48000, 5));
    // The name tries to climb out of the folder and ends in a control character. The saved name
    // turns each of the three slashes into a dash and drops the control character, giving
    // "..-..-outside-x", which is a single file name.
    SetFixedText(gDocument.events[0].presetName, "../../outside/x\x01");
    gDocument.results.resize(1);
    gDocument.results[0].filepath = sound;
    gDocument.results[0].eventIdx = 0;
    // Setting the request flag does what the Save Palette button does; the tab serves it in one of
    // the next frames.
    gLibraryTab.savePaletteRequest = true;
    PanelDriver panel = LibraryPanel();
    panel.Frame();
    ASSERT_TRUE(gLibraryTab.savePaletteMode);
    const auto save = panel.Find("##library_panel", (std::string(Icon(0xF0C7).bytes) + "  Save 1 file").c_str());
    ASSERT_TRUE(save);
    panel.Click(*save);
    ASSERT_EQ(gLibraryManager.libraries.size(), 1u);
    EXPECT_EQ(gLibraryManager.libraries[0].name, "..-..-outside-x");
    std::vector<std::string> written;
    for (const fs::directory_entry& entry : fs::directory_iterator(gLibraryManager.librariesFolder))
        written.push_back(entry.path().filename().string());
    // Listing the whole folder proves more than checking for the expected file: nothing else may
    // have been written beside it.
    EXPECT_THAT(written, ElementsAre("..-..-outside-x.qflib"));
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST_F(LibraryTabTest, SavePaletteWithoutSoundsSaysSo) {
    MakeProject(1);
    // Layers without a file path are marked as sketches, so the project has events but no sound
    // that could be saved.
    for (Result& layer : gDocument.results) {
        layer.filepath.clear();
        layer.isSketch = true;
    }
    gLibraryTab.savePaletteRequest = true;
    PanelDriver panel = LibraryPanel();
    panel.Frame();
    EXPECT_FALSE(gLibraryTab.savePaletteMode);
    EXPECT_STREQ(gLibraryTab.notice, "No audio files to save.");
}

// A render job holds the layer list while it changes it: Save Palette waits
// for the list rather than walking it meanwhile, and opens once it is free.
TEST_F(LibraryTabTest, SavePaletteWaitsWhileARenderJobHoldsTheLayers) {
    MakeProject(2);
    const std::string sound = dir / "hit.wav";
    ASSERT_TRUE(WriteNoise(sound, 0.1, 1, 48000, 5));
    for (Result& layer : gDocument.results) layer.filepath = sound;
    std::atomic<bool> held{false}, release{false};
    std::thread job([&] {
        // The lock must be taken on another thread. The mutex is recursive, so the test's own
        // thread would be let in a second time and the wait could not be seen.
        std::lock_guard<std::recursive_mutex> layers(gDocument.layersMutex);
        held.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gLibraryTab.savePaletteRequest = true;
    PanelDriver panel = LibraryPanel();
    // These frames must return although the list is locked. If the tab blocked on the mutex, the
    // test would stop here, since the release comes only afterwards.
    panel.Frame();
    panel.Frame();
    EXPECT_FALSE(gLibraryTab.savePaletteMode) << "the layers were walked while the job held them";
    EXPECT_TRUE(gLibraryTab.savePaletteRequest) << "the press was lost";
    // The release must come before the join, because the job thread keeps looping until it sees
    // the flag.
    release.store(true);
    job.join();
    panel.Frame();
    EXPECT_TRUE(gLibraryTab.savePaletteMode);
    EXPECT_FALSE(gLibraryTab.savePaletteRequest);
    ASSERT_EQ(gLibraryTab.saveGroups.files.size(), 1u);
    // The path is listed once, although it was assigned to every layer in the document.
    EXPECT_EQ(gLibraryTab.saveGroups.files[0], (std::vector<std::string>{sound}));
}

// [SECTION] Spectral coverage

TEST(LibraryCoverage, SharesCountsAndSignature) {
    SpectralCoverage coverage;
    std::vector<SfxLibrary> libraries;
    // The return value says whether anything changed. No libraries on a fresh coverage is no
    // change.
    EXPECT_FALSE(UpdateSpectralCoverage(coverage, libraries));
    EXPECT_EQ(coverage.palettes, 0);

    SfxLibrary mid = NamedLibrary("mid", 3);
    for (AnalysedSound& sound : mid.files)
        for (int b = 0; b < 5; ++b)
            sound.bandEnergy[b] = b == 2 ? 1.0f : 0.0f;
    mid.files[0].bandEnergy[4] = 0.003f; // a share of 0.001
    libraries.push_back(mid);
    EXPECT_TRUE(UpdateSpectralCoverage(coverage, libraries));
    // Band 2 sums to 3 and band 4 to 0.003 over the three files, and both are divided by 3, giving
    // 1 and 0.001. Dividing by the total of 3.003 would put band 2 at 0.999 and fail this check.
    EXPECT_FLOAT_EQ(coverage.shares[2], 1.0f);
    EXPECT_FLOAT_EQ(coverage.shares[0], 0.0f);
    EXPECT_NEAR(coverage.shares[4], 0.001f, 1e-6f);
    EXPECT_EQ(coverage.files, 3);
    EXPECT_EQ(coverage.palettes, 1);

    libraries.push_back(NamedLibrary("five", 5));
    EXPECT_TRUE(UpdateSpectralCoverage(coverage, libraries));
    // The new library has 5 files, so the sum is 3 + 5 = 8; switching it off below takes it back
    // to 3.
    EXPECT_EQ(coverage.files, 8);
    EXPECT_EQ(coverage.palettes, 2);
    // Switching one out counts at once; going offline alone does not.
    libraries[1].enabled = false;
    EXPECT_TRUE(UpdateSpectralCoverage(coverage, libraries));
    EXPECT_EQ(coverage.files, 3);
    EXPECT_EQ(coverage.palettes, 1);
    // A missing folder is not part of what triggers a recount, so the earlier figures stay,
    // including this palette.
    libraries[0].folderMissing = true;
    EXPECT_FALSE(UpdateSpectralCoverage(coverage, libraries));
    EXPECT_EQ(coverage.palettes, 1);
    // The hash of the folder path is FNV-1a.
    EXPECT_EQ(Fnv1a64("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
}

// The files-and-palettes line under the coverage column stays inside the
// column, whatever its numbers: the list beside it would cover the rest.
TEST(LibraryCoverage, TheSummaryStaysInsideTheColumn) {
    // This plain TEST has no panel driver, so it needs its own ImGui context to draw and measure
    // text.
    HeadlessImGui imgui;
    SpectralCoverage coverage;
    coverage.files = 123456;
    coverage.palettes = 1234;
    // The widths run from a column too narrow for the large numbers above to one with plenty of
    // room.
    for (float width : {60.0f, 100.0f, 400.0f}) {
        SCOPED_TRACE(width);
        float right = 0.0f;
        imgui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 400));
            ImGui::Begin("##coverage");
            const ImDrawList* list = ImGui::GetWindowDrawList();
            const int before = list->VtxBuffer.Size; // the window's own background
            DrawSpectralCoverage(coverage, true, 20.0f, 20.0f, width, 300.0f);
            // Only the vertices added by the coverage drawing are measured, and the largest x is
            // the rightmost thing drawn. The column starts at 20, so for a width of 60 the limit
            // is 80, plus one pixel of tolerance.
            for (int i = before; i < list->VtxBuffer.Size; ++i)
                right = std::max(right, list->VtxBuffer[i].pos.x);
            ImGui::End();
        });
        EXPECT_LE(right, 20.0f + width + 1.0f) << "something is drawn past the column";
    }
}

// [SECTION] Palette filter popup

TEST(LibraryPaletteFilter, RebuildTable) {
    // "Off" is disabled and "Gone" has lost its folder. Both are in the list to show that neither
    // is counted among the palettes that make up a full selection.
    std::vector<SfxLibrary> libraries = {NamedLibrary("A", 2), NamedLibrary("B", 2), NamedLibrary("C", 2),
                                         NamedLibrary("Off", 2, false)};
    libraries.push_back(NamedLibrary("Gone", 2));
    libraries.back().folderMissing = true;
    struct Case {
        const char* filter;
        size_t toggled;
        bool ticked;
        const char* expected;
    };
    // An empty filter stands for all palettes, so unticking B has to spell out the others as
    // "A,C", and ticking B again completes the set and returns to the empty form. "~none~" is
    // dropped once a palette is ticked. Blanks around names are trimmed, and the unknown "Zed"
    // disappears when the list is rebuilt.
    const Case cases[] = {
        {"", 1, false, "A,C"},     {"A,C", 1, true, ""},   {"~none~", 0, true, "A"}, {"A", 0, false, ""},
        {" A , B ", 2, false, "A,B"}, {"A,B", 2, true, ""}, {"A,Zed", 1, true, "A,B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RebuildPaletteFilter(libraries, c.filter, c.toggled, c.ticked), c.expected) << c.filter;
    EXPECT_TRUE(PaletteFilterLists(" A , B ", "B"));
    EXPECT_FALSE(PaletteFilterLists("~none~", "A"));
    EXPECT_TRUE(PaletteFilterLists("", "A"));
    // Names are compared whole, so "A" is not found inside "AB".
    EXPECT_FALSE(PaletteFilterLists("AB", "A"));
    EXPECT_EQ(PaletteCheckboxLabel(NamedLibrary("rain", 999)), "rain  (999)");
    SfxLibrary big = NamedLibrary("big", 0);
    // From the thousands on, the count is shortened: 12345 reads 12.3k, while 999 above is written
    // out.
    big.files.resize(12345);
    EXPECT_EQ(PaletteCheckboxLabel(big), "big  (12.3k)");
}

TEST(LibraryPaletteFilter, PopupTicksAndUnticks) {
    const std::vector<SfxLibrary> libraries = {NamedLibrary("A", 2), NamedLibrary("B", 2), NamedLibrary("C", 2)};
    char filter[512] = {};
    bool changed = false;
    PanelDriver panel([&](const UILayout&) {
        // The popup call stands on the left of the "or" so that it runs in every frame. With the
        // operands swapped, the first change would stop the popup from being drawn.
        changed = LibraryPalettePopup("##libfilterpanel", filter, sizeof filter, libraries, 0.0f, 8000) || changed;
    });
    const std::string button = std::string(Icon(0xE51E).bytes) + "##libfilterpanel";
    const auto open = panel.Find("##main", button.c_str());
    ASSERT_TRUE(open);
    panel.Click(*open);
    // The boxes take their IDs from the base 8000 passed to the popup plus the library's index, so
    // B is 8001.
    const auto boxB = panel.Find("##Popup", {8001, "B  (2)"}, 2.0f);
    ASSERT_TRUE(boxB);
    panel.Click(*boxB);
    // The filter began empty, meaning all, so the first click on B unticks it; the second click
    // completes the set and empties the filter again.
    EXPECT_STREQ(filter, "A,C");
    EXPECT_TRUE(changed);
    panel.Click(*boxB);
    EXPECT_STREQ(filter, "");
    const auto none = panel.Find("##Popup", "None", 2.0f);
    ASSERT_TRUE(none);
    panel.Click(*none);
    EXPECT_STREQ(filter, "~none~");
    const auto boxA = panel.Find("##Popup", {8000, "A  (2)"}, 2.0f);
    ASSERT_TRUE(boxA);
    panel.Click(*boxA);
    EXPECT_STREQ(filter, "A");

    // While an export runs the boxes, All and None change nothing.
    gUIState.workers.exportRunning = true;
    // The popup was opened before the export began and stays open, so the press reaches a box that
    // is drawn but disabled.
    panel.Click(*boxB);
    const auto all = panel.Find("##Popup", "All", 2.0f);
    ASSERT_TRUE(all);
    panel.Click(*all);
    gUIState.workers.exportRunning = false;
    EXPECT_STREQ(filter, "A");
}

// [SECTION] Disabled controls

namespace {

// Whether hovering `at` shows a tooltip that reads `text` (the tooltip is as
// wide as the text it shows).
bool HoverShows(PanelDriver& panel, ImVec2 at, const char* text) {
    panel.Frame(at);
    panel.Frame(at);
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    // The result is taken before the last frame, which is drawn without the hover position so that
    // the next check does not start on this tooltip. The active test is needed because ImGui keeps
    // closed windows in its list.
    const bool shown = tip && tip->Active && std::abs(tip->ContentSize.x - ImGui::CalcTextSize(text).x) < 1.0f;
    panel.Frame();
    return shown;
}

} // namespace

// Every disabled control of the tab says why on hover.
TEST_F(LibraryTabTest, DisabledControlsSayWhy) {
    const std::string missing = dir / "gone.wav";
    ASSERT_TRUE(WriteNoise(missing, 0.1));
    // The file gets its ID while it exists and is then deleted, which gives the locate buttons a
    // real missing source to stand beside.
    const FileIdRecord record = AcquireFileId(GetFileIdRegistry(), missing);
    ASSERT_FALSE(record.fileId.empty());
    fs::remove(missing);
    // The label and the record above are named locals because the table takes pointers into their
    // text, which must stay valid as long as the table is used.
    const std::string save0 = std::string(Icon(0xF0C7).bytes) + "  Save 0 files";
    struct Case {
        const char* what;
        // Each case raises just the condition that disables its own control, so the reason found
        // can have no other cause.
        std::function<void()> setUp;
        const char* window;
        std::vector<PanelDriver::IdPart> path;
        const char* reason;
    };
    const Case cases[] = {
        {"save with no group ticked",
         [] {
             gLibraryTab.savePaletteMode = true;
             gLibraryTab.saveGroups.names = {"Rain"};
             gLibraryTab.saveGroups.counts = {1};
             gLibraryTab.saveGroups.checked = {false};
         },
         "##library_panel", {save0.c_str()}, kSavePaletteNothingTicked},
        {"the box of the folder being scanned", [] { gLibraryManager.scanning.store(true); }, "##libscroll",
         {"##scancard", "##scen"}, kScanningCardBoxWhy},
        {"the box of a queued folder",
         [] {
             gLibraryManager.scanQueue = {"/sfx/a"};
             gLibraryManager.scanQueueNames = {"a"};
         },
         "##libscroll", {5000, "##qchk"}, kQueuedCardBoxWhy},
        {"relink all during an export", [] { gUIState.workers.exportRunning = true; }, "##libscroll",
         {"Relink all##msRelinkAll"}, kEditingWaitsForExport},
        {"relink all during a task", [] { gUIState.workers.busy = true; }, "##libscroll", {"Relink all##msRelinkAll"},
         kRelinkWaitsForTask},
        {"locate during an export", [] { gUIState.workers.exportRunning = true; }, "##libscroll",
         {record.fileId.c_str(), "Locate...##msFile"}, kEditingWaitsForExport},
        {"locate folder during a task", [] { gUIState.workers.busy = true; }, "##libscroll",
         {record.fileId.c_str(), "Locate folder...##msFolder"}, kRelinkWaitsForTask},
    };
    for (const Case& c : cases) {
        // The missing source is set again in each round because the section with the relink and
        // locate buttons needs an entry to show.
        gUIState.panels.missingSources = {MissingSource{record.fileId, missing, "gone.wav", 1, 0}};
        c.setUp();
        {
            PanelDriver panel = LibraryPanel();
            std::optional<ImVec2> at;
            // Find takes its ID path as a braced list, which cannot be built from a vector at run
            // time, so paths of one and two parts are spelled out. A case with a longer path would
            // need a branch of its own.
            if (c.path.size() == 1)
                at = panel.Find(c.window, {c.path[0]});
            else
                at = panel.Find(c.window, {c.path[0], c.path[1]});
            if (at)
                EXPECT_TRUE(HoverShows(panel, *at, c.reason)) << c.what;
            else
                ADD_FAILURE() << "not shown: " << c.what;
        }
        // These lines undo whatever any of the cases may have set, so the next one starts with its
        // controls enabled. A case that touches another field has to add its reset here.
        gLibraryTab.savePaletteMode = false;
        gLibraryTab.saveGroups = PaletteSaveGroups{};
        gLibraryManager.scanning.store(false);
        gLibraryManager.scanQueue.clear();
        gLibraryManager.scanQueueNames.clear();
        gUIState.workers.exportRunning = false;
        gUIState.workers.busy = false;
    }
}

// The palette popup, opened before an export started, says why its boxes
// and buttons wait.
TEST(LibraryPaletteFilter, APopupHeldBackByAnExportSaysWhy) {
    const std::vector<SfxLibrary> libraries = {NamedLibrary("A", 2), NamedLibrary("B", 2)};
    char filter[512] = {};
    PanelDriver panel([&](const UILayout&) {
        LibraryPalettePopup("##libfilterpanel", filter, sizeof filter, libraries, 0.0f, 8000);
    });
    const auto open = panel.Find("##main", (std::string(Icon(0xE51E).bytes) + "##libfilterpanel").c_str());
    ASSERT_TRUE(open);
    // The popup has to be opened before the export flag is raised, because the test is about one
    // that is already open when the export starts.
    panel.Click(*open);
    const auto all = panel.Find("##Popup", "All", 2.0f);
    const auto boxA = panel.Find("##Popup", {8000, "A  (2)"}, 2.0f);
    ASSERT_TRUE(all && boxA);
    gUIState.workers.exportRunning = true;
    EXPECT_TRUE(HoverShows(panel, *all, kEditingWaitsForExport));
    EXPECT_TRUE(HoverShows(panel, *boxA, kEditingWaitsForExport));
    gUIState.workers.exportRunning = false;
    // With the flag down the same box no longer shows the reason, so the two checks above saw the
    // export's message and not a tooltip that is always there.
    EXPECT_FALSE(HoverShows(panel, *boxA, kEditingWaitsForExport)) << "an enabled box says nothing of the export";
}
