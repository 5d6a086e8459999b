// The demo content the build places beside the program, read back with the
// program's own readers: a library of generated sounds in UCS category
// folders, a demo project built from it (events of several shapes, layers
// whose sounds travel with the project, a reference picture when the build
// had ffmpeg) that the launcher order lists, recipes and a chain that load;
// and its delivery to a new user, a second start, a deleted item brought
// back by Restore while the user's own edit of another stays as it is.
#include "documents/Json.h"
#include "documents/ProjectReader.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "presets/Chains.h"
#include "presets/DemoContent.h"
#include "presets/LauncherOrder.h"
#include "presets/RecipeFiles.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// "DemoContent" beside the program under test (quillfen beside the tests'
// own folder).
fs::path ShippedDemoFolder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().parent_path() / "DemoContent";
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ShippedDemoContent : public ::testing::Test {
protected:
    void SetUp() override {
        demo = ShippedDemoFolder();
        if (!fs::exists(demo / "launcher_order.txt"))
            GTEST_SKIP() << "no demo content beside the program at " << demo << " (the build makes it)";
    }
    fs::path demo;
};

TEST_F(ShippedDemoContent, TheLibraryProjectRecipesAndChainReadBack) {
    // The library: generated sounds in folders named by UCS category.
    std::set<std::string> categories;
    int sounds = 0;
    for (const auto& entry : fs::recursive_directory_iterator(demo / "Libraries")) {
        if (entry.path().extension() != ".wav")
            continue;
        ++sounds;
        const std::string folder = entry.path().parent_path().filename().string();
        categories.insert(folder);
        EXPECT_EQ(entry.path().filename().string().rfind(folder + "_", 0), 0u) << entry.path();
    }
    EXPECT_GE(sounds, 24);
    for (const char* category : {"METLImpt", "WHSH", "AMBForst"})
        EXPECT_TRUE(categories.count(category)) << category;

    // The projects the launcher order lists, each built and complete.
    std::vector<std::string> projects;
    for (const auto& entry : fs::directory_iterator(demo / "Projects")) projects.push_back(entry.path().filename());
    ASSERT_FALSE(projects.empty());
    const std::vector<std::string> order = LoadLauncherOrder(projects, demo.string());
    EXPECT_NE(ReadAll(demo / "launcher_order.txt").find("\n" + order.front() + "\n"), std::string::npos)
        << "the order file lists the first project";
    for (const std::string& name : order) {
        SCOPED_TRACE(name);
        Document doc;
        const ProjectLoadResult loaded = LoadProject((demo / "Projects" / name / (name + ".qfproj")).string(), doc);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        EXPECT_TRUE(loaded.missingFiles.empty()) << loaded.missingFiles.front();
        EXPECT_TRUE(doc.hasBuild);
        std::set<ShapeType> shapes;
        for (const TimelineEvent& e : doc.events) shapes.insert(e.shape);
        EXPECT_GE(shapes.size(), 4u) << "events of several shapes";
        std::set<int32_t> built;
        for (const Result& r : doc.results) {
            built.insert(r.eventIdx);
            const std::string source = r.filepath.str();
            EXPECT_TRUE(fs::exists(source)) << source;
            EXPECT_EQ(source.rfind((demo / "Projects" / name / "Audio").string(), 0), 0u)
                << "the layer's sound travels with the project: " << source;
        }
        EXPECT_EQ(built.size(), doc.events.size()) << "every event has layers";
        if (!loaded.videoPath.empty()) {
            EXPECT_TRUE(fs::exists(loaded.videoPath)) << loaded.videoPath;
        }
    }

    int recipes = 0;
    for (const auto& entry : fs::directory_iterator(demo / "Recipes")) {
        const EventPreset recipe = LoadRecipe(entry.path().string());
        EXPECT_FALSE(std::string(FixedText(recipe.name)).empty()) << entry.path();
        EXPECT_FALSE(std::string(FixedText(recipe.keywords)).empty()) << entry.path();
        ++recipes;
    }
    EXPECT_GE(recipes, 2);
    int chains = 0;
    for (const auto& entry : fs::directory_iterator(demo / "Chains")) {
        const ChainItem chain = LoadChain(entry.path().string());
        EXPECT_GE(chain.entries.size(), 2u) << entry.path();
        ++chains;
    }
    EXPECT_GE(chains, 1);
}

// Every event of a shipped project reads back with the shape it was written
// with: the reader turns a shape it does not keep (a Scatter) into a Spot,
// and the demo would then show something else than it says.
TEST_F(ShippedDemoContent, EveryShippedEventReadsBackAsTheShapeItWasWrittenWith) {
    for (const auto& entry : fs::directory_iterator(demo / "Projects")) {
        const std::string name = entry.path().filename();
        const fs::path file = entry.path() / (name + ".qfproj");
        SCOPED_TRACE(name);
        const JsonValue root = ParseJsonText(ReadAll(file));
        Document doc;
        ASSERT_TRUE(LoadProject(file.string(), doc).ok);
        const JsonElements& written = root["events"].elements();
        ASSERT_EQ(written.size(), doc.events.size());
        for (size_t i = 0; i < written.size(); ++i)
            EXPECT_EQ(GetJsonInt(written[i], "shape", -1), static_cast<int32_t>(doc.events[i].shape)) << "event " << i;
    }
}

TEST_F(ShippedDemoContent, DeliveredOnceAndRestoredWithoutOverwriting) {
    ScopedTempDir root;
    const std::string user = root / "User";
    const int64_t now = CurrentFileTime();
    const DemoDelivery first = SeedDemoContent(demo.string(), user, false, now);
    EXPECT_GE(first.deliveredCount, 4);
    ASSERT_FALSE(first.projectFiles.empty());
    EXPECT_TRUE(fs::exists(first.projectFiles.front()));
    ASSERT_EQ(first.libraryFolders.size(), 1u);
    EXPECT_EQ(SeedDemoContent(demo.string(), user, false, now).deliveredCount, 0) << "a second start";

    // The user deletes the project and edits a recipe; Restore brings the
    // project back and leaves the edited recipe alone.
    const fs::path project = fs::path(first.projectFiles.front()).parent_path();
    fs::remove_all(project);
    fs::path recipe;
    for (const auto& entry : fs::directory_iterator(fs::path(user) / "Recipes")) recipe = entry.path();
    ASSERT_FALSE(recipe.empty());
    ASSERT_TRUE(WriteTextFile(recipe.string(), "{\"name\": \"Mine\"}"));
    EXPECT_EQ(SeedDemoContent(demo.string(), user, false, now).deliveredCount, 0) << "a deleted item stays deleted";
    EXPECT_EQ(SeedDemoContent(demo.string(), user, true, now).deliveredCount, 1) << "Restore brings it back";
    EXPECT_TRUE(fs::exists(first.projectFiles.front()));
    EXPECT_EQ(ReadAll(recipe), "{\"name\": \"Mine\"}");
}

} // namespace
