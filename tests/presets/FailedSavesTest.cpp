// A full disk during the save of any per-user store (preferences, bus
// templates, a recipe, a chain): the save fails, the previous file stays,
// and the user reads the system's reason on the status line. A home on a
// read-only file system is told once, with that reason.
#include "model/FixedText.h"
#include "model/UIState.h"
#include "presets/BusTemplates.h"
#include "presets/Chains.h"
#include "presets/Preferences.h"
#include "presets/PresetFolders.h"
#include "presets/PrefsPath.h"
#include "presets/RecipePreviews.h"
#include "presets/Recipes.h"

#include "support/ChildProcess.h"
#include "support/ProjectFixtures.h"
#include "support/ReadOnlyFolder.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

struct FailedSavesTest : testing::Test {
    void SetUp() override { SetRecipePreviewBaker([](const EventPreset&) {}); }
    void TearDown() override {
        JoinRecipeJob();
        SetRecipePreviewBaker(nullptr);
        gBusTemplates.clear();
        gUIState.project.statusText.clear();
    }
    ScopedUserFolders user;
};

TEST_F(FailedSavesTest, EachStoreGivesTheSystemsReasonAndKeepsItsFile) {
    LoadPrefs();  // a first run: saves may write
    EventPreset recipe;
    SetFixedText(recipe.name, "Door");
    const std::vector<TimelineEvent> events(1);
    struct Store {
        const char* what;
        std::string path;  // the file a save writes
        std::function<void()> save;
    };
    const Store stores[] = {
        {"the preferences", GetPrefsPath(), [] { SavePrefs(); }},
        {"the bus templates", GetBusTemplatesPath(), [] { SaveBusTemplateAs("Film", TrackLayout()); }},
        {"the recipe", GetRecipesDir() + "/Door.qfrecipe", [&] { EXPECT_EQ(SaveEventRecipe(recipe), ""); }},
        {"the chain", GetChainsDir() + "/Door.qfchain", [&] { EXPECT_EQ(SaveGroupChain("Door", events, {0}), ""); }},
    };
    for (const Store& store : stores) {
        SCOPED_TRACE(store.what);
        std::filesystem::create_directories(std::filesystem::path(store.path).parent_path());
        ASSERT_TRUE(WriteTextFile(store.path, "old"));
        if (store.path.ends_with(".qfrecipe") || store.path.ends_with(".qfchain"))
            std::filesystem::remove(store.path);  // a new file: nothing of it may be left
        gUIState.project.statusText.clear();
        {
            ScopedFileSizeLimit limit(64);
            ASSERT_TRUE(limit.ok());
            store.save();
            JoinRecipeJob();
        }
        EXPECT_EQ(gUIState.project.statusText, std::string("Could not save ") + store.what + " to " + store.path + ": File too large");
        EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 6.0f);
        if (std::filesystem::exists(store.path)) {
            EXPECT_EQ(ReadTextFile(store.path), "old");
        }
        size_t left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(store.path).parent_path()))
            left += entry.path().filename().string().find(".tmp") != std::string::npos;
        EXPECT_EQ(left, 0u) << "no temporary file is left";
    }
}

// A read-only home: the preferences folder cannot be made. The status line
// gives that reason, not the missing file's, and says it once however often
// the program saves; the settings tab keeps it.
TEST_F(FailedSavesTest, AReadOnlyHomeIsToldOnceWithItsReason) {
    const std::string appData = user.root() + "/AppData";
    std::filesystem::create_directories(appData);
    const std::string result = user.root() + "/told.txt";
    const int status = InChild([&] {
        if (!MakeFolderReadOnlyInChild(appData))
            return 77;
        LoadPrefs();
        std::string text;
        int told = 0;
        for (int save = 0; save < 3; ++save) {
            gUIState.project.statusText.clear();
            SavePrefs();
            if (!gUIState.project.statusText.empty()) {
                ++told;
                text = gUIState.project.statusText;
            }
        }
        const bool kept = PrefsSaveProblem() == text;
        return WriteTextFile(result, text + "\n" + std::to_string(told) + (kept ? " kept" : " not kept")) ? 0 : 1;
    });
    if (status == 77)
        GTEST_SKIP() << "this system grants no mount namespace to make a read-only folder";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadTextFile(result), "Could not save the preferences to " + appData +
                                        "/Quillfen/com.quillfen.prefs: Read-only file system\n1 kept");
}

} // namespace
