// Loading every index of the libraries folder (at once and on a worker),
// relinking a library to another folder, removing a library, and renaming
// one: the new index first, the old one only after, hostile names refused.
#include "library/LibraryLoading.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryIndex.h"
#include "model/Paths.h"
#include "support/ChildProcess.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Builds a library in memory only, with one row per path in the given order. The library's own
// name is left unset, so tests that need one set it afterwards. The paths come by value so that
// each string can be moved into its row.
SfxLibrary MakeLibrary(const std::string& folder, std::vector<std::string> paths) {
    SfxLibrary library;
    library.folder = folder;
    for (std::string& path : paths) {
        AnalysedSound sound;
        sound.path = std::move(path);
        // Read from sound.path because path has just been moved from; "/sfx/Doors/a.wav" gives the
        // name "a".
        sound.name = fs::path(sound.path).stem().string();
        library.files.push_back(std::move(sound));
    }
    return library;
}

// Creates the parent folders first, since an ofstream does not make them. The stream is a
// temporary, so the file is written and closed when the statement ends.
void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

// GoogleTest builds a new fixture for each test, so no test sees another's folder or list. Members
// are destroyed in reverse order, so the manager goes before the temporary folder it points into.
struct LoadingFixture : ::testing::Test {
    ScopedTempDir temp{"qf-load"};
    LibraryManager manager;

    void SetUp() override {
        manager.librariesFolder = temp / "libs";
        fs::create_directories(manager.librariesFolder);
    }

    // The file name is relative to the libraries folder and may contain a sub-folder, which must
    // exist by then. A failed ASSERT returns from this helper only; the calling test is marked as
    // failed but runs on.
    void WriteIndex(const std::string& fileName, const SfxLibrary& library) {
        ASSERT_TRUE(SaveLibraryIndex(library, manager.librariesFolder + "/" + fileName));
    }

    // Keeps the order of the list, so a test can check positions with ElementsAre or ignore them
    // with UnorderedElementsAre.
    std::vector<std::string> LibraryNames() const {
        std::vector<std::string> names;
        for (const SfxLibrary& library : manager.libraries)
            names.push_back(library.name);
        return names;
    }
};

} // namespace

TEST_F(LoadingFixture, LoadsOnlyFilesNamedExactlyDotQflib) {
    WriteIndex("Doors.qflib", MakeLibrary("/sfx/Doors", {"/sfx/Doors/a.wav"}));
    WriteIndex("doors.QFLIB", MakeLibrary("/sfx/doors", {"/sfx/doors/b.wav"}));
    WriteIndex("Doors.qflib.tmp", MakeLibrary("/sfx/Tmp", {"/sfx/Tmp/c.wav"}));
    // Rows without a folder still make a library. With neither a folder nor a library name set
    // here, "Palette" can come only from the file name.
    WriteIndex("Palette.qflib", MakeLibrary("", {"/x/p.wav"}));
    // Nothing stands before the suffix, so this library is expected with an empty name.
    WriteIndex(".qflib", MakeLibrary("/sfx/", {"/sfx/z.wav"}));
    // Neither rows nor a folder: not a library.
    std::ofstream(manager.librariesFolder + "/Empty.qflib") << "# Quillfen SFX Library v10\n# folder: \n# files: 0\n";
    // Things with the right name that are no index files.
    fs::create_directories(manager.librariesFolder + "/Folder.qflib");
    // Opening a pipe for reading blocks until somebody writes to it, so a loader that opened this
    // entry would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((manager.librariesFolder + "/Pipe.qflib").c_str(), 0600), 0);
    // Sub-folders are not descended into.
    fs::create_directories(manager.librariesFolder + "/sub");
    WriteIndex("sub/Inner.qflib", MakeLibrary("/sfx/Inner", {"/sfx/Inner/i.wav"}));

    manager.vocabularyStale = false;
    // Lowered first, so that finding it raised below proves the load did it.
    manager.channelInfoStale = false;
    LibraryLoadAllIndexes(manager);

    EXPECT_THAT(LibraryNames(), UnorderedElementsAre("Doors", "Palette", ""));
    auto doors = std::find_if(manager.libraries.begin(), manager.libraries.end(),
                              [](const SfxLibrary& library) { return library.name == "Doors"; });
    // An ASSERT rather than an EXPECT, because the next lines dereference the iterator.
    ASSERT_NE(doors, manager.libraries.end());
    EXPECT_EQ(doors->folder, "/sfx/Doors");
    // Passes as soon as one of the two summaries has text; it fails only when both are empty.
    EXPECT_FALSE(doors->summary.empty() && doors->formatSummary.empty());
    EXPECT_TRUE(manager.channelInfoStale);
    EXPECT_TRUE(manager.scanQueue.empty());
}

