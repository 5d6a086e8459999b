// Demo content on a generated demo tree: first and second runs, the user's
// own files and deleted items, restoring, the marker, links copied as links,
// project time stamps in launcher order, the recents seeding and the queued
// libraries; and the launcher order file.
#include "presets/DemoContent.h"

#include "library/LibraryManager.h"
#include "model/UIState.h"
#include "presets/LauncherOrder.h"

#include "support/ChildProcess.h"
#include "support/ProjectFixtures.h"
#include "support/ReadOnlyFolder.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Delivers a small shipped tree into a temporary user folder and checks counts, files, time stamps
// and messages. MakeDemoTree builds the source; SeedDemoContent copies what is due and records
// item keys in .demo_version, which carries the state from one run to the next, so a recorded item
// comes back only on a restore. InstallDemoContent does the same for the folders in gUIState and
// also fills the recent projects and gPendingLibraryFolders. Runs that must fail to write happen
// in a child process, so that their limits end with it. The launcher tests use the same tree for
// the project order.
int64_t ModifiedSeconds(const std::string& path) {
    struct stat st {};
    // lstat reads the time of a link itself, not of its target. A missing path gives -1, which no
    // expected time equals.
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
    // A project is a folder with a project file of the same name in it; the delivery treats the
    // folder as the item.
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        EXPECT_TRUE(WriteTextFile(demo + "/Projects/" + name + "/" + name + ".qfproj", "{}"));
    EXPECT_TRUE(WriteTextFile(demo + "/Libraries/Foley/step.wav", "RIFF"));
    // The target lies outside the tree, so a copy that followed the link would put a foreign file
    // into the user's library.
    fs::create_symlink("/etc/hostname", demo + "/Libraries/Foley/outside");
    // Comment, blank line, leading blanks and a carriage return must all be skipped or trimmed.
    // Beta is not listed and therefore comes after the listed ones.
    EXPECT_TRUE(WriteTextFile(demo + "/launcher_order.txt", "# shipped order\nGamma\n\n  Alpha\r\n"));
    return demo;
}

// File time counts units of 100 ns from 1601. The first number is the distance to 1970 in those
// units; the second adds 1700000000 seconds at ten million units each.
constexpr int64_t kNow = 116444736000000000LL + 1700000000LL * 10000000LL;  // 2023-11-14 in file time

TEST(DemoContent, FirstRunDeliversEverythingAndSecondRunNothing) {
    ScopedTempDir root;
    const std::string demo = MakeDemoTree(root.str());
    const std::string user = root / "User";
    const DemoDelivery first = SeedDemoContent(demo, user, false, kNow);
    // Two recipes, one chain, three projects and one library. A library folder counts once,
    // however many files it holds, and the hidden recipe not at all.
    EXPECT_EQ(first.deliveredCount, 7);
    EXPECT_EQ(first.projectFiles, (std::vector<std::string>{user + "/Projects/Gamma/Gamma.qfproj",
                                                            user + "/Projects/Alpha/Alpha.qfproj",
                                                            user + "/Projects/Beta/Beta.qfproj"}));
    EXPECT_EQ(first.libraryFolders, (std::vector<std::string>{user + "/Libraries/Foley"}));
    EXPECT_FALSE(fs::exists(user + "/Recipes/.hidden.qfrecipe"));
    EXPECT_TRUE(fs::is_symlink(user + "/Libraries/Foley/outside")) << "a link is copied as a link";
    EXPECT_EQ(fs::read_symlink(user + "/Libraries/Foley/outside"), "/etc/hostname");
    // Projects are stamped 60 seconds apart in launcher order, so sorting by newest first gives
    // Gamma, Alpha, Beta. The library file gets the plain time.
    EXPECT_EQ(ModifiedSeconds(user + "/Projects/Gamma/Gamma.qfproj"), 1700000000);
    EXPECT_EQ(ModifiedSeconds(user + "/Projects/Alpha/Alpha.qfproj"), 1700000000 - 60);
    EXPECT_EQ(ModifiedSeconds(user + "/Projects/Beta/Beta.qfproj"), 1700000000 - 120);
    EXPECT_EQ(ModifiedSeconds(user + "/Libraries/Foley/step.wav"), 1700000000);
    // One header line and then the keys in sorted order, not in the order of delivery.
    EXPECT_EQ(ReadTextFile(user + "/.demo_version"),
              "# Quillfen demo items delivered\nChains/Set.qfchain\nLibraries/Foley\nProjects/Alpha\nProjects/Beta\n"
              "Projects/Gamma\nRecipes/Door.qfrecipe\nRecipes/Rain.qfrecipe\n");

    // Times are compared in whole seconds. Setting the marker back an hour makes a rewrite visible
    // even when both runs fall into the same second.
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
    // Present before the first run. The item is not copied, yet it is recorded, so the delivery
    // will not offer it again after the user deletes the file.
    ASSERT_TRUE(WriteTextFile(user + "/Recipes/Rain.qfrecipe", "mine"));
    SeedDemoContent(demo, user, false, kNow);
    EXPECT_EQ(ReadTextFile(user + "/Recipes/Rain.qfrecipe"), "mine") << "the user's own file is never overwritten";
    EXPECT_NE(ReadTextFile(user + "/.demo_version").find("Recipes/Rain.qfrecipe"), std::string::npos);

    fs::remove(user + "/Recipes/Door.qfrecipe");
    EXPECT_EQ(SeedDemoContent(demo, user, false, kNow).deliveredCount, 0) << "a deleted item stays deleted";
    EXPECT_FALSE(fs::exists(user + "/Recipes/Door.qfrecipe"));
    // A restore looks past the marker but still fills in only what is missing, so the count is 1
    // and the user's own recipe stays.
    EXPECT_EQ(SeedDemoContent(demo, user, true, kNow).deliveredCount, 1) << "restore brings it back";
    EXPECT_TRUE(fs::exists(user + "/Recipes/Door.qfrecipe"));
    EXPECT_EQ(ReadTextFile(user + "/Recipes/Rain.qfrecipe"), "mine");

    // The second line is a valid key, but without the known header the file is not accepted as a
    // marker and no key is read from it.
    ASSERT_TRUE(WriteTextFile(user + "/.demo_version", "something else\nRecipes/Door.qfrecipe\n"));
    std::set<std::string> keys;
    EXPECT_FALSE(ReadDeliveredDemoItems(user + "/.demo_version", keys));
    EXPECT_TRUE(keys.empty());
    // With no usable marker all seven items are looked at again. They exist on disk, so nothing is
    // copied and the marker is rebuilt with all seven keys.
    EXPECT_EQ(SeedDemoContent(demo, user, false, kNow).deliveredCount, 0) << "existing files are only recorded";
    EXPECT_TRUE(ReadDeliveredDemoItems(user + "/.demo_version", keys));
    EXPECT_EQ(keys.size(), 7u);
}

