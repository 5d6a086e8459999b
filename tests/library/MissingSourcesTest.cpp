// The missing-sources list of a project whose files moved: rows, counts,
// names, the two-second refresh, a relink that empties it, and the
// delivered-name list.
#include "library/MissingSources.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/EditGuard.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the registry, the kept state and the document
// start out empty. The temporary folder is declared first and therefore destroyed last.
struct MissingSourcesTest : ::testing::Test {
    ScopedTempDir temp{"qf-missing"};
    FileIdRegistry registry;
    MissingSourcesState state;
    Document doc;
    UIState ui;
    LibraryManager manager;
    int manifestClears = 0;

    void SetUp() override {
        // The callback only counts its calls. It captures the fixture, which also owns the state
        // that holds it, so the pointer stays valid as long as the state does.
        state.clearManifestChecks = [this] { ++manifestClears; };
    }
    // Writes a real sound file and returns its full path. The callers pass different frequencies
    // so that the files differ in content. The check is an EXPECT because an ASSERT returns
    // without a value and would not compile in a function that returns a string.
    std::string Sound(const std::string& relative, double frequencyHz) {
        const fs::path path = temp.path() / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(WriteSine(path.string(), 0.2, 1, 48000, frequencyHz));
        return path.string();
    }
    // Appends a layer without raising doc.layersGeneration. The two-second test relies on a layer
    // added this way still being noticed at the next refresh.
    void AddLayer(int32_t event, const std::string& id, const std::string& path) {
        Result layer;
        layer.eventIdx = event;
        layer.fileId = id;
        layer.filepath = path;
        doc.results.push_back(layer);
    }
    // Sets the UI clock by hand, so the tests can step over the refresh interval without waiting.
    void Update(double now, bool force) {
        ui.shell.uiClock = now;
        UpdateMissingSources(state, doc, ui, manager, registry, force);
    }
};

TEST_F(MissingSourcesTest, AMovedSourceIsListedUntilItIsRelinked) {
    const std::string path = Sound("old/Boom.wav", 100);
    const std::string boom = AcquireFileId(registry, path).fileId;
    const std::string kept = AcquireFileId(registry, Sound("old/Kept.wav", 200)).fileId;
    doc.events.resize(2);
    AddLayer(0, boom, path);
    AddLayer(1, kept, temp / "old/Kept.wav");
    SfxLibrary library;
    AnalysedSound sound;
    sound.fileId = boom;
    library.files = {sound, sound}; // one library counts once
    // Two libraries each list the sound twice, so the expected count is 2 and not 4.
    manager.libraries = {library, library};

    fs::create_directories(temp.path() / "new");
    // The file is moved behind the registry's back, which still holds the old path. Kept.wav stays
    // where it was and must not be listed.
    fs::rename(path, temp / "new/Boom.wav");
    // The first refresh runs at clock 0 without force, so a new state must not be held back by the
    // two-second interval.
    Update(0.0, false);
    ASSERT_EQ(ui.panels.missingSources.size(), 1u);
    // The reference points into the list that Update rebuilds, so it must not be used after the
    // next call.
    const MissingSource& row = ui.panels.missingSources[0];
    EXPECT_EQ(row.fileId, boom);
    EXPECT_EQ(row.lastPath, path);
    EXPECT_EQ(row.displayName, "Boom.wav");
    EXPECT_EQ(row.eventCount, 1);
    EXPECT_EQ(row.libraryCount, 2);
    EXPECT_EQ(manifestClears, 1);

    EXPECT_EQ(registry.RelinkFolder(temp / "new"), 1);
    // Only half a second has passed, so without force the old row would still be shown.
    Update(0.5, true); // a relink refreshes at once
    EXPECT_TRUE(ui.panels.missingSources.empty());
}

