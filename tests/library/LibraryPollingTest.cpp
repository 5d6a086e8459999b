// Library polling with a test-driven clock: merging finished scans, the scan
// queue, the five-second folder watch, the identity refresh and its index
// writes, and the pending library folders.
#include "library/LibraryPolling.h"

#include "library/FileIdRegistry.h"
#include "library/FolderScan.h"
#include "library/FolderWalk.h"
#include "library/LibraryIndex.h"
#include "model/ThreadJoin.h"
#include "platform/RandomBytes.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// Gives each call its own seed, counting up from 5000, so the noise files of one run differ in
// content. Tests that expect different ids for different files need this, as the id registry hands
// equal content the same id.
uint32_t NextSeed() {
    static std::atomic<uint32_t> seed{5000};
    return seed.fetch_add(1);
}

// Builds a library in memory without touching the disk, so the folder and paths need not exist.
// What is not set here keeps its default: enabled, user tag -1, and sounds with no id and a zero
// hash, which the identity refresh takes as work to do.
SfxLibrary MakeLibrary(const std::string& name, const std::string& folder, std::vector<std::string> paths = {}) {
    SfxLibrary library;
    library.name = name;
    library.folder = folder;
    // The reference is not const so that the move below takes the string out of the by-value
    // parameter instead of copying it.
    for (std::string& path : paths) {
        AnalysedSound sound;
        sound.path = std::move(path);
        library.files.push_back(std::move(sound));
    }
    return library;
}

// Member order matters: the manager is declared last and so destroyed first, and its destructor
// joins threads that may still be working in the temporary folder. Tests pass the clock to
// PollLibrary as a plain number, so no test has to sleep through the watch interval.
struct PollFixture : ::testing::Test {
    ScopedTempDir temp{"qf-poll"};
    LibraryManager manager;

    void SetUp() override {
        manager.librariesFolder = temp / "libs";
        fs::create_directories(manager.librariesFolder);
    }

    // Stands in for the end of a scan thread: the library goes into finishedScans under the lock
    // that guards it, and the next PollLibrary call merges it. The scanning flag is left alone, so
    // a test that set it has to clear it itself.
    void Finish(SfxLibrary library) {
        std::lock_guard<std::mutex> lock(manager.scanResultLock);
        manager.finishedScans.push_back(std::move(library));
    }

    // Writes s0.wav, s1.wav and so on; with files = 3 the last is s2.wav. A failed write is
    // reported with EXPECT because the ASSERT macros return without a value and do not compile in
    // a function that returns a string.
    std::string MakeSoundFolder(const std::string& name, int files) {
        std::string folder = temp / name;
        fs::create_directories(folder);
        for (int i = 0; i < files; ++i)
            EXPECT_TRUE(WriteNoise(folder + "/s" + std::to_string(i) + ".wav", 0.05, 1, 48000, NextSeed()));
        return folder;
    }

    // Ends the scan thread but merges nothing: its result stays in finishedScans until the next
    // PollLibrary. It may also be called when no scan was started. A failed ASSERT here leaves
    // this helper, not the calling test.
    void WaitForScan() {
        JoinWorkerThread(manager.scanThread);
        ASSERT_FALSE(manager.scanning.load());
    }
};

} // namespace