TEST_F(LoadingFixture, LoadingReplacesTheListAndCopesWithNoFolder) {
    // The libraries folder exists but holds no index, so an entry still listed after the load
    // could only be this old one.
    manager.libraries.push_back(MakeLibrary("/gone", {"/gone/a.wav"}));
    LibraryLoadAllIndexes(manager);
    EXPECT_TRUE(manager.libraries.empty());

    // The list is already empty from here on: a missing folder and then an unset one must add
    // nothing and must not throw.
    manager.librariesFolder = temp / "does-not-exist";
    LibraryLoadAllIndexes(manager);
    EXPECT_TRUE(manager.libraries.empty());
    manager.librariesFolder.clear();
    LibraryLoadAllIndexes(manager);
    EXPECT_TRUE(manager.libraries.empty());
}

TEST_F(LoadingFixture, DamagedIndexLoadsWhatItCanAndQueuesARescan) {
    SfxLibrary library = MakeLibrary("/sfx/Rain", {"/sfx/Rain/a.wav", "/sfx/Rain/b.wav", "/sfx/Rain/c.wav"});
    std::string text = LibraryIndexText(library);
    // The last occurrence is the path in the third row; everything from there on is dropped.
    text.resize(text.rfind("/sfx/Rain/c.wav")); // cut off inside the last rows
    // Cuts back to just after the last line feed, so the text ends on a whole row. The header was
    // written for three sounds while two rows are left, which is the damage the loader has to
    // notice.
    text.resize(text.rfind('\n') + 1);
    std::ofstream(manager.librariesFolder + "/Rain.qflib", std::ios::binary) << text;

    // The capture must be ended by GetCapturedStdout, which also returns the text that is searched
    // for the "[Library]" message below.
    testing::internal::CaptureStdout();
    LibraryLoadAllIndexes(manager);
    std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_EQ(manager.libraries.size(), 1u);
    EXPECT_EQ(manager.libraries[0].files.size(), 2u);
    // The folder to scan and the library's name go into separate queues, and both must receive
    // their entry.
    EXPECT_THAT(manager.scanQueue, ElementsAre("/sfx/Rain"));
    EXPECT_THAT(manager.scanQueueNames, ElementsAre("Rain"));
    EXPECT_NE(printed.find("[Library]"), std::string::npos);
}

// Header damage is damage too: an index cut inside its header, or one whose
// version line no longer fits its rows, queues its folder for a rescan.
TEST_F(LoadingFixture, HeaderDamageQueuesARescan) {
    SfxLibrary rain = MakeLibrary("/sfx/Rain", {"/sfx/Rain/a.wav", "/sfx/Rain/b.wav"});
    std::string cut = LibraryIndexText(rain);
    // Keeps four characters of the count line, "# fi", and loses every row after it. The folder
    // line stands earlier in the header and survives, so the rescan still knows where to go.
    cut.resize(cut.find("# files: ") + 4);
    std::ofstream(manager.librariesFolder + "/Rain.qflib", std::ios::binary) << cut;
    SfxLibrary wind = MakeLibrary("/sfx/Wind", {"/sfx/Wind/a.wav"});
    std::string firstLine = LibraryIndexText(wind);
    // Only the text before the first line feed is replaced, so the rest of the index is untouched.
    // The new version ends in the letter o instead of a zero and is no longer a number.
    firstLine.replace(0, firstLine.find('\n'), "# Quillfen SFX Library v1o");
    std::ofstream(manager.librariesFolder + "/Wind.qflib", std::ios::binary) << firstLine;

    testing::internal::CaptureStdout();
    LibraryLoadAllIndexes(manager);
    // The text is not needed, but the call is: it ends the capture.
    testing::internal::GetCapturedStdout();

    // Damage does not keep a library out of the list; both are there beside their queued rescans.
    EXPECT_EQ(manager.libraries.size(), 2u);
    EXPECT_THAT(manager.scanQueue, testing::UnorderedElementsAre("/sfx/Rain", "/sfx/Wind"));
}