TEST_F(MissingSourcesTest, EveryKindOfUseCountsAndRowsSortByName) {
    // Unknown ids, as a project from another machine brings them: resolving
    // registers them with their last path.
    doc.events.resize(3);
    AddLayer(0, "00000000000000e1", "/other/machine/Zap.wav");
    AddLayer(1, "00000000000000e1", "/other/machine/Zap.wav");
    // This layer names no file of its own. With procMode 3 its sources are the ones in alloyMid
    // and alloyEnv, and both must be gathered.
    Result alloy;
    alloy.eventIdx = 2;
    alloy.procMode = 3;
    alloy.alloyMid.fileId = "00000000000000e2";
    alloy.alloyMid.filepath = "/other/Mid.wav";
    alloy.alloyEnv.fileId = "00000000000000e3"; // no path: an unknown file
    doc.results.push_back(alloy);
    TimelineEvent& bed = doc.events[2];
    bed.shape = ShapeType::Bed;
    bed.pinnedFiles = {"/other/Air.wav", "/other/Zap.wav"};
    // The ids run parallel to pinnedFiles by index: Air.wav has the id ending in e4, and Zap.wav
    // shares the id ending in e1 with the two layers above.
    bed.pinnedFileIds = {"00000000000000e4", "00000000000000e1"};

    Update(0.0, false);
    // Six uses fold into four rows, one per id: three for Zap.wav and one each for the others.
    ASSERT_EQ(ui.panels.missingSources.size(), 4u);
    // The sort puts this row first because an opening bracket comes before the letters.
    EXPECT_EQ(ui.panels.missingSources[0].displayName, "(unknown file)");
    EXPECT_EQ(ui.panels.missingSources[0].lastPath, "");
    EXPECT_EQ(ui.panels.missingSources[1].displayName, "Air.wav");
    EXPECT_EQ(ui.panels.missingSources[2].displayName, "Mid.wav");
    EXPECT_EQ(ui.panels.missingSources[3].displayName, "Zap.wav");
    // Events 0 and 1 use Zap.wav through layers and event 2 through its pinned files, which makes
    // three.
    EXPECT_EQ(ui.panels.missingSources[3].eventCount, 3);
    EXPECT_EQ(ui.panels.missingSources[3].lastPath, "/other/Zap.wav"); // the later occurrence wins
    EXPECT_EQ(registry.identities.count("00000000000000e1"), 1u);
    EXPECT_EQ(registry.identities.count("00000000000000e3"), 0u); // nothing to register it with

    // Found by name after the relink.
    Sound("found/Zap.wav", 300);
    // The id never had a file on this disk, so the name of its last path is what ties it to the
    // new file. The other three are not in the folder and stay listed.
    EXPECT_EQ(registry.RelinkFolder(temp / "found"), 1);
    Update(0.1, true);
    EXPECT_EQ(ui.panels.missingSources.size(), 3u);
}

TEST_F(MissingSourcesTest, RefreshesAtMostEveryTwoSecondsUnlessForced) {
    doc.events.resize(1);
    AddLayer(0, "00000000000000f1", "/gone/One.wav");
    Update(10.0, false);
    EXPECT_EQ(ui.panels.missingSources.size(), 1u);
    AddLayer(0, "00000000000000f2", "/gone/Two.wav");
    // One second after the last refresh the new layer is not yet picked up.
    Update(11.0, false);
    EXPECT_EQ(ui.panels.missingSources.size(), 1u);
    // Exactly two seconds after the refresh at 10.0 the next one is due, so the limit itself
    // counts as elapsed.
    Update(12.0, false);
    EXPECT_EQ(ui.panels.missingSources.size(), 2u);
    doc.results.clear();
    // Half a second later only force can empty the list.
    Update(12.5, true);
    EXPECT_TRUE(ui.panels.missingSources.empty());
}

