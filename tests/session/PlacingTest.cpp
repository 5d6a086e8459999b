// Placing an empty Bed, recipes and chains at the playhead: group names,
// times, selection and linking, Bed weights from the library, Clip layers
// built at once and handed to the engine, and out-of-range numbers that do
// nothing at all.
#include "session/RenderQueue.h"
#include "session/Placing.h"

#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"

#include "builder/ClipBedLayers.h"
#include "library/LibraryManager.h"
#include "model/EngineHooks.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Recipes.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// Placing works on global state, so the fixture clears the document, editing state, engine blocks,
// library list and undo history before and after each test. A leftover event would shift the event
// indices the tests expect, and a leftover chain group would change the numbered folder names.
// SetUp resets first and then installs the build and engine hooks; TearDown resets again before it
// empties the engine hooks.
struct PlacingTest : ::testing::Test {
    ScopedTempDir temp{"qf-place"};
    void SetUp() override {
        Reset();
        InstallBuildHooks();
        InstallEngineHooks();
    }
    void TearDown() override {
        Reset();
        gEngineHooks = {};
    }
    // The playback engine's rendered blocks of one event.
    static int BlocksOf(int32_t event) {
        // Counting takes the same mutex that Reset holds while it clears the blocks, so the list
        // cannot be changed by another holder halfway through the count.
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        return static_cast<int>(std::count_if(gAudioEngine.blocks.begin(), gAudioEngine.blocks.end(),
                                              [event](const CacheBlock& b) { return b.eventIdx == event; }));
    }
    static double PlayheadSeconds() {
        // The playhead is a count of samples, so it is divided by the rate: 144000 samples at
        // 48000 Hz give 3.0 seconds. The cast keeps the fraction that an integer division would
        // drop.
        return static_cast<double>(gAudioEngine.playhead.load()) / gAudioEngine.sampleRate.load();
    }
    static void Reset() {
        {
            // The inner scope frees the engine mutex before the rest of the state is reset; only
            // the three block containers are cleared under it.
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            gAudioEngine.blocks.clear();
            gAudioEngine.blockFadeIns.clear();
            gAudioEngine.blockFadeOuts.clear();
        }
        gAudioEngine.cacheReady.store(false);
        gAudioEngine.playhead.store(0);
        // This resets the engine's loudness switch only. The document has a switch of its own,
        // which a test that changes it must put back.
        gAudioEngine.normalizeLUFS.store(true);
        gDocument.events.clear();
        gDocument.results.clear();
        gDocument.hasBuild = false;
        gSavedRecipes.clear();
        gSavedChains.clear();
        ClearUndoHistory();
        gUIState.editing.selectedEvents.clear();
        gUIState.editing.primaryEvent = -1;
        gUIState.editing.scrollToPrimary = false;
        gUIState.panels.sideTab = SideTab::Mixer;
        gUIState.editing.linkedGroups.clear();
        gUIState.project.projectDirty = false;
        // -1 stands for "no event queued", the value QueuedLayersRender gives back when no Bed
        // waits for its render.
        QueueLayersRender(-1);
        gUIState.prefs.chainsImportAsGroup = true;
        gUIState.transport.playheadTime = 0.0f;
        gUIState.project.projectSampleRate = 48000;
        gLibraryManager.libraries.clear();
    }

    static EventPreset Recipe(ShapeType shape, const char* name, const char* keywords = "") {
        EventPreset recipe;
        recipe.shape = static_cast<int32_t>(shape);
        SetFixedText(recipe.name, name);
        SetFixedText(recipe.keywords, keywords);
        // The duration differs from the length of every sound file these tests write, so a check
        // on an event's duration shows whether it came from the recipe or from the built layer.
        recipe.duration = 1.25f;
        return recipe;
    }
    static ChainItem Chain(const char* name, const std::vector<std::pair<EventPreset, float>>& entries) {
        ChainItem chain;
        SetFixedText(chain.name, name);
        for (const auto& [recipe, relTime] : entries) {
            ChainEntry entry;
            // An entry is a recipe plus its own fields. Assigning through the base reference
            // copies only the recipe part, so relTime is set separately and any other field of the
            // entry keeps its default.
            static_cast<EventPreset&>(entry) = recipe;
            entry.relTime = relTime;
            chain.entries.push_back(entry);
        }
        return chain;
    }
    std::string Sine(const std::string& name, double seconds) {
        const std::string path = temp / name;
        // A failed write is reported but does not stop the helper: the path is returned either
        // way, and the test goes on with it.
        EXPECT_TRUE(WriteSine(path, seconds));
        return path;
    }
};