// A rescan brings new files and its own palette reading, while the enabled state, user tag,
// previous names and saved-palette mark come from the library already loaded. Doors must stay at
// index 1, and the unknown Rain is appended at index 3.
TEST_F(PollFixture, FinishedScanReplacesItsLibraryInPlaceKeepingTheUsersSettings) {
    manager.libraries.push_back(MakeLibrary("A", "/a"));
    SfxLibrary doors = MakeLibrary("Doors", "/doors", {"/doors/old.wav"});
    doors.enabled = false;
    doors.userTag = 12;
    doors.previousName = {"Portes"};
    doors.savedPalette = true;
    doors.paletteInterpret = kInterpretSurround;
    manager.libraries.push_back(doors);
    manager.libraries.push_back(MakeLibrary("C", "/c"));

    SfxLibrary rescanned = MakeLibrary("Doors", "/doors", {"/doors/new1.wav", "/doors/new2.wav"});
    rescanned.paletteInterpret = kInterpretDiscrete; // the scan's own reading of the index
    Finish(rescanned);
    Finish(MakeLibrary("Rain", "/rain", {"/rain/r.wav"}));
    // Both flags are true in a new manager. Cleared here, a true channelInfoStale after the poll
    // can come from nothing but the merge.
    manager.vocabularyStale = false;
    manager.channelInfoStale = false;

    // At clock 0.0 neither the folder watch nor the refresh starts, so the made-up folders are not
    // looked up on disk.
    PollLibrary(manager, 0.0);

    ASSERT_EQ(manager.libraries.size(), 4u);
    const SfxLibrary& merged = manager.libraries[1];
    EXPECT_EQ(merged.name, "Doors");
    EXPECT_EQ(merged.files.size(), 2u);
    EXPECT_FALSE(merged.enabled);
    EXPECT_EQ(merged.userTag, 12);
    EXPECT_THAT(merged.previousName, ElementsAre("Portes"));
    EXPECT_TRUE(merged.savedPalette);
    EXPECT_EQ(merged.paletteInterpret, kInterpretDiscrete);
    EXPECT_EQ(manager.libraries[3].name, "Rain");
    EXPECT_TRUE(manager.finishedScans.empty());
    EXPECT_FALSE(manager.vocabularyStale); // rebuilt
    EXPECT_TRUE(manager.channelInfoStale);
}

// The queue is two parallel lists, paths and names, which must lose their front entries together.
// One poll first merges what has finished and then starts the next scan, so two folders take three
// polls: start First, merge it and start Second, merge Second.
TEST_F(PollFixture, QueuedFoldersAreScannedOneAtATime) {
    std::string first = MakeSoundFolder("First", 1);
    std::string second = MakeSoundFolder("Second", 2);
    manager.scanQueue = {first, second};
    manager.scanQueueNames = {"First", "Second"};

    PollLibrary(manager, 0.0);
    // A scan of one short file may end before this check and clear the flag, but its thread stays
    // joinable until someone joins it. Either sign proves that the scan was started.
    EXPECT_TRUE(manager.scanning.load() || manager.scanThread.joinable());
    EXPECT_THAT(manager.scanQueue, ElementsAre(second));
    EXPECT_THAT(manager.scanQueueNames, ElementsAre("Second"));
    WaitForScan();

    PollLibrary(manager, 0.0); // merges First, starts Second
    EXPECT_TRUE(manager.scanQueue.empty());
    WaitForScan();
    PollLibrary(manager, 0.0);
    ASSERT_EQ(manager.libraries.size(), 2u);
    EXPECT_EQ(manager.libraries[0].name, "First");
    EXPECT_EQ(manager.libraries[1].name, "Second");
    EXPECT_EQ(manager.libraries[1].files.size(), 2u);
    EXPECT_TRUE(manager.libraries[1].enabled);
    EXPECT_EQ(manager.libraries[1].userTag, -1);
}

TEST_F(PollFixture, FolderWatchRunsEveryFiveSecondsOfTheClock) {
    std::string folder = temp / "Watched";
    fs::create_directories(folder);
    manager.libraries.push_back(MakeLibrary("Watched", folder));
    // A library with an empty folder is a palette. It starts out marked as missing so that the
    // test can see the watch clear the mark.
    SfxLibrary palette = MakeLibrary("Palette", "");
    palette.folderMissing = true;
    manager.libraries.push_back(palette);
    manager.refreshStarted = true; // only the watch here
    // The folder is gone before the first poll, so the step at which folderMissing turns true
    // shows when the watch really looked.
    fs::remove(folder);

    struct Step {
        double now;
        bool watchedMissing;
        double lastWatch;
    } steps[] = {
        {-1.0, false, 0.0}, // no clock yet: nothing
        {0.0, false, 0.0},
        {1.0, false, 1.0},  // first positive clock: only recorded
        {6.0, false, 1.0},  // exactly 5 s later: not yet
        {6.5, true, 6.5},   // more than 5 s: watched
    };
    // The steps share one manager and depend on their order: each one starts from the
    // lastFolderWatch the previous one left.
    for (const Step& step : steps) {
        PollLibrary(manager, step.now);
        EXPECT_EQ(manager.libraries[0].folderMissing, step.watchedMissing) << step.now;
        EXPECT_EQ(manager.lastFolderWatch, step.lastWatch) << step.now;
    }
    EXPECT_FALSE(manager.libraries[1].folderMissing); // a palette never misses its folder

    fs::create_directories(folder);
    // 10.0 - 6.5 = 3.5 is within the interval, so the restored folder goes unnoticed; 11.6 - 6.5 =
    // 5.1 is past it.
    PollLibrary(manager, 10.0);
    EXPECT_TRUE(manager.libraries[0].folderMissing); // not yet watched again
    PollLibrary(manager, 11.6);
    EXPECT_FALSE(manager.libraries[0].folderMissing);
}

