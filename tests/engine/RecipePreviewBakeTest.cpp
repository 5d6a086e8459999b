// The recipe preview bake: a Clip recipe written as a 16-bit mono 48 kHz
// WAV that starts at 0 with its peak at 0.708, the duration limits, a busy
// library leaving the old preview, a hostile name kept inside the recipes
// folder, and a bake that runs while a build and a library merge run on
// other threads (the race the reader lock and the locked caches close).
#include "engine/RecipePreviewBake.h"

#include "builder/BuildPass.h"
#include "builder/SourceRegion.h"
#include "engine/SourceReading.h"
#include "library/LibraryPolling.h"
#include "model/EventCreation.h"
#include "presets/PresetFolders.h"
#include "presets/RecipePreviews.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <thread>

namespace {

struct Wav {
    SF_INFO info{};
    std::vector<float> samples;
};

bool ReadWav(const std::string& path, Wav& wav) {
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &wav.info);
    if (f == nullptr) return false;
    wav.samples.resize(size_t(wav.info.frames * wav.info.channels));
    sf_readf_float(f, wav.samples.data(), wav.info.frames);
    sf_close(f);
    return true;
}

class RecipePreviewBakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearDecodedAudioCache();
        std::filesystem::create_directories(GetRecipesDir());
        tone_ = std::string(GetRecipesDir()) + "/../tone.wav";
        SoundFixtureSpec s;
        s.frames = 48000;
        s.amplitude = 0.2f;
        ASSERT_TRUE(WriteSoundFixture(tone_, s));
    }
    EventPreset ClipRecipe(const char* name, float duration) const {
        EventPreset r;
        std::strncpy(r.name, name, sizeof(r.name) - 1);
        r.shape = static_cast<int32_t>(ShapeType::Clip);
        r.duration = duration;
        r.syncOffset = 4.0f;
        std::strncpy(r.pinnedFile, tone_.c_str(), sizeof(r.pinnedFile) - 1);
        r.clipSourceDuration = 1.0f;
        std::fill(std::begin(r.intensity), std::end(r.intensity), 1.0f);
        std::fill(std::begin(r.weight), std::end(r.weight), 0.5f);
        return r;
    }

    ScopedUserFolders folders_;
    LibraryManager library_;
    std::string tone_;
};

TEST_F(RecipePreviewBakeTest, ClipRecipeBakesAMonoPreviewFromZeroAtTheNormalisedPeak) {
    const EventPreset recipe = ClipRecipe("Door Slam", 1.0f);
    ASSERT_TRUE(BakeRecipePreview(recipe, library_));
    const std::string path = GetRecipePreviewPath(recipe);
    EXPECT_EQ(std::filesystem::path(path).filename().string(), "Door Slam_preview.wav");
    Wav wav;
    ASSERT_TRUE(ReadWav(path, wav));
    EXPECT_EQ(wav.info.samplerate, 48000);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_LE(wav.info.frames, 2 * 48000);
    EXPECT_GT(wav.info.frames, 40000);
    float peak = 0.0f;
    for (float v : wav.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.708f, 0.003f);
    // The clip starts at 0 whatever the recipe's sync offset: sound within
    // the first 50 ms.
    float early = 0.0f;
    for (size_t i = 0; i < 2400; ++i) early = std::max(early, std::fabs(wav.samples[i]));
    EXPECT_GT(early, 0.05f);
    // Nothing else was left in the folder (no temporary file).
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GetRecipesDir())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(RecipePreviewBakeTest, ShortRecipesBakeAsThreeTenthsOfASecond) {
    const EventPreset recipe = ClipRecipe("Tick", 0.1f);
    ASSERT_TRUE(BakeRecipePreview(recipe, library_));
    Wav wav;
    ASSERT_TRUE(ReadWav(GetRecipePreviewPath(recipe), wav));
    EXPECT_LE(wav.info.frames, int64_t(1.3 * 48000));
}

TEST_F(RecipePreviewBakeTest, ScanningLibraryLeavesTheOldPreview) {
    const EventPreset recipe = ClipRecipe("Keep", 1.0f);
    ASSERT_TRUE(BakeRecipePreview(recipe, library_));
    const auto before = ReadBytes(GetRecipePreviewPath(recipe));
    library_.scanning.store(true);
    EventPreset changed = recipe;
    changed.duration = 3.0f;
    EXPECT_FALSE(BakeRecipePreview(changed, library_));
    library_.scanning.store(false);
    EXPECT_EQ(ReadBytes(GetRecipePreviewPath(recipe)), before);
}

TEST_F(RecipePreviewBakeTest, HostileNamesStayInsideTheRecipesFolder) {
    const EventPreset recipe = ClipRecipe("../../escape/\x01name", 1.0f);
    ASSERT_TRUE(BakeRecipePreview(recipe, library_));
    const std::filesystem::path path(GetRecipePreviewPath(recipe));
    EXPECT_EQ(path.parent_path(), std::filesystem::path(GetRecipesDir()));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(GetRecipesDir()) / "../../escape"));
}

TEST_F(RecipePreviewBakeTest, BakesWhileABuildAndALibraryMergeRun) {
    std::vector<SfxLibrary> libs;
    libs.push_back(MakeSyntheticLibrary("Synth", 300, 5));
    SetLibraries(library_, std::move(libs));
    std::atomic<bool> stop{false};
    std::thread builder([&] {
        Document doc;
        AddEvent(doc, 1.0f, ShapeType::Spot, 0.4f);
        AddEvent(doc, 4.0f, ShapeType::Bloom, 0.6f);
        // The program never merges while a build runs (polling waits for
        // the busy task); the reader lock stands in for that here.
        while (!stop.load()) {
            std::shared_lock<std::shared_mutex> lock(library_.librariesLock);
            BuildEventLayers(doc, library_, -1, -1.0f, -1.0f, false, false, 0);
        }
    });
    std::thread baker([&] {
        EventPreset keyworded = ClipRecipe("Keyworded", 1.0f);
        keyworded.shape = static_cast<int32_t>(ShapeType::Spot);
        for (int i = 0; i < 4; ++i) BakeRecipePreview(keyworded, library_);
        BakeRecipePreview(ClipRecipe("Clip", 1.0f), library_);
    });
    // The UI thread merges rescanned libraries meanwhile.
    for (int i = 0; i < 6; ++i) {
        {
            std::lock_guard<std::mutex> lock(library_.scanResultLock);
            library_.finishedScans.push_back(MakeSyntheticLibrary(i % 2 ? "Synth" : "Other", 200, uint32_t(i)));
        }
        PollLibrary(library_, 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    baker.join();
    stop.store(true);
    builder.join();
    EXPECT_TRUE(std::filesystem::exists(GetRecipePreviewPath(ClipRecipe("Clip", 1.0f))));
}

}  // namespace