// A row split by a line feed and a damaged folder line used to load as
// sound libraries nobody was told about. Each queues the rescan of its own
// folder, the damaged folder line's taken from the rows and the index name.
TEST_F(LoadingFixture, RowAndFolderLineDamageQueuesTheRightRescan) {
    SfxLibrary rain = MakeLibrary("/sfx/Rain", {"/sfx/Rain/a.wav", "/sfx/Rain/b.wav"});
    std::string split = LibraryIndexText(rain);
    // The inner search finds the row of a.wav, the outer one the first tab after that path. The
    // line feed goes in behind the tab, so one row becomes two broken lines.
    split.insert(split.find("\t", split.find("/sfx/Rain/a.wav")) + 1, "\n");
    std::ofstream(manager.librariesFolder + "/Rain.qflib", std::ios::binary) << split;
    // The rows lie at different depths, but the folder they share is /sfx/Wind, which also agrees
    // with the index name.
    SfxLibrary wind = MakeLibrary("/sfx/Wind", {"/sfx/Wind/a.wav", "/sfx/Wind/deep/b.wav"});
    std::string folderLine = LibraryIndexText(wind);
    // Searching with the line feed included matches the folder line and not a row, where a slash
    // follows "/sfx/Wind". Nine characters are replaced, so the line feed stays.
    folderLine.replace(folderLine.find("/sfx/Wind\n"), 9, "/sfx/Wand");
    std::ofstream(manager.librariesFolder + "/Wind.qflib", std::ios::binary) << folderLine;

    testing::internal::CaptureStdout();
    LibraryLoadAllIndexes(manager);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(manager.libraries.size(), 2u);
    EXPECT_THAT(manager.scanQueue, UnorderedElementsAre("/sfx/Rain", "/sfx/Wind"));
    for (const SfxLibrary& library : manager.libraries) {
        // Each index here is named after the last part of its folder, so Wind must come back as
        // /sfx/Wind and not as the damaged /sfx/Wand.
        EXPECT_EQ(library.folder, "/sfx/" + library.name);
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        for (const AnalysedSound& sound : library.files)
            EXPECT_EQ(sound.path.rfind(library.folder + "/", 0), 0u) << sound.path;
    }
}

TEST_F(LoadingFixture, InitLibrariesUsesAndCreatesTheAppDataFolder) {
    const std::string appData = GetAppDataDir();
    ASSERT_FALSE(appData.empty());
    // Removed with all its contents, so the folder found below must have been made by
    // InitLibraries.
    fs::remove_all(appData);
    InitLibraries(manager);
    EXPECT_EQ(manager.librariesFolder, appData);
    EXPECT_TRUE(fs::is_directory(appData));
    EXPECT_TRUE(manager.libraries.empty());
}