// The return value says whether the answer is known, the second argument receives the answer.
// Links are followed, and a plain file counts as a missing folder. A path below a file and a name
// too long for the file system cannot exist, so these are known answers too, not failures.
TEST(QueryFolderMissingTest, KnownAnswersAndFailures) {
    ScopedTempDir temp("qf-watch");
    fs::create_directories(temp / "dir");
    std::ofstream(temp / "file") << "x";
    fs::create_directory_symlink(temp / "dir", temp / "link");
    struct Case {
        std::string path;
        bool known;
        bool missing;
    } cases[] = {
        {temp / "dir", true, false},
        {temp / "link", true, false},
        {temp / "file", true, true},
        {temp / "nothing", true, true},
        {temp / "file/below", true, true},
        {std::string(5000, 'a'), true, true},
    };
    for (const Case& c : cases) {
        // Starts with the opposite of the expected answer, so a call that leaves the variable
        // unwritten fails the check.
        bool missing = !c.missing;
        EXPECT_EQ(QueryFolderMissing(c.path, missing), c.known) << c.path;
        EXPECT_EQ(missing, c.missing) << c.path;
    }
    // Root passes permission checks, so for root the locked folder would be readable and the
    // unknown case could not arise.
    if (::geteuid() != 0) {
        // A folder that cannot be looked into: the answer is unknown.
        fs::create_directories(temp / "locked/inner");
        fs::permissions(temp / "locked", fs::perms::none);
        bool missing = false;
        EXPECT_FALSE(QueryFolderMissing(temp / "locked/inner", missing));
        // The rights are given back so that the temporary folder can be emptied afterwards.
        fs::permissions(temp / "locked", fs::perms::owner_all);
    }
}