TEST_F(PlacingTest, AnEmptyBedIsLockedAndSelected) {
    gUIState.transport.playheadTime = 4.0f;
    PlaceEventAtPlayhead();
    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& bed = gDocument.events[0];
    EXPECT_EQ(bed.shape, ShapeType::Bed);
    EXPECT_FLOAT_EQ(bed.time, 4.0f);
    EXPECT_TRUE(bed.locked);
    // A Bed with no files has nothing to build, so the event stands without any layer results.
    EXPECT_TRUE(gDocument.results.empty());
    EXPECT_THAT(gUIState.editing.selectedEvents, ElementsAre(0));
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);
    EXPECT_TRUE(gUIState.editing.scrollToPrimary);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
}

TEST_F(PlacingTest, OutOfRangeNumbersDoNothing) {
    for (int i = 0; i < 5; ++i) gSavedRecipes.push_back(Recipe(ShapeType::Spot, "r"));
    gSavedChains.push_back(Chain("c", {{Recipe(ShapeType::Spot, "r"), 0.0f}}));
    // Five recipes make 0 to 4 the valid numbers, so 5 is the first one past the end; with a
    // single chain that is 1. The undo and dirty checks below show that a refused number leaves no
    // empty undo step and does not mark the project as changed.
    PlaceRecipeAtPlayhead(5);
    PlaceRecipeAtPlayhead(-1);
    PlaceChainAtPlayhead(1);
    PlaceChainAtPlayhead(-1);
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_FALSE(gUIState.project.projectDirty);
}

TEST_F(PlacingTest, ARecipeBecomesOneSelectedEventAtThePlayhead) {
    EventPreset recipe = Recipe(ShapeType::Bloom, "Swell", "wind +soft");
    // The sync offset must not move the event: it is expected at 7.5, the playhead itself, and not
    // at 8.0 or 7.0.
    recipe.syncOffset = 0.5f;
    gSavedRecipes.push_back(recipe);
    gUIState.transport.playheadTime = 7.5f;
    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& event = gDocument.events[0];
    EXPECT_EQ(event.shape, ShapeType::Bloom);
    EXPECT_FLOAT_EQ(event.time, 7.5f);
    EXPECT_EQ(FixedText(event.keywords), "wind +soft");
    EXPECT_EQ(FixedText(event.presetName), "Swell");
    EXPECT_THAT(gUIState.editing.selectedEvents, ElementsAre(0));
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_TRUE(gDocument.results.empty()); // built with the next build
    EXPECT_EQ(BlocksOf(0), 0);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
}

TEST_F(PlacingTest, AClipRecipeIsBuiltAndRenderedAtOnce) {
    EventPreset recipe = Recipe(ShapeType::Clip, "Door");
    // The pinned file is what gives the Clip a source, and so a layer that can be built while it
    // is being placed.
    SetFixedText(recipe.pinnedFile, Sine("door.wav", 0.8));
    gSavedRecipes.push_back(recipe);
    gUIState.transport.playheadTime = 3.0f;
    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(gDocument.events.size(), 1u);
    ASSERT_EQ(gDocument.results.size(), 1u);
    EXPECT_NEAR(gDocument.events[0].duration, 0.8f, 1e-4f); // the layer's length, not the recipe's
    EXPECT_TRUE(gDocument.events[0].locked);
    EXPECT_EQ(BlocksOf(0), 1) << "the placed clip plays without a Build";
    // Reset left the engine at sample 0, so 3.0 can only come from the placing, which brings the
    // engine to the transport's time.
    EXPECT_DOUBLE_EQ(PlayheadSeconds(), 3.0);

    // Without a source: placed, not built.
    gSavedRecipes.push_back(Recipe(ShapeType::Clip, "Empty"));
    PlaceRecipeAtPlayhead(1);
    EXPECT_EQ(gDocument.events.size(), 2u);
    EXPECT_EQ(gDocument.results.size(), 1u);
    EXPECT_EQ(BlocksOf(1), 0);
}