TEST_F(LoadingFixture, RelinkKeepsSoundsFoundUnderTheNewFolder) {
    const std::string oldRoot = temp / "D/SFX/Rain";
    const std::string newRoot = temp / "E/Rain";
    // The only sound that exists under the new folder.
    Touch(newRoot + "/a/b.wav");
    // Three cases: a sound present at the same relative path in the new folder, one that is absent
    // there, and one that never lay under the old folder. Only the first survives the relink.
    SfxLibrary library = MakeLibrary(oldRoot, {oldRoot + "/a/b.wav", oldRoot + "/gone.wav", temp / "D/Other/c.wav"});
    // An id and content new to the process-wide registry on every run of the test.
    static int run = 0;
    // Twelve fixed characters, four hexadecimal digits and the terminator fill the array exactly;
    // the first run gives "0123456789ab0001".
    char fileId[17];
    std::snprintf(fileId, sizeof fileId, "0123456789ab%04x", ++run);
    library.files[0].fileId = fileId;
    library.files[0].hash = 0x4200 + static_cast<uint64_t>(run);
    library.name = "Rain";
    // Set beforehand so that the check after the relink proves it was cleared.
    library.folderMissing = true;
    manager.libraries.push_back(library);

    // The result is the number of sounds kept, here 1. The trailing slash must not reach the
    // stored folder, or the paths built from it would hold two.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, newRoot + "/", false), 1);
    const SfxLibrary& relinked = manager.libraries[0];
    EXPECT_EQ(relinked.folder, newRoot);
    ASSERT_EQ(relinked.files.size(), 1u);
    EXPECT_EQ(relinked.files[0].path, newRoot + "/a/b.wav");
    EXPECT_FALSE(relinked.folderMissing);
    EXPECT_GT(relinked.scanned, 0);
    // The identity registry knows the sound at its new place.
    FileIdRecord record;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, fileId, record));
    EXPECT_EQ(record.path, newRoot + "/a/b.wav");

    // Written again at once.
    SfxLibrary index;
    // No index was written by this test, so the file can only come from the relink.
    ASSERT_TRUE(LoadLibraryIndex(manager.librariesFolder + "/Rain.qflib", index));
    EXPECT_EQ(index.folder, newRoot);
    ASSERT_EQ(index.files.size(), 1u);
    EXPECT_EQ(index.files[0].path, newRoot + "/a/b.wav");
}

TEST_F(LoadingFixture, RelinkAndRemoveDoNothingWhileBusyOrOutOfRange) {
    manager.libraries.push_back(MakeLibrary("/a", {"/a/x.wav"}));
    manager.libraries[0].name = "A";
    WriteIndex("A.qflib", manager.libraries[0]);
    // With one library, 0 is the only valid index; these are the nearest values on either side.
    for (int32_t index : {-1, 1}) {
        EXPECT_EQ(RelinkLibraryFolder(manager, index, "/b", false), 0);
        RemoveLibrary(manager, index, false);
    }
    // The index is valid now, so the last argument alone, the busy flag, must stop both calls.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, "/b", true), 0);
    RemoveLibrary(manager, 0, true);
    ASSERT_EQ(manager.libraries.size(), 1u);
    EXPECT_EQ(manager.libraries[0].folder, "/a");
    EXPECT_TRUE(fs::exists(manager.librariesFolder + "/A.qflib"));
}

TEST_F(LoadingFixture, RemoveDeletesOnlyThatLibrarysIndex) {
    // Three libraries, so that removing the middle one shows both neighbours kept, in order, on
    // disk as well as in the list.
    for (const char* name : {"One", "Two", "Three"}) {
        SfxLibrary library = MakeLibrary(std::string("/sfx/") + name, {std::string("/sfx/") + name + "/a.wav"});
        library.name = name;
        WriteIndex(std::string(name) + ".qflib", library);
        manager.libraries.push_back(library);
    }
    manager.vocabularyStale = false;
    RemoveLibrary(manager, 1, false);
    EXPECT_THAT(LibraryNames(), ElementsAre("One", "Three"));
    EXPECT_TRUE(fs::exists(manager.librariesFolder + "/One.qflib"));
    EXPECT_FALSE(fs::exists(manager.librariesFolder + "/Two.qflib"));
    EXPECT_TRUE(fs::exists(manager.librariesFolder + "/Three.qflib"));
    EXPECT_TRUE(manager.vocabularyStale);
}

