// The start-up clean-up of killed exports: a delivery's record written by a
// real export's record (in a child killed before its end), and records
// planted as outside input (through a link, with "..", of a running
// process, a record that is itself a link), with the hidden names a kill
// leaves and names the program cannot tell it wrote. Private per-user
// folders and a temporary delivery folder.
#include "export/DeliveryStarts.h"

#include "engine/Eviction.h"
#include "export/DeliveryCommit.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A process id that ran and no longer runs.
long DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string StagedName(long pid) { return ".qf-export-" + std::to_string(pid) + "-0.part"; }
const std::string kScratch = std::string(kDeliveryScratchPrefix) + "Ab12Cd";

struct Case {
    const char* name;
    // Plants the record(s) and the folder's files; returns the record's name.
    std::function<void(const std::string& records, const std::string& folder, const std::string& link)> plant;
    std::set<std::string> remaining;  // in the delivery folder afterwards
    int32_t removed;
    bool recordStays;
};

} // namespace

TEST(DeliveryStarts, TheNextStartClearsWhatAKilledExportLeftAndOnlyThat) {
    const long dead = DeadPid();
    const long alive = ::getppid();
    const std::string staged = StagedName(dead);
    const auto plantFiles = [&](const std::string& folder) {
        Write(folder + "/" + staged, std::string(300, 'x'));
        Write(folder + "/" + kScratch, "");
        Write(folder + "/Mix.wav", "the user's own");
    };
    const auto record = [](const std::string& records, long pid, const std::string& text) {
        fs::create_directories(records);
        Write(records + "/" + std::to_string(pid) + "-0", text);
    };
    const std::set<std::string> untouched = {staged, kScratch, "Mix.wav"};
    const Case cases[] = {
        {"an export killed before its end, its record written by the export's own record",
         [&](const std::string&, const std::string& folder, const std::string&) {
             plantFiles(folder);
             const pid_t child = ::fork();
             if (child == 0) {
                 // Killed mid-delivery: the record is never taken back.
                 new DeliveryStartRecord({folder, DeliveryScratchFolder(folder)});
                 Write(folder + "/" + StagedName(::getpid()), "half a file");
                 ::_exit(9);
             }
             int status = 0;
             ::waitpid(child, &status, 0);
         },
         {"Mix.wav"}, 3, false},
        {"a record naming the folder through a link",
         [&](const std::string& records, const std::string& folder, const std::string& link) {
             plantFiles(folder);
             record(records, dead, "folder " + link + "\n");
         },
         untouched, 0, false},
        {"a record naming the folder with \"..\"",
         [&](const std::string& records, const std::string& folder, const std::string&) {
             plantFiles(folder);
             record(records, dead, "folder " + folder + "/../" + fs::path(folder).filename().string() + "\n");
         },
         untouched, 0, false},
        {"a relative folder",
         [&](const std::string& records, const std::string& folder, const std::string&) {
             plantFiles(folder);
             record(records, dead, "folder " + fs::path(folder).filename().string() + "\n");
         },
         untouched, 0, false},
        {"a record of a process that still runs",
         [&](const std::string& records, const std::string& folder, const std::string&) {
             plantFiles(folder);
             record(records, alive, "folder " + folder + "\n");
         },
         untouched, 0, true},
        {"a record that is a link",
         [&](const std::string& records, const std::string& folder, const std::string&) {
             plantFiles(folder);
             Write(folder + "/elsewhere", "folder " + folder + "\n");
             fs::create_directories(records);
             fs::create_symlink(folder + "/elsewhere", records + "/" + std::to_string(dead) + "-0");
         },
         {staged, kScratch, "Mix.wav", "elsewhere"}, 0, false},
        {"names the program cannot tell it wrote",
         [&](const std::string& records, const std::string& folder, const std::string&) {
             Write(folder + "/" + std::string(kDeliveryScratchPrefix) + "Zz99Yy", "someone's data");
             Write(folder + "/" + std::string(kDeliveryScratchPrefix) + "longer1", "");
             Write(folder + "/.qf-export-notapid.part", "x");
             fs::create_symlink(folder + "/Mix.wav", folder + "/" + std::string(kDeliveryScratchPrefix) + "Qq11Ww");
             Write(folder + "/Mix.wav", "the user's own");
             record(records, dead, "folder " + folder + "\n");
         },
         {std::string(kDeliveryScratchPrefix) + "Zz99Yy", std::string(kDeliveryScratchPrefix) + "longer1",
          ".qf-export-notapid.part", std::string(kDeliveryScratchPrefix) + "Qq11Ww", "Mix.wav"},
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedUserFolders user;
        ScopedTempDir root("qf-delivery-starts");
        const std::string base = fs::canonical(root.path()).string();
        const std::string folder = base + "/Delivery", link = base + "/Linked";
        fs::create_directories(folder);
        fs::create_directory_symlink(folder, link);
        const std::string records = DeliveryStartsFolder();
        ASSERT_FALSE(records.empty());
        c.plant(records, folder, link);

        const KilledDeliveryCleanup done = RemoveWhatKilledDeliveriesLeft();
        EXPECT_EQ(NamesIn(folder), c.remaining);
        EXPECT_EQ(done.filesRemoved, c.removed);
        EXPECT_EQ(KilledDeliveryCleanupText(done).empty(), c.removed == 0) << KilledDeliveryCleanupText(done);
        EXPECT_EQ(fs::exists(records) && !fs::is_empty(records), c.recordStays);
    }
}

// A delivery that ends takes its record back: nothing is left for the next
// start to clear, and its folder is not cleared under a later export.
TEST(DeliveryStarts, ADeliveryThatEndsLeavesNoRecord) {
    ScopedUserFolders user;
    ScopedTempDir root("qf-delivery-starts");
    {
        const DeliveryStartRecord started({root.str()});
        ASSERT_TRUE(fs::is_directory(DeliveryStartsFolder()));
        EXPECT_EQ(std::distance(fs::directory_iterator(DeliveryStartsFolder()), fs::directory_iterator()), 1);
    }
    EXPECT_TRUE(fs::is_empty(DeliveryStartsFolder()));
    EXPECT_EQ(KilledDeliveryCleanupText(RemoveWhatKilledDeliveriesLeft()), "");
}

// A delivery's record names every folder it stages a file in and every
// folder it makes, as it goes: killed there, its hidden files are found
// even in a session folder that never got its "Audio Files", and a folder
// it made goes once it is empty.
TEST(DeliveryStarts, TheFoldersADeliveryStagesInAndMakesAreRecordedAndCleared) {
    ScopedUserFolders user;
    ScopedTempDir root("qf-delivery-starts");
    const std::string folder = fs::canonical(root.path()).string();
    fs::create_directories(folder + "/Reel");
    std::string text;
    {
        const DeliveryFolderLock lock(folder);
        ASSERT_TRUE(lock.held()) << lock.why();
        const DeliveryStartRecord started({folder});
        StagedExportPath(folder + "/Mix.wav");
        StagedExportPath(folder + "/Reel/Reel.aaf");
        StagedExportPath(folder + "/Reel/Reel 2.aaf");
        fs::create_directories(folder + "/Made/Audio Files");
        NoteFolderMadeByExport(folder + "/Made");
        NoteFolderMadeByExport(folder + "/Made/Audio Files");
        ASSERT_EQ(std::distance(fs::directory_iterator(DeliveryStartsFolder()), fs::directory_iterator()), 1);
        std::ifstream in(fs::directory_iterator(DeliveryStartsFolder())->path());
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(text, "folder " + folder + "\nfolder " + folder + "\nfolder " + folder + "/Reel\nmade " + folder +
                        "/Made\nmade " + folder + "/Made/Audio Files\n");

    // The same record, of an export that was killed with a file staged in
    // each folder.
    const long dead = DeadPid();
    Write(DeliveryStartsFolder() + "/" + std::to_string(dead) + "-0", text);
    for (const std::string& where : {folder + "/Reel", folder + "/Made"}) Write(where + "/" + StagedName(dead), "partial");
    Write(folder + "/Reel/Reel.aaf", "the user's own");
    const KilledDeliveryCleanup done = RemoveWhatKilledDeliveriesLeft();
    EXPECT_EQ(done.filesRemoved, 2);
    EXPECT_EQ(done.foldersCleared, 4) << "a folder named twice is cleared once";
    EXPECT_EQ(NamesIn(folder + "/Reel"), std::set<std::string>{"Reel.aaf"});
    EXPECT_FALSE(fs::exists(folder + "/Made")) << "the folders the export made stay";
    EXPECT_TRUE(fs::is_empty(DeliveryStartsFolder()));
}