TEST(DemoContent, InstallSeedsRecentsOnceAndQueuesLibraries) {
    ScopedUserFolders user;
    const std::string demo = MakeDemoTree(user.root() + "/Program");
    gUIState.shell.programFolder = user.root() + "/Program";
    gUIState.project.recentProjects = {"/work/mine.qfproj"};
    // While this is false the run puts the demo projects ahead of the user's own recent ones and
    // then sets it.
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
    // The only item the marker does not know yet, so this project alone is added to the recents
    // and the library is not queued a second time.
    ASSERT_TRUE(WriteTextFile(demo + "/Projects/Delta/Delta.qfproj", "{}"));
    InstallDemoContent(false);
    EXPECT_EQ(gUIState.project.recentProjects,
              (std::vector<std::string>{docs + "/Projects/Delta/Delta.qfproj", "/work/mine.qfproj"}));
    EXPECT_EQ(gPendingLibraryFolders.size(), 1u);
    // These are process-wide and would otherwise carry into the tests that run after this one.
    gPendingLibraryFolders.clear();
    gUIState.project.recentProjects.clear();
    gUIState.shell.programFolder.clear();
}

// What a delivery ended part-way leaves: a copy under its hidden name (this
// delivery), a copy made in place by an older one (its files cut short or
// missing), recorded or not, a half copy moved aside. Each is finished or
// replaced; a folder of the user's own under the same name is not touched.
TEST(DemoContent, AnInterruptedCopyIsMadeWholeAndTheUsersOwnFolderIsNot) {
    // Long enough to be cut in the middle; the older copy further down holds only its first 70000
    // bytes.
    const std::string big(200000, 'x');
    struct Case {
        const char* what;
        std::function<void(const std::string& user)> leave;
        bool restore;
        // An item counts as delivered when nothing stood under its name, and as finished when a
        // half copy there was completed. Six and one therefore still cover all seven; six and none
        // mean that the folder was left alone.
        int32_t delivered, finished;
        bool whole;  // Libraries/Foley ends as shipped
    } cases[] = {
        {"a hidden copy of this delivery", [&](const std::string& user) {
             // A leftover under the hidden name does not count as the item being there, so the
             // delivery starts over and counts it as new.
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/.Foley.partial/step.wav", "RI"));
         }, false, 7, 0, true},
        {"an older delivery's copy in place", [&](const std::string& user) {
             // Each file here is whole or a cut-off beginning of the shipped one, and the link is
             // missing. Nothing in the folder comes from the user, so it is completed.
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/Foley/step.wav", "RIFF"));
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/Foley/rain.wav", big.substr(0, 70000)));
         }, false, 6, 1, true},
        {"an empty folder an older copy had just made", [&](const std::string& user) {
             fs::create_directories(user + "/Libraries/Foley");
         }, false, 6, 1, true},
        {"a half copy moved aside before its whole copy took its place", [&](const std::string& user) {
             // Both folders carry hidden names and nothing stands under the real one, so this too
             // counts as a new delivery; both must be gone afterwards.
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/.Foley.replaced/step.wav", "RI"));
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/.Foley.partial/step.wav", "RIFF"));
         }, false, 7, 0, true},
        {"a recorded half copy, restored", [&](const std::string& user) {
             // The marker already lists the folder, so an ordinary start would pass it by; only
             // the restore looks at what is in it.
             EXPECT_TRUE(WriteTextFile(user + "/.demo_version", "# Quillfen demo items delivered\nLibraries/Foley\n"));
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/Foley/step.wav", "RIFF"));
         }, true, 6, 1, true},
        {"the user's own folder", [&](const std::string& user) {
             // This file is not part of the shipped folder, which marks the folder as the user's.
             // Nothing is added to it.
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/Foley/mine.wav", "RIFF"));
         }, false, 6, 0, false},
        {"a file the user changed", [&](const std::string& user) {
             // As long as the shipped "RIFF" but with a different last byte, so it cannot be a
             // copy cut short. Even a restore keeps it, which shows that comparing sizes would not
             // be enough.
             EXPECT_TRUE(WriteTextFile(user + "/Libraries/Foley/step.wav", "RIFX"));
         }, true, 6, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir root;
        const std::string demo = MakeDemoTree(root.str());
        ASSERT_TRUE(WriteTextFile(demo + "/Libraries/Foley/rain.wav", big));
        const std::string user = root / "User";
        // Must come before the delivery, which then finds the folder as the interrupted run left
        // it.
        c.leave(user);
        const DemoDelivery d = SeedDemoContent(demo, user, c.restore, kNow);
        EXPECT_EQ(d.deliveredCount, c.delivered);
        EXPECT_EQ(d.finishedCount, c.finished);
        EXPECT_EQ(d.failedCount, 0);
        const bool whole = ReadTextFile(user + "/Libraries/Foley/step.wav") == "RIFF" &&
                           ReadTextFile(user + "/Libraries/Foley/rain.wav") == big &&
                           fs::is_symlink(user + "/Libraries/Foley/outside");
        EXPECT_EQ(whole, c.whole);
        for (const char* aside : {"/Libraries/.Foley.partial", "/Libraries/.Foley.replaced"})
            EXPECT_FALSE(fs::exists(user + aside)) << aside;
        std::set<std::string> keys;
        EXPECT_TRUE(ReadDeliveredDemoItems(user + "/.demo_version", keys));
        // The folder is recorded even when it was left as the user's own, so later starts do not
        // examine it again.
        EXPECT_TRUE(keys.count("Libraries/Foley"));
    }
}

// A delivery that cannot write (a disk that is full) installs nothing under
// an item's name, records nothing and says why; a restore says what it
// restored, or that all was in place already.
TEST(DemoContent, AFailedDeliverySaysWhyAndRestoreSaysWhatItDid) {
    ScopedTempDir root;
    const std::string demo = MakeDemoTree(root.str());
    ASSERT_TRUE(WriteTextFile(demo + "/Libraries/Foley/rain.wav", std::string(200000, 'x')));
    const std::string user = root / "User";
    // The limit holds for a whole process, so it is set in a child. The exit code names the check
    // that failed, and 77 means the limit could not be set.
    const int status = InChild([&] {
        // Only rain.wav, with its 200000 bytes, exceeds 1000 bytes. The library fails as a whole
        // while the six small items go through.
        ScopedFileSizeLimit limit(1000);
        if (!limit.ok()) return 77;
        const DemoDelivery d = SeedDemoContent(demo, user, false, kNow);
        if (d.failedCount != 1 || d.deliveredCount != 6) return 1;
        if (d.failure.rfind("Libraries/Foley: ", 0) != 0) return 2;
        // Neither the final nor the hidden name may remain, or the next start would find a half
        // copy.
        if (fs::exists(user + "/Libraries/Foley") || fs::exists(user + "/Libraries/.Foley.partial")) return 3;
        if (DemoDeliveryMessage(d, false).rfind("Demo content partly installed (6 items) - Libraries/Foley: ", 0) != 0)
            return 4;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "RLIMIT_FSIZE cannot be set";
    ASSERT_EQ(status, 0);
    std::set<std::string> keys;
    ASSERT_TRUE(ReadDeliveredDemoItems(user + "/.demo_version", keys));
    EXPECT_FALSE(keys.count("Libraries/Foley")) << "tried again at the next start";
    // The failed item was not recorded, so an ordinary start without the limit delivers just that
    // one.
    const DemoDelivery next = SeedDemoContent(demo, user, false, kNow);
    EXPECT_EQ(next.deliveredCount, 1);
    EXPECT_EQ(DemoDeliveryMessage(next, false), "") << "a delivery that worked says nothing";

    fs::remove(user + "/Recipes/Door.qfrecipe");
    // A restore reports its count, with "item" in the singular for one; the next one finds nothing
    // to do and says so.
    EXPECT_EQ(DemoDeliveryMessage(SeedDemoContent(demo, user, true, kNow), true), "Demo content restored - 1 item");
    EXPECT_EQ(DemoDeliveryMessage(SeedDemoContent(demo, user, true, kNow), true),
              "Demo content is all in place - nothing to restore");
    // Filled in by hand to pin the wording for a restore in which nothing succeeded; the reason is
    // quoted as it stands.
    DemoDelivery failed;
    failed.failedCount = 2;
    failed.failure = "Recipes/Door.qfrecipe: Read-only file system";
    EXPECT_EQ(DemoDeliveryMessage(failed, true),
              "Demo content could not be restored - Recipes/Door.qfrecipe: Read-only file system");
    DemoDelivery none;
    none.unavailable = "no demo content was found beside the program";
    EXPECT_EQ(DemoDeliveryMessage(none, true),
              "Demo content could not be restored - no demo content was found beside the program");
}

// A read-only home: the first start installs nothing and says so on the
// status line.
TEST(DemoContent, AReadOnlyHomeInstallsNothingAndSaysSo) {
    ScopedUserFolders user;
    MakeDemoTree(user.root() + "/Program");
    // The folder has to exist before the child can make it read-only.
    fs::create_directories(user.documents());
    const std::string documents = user.documents();
    const int status = InChild([&] {
        if (!MakeFolderReadOnlyInChild(documents)) return 77;
        gUIState.shell.programFolder = user.root() + "/Program";
        const DemoDelivery d = InstallDemoContent(false);
        // All seven items fail, but the status line names just one of them, the Door recipe, with
        // its reason.
        if (d.deliveredCount != 0 || d.failedCount != 7) return 1;
        if (gUIState.project.statusText.rfind("Demo content could not be installed - Recipes/Door.qfrecipe: ", 0) != 0)
            return 2;
        if (gUIState.project.statusKind != StatusKind::Error) return 3;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "no mount namespace for a read-only folder here";
    EXPECT_EQ(status, 0);
    // Checked by the parent on the real folder: no item, no hidden copy and no marker either.
    EXPECT_TRUE(fs::is_empty(documents));
}

TEST(LauncherOrder, OrderFileThenCaseInsensitiveRest) {
    ScopedTempDir dir;
    // Beta comes first and its repetition is ignored; Missing has no project and is skipped. Names
    // match with their case, so "beta" is not taken for "Beta" and is sorted in with the rest.
    ASSERT_TRUE(WriteTextFile(dir / "launcher_order.txt", "   Beta\r\n# comment\n\nAlpha\nBeta\nMissing\n"));
    EXPECT_EQ(LoadLauncherOrder({"Alpha", "beta", "Beta", "gamma"}, dir.str()),
              (std::vector<std::string>{"Beta", "Alpha", "beta", "gamma"}));
    // Without an order file the whole list is sorted, with a, b and C in that order because case
    // is ignored.
    EXPECT_EQ(LoadLauncherOrder({"b", "C", "a"}, dir / "nowhere"), (std::vector<std::string>{"a", "b", "C"}));
}

TEST(LauncherOrder, ListsOnlyProjectsTheUserStillHas) {
    ScopedTempDir root;
    const std::string demo = MakeDemoTree(root.str());
    // The hidden project exists in the demo tree and in the user's folder, so only its leading dot
    // can keep it off the list.
    ASSERT_TRUE(WriteTextFile(demo + "/Projects/.Secret/.Secret.qfproj", "{}"));
    const std::string user = root / "User";
    ASSERT_TRUE(WriteTextFile(user + "/Projects/Alpha/Alpha.qfproj", "{}"));
    ASSERT_TRUE(WriteTextFile(user + "/Projects/Gamma/Gamma.qfproj", "{}"));
    ASSERT_TRUE(WriteTextFile(user + "/Projects/.Secret/.Secret.qfproj", "{}"));
    // Beta is shipped but missing from the user's folder, so it is left out; the other two follow
    // the order file.
    EXPECT_EQ(ListLauncherProjects(demo, user), (std::vector<std::string>{user + "/Projects/Gamma/Gamma.qfproj",
                                                                          user + "/Projects/Alpha/Alpha.qfproj"}));
    // With no user folder there is nothing the user could still have, so the list is empty.
    EXPECT_TRUE(ListLauncherProjects(demo, "").empty());
}

} // namespace
