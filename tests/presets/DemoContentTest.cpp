// Demo content on a generated demo tree: first and second runs, the user's
// own files and deleted items, restoring, the marker, links copied as links,
// project time stamps in launcher order, the recents seeding and the queued
// libraries; and the launcher order file.
#include "presets/DemoContent.h"

#include "library/LibraryManager.h"
#include "model/UIState.h"
#include "presets/LauncherOrder.h"

#include "support/ProjectFixtures.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

int64_t ModifiedSeconds(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

// DemoContent with two recipes, a chain, three projects, a library folder
// holding a link, a hidden file and the order file.
std::string MakeDemoTree(const std::string& root) {
    const std::string demo = root + "/DemoContent";
    EXPECT_TRUE(WriteTextFile(demo + "/Recipes/Rain.qfrecipe", "{\"name\": \"Rain\"}"));
    EXPECT_TRUE(WriteTextFile(demo + "/Recipes/Door.qfrecipe", "{\"name\": \"Door\"}"));
    EXPECT_TRUE(WriteTextFile(demo + "/Recipes/.hidden.qfrecipe", "{}"));
    EXPECT_TRUE(WriteTextFile(demo + "/Chains/Set.qfchain", "{}"));
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        EXPECT_TRUE(WriteTextFile(demo + "/Projects/" + name + "/" + name + ".qfproj", "{}"));
    EXPECT_TRUE(WriteTextFile(demo + "/Libraries/Foley/step.wav", "RIFF"));
    fs::create_symlink("/etc/hostname", demo + "/Libraries/Foley/outside");
    EXPECT_TRUE(WriteTextFile(demo + "/launcher_order.txt", "# shipped order\nGamma\n\n  Alpha\r\n"));
    return demo;
}

constexpr int64_t kNow = 116444736000000000LL + 1700000000LL * 10000000LL;  // 2023-11-14 in file time

TEST(DemoContent, FirstRunDeliversEverythingAndSecondRunNothing) {
    ScopedTempDir root;
    const std::string demo = MakeDemoTree(root.str());
    const std::string user = root / "User";
    const DemoDelivery first = SeedDemoContent(demo, user, false, kNow);
    EXPECT_EQ(first.deliveredCount, 7);
    EXPECT_EQ(first.projectFiles, (std::vector<std::string>{user + "/Projects/Gamma/Gamma.qfproj",
                                                            user + "/Projects/Alpha/Alpha.qfproj",
                                                            user + "/Projects/Beta/Beta.qfproj"}));
    EXPECT_EQ(first.libraryFolders, (std::vector<std::string>{user + "/Libraries/Foley"}));
    EXPECT_FALSE(fs::exists(user + "/Recipes/.hidden.qfrecipe"));
    EXPECT_TRUE(fs::is_symlink(user + "/Libraries/Foley/outside")) << "a link is copied as a link";
    EXPECT_EQ(fs::read_symlink(user + "/Libraries/Foley/outside"), "/etc/hostname");
    EXPECT_EQ(ModifiedSeconds(user + "/Projects/Gamma/Gamma.qfproj"), 1700000000);
    EXPECT_EQ(ModifiedSeconds(user + "/Projects/Alpha/Alpha.qfproj"), 1700000000 - 60);
    EXPECT_EQ(ModifiedSeconds(user + "/Projects/Beta/Beta.qfproj"), 1700000000 - 120);
    EXPECT_EQ(ModifiedSeconds(user + "/Libraries/Foley/step.wav"), 1700000000);
    EXPECT_EQ(ReadTextFile(user + "/.demo_version"),
              "# Quillfen demo items delivered\nChains/Set.qfchain\nLibraries/Foley\nProjects/Alpha\nProjects/Beta\n"
              "Projects/Gamma\nRecipes/Door.qfrecipe\nRecipes/Rain.qfrecipe\n");

    fs::last_write_time(user + "/.demo_version", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const int64_t aged = ModifiedSeconds(user + "/.demo_version");
    const DemoDelivery second = SeedDemoContent(demo, user, false, kNow);
    EXPECT_EQ(second.deliveredCount, 0);
    EXPECT_EQ(ModifiedSeconds(user + "/.demo_version"), aged) << "the marker is not rewritten";
}

TEST(DemoContent, UserFilesDeletedItemsRestoreAndForeignMarkers) {
    ScopedTempDir root;
    const std::string demo = MakeDemoTree(root.str());
    const std::string user = root / "User";
    ASSERT_TRUE(WriteTextFile(user + "/Recipes/Rain.qfrecipe", "mine"));
    SeedDemoContent(demo, user, false, kNow);
    EXPECT_EQ(ReadTextFile(user + "/Recipes/Rain.qfrecipe"), "mine") << "the user's own file is never overwritten";
    EXPECT_NE(ReadTextFile(user + "/.demo_version").find("Recipes/Rain.qfrecipe"), std::string::npos);

    fs::remove(user + "/Recipes/Door.qfrecipe");
    EXPECT_EQ(SeedDemoContent(demo, user, false, kNow).deliveredCount, 0) << "a deleted item stays deleted";
    EXPECT_FALSE(fs::exists(user + "/Recipes/Door.qfrecipe"));
    EXPECT_EQ(SeedDemoContent(demo, user, true, kNow).deliveredCount, 1) << "restore brings it back";
    EXPECT_TRUE(fs::exists(user + "/Recipes/Door.qfrecipe"));
    EXPECT_EQ(ReadTextFile(user + "/Recipes/Rain.qfrecipe"), "mine");

    ASSERT_TRUE(WriteTextFile(user + "/.demo_version", "something else\nRecipes/Door.qfrecipe\n"));
    std::set<std::string> keys;
    EXPECT_FALSE(ReadDeliveredDemoItems(user + "/.demo_version", keys));
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(SeedDemoContent(demo, user, false, kNow).deliveredCount, 0) << "existing files are only recorded";
    EXPECT_TRUE(ReadDeliveredDemoItems(user + "/.demo_version", keys));
    EXPECT_EQ(keys.size(), 7u);
}

TEST(DemoContent, InstallSeedsRecentsOnceAndQueuesLibraries) {
    ScopedUserFolders user;
    const std::string demo = MakeDemoTree(user.root() + "/Program");
    gUIState.shell.programFolder = user.root() + "/Program";
    gUIState.project.recentProjects = {"/work/mine.qfproj"};
    gUIState.prefs.recentsRepaired = false;
    InstallDemoContent(false);
    const std::string docs = user.documents();
    EXPECT_EQ(gUIState.project.recentProjects,
              (std::vector<std::string>{docs + "/Projects/Gamma/Gamma.qfproj", docs + "/Projects/Alpha/Alpha.qfproj",
                                        docs + "/Projects/Beta/Beta.qfproj", "/work/mine.qfproj"}));
    EXPECT_TRUE(gUIState.prefs.recentsRepaired);
    ASSERT_EQ(gPendingLibraryFolders.size(), 1u);
    EXPECT_EQ(gPendingLibraryFolders[0].folder, docs + "/Libraries/Foley");

    // Later runs add only newly delivered projects.
    gUIState.project.recentProjects = {"/work/mine.qfproj"};
    ASSERT_TRUE(WriteTextFile(demo + "/Projects/Delta/Delta.qfproj", "{}"));
    InstallDemoContent(false);
    EXPECT_EQ(gUIState.project.recentProjects,
              (std::vector<std::string>{docs + "/Projects/Delta/Delta.qfproj", "/work/mine.qfproj"}));
    EXPECT_EQ(gPendingLibraryFolders.size(), 1u);
    gPendingLibraryFolders.clear();
    gUIState.project.recentProjects.clear();
    gUIState.shell.programFolder.clear();
}

TEST(LauncherOrder, OrderFileThenCaseInsensitiveRest) {
    ScopedTempDir dir;
    ASSERT_TRUE(WriteTextFile(dir / "launcher_order.txt", "   Beta\r\n# comment\n\nAlpha\nBeta\nMissing\n"));
    EXPECT_EQ(LoadLauncherOrder({"Alpha", "beta", "Beta", "gamma"}, dir.str()),
              (std::vector<std::string>{"Beta", "Alpha", "beta", "gamma"}));
    EXPECT_EQ(LoadLauncherOrder({"b", "C", "a"}, dir / "nowhere"), (std::vector<std::string>{"a", "b", "C"}));
}

TEST(LauncherOrder, ListsOnlyProjectsTheUserStillHas) {
    ScopedTempDir root;
    const std::string demo = MakeDemoTree(root.str());
    ASSERT_TRUE(WriteTextFile(demo + "/Projects/.Secret/.Secret.qfproj", "{}"));
    const std::string user = root / "User";
    ASSERT_TRUE(WriteTextFile(user + "/Projects/Alpha/Alpha.qfproj", "{}"));
    ASSERT_TRUE(WriteTextFile(user + "/Projects/Gamma/Gamma.qfproj", "{}"));
    ASSERT_TRUE(WriteTextFile(user + "/Projects/.Secret/.Secret.qfproj", "{}"));
    EXPECT_EQ(ListLauncherProjects(demo, user), (std::vector<std::string>{user + "/Projects/Gamma/Gamma.qfproj",
                                                                          user + "/Projects/Alpha/Alpha.qfproj"}));
    EXPECT_TRUE(ListLauncherProjects(demo, "").empty());
}

} // namespace