TEST_F(LoadingFixture, RemoveNeverDeletesOutsideTheLibrariesFolder) {
    // Names that would lead out of the folder, and a folder named like an index.
    const std::string outside = temp / "evil.qflib";
    // Joined to the libraries folder, the name "../evil" plus the suffix would resolve to exactly
    // this file.
    Touch(outside);
    // The folder is empty, and a plain remove call deletes empty folders too, so its survival
    // shows that the kind of entry is checked.
    fs::create_directories(manager.librariesFolder + "/Dir.qflib");
    for (const char* name : {"../evil", "..", "Dir"}) {
        SfxLibrary library = MakeLibrary("/sfx", {"/sfx/a.wav"});
        library.name = name;
        manager.libraries.push_back(library);
    }
    // Ends only if each call takes its library off the list, even when there is no index it may
    // delete.
    while (!manager.libraries.empty())
        RemoveLibrary(manager, 0, false);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(manager.librariesFolder + "/Dir.qflib"));

    // Without a libraries folder nothing is deleted at all.
    WriteIndex("Kept.qflib", MakeLibrary("/k", {"/k/a.wav"}));
    SfxLibrary kept = MakeLibrary("/k", {"/k/a.wav"});
    kept.name = "Kept";
    manager.libraries.push_back(kept);
    // Copied before the member is cleared, since the last check still needs the path.
    const std::string folder = manager.librariesFolder;
    manager.librariesFolder.clear();
    RemoveLibrary(manager, 0, false);
    EXPECT_TRUE(manager.libraries.empty());
    EXPECT_TRUE(fs::exists(folder + "/Kept.qflib"));
}

TEST_F(LoadingFixture, BackgroundLoadHandsTheLibrariesToThePoll) {
    WriteIndex("Doors.qflib", MakeLibrary("/sfx/Doors", {"/sfx/Doors/a.wav"}));
    WriteIndex("Rain.qflib", MakeLibrary("/sfx/Rain", {"/sfx/Rain/a.wav", "/sfx/Rain/b.wav"}));
    LibraryIndexLoad load;
    EXPECT_FALSE(PollLibraryIndexLoad(manager, load)); // nothing started

    // A scan that finished while the load ran is newer than its index.
    SfxLibrary rescanned = MakeLibrary("/sfx/Rain", {"/sfx/Rain/a.wav", "/sfx/Rain/b.wav", "/sfx/Rain/c.wav"});
    // The same name as one of the indexes, but with three sounds against the two on disk, so the
    // count tells which version won.
    rescanned.name = "Rain";
    manager.libraries.push_back(rescanned);

    // Start launches the load and the poll hands the result over, returning true on that one call
    // and false before and after it. The test yields until then.
    StartLibraryIndexLoad(manager, load);
    while (!PollLibraryIndexLoad(manager, load))
        std::this_thread::yield();
    EXPECT_FALSE(load.running.load());
    // One library was listed and two were loaded; Rain is matched by name and not added twice.
    ASSERT_EQ(manager.libraries.size(), 2u);
    auto rain = std::find_if(manager.libraries.begin(), manager.libraries.end(),
                             [](const SfxLibrary& library) { return library.name == "Rain"; });
    ASSERT_NE(rain, manager.libraries.end());
    EXPECT_EQ(rain->files.size(), 3u);
    EXPECT_FALSE(PollLibraryIndexLoad(manager, load)); // taken once

    // A second load after a stop request still runs.
    load.stop.store(true);
    StartLibraryIndexLoad(manager, load);
    while (!PollLibraryIndexLoad(manager, load))
        std::this_thread::yield();
    EXPECT_EQ(manager.libraries.size(), 2u);
}

TEST_F(LoadingFixture, StoppedBackgroundLoadHandsNothingOver) {
    WriteIndex("Doors.qflib", MakeLibrary("/sfx/Doors", {"/sfx/Doors/a.wav"}));
    LibraryIndexLoad load;
    StartLibraryIndexLoad(manager, load);
    // After this call the load is no longer running and its result is gone. That must hold whether
    // the worker had already finished or had not yet begun, as the test does not control which.
    StopLibraryIndexLoad(load);
    EXPECT_FALSE(load.running.load());
    EXPECT_FALSE(PollLibraryIndexLoad(manager, load));
    EXPECT_TRUE(manager.libraries.empty());
}