// Follows one refresh through its stages: the clock is recorded at 1.0, the watch at 7.0 starts
// the thread, the thread leaves its results in the manager, and the poll at 7.1 copies them into
// the sounds and writes the index.
TEST_F(PollFixture, RefreshIdentifiesSoundsAndRewritesTheirIndexOnce) {
    std::string folder = MakeSoundFolder("Ids", 3);
    SfxLibrary library = MakeLibrary("Ids", folder, {folder + "/s0.wav", folder + "/s1.wav", folder + "/s2.wav",
                                                     folder + "/missing.wav"});
    library.files[2].fileId = "00000000000000aa"; // has an id but no hash: refreshed, not overwritten
    manager.libraries.push_back(library);
    // Has no sounds, hence nothing to identify, and so must get no index file.
    manager.libraries.push_back(MakeLibrary("Untouched", "/u"));
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Ids");

    PollLibrary(manager, 1.0);
    EXPECT_FALSE(manager.refreshStarted);
    PollLibrary(manager, 7.0); // first watch starts the refresh
    EXPECT_TRUE(manager.refreshStarted);
    // All four sounds count as work: three have no id, and the one with an id has no hash. The
    // file that does not exist is counted as done as well, so the progress still reaches its
    // total.
    EXPECT_EQ(manager.refreshTotal.load(), 4u);
    JoinWorkerThread(manager.refreshThread);
    EXPECT_FALSE(manager.refreshRunning.load());
    EXPECT_EQ(manager.refreshDone.load(), 4u);

    // Only 0.1 s after the last watch, so this poll does not look at the folders again; it applies
    // the results and saves.
    PollLibrary(manager, 7.1);
    const SfxLibrary& refreshed = manager.libraries[0];
    EXPECT_TRUE(IsValidFileId(refreshed.files[0].fileId));
    EXPECT_NE(refreshed.files[0].hash, 0u);
    EXPECT_NE(refreshed.files[0].size, 0u);
    EXPECT_NE(refreshed.files[0].fileId, refreshed.files[1].fileId);
    EXPECT_EQ(refreshed.files[2].fileId, "00000000000000aa");
    EXPECT_EQ(refreshed.files[2].hash, 0u);
    EXPECT_TRUE(refreshed.files[3].fileId.empty()); // cannot be hashed: tried again next run
    EXPECT_TRUE(manager.librariesToSave.empty());

    SfxLibrary index;
    // The index is read back from disk to show that it holds the new ids, and that the sound which
    // could not be hashed keeps its entry.
    ASSERT_TRUE(LoadLibraryIndex(indexPath, index));
    ASSERT_EQ(index.files.size(), 4u);
    EXPECT_EQ(index.files[0].fileId, refreshed.files[0].fileId);
    EXPECT_FALSE(fs::exists(LibraryIndexPath(manager.librariesFolder, "Untouched")));

    // Started once per run only.
    manager.libraries[0].files[0].fileId.clear();
    // 20.0 - 7.0 = 13 makes the watch due again and a sound lacks its id once more, yet
    // refreshStarted keeps a second refresh from starting.
    PollLibrary(manager, 20.0);
    EXPECT_FALSE(manager.refreshThread.joinable());
}

// The sound has both an id and a hash, so there is nothing to refresh. refreshStarted is still set
// once the scan is over, which settles the matter for this run without a thread.
TEST_F(PollFixture, RefreshWaitsForTheScanAndStartsNoThreadWithoutWork) {
    SfxLibrary library = MakeLibrary("Known", "/k", {"/k/a.wav"});
    library.files[0].fileId = "0123456789abcdef";
    library.files[0].hash = 7;
    manager.libraries.push_back(library);

    manager.scanning.store(true); // a scan runs
    PollLibrary(manager, 1.0);
    PollLibrary(manager, 7.0);
    EXPECT_FALSE(manager.refreshStarted);
    manager.scanning.store(false);
    // 12.5 is more than 5 s after both 7.0 and 1.0, so the watch is due whichever of the two polls
    // was recorded last.
    PollLibrary(manager, 12.5);
    EXPECT_TRUE(manager.refreshStarted);
    EXPECT_FALSE(manager.refreshRunning.load());
    EXPECT_FALSE(manager.refreshThread.joinable());
}

// An update is matched by library name and sound path together. The first has the right path under
// a name no library bears, the second the right name with an unknown path; neither may give its id
// to a.wav.
TEST_F(PollFixture, RefreshResultForARenamedLibraryChangesNothing) {
    manager.libraries.push_back(MakeLibrary("Now", "/n", {"/n/a.wav"}));
    {
        // The block releases the lock before PollLibrary runs on this same thread, since a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(manager.refreshLock);
        manager.refreshResults.push_back(FileIdUpdate{"Before", "/n/a.wav", "0123456789abcdef", 5, 6});
        manager.refreshResults.push_back(FileIdUpdate{"Now", "/n/other.wav", "0123456789abcdee", 5, 6});
    }
    PollLibrary(manager, 0.0);
    EXPECT_TRUE(manager.libraries[0].files[0].fileId.empty());
    // The library named by an update is written again even without a match.
    EXPECT_TRUE(manager.librariesToSave.empty());
    EXPECT_TRUE(fs::exists(LibraryIndexPath(manager.librariesFolder, "Now")));
}