TEST_F(PlacingTest, ABedRecipeTakesBrightnessWeightsAndRendersOnTheNextFrame) {
    const std::string known = Sine("rain.wav", 1.0);
    const std::string unknown = Sine("wind.wav", 1.0);
    SfxLibrary library;
    AnalysedSound sound = MakeSyntheticSound("rain", 0.8f, 1.0f);
    // The weight is looked up by path, so the library's sound must carry the path of the pinned
    // file.
    sound.path = known;
    library.files.push_back(sound);
    gLibraryManager.libraries.push_back(library);
    EventPreset recipe = Recipe(ShapeType::Bed, "Ambience");
    recipe.pinnedFiles = {known, unknown};
    gSavedRecipes.push_back(recipe);
    gSavedRecipes.push_back(Recipe(ShapeType::Bed, "No files"));

    PlaceRecipeAtPlayhead(0);
    const TimelineEvent& bed = gDocument.events[0];
    ASSERT_EQ(bed.bedLayerWeight.size(), 2u);
    EXPECT_FLOAT_EQ(bed.bedLayerWeight[0], 0.8f);
    // -1 marks a file that no loaded library knows. Weights keep the order of the pinned files, so
    // the known one comes first with 0.8.
    EXPECT_FLOAT_EQ(bed.bedLayerWeight[1], -1.0f);
    EXPECT_TRUE(bed.locked);
    EXPECT_EQ(gDocument.results.size(), 2u);
    // Unlike a Clip, the Bed has its two layers built now but only queues their rendering, under
    // its event index 0.
    EXPECT_EQ(QueuedLayersRender(), 0);

    // The queue still names the first Bed. Without clearing it, the check below could not tell
    // that a Bed without files queues nothing.
    QueueLayersRender(-1);
    PlaceRecipeAtPlayhead(1);
    EXPECT_EQ(gDocument.events.size(), 2u);
    EXPECT_EQ(QueuedLayersRender(), -1);
    EXPECT_EQ(gDocument.results.size(), 2u);
}

TEST_F(PlacingTest, ChainsBecomeUniqueGroupsAtTheirTimes) {
    const ChainItem hits = Chain("Hits", {{Recipe(ShapeType::Spot, "a", "door"), 0.0f},
                                          {Recipe(ShapeType::Spot, "b", "slam"), 0.5f},
                                          {Recipe(ShapeType::Bloom, "c"), 2.0f}});
    gSavedChains.push_back(hits);
    gUIState.transport.playheadTime = 10.0f;
    PlaceChainAtPlayhead(0);
    ASSERT_EQ(gDocument.events.size(), 3u);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 10.0f);
    // Each event lands at the playhead plus its entry's relative time: 10.0 + 0.5 = 10.5, and 10.0
    // + 2.0 = 12.0 for the last.
    EXPECT_FLOAT_EQ(gDocument.events[1].time, 10.5f);
    EXPECT_FLOAT_EQ(gDocument.events[2].time, 12.0f);
    EXPECT_FLOAT_EQ(gDocument.events[2].duration, 1.25f);
    EXPECT_EQ(FixedText(gDocument.events[1].keywords), "slam");
    // The entry's recipe was named "b", but events from a chain carry the chain's name as their
    // folder and leave the preset name empty.
    EXPECT_EQ(FixedText(gDocument.events[1].presetName), "");
    EXPECT_THAT(gUIState.editing.selectedEvents, ElementsAre(0, 1, 2));
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);
    EXPECT_THAT(gUIState.editing.linkedGroups, ElementsAre("Hits"));
    EXPECT_TRUE(gDocument.results.empty()); // Spot and Bloom wait for the build
    for (int32_t e = 0; e < 3; ++e) EXPECT_EQ(BlocksOf(e), 0);
    // The whole chain is one undo step, not one for each of its three events.
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);

    PlaceChainAtPlayhead(0);
    // With the preference off, the third copy still gets a folder name of its own, but that name
    // is not added to the linked groups. Events 3 to 5 are "Hits 2" and events 6 to 8 are "Hits
    // 3".
    gUIState.prefs.chainsImportAsGroup = false;
    PlaceChainAtPlayhead(0);
    EXPECT_EQ(FixedText(gDocument.events[3].folder), "Hits 2");
    EXPECT_EQ(FixedText(gDocument.events[8].folder), "Hits 3");
    EXPECT_THAT(gUIState.editing.linkedGroups, ElementsAre("Hits", "Hits 2"));
    EXPECT_THAT(gUIState.editing.selectedEvents, ElementsAre(6, 7, 8));
    EXPECT_EQ(gUIState.editing.primaryEvent, 6);
}

