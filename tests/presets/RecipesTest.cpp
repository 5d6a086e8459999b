// The recipe list and saving: listing by extension, sorting, names that
// sanitise alike never overwriting each other, the preview paths that follow
// the files, the bake job, reading previews, and the sweep in a folder that
// also holds the user's own WAV files.
#include "presets/Recipes.h"

#include "model/FixedText.h"
#include "presets/PresetFolders.h"
#include "presets/RecipeFiles.h"
#include "presets/RecipePreviews.h"

#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The record has no sourcePath, so preview paths for it are worked out from the name until it has
// been saved and listed.
EventPreset Named(const char* name) {
    EventPreset r;
    SetFixedText(r.name, name);
    return r;
}

// Keeps the order of the global list, so comparing the result checks sorting as well as content.
std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    for (const EventPreset& r : gSavedRecipes) names.emplace_back(FixedText(r.name));
    return names;
}

struct RecipesTest : testing::Test {
    void SetUp() override {
        // A bake writes a tiny preview so the sweep and loader have real files.
        SetRecipePreviewBaker([](const EventPreset& recipe) {
            WriteSine(GetRecipePreviewPath(recipe), 0.05);
        });
    }
    void TearDown() override {
        // The join comes first: a bake still running may be using the baker and would otherwise
        // write after the cleanup. The list is global and must not leak into the next test.
        JoinRecipeJob();
        SetRecipePreviewBaker(nullptr);
        gSavedRecipes.clear();
    }
    ScopedUserFolders user;
};

TEST_F(RecipesTest, SaveListAndSort) {
    for (const char* name : {"beta", "Alpha", "alpha2"}) EXPECT_FALSE(SaveEventRecipe(Named(name)).empty());
    JoinRecipeJob();
    // Older extension read too; other extensions and capitals are not.
    ASSERT_TRUE(WriteTextFile(GetRecipesDir() + "/old.json", "{\"name\": \"Old\"}"));
    ASSERT_TRUE(WriteTextFile(GetRecipesDir() + "/caps.QFRECIPE", "{\"name\": \"Caps\"}"));
    ASSERT_TRUE(WriteTextFile(GetRecipesDir() + "/empty.qfrecipe", ""));
    // Cleared first so that a true value afterwards can only come from the refresh.
    gPlaceMenusDirty = false;
    RefreshRecipes();
    EXPECT_TRUE(gPlaceMenusDirty);
    // Sorting ignores case: by plain byte order "Old" would come before "alpha2" and "beta". The
    // nameless entry sorts first, and caps.QFRECIPE is not listed at all.
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"", "Alpha", "alpha2", "beta", "Old"}));
    EXPECT_EQ(gSavedRecipes[1].sourcePath, GetRecipesDir() + "/Alpha.qfrecipe");
    EXPECT_EQ(gSavedRecipes[0].sourcePath, "") << "an empty file is listed nameless, without a path";
}

TEST_F(RecipesTest, NoDocumentsFolderSavesNothing) {
    // The recipes folder must follow the environment at the time of the call; a path remembered
    // from an earlier test would fail the next checks.
    user.Unset("USERPROFILE");
    user.Unset("HOME");
    EXPECT_EQ(GetRecipesDir(), "");
    EXPECT_EQ(SaveEventRecipe(Named("x")), "");
    RefreshRecipes();
    EXPECT_TRUE(gSavedRecipes.empty());
    EXPECT_FALSE(HasRecipePreview(Named("x")));
}

