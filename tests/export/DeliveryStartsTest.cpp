// The start-up clean-up of killed exports: a delivery's record written by a
// real export's record (in a child killed before its end), and records
// planted as outside input (through a link, with "..", of a running
// process, a record that is itself a link), with the hidden names a kill
// leaves and names the program cannot tell it wrote. Private per-user
// folders and a temporary delivery folder.
#include "export/DeliveryStarts.h"

#include "engine/Eviction.h"
#include "export/DeliveryCommit.h"
#include "platform/FileDescriptor.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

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

namespace {

// Swaps two names at once (renameat2 with RENAME_EXCHANGE), over and over
// on a thread of its own until it ends: a local process racing the program.
class NameSwapper {
public:
    NameSwapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed))
                if (::syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
                    swaps_.fetch_add(1, std::memory_order_relaxed);
        });
    }
    ~NameSwapper() {
        stop_ = true;
        thread_.join();
    }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;
    long swaps() const { return swaps_.load(); }

private:
    std::string a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

// A record names a plain folder; a local process swaps a folder on its way
// (the recorded folder itself, a folder above it, its "Clips", an AAF
// session's "Audio Files") for a link to the same layout elsewhere, between
// every check and use the clean-up makes. In thousands of rounds nothing
// outside the named plain folder is removed, while in it the clean-up still
// removes what a killed export left.
TEST(DeliveryStarts, AFolderSwappedForALinkSteersNoRemovalOutsideIt) {
    const long dead = DeadPid();
    const std::vector<std::string> layout = {"Above", "Above/Delivery", "Above/Delivery/Clips", "Above/Delivery/Reel",
                                             "Above/Delivery/Reel/Audio Files"};
    const char* const swapped[] = {"Above/Delivery", "Above", "Above/Delivery/Clips", "Above/Delivery/Reel/Audio Files"};
    constexpr int kRounds = 3000;
    // Bounded in time as well, for a machine far slower than usual.
    constexpr auto kMostPerStep = std::chrono::seconds(30);
    for (const char* step : swapped) {
        SCOPED_TRACE(step);
        ScopedUserFolders user;
        ScopedTempDir root("qf-delivery-swap");
        const std::string base = fs::canonical(root.path()).string(), other = base + "/Other";
        const std::string recorded = base + "/Above/Delivery";
        std::vector<std::string> outside;
        for (const std::string& folder : layout) {
            fs::create_directories(base + "/" + folder);
            fs::create_directories(other + "/" + folder);
            // What a killed export would leave, in the folder no record names.
            for (const std::string& name : {StagedName(dead), kScratch}) {
                Write(other + "/" + folder + "/" + name, name == kScratch ? "" : "staged");
                outside.push_back(other + "/" + folder + "/" + name);
            }
        }
        // Where the clean-up should act: the plain folders, held open.
        std::vector<std::unique_ptr<FileDescriptor>> inside;
        for (const char* folder : {"Above/Delivery", "Above/Delivery/Clips", "Above/Delivery/Reel/Audio Files"})
            inside.push_back(std::make_unique<FileDescriptor>(
                ::open((base + "/" + folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        const std::string records = DeliveryStartsFolder();
        fs::create_directories(records);
        fs::create_directory_symlink(other + "/" + step, base + "/" + step + ".swap");

        int rounds = 0, clearedInside = 0;
        std::string lost;
        testing::internal::CaptureStdout();
        {
            const NameSwapper swapper(base + "/" + step, base + "/" + step + ".swap");
            const auto start = std::chrono::steady_clock::now();
            for (; rounds < kRounds && lost.empty() && std::chrono::steady_clock::now() - start < kMostPerStep; ++rounds) {
                Write(records + "/" + std::to_string(dead) + "-0", "folder " + recorded + "\n");
                const std::string planted = ".qf-export-" + std::to_string(dead) + "-" + std::to_string(rounds + 1) + ".part";
                for (const auto& fd : inside)
                    FileDescriptor(::openat(fd->fd, planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                RemoveWhatKilledDeliveriesLeft();
                struct stat st {};
                clearedInside += ::fstatat(inside.front()->fd, planted.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
                for (const std::string& path : outside)
                    if (!Exists(path)) lost = path;
            }
            EXPECT_GT(swapper.swaps(), rounds) << "the folder was hardly swapped";
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(lost, "") << "removed outside the named folder in round " << rounds;
        EXPECT_GT(clearedInside, 0) << "the named folder was never cleared in " << rounds << " rounds";
        std::printf("%s swapped: %d rounds, the named folder cleared in %d\n", step, rounds, clearedInside);
    }
}

// Only what the program can tell it made, of this user's, is removed: an
// earlier version's "<name>.wav.partial" and "<name>.aaf.partial" stay in
// every folder a delivery writes, and so do staged names of another user's;
// a recorded folder of another user's is left whole, and a record of another
// user's is neither read nor removed. (Files of another user are made only
// where the test runs with the right to give them away.)
TEST(DeliveryStarts, OnlyThisUsersOwnNamesAreRemoved) {
    const long dead = DeadPid();
    ScopedUserFolders user;
    ScopedTempDir root("qf-delivery-starts");
    const std::string base = fs::canonical(root.path()).string(), folder = base + "/Delivery";
    const std::string records = DeliveryStartsFolder();
    fs::create_directories(records);
    const std::vector<std::string> folders = {folder, folder + "/Clips", folder + "/Tracks",
                                              folder + "/Reel", folder + "/Reel/Audio Files"};
    const bool mayGiveAway = ::geteuid() == 0;
    constexpr uid_t kOtherUser = 54321;
    for (const std::string& where : folders) {
        fs::create_directories(where);
        Write(where + "/" + StagedName(dead), "staged");
        for (const char* partial : {"/Stems.wav.partial", "/Reel.aaf.partial"}) {
            Write(where + partial, "the user's own");
            const auto old = fs::file_time_type::clock::now() - std::chrono::hours(72);
            fs::last_write_time(where + partial, old);
        }
        if (mayGiveAway) {
            const std::string theirs = where + "/.qf-export-" + std::to_string(dead) + "-1.part";
            Write(theirs, "another user's");
            ASSERT_EQ(::lchown(theirs.c_str(), kOtherUser, kOtherUser), 0);
        }
    }
    Write(records + "/" + std::to_string(dead) + "-0", "folder " + folder + "\n");
    testing::internal::CaptureStdout();
    const KilledDeliveryCleanup done = RemoveWhatKilledDeliveriesLeft();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(done.filesRemoved, static_cast<int32_t>(folders.size())) << log;
    for (const std::string& where : folders) {
        EXPECT_FALSE(Exists(where + "/" + StagedName(dead))) << where;
        EXPECT_TRUE(Exists(where + "/Stems.wav.partial")) << where;
        EXPECT_TRUE(Exists(where + "/Reel.aaf.partial")) << where;
        if (mayGiveAway) {
            EXPECT_TRUE(Exists(where + "/.qf-export-" + std::to_string(dead) + "-1.part")) << where;
        }
    }
    if (!mayGiveAway) {
        std::printf("files of another user cannot be made here (not run with the right to give files away): "
                    "that part is skipped\n");
        return;
    }
    // A folder of another user's, and a record of another user's.
    const std::string theirs = base + "/Theirs";
    fs::create_directories(theirs);
    Write(theirs + "/" + StagedName(dead), "staged");
    Write(theirs + "/" + kScratch, "");
    ASSERT_EQ(::lchown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    Write(records + "/" + std::to_string(dead) + "-0", "folder " + theirs + "\n");
    const std::string foreign = records + "/" + std::to_string(dead) + "-1";
    Write(foreign, "folder " + folder + "\n");
    ASSERT_EQ(::lchown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    Write(folder + "/" + StagedName(dead), "staged");
    testing::internal::CaptureStdout();
    const KilledDeliveryCleanup second = RemoveWhatKilledDeliveriesLeft();
    const std::string secondLog = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second.filesRemoved, 0) << secondLog;
    EXPECT_EQ(NamesIn(theirs), (std::set<std::string>{StagedName(dead), kScratch}));
    EXPECT_TRUE(Exists(folder + "/" + StagedName(dead))) << "a record of another user's was read";
    EXPECT_TRUE(Exists(foreign)) << "a record of another user's was removed unread";
    EXPECT_FALSE(Exists(records + "/" + std::to_string(dead) + "-0"));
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

// An end that gives its export up removes its staged files, the lock file
// and the folders the export made relative to the folder its lock holds
// open: with the output folder swapped for a link to a like layout
// elsewhere meanwhile, nothing there is removed, and the folder the export
// ran in is left as the export found it.
TEST(DeliveryStarts, AnAbandonedExportClearsOnlyTheFolderItLocked) {
    ScopedUserFolders user;
    ScopedTempDir root("qf-delivery-abandon");
    const std::string base = fs::canonical(root.path()).string();
    const std::string folder = base + "/Delivery", held = base + "/Delivery.held", other = base + "/Other";
    fs::create_directories(folder);
    fs::create_directories(other + "/Made/Audio Files");
    int32_t removed = 0;
    std::string staged, stagedMade;
    {
        const DeliveryFolderLock lock(folder);
        ASSERT_TRUE(lock.held()) << lock.why();
        fs::create_directories(folder + "/Made/Audio Files");
        NoteFolderMadeByExport(folder + "/Made");
        NoteFolderMadeByExport(folder + "/Made/Audio Files");
        staged = fs::path(StagedExportPath(folder + "/Mix.wav")).filename().string();
        stagedMade = fs::path(StagedExportPath(folder + "/Made/Audio Files/Knock.wav")).filename().string();
        Write(folder + "/" + staged, "staged");
        Write(folder + "/Made/Audio Files/" + stagedMade, "staged");
        Write(other + "/" + staged, "elsewhere");
        Write(other + "/.qf-export-lock", "");
        fs::rename(folder, held);
        fs::create_directory_symlink(other, folder);
        removed = RemoveOwnStagedExportFiles(folder);
        fs::remove(folder);
        fs::rename(held, folder);
    }
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(NamesIn(other), (std::set<std::string>{staged, ".qf-export-lock", "Made"}));
    EXPECT_TRUE(Exists(other + "/Made/Audio Files"));
    EXPECT_EQ(NamesIn(folder), std::set<std::string>{}) << "the export's own files and folders stay";
}