TEST_F(PlacingTest, ALongChainNameStillBecomesUnique) {
    // The name fits at 63 characters. A suffix such as " 2" needs two of them, so the name is cut
    // to 61 first: 61 + 2 = 63. Cutting after the suffix was added would lose the number and make
    // the folders equal.
    const std::string name(63, 'n');
    const ChainItem chain = Chain(name.c_str(), {{Recipe(ShapeType::Spot, "a"), 0.0f}});
    for (int i = 0; i < 3; ++i) PlaceChain(gDocument, gUIState, chain, 0.0f);
    EXPECT_EQ(FixedText(gDocument.events[0].folder), name);
    EXPECT_EQ(FixedText(gDocument.events[1].folder), name.substr(0, 61) + " 2");
    EXPECT_EQ(FixedText(gDocument.events[2].folder), name.substr(0, 61) + " 3");
}

TEST_F(PlacingTest, AChainsClipsAreRenderedAtOnce) {
    EventPreset clip = Recipe(ShapeType::Clip, "Door");
    SetFixedText(clip.pinnedFile, Sine("door.wav", 0.6));
    clip.pinnedFileId = "0123456789abcdef"; // file ids are not carried over
    clip.gain = 0.5f;
    const ChainItem chain = Chain("Mixed", {{Recipe(ShapeType::Spot, "s"), 0.0f}, {clip, 1.0f}});
    gUIState.transport.playheadTime = 2.0f;
    // The engine's switch is still true from Reset, so finding it false later proves that placing
    // passed on the document's value.
    gDocument.normalizeLUFS = false;
    PlaceChain(gDocument, gUIState, chain, 2.0f);
    ASSERT_EQ(gDocument.events.size(), 2u);
    const TimelineEvent& placed = gDocument.events[1];
    EXPECT_TRUE(placed.locked);
    EXPECT_TRUE(placed.usePinned);
    EXPECT_TRUE(placed.pinnedFileId.empty());
    EXPECT_FALSE(gDocument.events[0].locked);
    EXPECT_NEAR(placed.duration, 0.6f, 1e-4f);
    // Only the Clip has a layer; the Spot at index 0 stays without result or blocks until a build.
    ASSERT_EQ(gDocument.results.size(), 1u);
    EXPECT_EQ(BlocksOf(0), 0);
    EXPECT_EQ(BlocksOf(1), 1) << "the chain's clip plays without a Build";
    EXPECT_FALSE(gAudioEngine.normalizeLUFS.load()) << "the engine follows the project's loudness switch";
    EXPECT_DOUBLE_EQ(PlayheadSeconds(), 2.0);
    // Reset does not touch the document's switch, so it is put back here for the tests that
    // follow.
    gDocument.normalizeLUFS = true;
    EXPECT_GE(gDocument.trackLayout.groups[0].tracksInUse, 1);
}