TEST_F(RecipesTest, NamesThatSanitiseAlikeKeepTheirOwnFilesAndPreviews) {
    // Both names reduce to "Door". The second save finds that file holding a different stored name
    // and moves on to Door_2, while the third finds its own name there and overwrites it.
    const std::string first = SaveEventRecipe(Named("Door!"));
    const std::string second = SaveEventRecipe(Named("Door?"));
    const std::string again = SaveEventRecipe(Named("Door!"));
    const std::string unicode1 = SaveEventRecipe(Named("\xc3\xa9t\xc3\xa9"));  // nothing ASCII but 't'
    // Nothing is left of a name made of punctuation, so the file name falls back to "recipe", with
    // the same numbering on a clash.
    const std::string punct1 = SaveEventRecipe(Named("!!!"));
    const std::string punct2 = SaveEventRecipe(Named("???"));
    JoinRecipeJob();
    EXPECT_EQ(first, GetRecipesDir() + "/Door.qfrecipe");
    EXPECT_EQ(second, GetRecipesDir() + "/Door_2.qfrecipe");
    EXPECT_EQ(again, first) << "saving the same name again replaces its own file";
    EXPECT_EQ(unicode1, GetRecipesDir() + "/t.qfrecipe");
    EXPECT_EQ(punct1, GetRecipesDir() + "/recipe.qfrecipe");
    EXPECT_EQ(punct2, GetRecipesDir() + "/recipe_2.qfrecipe");
    // The file keeps the full name as typed; only the file name is reduced. This is what lets a
    // later save recognise its own file.
    EXPECT_EQ(StoredPresetName(first), "Door!");
    EXPECT_EQ(StoredPresetName(second), "Door?");
    RefreshRecipes();
    // Six saves but five files, because the second "Door!" replaced the first.
    ASSERT_EQ(gSavedRecipes.size(), 5u);
    std::set<std::string> previews;
    for (const EventPreset& r : gSavedRecipes) {
        EXPECT_TRUE(HasRecipePreview(r)) << FixedText(r.name);
        // The set drops duplicates, so five entries prove that no two recipes share a preview
        // path.
        previews.insert(GetRecipePreviewPath(r));
    }
    EXPECT_EQ(previews.size(), 5u) << "each recipe keeps its own preview";
    EXPECT_TRUE(fs::exists(GetRecipesDir() + "/Door_2_preview.wav"));
}

TEST_F(RecipesTest, PreviewPathsFollowTheFileOrTheName) {
    EventPreset listed = Named("Hit");
    listed.sourcePath = "/some/where/Hit.qfrecipe";
    // With a source path the preview sits beside that file and takes its stem, whether or not the
    // file exists.
    EXPECT_EQ(GetRecipePreviewPath(listed), "/some/where/Hit_preview.wav");
    EXPECT_EQ(GetRecipePreviewPath(Named("Hit")), GetRecipesDir() + "/Hit_preview.wav");
    EXPECT_EQ(GetRecipePreviewPath(Named("**")), GetRecipesDir() + "/recipe_preview.wav");
}

TEST_F(RecipesTest, SweepRemovesOnlyUnclaimedPreviewsAndOwnTemporaries) {
    SaveEventRecipe(Named("Rain"));
    JoinRecipeJob();
    const std::string dir = GetRecipesDir();
    // The user's own sounds and files, which must survive.
    ASSERT_TRUE(WriteSine(dir + "/my field recording.wav", 0.01));
    ASSERT_TRUE(WriteSine(dir + "/Loud.WAV", 0.01));
    ASSERT_TRUE(WriteTextFile(dir + "/notes.tmp", "mine"));
    ASSERT_TRUE(WriteTextFile(dir + "/notes.txt", "mine"));
    // A folder whose name matches an unclaimed preview: the sweep may delete files only.
    fs::create_directories(dir + "/Orphan_preview.wav");
    // The program's leftovers, which go.
    ASSERT_TRUE(WriteSine(dir + "/Gone_preview.wav", 0.01));
    ASSERT_TRUE(WriteTextFile(dir + "/Rain.qfrecipe.tmp", "{"));
    ASSERT_TRUE(WriteTextFile(dir + "/Rain_preview.wav.tmp", "x"));
    // A preview whose recipe file is unreadable right now is still claimed.
    ASSERT_TRUE(WriteTextFile(dir + "/Broken.qfrecipe", ""));
    ASSERT_TRUE(WriteSine(dir + "/Broken_preview.wav", 0.01));

    // The refresh also runs the sweep, and the checks below expect it to be finished on return.
    RefreshRecipes();
    for (const char* kept : {"Rain.qfrecipe", "Rain_preview.wav", "my field recording.wav", "Loud.WAV", "notes.tmp",
                             "notes.txt", "Orphan_preview.wav", "Broken_preview.wav"})
        EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
    for (const char* gone : {"Gone_preview.wav", "Rain.qfrecipe.tmp", "Rain_preview.wav.tmp"})
        EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
}