TEST_F(MissingSourcesTest, DeliveredNamesKeepTheFirstIndexOfEachBase) {
    // A base runs up to and including its tag, "-t" with digits or "~QF" with its code, and what
    // follows is dropped. "Plain name" has no tag and leaves no entry. "Door_Slam-t123456" is
    // noted with 4 and then 9, and keeps 4.
    DeliveredNameList list;
    NoteDeliveredName(list, "Plain name", 1);
    NoteDeliveredName(list, "Door_Slam-t123456_v2", 4);
    NoteDeliveredName(list, "Door_Slam-t123456", 9);
    NoteDeliveredName(list, "Rain~QFab12CD34_mix", 2);
    const auto names = DeliveredNames(list);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], (std::pair<std::string, uint32_t>("Door_Slam-t123456", 4)));
    EXPECT_EQ(names[1], (std::pair<std::string, uint32_t>("Rain~QFab12CD34", 2)));

    // Export threads note names concurrently.
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The list is shared by reference and outlives them.
        threads.emplace_back([&list, t] {
            for (uint32_t i = 0; i < 100; ++i) {
                char name[64];
                // Six digits with leading zeros give a tag of the same form as above, for example
                // "Take-t000042".
                std::snprintf(name, sizeof name, "Take-t%06u", i);
                NoteDeliveredName(list, name, t);
            }
        });
    }
    // The threads must finish before the list is read, and destroying one that was not joined
    // would end the program.
    for (std::thread& thread : threads) thread.join();
    // The four threads note the same hundred names, which add 100 entries to the two above. Which
    // thread's index is kept depends on timing, so only the number is checked.
    EXPECT_EQ(DeliveredNames(list).size(), 102u);
}

// The sources are kept between refreshes while the events and the layers
// stand: each kind of change must still show at the next refresh, as a
// fresh gathering finds it, and a file gone from disk with nothing changed
// in the project too.
TEST_F(MissingSourcesTest, EveryChangeShowsAtTheNextRefresh) {
    doc.events.resize(3);
    const std::string one = Sound("here/One.wav", 100), two = Sound("here/Two.wav", 200);
    AddLayer(0, AcquireFileId(registry, one).fileId, one);
    AddLayer(1, AcquireFileId(registry, two).fileId, two);
    // The changes build on one another in this order, so a later one finds the document as the
    // earlier ones left it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a layer's sound replaced",
         [&] {
             // An edit in place leaves the layer list with the same storage and length, so the
             // generation raised below is what tells of it.
             doc.results[0].fileId = "00000000000000a1";
             doc.results[0].filepath = "/gone/A.wav";
             ++doc.layersGeneration;
         }},
        {"the layers replaced",
         [&] {
             // The copy has its own storage and is moved in without raising the generation, so the
             // replacement itself must be noticed.
             std::vector<Result> layers = doc.results;
             layers[1].fileId = "00000000000000a2";
             layers[1].filepath = "/gone/B.wav";
             doc.results = std::move(layers);
         }},
        {"a file pinned to a Bed",
         [&] {
             // The event is also edited in place, and CountEventsChange announces it.
             doc.events[2].shape = ShapeType::Bed;
             doc.events[2].pinnedFiles = {"/gone/Bed.wav"};
             doc.events[2].pinnedFileIds = {"00000000000000a3"};
             CountEventsChange();
         }},
        {"the event list replaced", [&] { doc.events = std::vector<TimelineEvent>(doc.events.begin(), doc.events.end() - 1); }},
        {"a source deleted on disk", [&] { fs::remove(two); }},
    };
    double now = 0.0;
    // Fills the kept sources before the first change, so that there is something that could go
    // stale.
    Update(now, false);
    for (const auto& [name, change] : changes) {
        change();
        // A step of 2.5 seconds makes an unforced refresh due each time.
        now += 2.5;
        Update(now, false);
        // A new state has nothing kept, so its forced update gathers from the start and gives the
        // rows to compare with.
        MissingSourcesState freshState;
        UIState fresh;
        fresh.shell.uiClock = now;
        UpdateMissingSources(freshState, doc, fresh, manager, registry, true);
        std::vector<std::string> shown, expected;
        for (const MissingSource& row : ui.panels.missingSources)
            shown.push_back(row.fileId + " " + row.lastPath + " " + std::to_string(row.eventCount));
        for (const MissingSource& row : fresh.panels.missingSources)
            expected.push_back(row.fileId + " " + row.lastPath + " " + std::to_string(row.eventCount));
        EXPECT_EQ(shown, expected) << name;
        // Two empty lists would compare equal, so the reference must hold at least one row.
        EXPECT_FALSE(expected.empty()) << name;
    }
}

} // namespace
