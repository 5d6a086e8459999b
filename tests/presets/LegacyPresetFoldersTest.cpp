// The legacy preset folders: moves into Recipes and Chains, previews renamed,
// existing files never replaced, empty legacy folders deleted, and the
// first-frame steps that report a failing step and still run the others.
#include "presets/LegacyPresetFolders.h"

#include "presets/PresetStartup.h"

#include "support/ProjectFixtures.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The three legacy folders and one clashing recipe are set up before the single migration call.
// After it each entry is looked for where it should have gone, and the entries that must stay are
// looked for at their old place.
TEST(LegacyPresetFolders, MovesEntriesAndNeverReplaces) {
    ScopedUserFolders user;
    const std::string presets = user.home() + "/Library/Preferences/QuillfenPresets";
    const std::string groups = user.home() + "/Library/Preferences/QuillfenGroupPresets";
    const std::string previews = user.home() + "/Library/Application Support/Quillfen/RecipePreviews";
    ASSERT_TRUE(WriteTextFile(presets + "/Hit.qfrecipe", "legacy hit"));
    ASSERT_TRUE(WriteTextFile(presets + "/Mine.qfrecipe", "legacy mine"));
    ASSERT_TRUE(WriteTextFile(presets + "/Sub/inner.txt", "folder moves whole"));
    ASSERT_TRUE(WriteTextFile(groups + "/Set.qfchain", "chain"));
    ASSERT_TRUE(WriteTextFile(previews + "/Rain.wav", "rain"));
    // The name differs from Rain.wav only in case, so this needs a file system that tells case
    // apart; on others the two writes would share one file. The migration must take only the
    // lower-case ending and leave this one where it is.
    ASSERT_TRUE(WriteTextFile(previews + "/Rain.WAV", "caps"));
    ASSERT_TRUE(WriteTextFile(previews + "/notes.txt", "notes"));
    const std::string recipes = user.documents() + "/Recipes";
    // This is the clash: Mine.qfrecipe is already in Recipes when the legacy one comes along.
    ASSERT_TRUE(WriteTextFile(recipes + "/Mine.qfrecipe", "the user's own"));

    MigrateLegacyPresetFolders();
    EXPECT_EQ(ReadTextFile(recipes + "/Hit.qfrecipe"), "legacy hit");
    EXPECT_EQ(ReadTextFile(recipes + "/Sub/inner.txt"), "folder moves whole");
    EXPECT_EQ(ReadTextFile(recipes + "/Mine.qfrecipe"), "the user's own");
    EXPECT_EQ(ReadTextFile(presets + "/Mine.qfrecipe"), "legacy mine") << "the legacy entry stays";
    EXPECT_TRUE(fs::exists(presets)) << "not empty, so kept";
    EXPECT_EQ(ReadTextFile(user.documents() + "/Chains/Set.qfchain"), "chain");
    EXPECT_FALSE(fs::exists(groups)) << "emptied, so deleted";
    // A preview lands beside the recipes and gains a suffix on the way: Rain.wav becomes
    // Rain_preview.wav.
    EXPECT_EQ(ReadTextFile(recipes + "/Rain_preview.wav"), "rain");
    EXPECT_TRUE(fs::exists(previews + "/Rain.WAV"));
    EXPECT_TRUE(fs::exists(previews + "/notes.txt"));
}

TEST(LegacyPresetFolders, MoveWithoutReplacingRefusesAnExistingTarget) {
    ScopedTempDir dir;
    ASSERT_TRUE(WriteTextFile(dir / "a", "a"));
    ASSERT_TRUE(WriteTextFile(dir / "b", "b"));
    std::error_code error;
    EXPECT_FALSE(MoveWithoutReplacing(dir / "a", dir / "b", error));
    EXPECT_EQ(ReadTextFile(dir / "b"), "b");
    // This move also shows that the refused one left its source alone: had "a" been lost, there
    // would be nothing to move to "c".
    EXPECT_TRUE(MoveWithoutReplacing(dir / "a", dir / "c", error));
    EXPECT_EQ(ReadTextFile(dir / "c"), "a");
}

TEST(LegacyPresetFolders, NothingWithoutHome) {
    ScopedUserFolders user;
    ASSERT_TRUE(WriteTextFile(user.home() + "/Library/Preferences/QuillfenPresets/X.qfrecipe", "x"));
    // HOME goes away only after the legacy file is written, so there is something the migration
    // could wrongly move.
    user.Unset("HOME");
    MigrateLegacyPresetFolders();
    EXPECT_TRUE(fs::exists(user.home() + "/Library/Preferences/QuillfenPresets/X.qfrecipe"));
}

TEST(PresetStartup, AFailingStepIsReportedAndTheRestStillRun) {
    std::vector<std::string> ran;
    testing::internal::CaptureStdout();
    // The result is the number of steps that threw, here 1 of 3. The failing step stands in the
    // middle so that a run stopping at the exception would lose "Last".
    const int failed = RunStartupSteps({
        {"First", [&] { ran.push_back("First"); }},
        {"Listing", [&] { throw fs::filesystem_error("directory_iterator", std::make_error_code(std::errc::permission_denied)); }},
        {"Last", [&] { ran.push_back("Last"); }},
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"First", "Last"}));
    // A search from the back limited to position 0 can match only at the start, so this is a
    // prefix test. The system's wording after it is left open.
    EXPECT_EQ(out.rfind("[Startup] Listing failed: ", 0), 0u) << out;
}

TEST(PresetStartup, RunsOncePerRun) {
    ScopedUserFolders user;
    testing::internal::CaptureStdout();
    // The first call returns true only if nothing earlier in the same run has made it.
    EXPECT_TRUE(RunPresetStartup());
    EXPECT_FALSE(RunPresetStartup());
    testing::internal::GetCapturedStdout();
    std::vector<std::string> names;
    for (const StartupStep& step : PresetStartupSteps()) names.push_back(step.name);
    // The order counts as well as the names: the migration comes before the two refreshes, so
    // moved files are already in Recipes and Chains when those run.
    EXPECT_EQ(names, (std::vector<std::string>{"LoadPrefs", "MigrateLegacyPresetFolders", "InstallDemoContent",
                                               "RefreshRecipes", "RefreshChains"}));
}

} // namespace