// A chain entry takes the recipe's sound settings the way a placed recipe
// does, but its own sync offset, gain and flags, and none of the recipe's
// name, pinned lists or clip weight.
TEST_F(PlacingTest, AChainEntryTakesTheRecipeSettingsButKeepsItsOwn) {
    EventPreset recipe = Recipe(ShapeType::Clip, "Door", "door wood");
    recipe.syncOffset = 0.25f;
    recipe.spread = 0.4f;
    recipe.weightCenter = 0.7f;
    recipe.intensityScale = 1.5f;
    recipe.alloyMorph = 0.3f;
    recipe.pitchVariation = 0.2f;
    recipe.reverbSend = 0.6f;
    recipe.fillLayers = 3;
    recipe.groupOverride = 1;
    recipe.fmtOverride = 2;
    recipe.gain = 0.8f;
    recipe.clipSourceOffset = 0.1f;
    recipe.clipSourceDuration = 0.3f;
    recipe.clipFadeIn = 0.01f;
    recipe.clipFadeOut = 0.02f;
    recipe.clipPitchRate = 1.5f;
    recipe.clipReverse = true;
    recipe.clipWeight = 0.9f;
    // One slot in each array gets a value of its own, which shows that the arrays are copied with
    // their positions kept.
    recipe.weight[7] = 0.125f;
    recipe.intensity[9] = 0.375f;
    SetFixedText(recipe.libFilter, "Foley");
    recipe.pinnedFiles = {"/nowhere/a.wav"};
    recipe.pinnedFileIds = {"00000000000000a1"};
    ChainItem chain = Chain("One", {{recipe, 0.0f}});
    // These two are changed on the entry after the recipe was copied into it. The event must show
    // -0.5 and not the recipe's 0.25. The gain stays as copied, so 0.8 is the entry's own value
    // too.
    chain.entries[0].syncOffset = -0.5f;
    chain.entries[0].hero = true;
    PlaceChain(gDocument, gUIState, chain, 4.0f);
    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& e = gDocument.events[0];

    EXPECT_EQ(e.shape, ShapeType::Clip);
    EXPECT_EQ(FixedText(e.keywords), "door wood");
    EXPECT_FLOAT_EQ(e.spread, 0.4f);
    EXPECT_FLOAT_EQ(e.weightCenter, 0.7f);
    EXPECT_FLOAT_EQ(e.intensityScale, 1.5f);
    EXPECT_FLOAT_EQ(e.alloyMorph, 0.3f);
    EXPECT_FLOAT_EQ(e.pitchVariation, 0.2f);
    EXPECT_FLOAT_EQ(e.reverbSend, 0.6f);
    EXPECT_EQ(e.fillLayers, 3);
    EXPECT_EQ(e.groupOverride, 1);
    EXPECT_EQ(e.fmtOverride, 2);
    EXPECT_FLOAT_EQ(e.clipSourceOffset, 0.1f);
    EXPECT_FLOAT_EQ(e.clipSourceDuration, 0.3f);
    EXPECT_FLOAT_EQ(e.clipFadeIn, 0.01f);
    EXPECT_FLOAT_EQ(e.clipFadeOut, 0.02f);
    EXPECT_FLOAT_EQ(e.clipPitchRate, 1.5f);
    EXPECT_TRUE(e.clipReverse);
    EXPECT_FLOAT_EQ(e.weight[7], 0.125f);
    EXPECT_FLOAT_EQ(e.intensity[9], 0.375f);
    EXPECT_EQ(FixedText(e.libFilter), "Foley");
    EXPECT_TRUE(e.locked);
    // No single pinned file was set and the pinned list is not carried over, yet the event is
    // locked and marked as pinned: for a Clip both flags are set even without a source.
    EXPECT_TRUE(e.usePinned);

    EXPECT_FLOAT_EQ(e.syncOffset, -0.5f);
    EXPECT_FLOAT_EQ(e.gain, 0.8f);
    EXPECT_TRUE(e.hero);
    // The entry never sets this flag, so it stays off although the alloy morph value was taken
    // over.
    EXPECT_FALSE(e.alloy);
    EXPECT_EQ(FixedText(e.folder), "One");
    EXPECT_EQ(FixedText(e.presetName), "");
    EXPECT_TRUE(e.pinnedFiles.empty());
    EXPECT_TRUE(e.pinnedFileIds.empty());
    // A negative weight means not measured yet. The recipe's 0.9 must not pass for a measured
    // value of the placed clip.
    EXPECT_LT(e.clipWeight, 0.0f);
}

} // namespace