TEST_F(RecipesTest, SweepWaitsWhileABakeRuns) {
    const std::string dir = GetRecipesDir();
    fs::create_directories(dir);
    ASSERT_TRUE(WriteSine(dir + "/Gone_preview.wav", 0.01));
    ASSERT_TRUE(WriteTextFile(dir + "/X_preview.wav.tmp", "x"));
    // Set by hand to imitate a running bake without starting one.
    gRecipeJobBusy = true;
    RecipePreviewSweep();
    EXPECT_TRUE(fs::exists(dir + "/Gone_preview.wav"));
    // Called directly with no claimed previews, the walk still removes the orphan but spares
    // temporaries while the flag is set. The sweep above holds back entirely.
    RecipePreviewFolderWalk({}, dir);
    EXPECT_TRUE(fs::exists(dir + "/X_preview.wav.tmp")) << "a running bake keeps its temporary file";
    EXPECT_FALSE(fs::exists(dir + "/Gone_preview.wav"));
    // The flag is global, so leaving it set would affect later tests.
    gRecipeJobBusy = false;
}

TEST_F(RecipesTest, SecondSaveWaitsForTheFirstBake) {
    std::atomic<int> running{0}, maxRunning{0};
    SetRecipePreviewBaker([&](const EventPreset&) {
        const int now = ++running;
        maxRunning = std::max(maxRunning.load(), now);
        // The pause keeps the first bake busy long enough that a second one started beside it
        // would count 2 in running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
    });
    SaveEventRecipe(Named("One"));
    EXPECT_TRUE(gRecipeJobBusy.load()) << "busy from the moment the bake is started";
    SaveEventRecipe(Named("Two"));
    // The baker refers to this test's local counters, so the job must end before they go out of
    // scope; the join in TearDown would come too late.
    JoinRecipeJob();
    EXPECT_EQ(maxRunning.load(), 1);
    EXPECT_FALSE(gRecipeJobBusy.load());
}

TEST_F(RecipesTest, LoadPreviewMixesDownAndCapsAtSixtySeconds) {
    EventPreset stereo = Named("Stereo");
    fs::create_directories(GetRecipesDir());
    SoundFixtureSpec spec;
    spec.frames = 4000;
    spec.channels = 2;
    spec.sampleRate = 8000;
    ASSERT_TRUE(WriteSoundFixture(GetRecipePreviewPath(stereo), spec));
    std::vector<float> samples;
    int rate = 0;
    ASSERT_TRUE(LoadRecipePreviewWav(stereo, samples, rate));
    EXPECT_EQ(rate, 8000);
    // 4000 stereo frames hold 8000 values, so 4000 results mean one mixed sample per frame.
    EXPECT_EQ(samples.size(), 4000u);

    EventPreset longOne = Named("Long");
    // 61 seconds at a rate of 1000 make 61000 samples, of which the loader keeps the first 60
    // seconds, 60000. The vector is reused, so its earlier content must be replaced, not added to.
    ASSERT_TRUE(WriteSine(GetRecipePreviewPath(longOne), 61.0, 1, 1000));
    ASSERT_TRUE(LoadRecipePreviewWav(longOne, samples, rate));
    EXPECT_EQ(samples.size(), 60000u);

    EventPreset none = Named("None");
    // Marker values: a failed load must leave both outputs exactly as the caller had them.
    samples = {1.0f};
    rate = 7;
    EXPECT_FALSE(LoadRecipePreviewWav(none, samples, rate));
    EXPECT_EQ(samples.size(), 1u);
    EXPECT_EQ(rate, 7);
}

} // namespace