// The fields of a pending folder are path, enabled and user tag. Loaded is already known and Gone
// does not exist, so One is the first to be scanned and starts at once with its own values. The
// queue carries just path and name, so Two loses its false and 4 and ends up with true and -1.
TEST_F(PollFixture, PendingFoldersScanFirstQueueTheRestAndDropMissingOnes) {
    std::string one = MakeSoundFolder("One", 1);
    std::string two = MakeSoundFolder("Two", 1);
    std::string three = MakeSoundFolder("Three", 1);
    std::string loaded = MakeSoundFolder("Loaded", 1);
    manager.libraries.push_back(MakeLibrary("Loaded", loaded, {loaded + "/s0.wav"}));
    std::vector<PendingLibraryFolder> pending = {
        {loaded, true, 1}, {temp / "Gone", true, 2}, {one, false, 3}, {two, false, 4}, {three, true, 5},
    };

    ProcessPendingLibraryFolders(manager, pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_THAT(manager.scanQueue, ElementsAre(two, three));
    EXPECT_THAT(manager.scanQueueNames, ElementsAre("Two", "Three"));
    WaitForScan();
    // The first round merges One and starts Two, the second merges Two and starts Three, the third
    // merges Three and finds no scan to wait for.
    for (int frame = 0; frame < 3; ++frame) {
        PollLibrary(manager, 0.0);
        WaitForScan();
    }
    PollLibrary(manager, 0.0);

    ASSERT_EQ(manager.libraries.size(), 4u);
    EXPECT_EQ(manager.libraries[1].name, "One");
    EXPECT_FALSE(manager.libraries[1].enabled); // its own values
    EXPECT_EQ(manager.libraries[1].userTag, 3);
    EXPECT_EQ(manager.libraries[2].name, "Two");
    EXPECT_TRUE(manager.libraries[2].enabled); // queued folders: the defaults
    EXPECT_EQ(manager.libraries[2].userTag, -1);
    EXPECT_EQ(manager.libraries[3].name, "Three");
}

TEST_F(PollFixture, RefreshedIndexesWaitUntilARunningScanIsMerged) {
    manager.libraries.push_back(MakeLibrary("Now", "/n", {"/n/a.wav"}));
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Now");
    {
        std::lock_guard<std::mutex> lock(manager.refreshLock);
        manager.refreshResults.push_back(FileIdUpdate{"Now", "/n/a.wav", "0123456789abcdef", 5, 6});
    }
    // A rescan of the library runs: it writes the index itself when it ends,
    // so the library as it stands now must not be written meanwhile.
    manager.scanning.store(true);
    // The new id enters the library in memory even while the scan runs; just the index write is
    // put off, with the name kept in librariesToSave.
    PollLibrary(manager, 0.0);
    EXPECT_EQ(manager.libraries[0].files[0].fileId, "0123456789abcdef");
    EXPECT_THAT(manager.librariesToSave, ElementsAre("Now"));
    EXPECT_FALSE(fs::exists(indexPath));

    // The scan ends and hands its library over: the merged library is what
    // the index gets.
    manager.scanning.store(false);
    // The scanned library has two sounds and the old one has one, so the count in the index tells
    // which of them was written.
    Finish(MakeLibrary("Now", "/n", {"/n/a.wav", "/n/b.wav"}));
    PollLibrary(manager, 0.0);
    EXPECT_TRUE(manager.librariesToSave.empty());
    SfxLibrary index;
    ASSERT_TRUE(LoadLibraryIndex(indexPath, index));
    EXPECT_EQ(index.files.size(), 2u);
}

namespace {

// Holds the refresh thread inside its first id draw until the test lets it go.
std::promise<void>* gDrawEntered = nullptr;
// Set anew by the test before the hook is installed, as is the counter below; the hook takes no
// context argument and so has to reach them as globals.
std::shared_future<void> gDrawGo;
std::atomic<int> gHeldDraws{0};

// The first call finds the counter at 0, reports its arrival and waits. Later calls go straight
// through: a promise can be set once, and a second set_value would throw.
bool HoldingDraw(void* buffer, uint32_t count) {
    if (gHeldDraws.fetch_add(1) == 0) {
        gDrawEntered->set_value();
        gDrawGo.wait();
    }
    return RandomBytes(buffer, count);
}

} // namespace

// Holding the first refresh inside its first file makes the stop and the restart meet it at a
// known point, with no reliance on timing.
TEST_F(PollFixture, RefreshStartedAgainAfterAStopRunsItsWholeList) {
    std::string folder = MakeSoundFolder("Restart", 3);
    manager.libraries.push_back(
        MakeLibrary("Restart", folder, {folder + "/s0.wav", folder + "/s1.wav", folder + "/s2.wav"}));

    std::promise<void> entered;
    std::promise<void> go;
    gDrawEntered = &entered;
    gDrawGo = go.get_future().share();
    gHeldDraws = 0;
    gFileIdRegistry.drawRandomBytes = &HoldingDraw;

    StartLibraryAnalysis(manager);
    entered.get_future().wait(); // the refresh is inside its first file
    manager.refreshRunning.store(false); // the worker shutdown asks it to stop
    // The held draw is released before the second start; a start that waits for the old thread
    // would otherwise hang.
    go.set_value();
    // Started again at once: the old refresh ends after its current file and
    // the new one works through every sound still without an id.
    StartLibraryAnalysis(manager);
    JoinWorkerThread(manager.refreshThread);
    // The registry is shared by the whole process, so the hook must not stay for later tests. It
    // is removed after the join, when no refresh can still be calling it.
    gFileIdRegistry.drawRandomBytes = nullptr;

    EXPECT_FALSE(manager.refreshRunning.load());
    // The counters belong to the second refresh alone: 3 of 3, not 4. It took s0 again because the
    // first result had not been merged when it started.
    EXPECT_EQ(manager.refreshTotal.load(), 3u);
    EXPECT_EQ(manager.refreshDone.load(), 3u);
    {
        std::lock_guard<std::mutex> lock(manager.refreshLock);
        EXPECT_EQ(manager.refreshResults.size(), 4u); // 1 from the stopped refresh, 3 from the new one
    }
    PollLibrary(manager, 0.0);
    for (const AnalysedSound& sound : manager.libraries[0].files)
        EXPECT_TRUE(IsValidFileId(sound.fileId)) << sound.path;
    EXPECT_TRUE(fs::exists(LibraryIndexPath(manager.librariesFolder, "Restart")));
}

TEST_F(PollFixture, DroppedFoldersAreMatchedWithoutTrailingSlashesAndQueuedOnce) {
    const std::string rain = MakeSoundFolder("rain", 1);
    const std::string wind = MakeSoundFolder("wind", 1);
    manager.libraries.push_back(MakeLibrary("rain", rain, {rain + "/s0.wav"}));
    // A scan runs: new folders wait in the queue.
    manager.scanning.store(true);
    std::vector<PendingLibraryFolder> pending = {
        {rain + "/", true, -1}, {wind + "//", true, -1}, {wind, true, -1}, {wind + "/", true, -1}};
    // With the slashes cut, the first entry is the loaded rain and the other three are all wind,
    // so one entry is queued. Its name comes from the cut path, as the last component after a
    // trailing slash would be empty. Naming a known folder again sets no error text.
    ProcessPendingLibraryFolders(manager, pending);
    manager.scanning.store(false);
    EXPECT_THAT(manager.scanQueue, ElementsAre(wind));
    EXPECT_THAT(manager.scanQueueNames, ElementsAre("wind"));
    EXPECT_TRUE(GetScanText(manager, manager.scanError).empty());
}

// Covers a path that exists but is no folder, a link whose target is absent, and a path that was
// not created at all. A pipe needs care, since opening one for reading blocks until a writer
// appears.
TEST_F(PollFixture, DroppedThingsThatAreNoReadableFolderAreNamedNotScanned) {
    const std::string fifo = temp / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string dangling = temp / "dangling";
    fs::create_symlink(temp / "nowhere", dangling);
    for (const std::string& path : {fifo, dangling, std::string(temp / "vanished")}) {
        // Cleared in each round so that the text checked below belongs to this path and not to the
        // one before.
        SetScanText(manager, manager.scanError, "");
        std::vector<PendingLibraryFolder> pending = {{path, true, -1}};
        ProcessPendingLibraryFolders(manager, pending);
        EXPECT_FALSE(manager.scanning.load()) << path;
        EXPECT_TRUE(manager.scanQueue.empty()) << path;
        const std::string error = GetScanText(manager, manager.scanError);
        EXPECT_NE(error.find("not a readable folder"), std::string::npos) << path << ": " << error;
        EXPECT_NE(error.find(fs::path(path).filename().string()), std::string::npos) << error;
    }
    EXPECT_TRUE(manager.libraries.empty());
}

TEST_F(PollFixture, SystemFoldersAreNeverMadeLibraries) {
    // Folders named by a project or a preferences file are outside input:
    // the root or a system tree would have the whole disk, or files without
    // end, walked and indexed. Links and ".." are judged by where they lead.
    const std::string toRoot = temp / "to-root";
    fs::create_symlink("/", toRoot);
    const std::string toProc = temp / "to-proc";
    fs::create_symlink("/proc/self", toProc);
    std::string up = temp.path().string();
    // An absolute path has one slash per component, so /tmp/x gets two "/.." and leads to the
    // root. The count is taken once, before the loop adds slashes of its own.
    for (size_t n = std::count(up.begin(), up.end(), '/'); n > 0; --n) up += "/..";
    struct Case {
        std::string folder;
        bool system;
    };
    // Some entries stand for the folder itself and others for the whole tree: /usr is refused but
    // /usr/share/sounds is not, and likewise /home and /media, while /proc/self and /sys/kernel
    // are refused from below. An empty path is no system folder, and neither is an unlisted
    // top-level one such as /sfx.
    const Case cases[] = {
        {"/", true},          {"//", true},           {"/usr", true},       {"/home/", true},
        {"/proc/self", true}, {"/sys/kernel", true},  {"/dev/shm", true},   {"/run/user", true},
        {toRoot, true},       {toProc, true},         {up, true},           {"/tmp", true},
        {temp / "rain", false}, {"/usr/share/sounds", false}, {"/home/someone/sfx", false}, {"", false},
        {"/sfx", false},      {"/media/drive", false}, {"/etc", true},     {"/media", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSystemFolder(c.folder), c.system) << c.folder;

    // The same rule seen through the route that dropped folders take. No scan is running, so an
    // accepted folder would set the flag or show up in the queue.
    for (const std::string& folder : {std::string("/"), std::string("/usr"), toRoot, toProc, up}) {
        SetScanText(manager, manager.scanError, "");
        std::vector<PendingLibraryFolder> pending = {{folder, true, -1}};
        ProcessPendingLibraryFolders(manager, pending);
        EXPECT_FALSE(manager.scanning.load()) << folder;
        EXPECT_TRUE(manager.scanQueue.empty()) << folder;
        const std::string error = GetScanText(manager, manager.scanError);
        EXPECT_NE(error.find("a system folder is never made a library"), std::string::npos) << folder << ": " << error;
    }
    EXPECT_TRUE(manager.libraries.empty());
}

TEST_F(PollFixture, OffersLeaveOutKnownFoldersAndADropAnswersItsOffer) {
    // A project's offers: known, queued, system and repeated folders are
    // left out; a folder dropped meanwhile answers its own offer.
    const std::string rain = temp / "rain", wind = temp / "wind";
    fs::create_directories(rain);
    fs::create_directories(wind);
    manager.scanning.store(true);  // no thread: accepted folders queue
    manager.scanQueue = {wind};
    manager.scanQueueNames = {"wind"};
    // Of the five, rain is kept, rain/ repeats it, wind is already queued, / is a system folder
    // and the last is empty. The result is the number of offers added, and an offer by itself
    // queues nothing.
    EXPECT_EQ(OfferLibraryFolders(manager, {rain, rain + "/", wind, "/", ""}), 1u);
    EXPECT_EQ(manager.offeredFolders, (std::vector<std::string>{rain}));
    std::vector<PendingLibraryFolder> dropped = {{rain, true, -1}};
    // Dropping rain accepts it: it leaves the offers and, as a scan counts as running, joins the
    // queue behind wind.
    ProcessPendingLibraryFolders(manager, dropped);
    EXPECT_TRUE(manager.offeredFolders.empty());
    EXPECT_EQ(manager.scanQueue, (std::vector<std::string>{wind, rain}));
    manager.scanning.store(false);
}