namespace {

// The names of every entry in folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." and does not enter sub-folders.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare whole listings, including a
    // listing taken before with one taken after.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(LoadingFixture, RenameWritesTheNewIndexThenDeletesTheOld) {
    for (const char* name : {"rain", "wind"}) {
        SfxLibrary library = MakeLibrary(std::string("/sfx/") + name, {std::string("/sfx/") + name + "/a.wav"});
        library.name = name;
        WriteIndex(std::string(name) + ".qflib", library);
        manager.libraries.push_back(library);
    }
    std::string message;
    // On success the message stays empty; text in it marks a refusal or a failure.
    ASSERT_TRUE(RenameLibrary(manager, 0, "rain2", message)) << message;
    EXPECT_TRUE(message.empty());
    EXPECT_THAT(LibraryNames(), ElementsAre("rain2", "wind"));
    EXPECT_THAT(manager.libraries[0].previousName, ElementsAre("rain"));
    // The full listing also shows that no temporary file stays behind.
    EXPECT_THAT(FolderEntries(manager.librariesFolder), ElementsAre("rain2.qflib", "wind.qflib"));
    SfxLibrary reread;
    ASSERT_TRUE(LoadLibraryIndex(manager.librariesFolder + "/rain2.qflib", reread));
    // Renaming changes what the library is called, not the folder where its sounds lie.
    EXPECT_EQ(reread.folder, "/sfx/rain");
    EXPECT_THAT(reread.previousName, ElementsAre("rain"));

    // An empty name or the same name changes nothing and says nothing.
    for (const char* same : {"", "rain2"}) {
        // False with an empty message means there was nothing to do, unlike a refusal, which
        // returns false and gives a reason.
        EXPECT_FALSE(RenameLibrary(manager, 0, same, message));
        EXPECT_TRUE(message.empty());
    }
    EXPECT_THAT(FolderEntries(manager.librariesFolder), ElementsAre("rain2.qflib", "wind.qflib"));
}

TEST_F(LoadingFixture, RenameRefusesCollisionsAndNamesThatLeaveTheFolder) {
    SfxLibrary rain = MakeLibrary("/sfx/rain", {"/sfx/rain/a.wav"});
    rain.name = "rain";
    WriteIndex("rain.qflib", rain);
    manager.libraries.push_back(rain);
    SfxLibrary wind = MakeLibrary("/sfx/wind", {"/sfx/wind/a.wav"});
    wind.name = "wind";
    WriteIndex("wind.qflib", wind);
    manager.libraries.push_back(wind);
    // An index no loaded library owns (a scan reserves its name this way).
    WriteIndex("reserved.qflib", MakeLibrary("/sfx/reserved", {"/sfx/reserved/a.wav"}));
    const std::string outside = temp / "outside";
    fs::create_directories(outside);
    // Taken after the setup, so that any file created or deleted by a refused rename shows up as a
    // difference.
    const std::vector<std::string> before = FolderEntries(manager.librariesFolder);

    // The length is passed because a string built from the bare literal would stop at the zero
    // byte and be just "a".
    const std::string nul("a\0b", 3);
    // "wind" collides with a loaded library and "reserved" only with a file on disk. The others
    // hold separators, dot names, control characters, outer spaces or too many bytes.
    const std::string cases[] = {
        "wind", "reserved", "a/b", "../../outside/escape", "/tmp/abs", "..", ".", "back\\slash", "line\nfeed",
        "tab\tname", "bell\x07", nul, " padded", "padded ", std::string(300, 'x'),
    };
    for (const std::string& name : cases) {
        // Declared inside the loop, so that the text of an earlier refusal cannot satisfy the
        // check for a later name.
        std::string message;
        EXPECT_FALSE(RenameLibrary(manager, 0, name, message)) << name;
        EXPECT_FALSE(message.empty()) << name;
        EXPECT_EQ(manager.libraries[0].name, "rain") << name;
        EXPECT_TRUE(manager.libraries[0].previousName.empty()) << name;
    }
    EXPECT_EQ(FolderEntries(manager.librariesFolder), before);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/tmp/abs.qflib"));
    SfxLibrary kept;
    // Had the first case overwritten this index, it would now give /sfx/rain as its folder.
    ASSERT_TRUE(LoadLibraryIndex(manager.librariesFolder + "/wind.qflib", kept));
    EXPECT_EQ(kept.folder, "/sfx/wind");
}

TEST_F(LoadingFixture, FailedRenameWriteKeepsTheOldIndexAndName) {
    SfxLibrary rain = MakeLibrary("/sfx/rain", {});
    // Each row holds its full path of at least 21 characters, so 400 rows need over 8400 bytes,
    // far beyond the limit of 1024 set below.
    for (int i = 0; i < 400; ++i)
        rain.files.push_back(MakeLibrary("/sfx/rain", {"/sfx/rain/sound_" + std::to_string(i) + ".wav"}).files[0]);
    rain.name = "rain";
    WriteIndex("rain.qflib", rain);
    manager.libraries.push_back(rain);
    // The lambda reports through its return value: 0 when everything held, 1 when the rename
    // succeeded, 2 for a wrong message, 3 when the library in memory changed, and 77 when the
    // limit could not be set.
    const int status = InChild([&] {
        // Writes fail as on a full disk: the index of 400 rows needs more.
        ScopedFileSizeLimit limit(1024);
        if (!limit.ok())
            return 77;
        std::string message;
        if (RenameLibrary(manager, 0, "rain2", message))
            return 1;
        if (message.rfind("Library not renamed: ", 0) != 0)
            return 2;
        if (manager.libraries[0].name != "rain" || !manager.libraries[0].previousName.empty())
            return 3;
        return 0;
    });
    // Without the limit the write would not fail and the test would prove nothing, so it is
    // skipped.
    if (status == 77)
        GTEST_SKIP() << "no file size limit";
    EXPECT_EQ(status, 0);
    // Neither a partial rain2 index nor a temporary file may remain, and the old index must still
    // have its 400 rows.
    EXPECT_THAT(FolderEntries(manager.librariesFolder), ElementsAre("rain.qflib"));
    SfxLibrary kept;
    ASSERT_TRUE(LoadLibraryIndex(manager.librariesFolder + "/rain.qflib", kept));
    EXPECT_EQ(kept.files.size(), 400u);
}

TEST(LibraryNames, SanitizeKeepsNamesInsideTheFolder) {
    struct Case {
        std::string name, expected;
    };
    // Separators become dashes, control characters are dropped and outer spaces trimmed, so " / "
    // gives "-". Dots stay inside a longer name, but a name of only "." or ".." gives an empty
    // one.
    const Case cases[] = {
        {"Rain + Wind", "Rain + Wind"},
        {"../../etc/passwd", "..-..-etc-passwd"},
        {"a\\b", "a-b"},
        {"  spaced  ", "spaced"},
        {"ctl\x01\x7f\nchars", "ctlchars"},
        {"..", ""},
        {".", ""},
        {" / ", "-"},
        {"", ""},
        {std::string(300, 'y'), std::string(kLibraryNameMax, 'y')},
        // Cut at a character boundary: 126 bytes and a two-byte letter.
        {std::string(126, 'z') + "\xC3\xA9", std::string(126, 'z')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitizeLibraryName(c.name), c.expected) << c.name;
        const std::string clean = SanitizeLibraryName(c.name);
        if (!clean.empty()) {
            // Ties the two functions together: whatever SanitizeLibraryName returns, unless empty,
            // must be a name LibraryIndexPath accepts.
            EXPECT_FALSE(LibraryIndexPath("/libs", clean).empty()) << c.name;
        }
    }
}
