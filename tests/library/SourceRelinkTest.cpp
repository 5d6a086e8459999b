// Relinking on a moved fixture tree: a renamed folder, renamed files, a copy
// with other content under the same name, ids known only by their path,
// extension filters, link cycles and unreadable folders, and the single-file
// relinks with their return codes.
#include "library/FileIdRegistry.h"

#include "library/FolderScan.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs a registry through folder, single-file and whole-registry relinks over real sound files in
// a temp tree. A typical test writes a sound, takes an id for it, moves or removes the file, then
// relinks and compares what the id resolves to. The helpers prepare two kinds of id: one taken
// from a readable file, which is matched by content, and one known by a path alone, which is
// matched by file name. Registry and tree are made anew for each test, so the counts a relink
// returns concern that test's ids only.
struct SourceRelinkTest : ::testing::Test {
    ScopedTempDir temp{"qf-relink"};
    FileIdRegistry registry;

    // A sound whose content depends on frequency; equal seconds give equal sizes.
    std::string Sound(const std::string& relative, double frequencyHz, double seconds = 0.2) {
        const fs::path path = temp.path() / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(WriteSine(path.string(), seconds, 1, 48000, frequencyHz));
        return path.string();
    }
    std::string Known(const std::string& path) {
        // The file has to be there when the id is taken; tests move or delete it only afterwards,
        // so that the registry can recognise its content later.
        FileIdRecord record = AcquireFileId(registry, path);
        EXPECT_FALSE(record.fileId.empty());
        return record.fileId;
    }
    // An id the registry knows only by a path, as a project from elsewhere gives it.
    void ByPathOnly(const std::string& id, const std::string& path) {
        // Called for its side effect: the missing file gives an empty path, yet the well-formed id
        // is registered along with that path.
        EXPECT_TRUE(ResolveSourcePath(registry, id, path).empty());
    }
};

TEST_F(SourceRelinkTest, ARenamedFolderIsFoundByContent) {
    const std::string kick = Known(Sound("old/Drums/Kick.wav", 60));
    // Differing frequencies and lengths give three distinct contents, so an id cannot match a
    // neighbour's file.
    const std::string snare = Known(Sound("old/Drums/Snare.wav", 200, 0.3));
    const std::string whoosh = Known(Sound("old/Fx/Whoosh.wav", 900, 0.4));
    fs::rename(temp.path() / "old", temp.path() / "new");
    EXPECT_TRUE(registry.Resolve(kick).empty());

    EXPECT_EQ(registry.RelinkFolder(temp / "new"), 3);
    EXPECT_EQ(registry.Resolve(kick), temp / "new/Drums/Kick.wav");
    EXPECT_EQ(registry.Resolve(snare), temp / "new/Drums/Snare.wav");
    EXPECT_EQ(registry.Resolve(whoosh), temp / "new/Fx/Whoosh.wav");
    EXPECT_EQ(registry.RelinkFolder(temp / "new"), 0); // nothing missing any more
}

TEST_F(SourceRelinkTest, RenamedFilesAreFoundByContentButOtherContentUnderTheSameNameIsNot) {
    const std::string kickPath = Sound("old/Kick.wav", 60);
    const std::string kick = Known(kickPath);
    const std::string hat = Known(Sound("old/Hat.wav", 5000));
    fs::create_directories(temp.path() / "new");
    fs::rename(temp.path() / "old/Hat.wav", temp.path() / "new/HiHat_closed.wav");
    fs::remove(kickPath);
    Sound("new/Kick.wav", 61); // same name and size, other content

    // Only the hat counts. The kick stays unresolved rather than pointing at a different sound.
    EXPECT_EQ(registry.RelinkFolder(temp / "new"), 1);
    EXPECT_EQ(registry.Resolve(hat), temp / "new/HiHat_closed.wav");
    EXPECT_TRUE(registry.Resolve(kick).empty());
}

TEST_F(SourceRelinkTest, IdsKnownByPathAreFoundByExactNameAndTakeTheContent) {
    // The name is taken after the last backslash too, so this id looks for Kick.wav.
    ByPathOnly("00000000000000a1", "D:\\Library\\Kick.wav"); // written on another system
    ByPathOnly("00000000000000a2", "/gone/take1.wav");
    ByPathOnly("00000000000000a3", "/elsewhere/take1.wav");
    Sound("search/kick.wav", 60); // other case: no match
    Sound("search/deep/er/Kick.wav", 60);
    Sound("search/a/take1.wav", 100);

    // The count is of ids, not of files: two files satisfy three ids.
    EXPECT_EQ(registry.RelinkFolder(temp / "search"), 3);
    EXPECT_EQ(registry.Resolve("00000000000000a1"), temp / "search/deep/er/Kick.wav");
    // Both ids take the one take1.wav.
    EXPECT_EQ(registry.Resolve("00000000000000a2"), temp / "search/a/take1.wav");
    EXPECT_EQ(registry.Resolve("00000000000000a3"), temp / "search/a/take1.wav");
    FileIdRecord record;
    ASSERT_TRUE(LookupFileIdentity(registry, "00000000000000a1", record));
    EXPECT_NE(record.hash, 0u); // known by content from now on
}

TEST_F(SourceRelinkTest, TheExtensionFilterSkipsOtherFiles) {
    ByPathOnly("00000000000000b1", "/gone/notes.TXT");
    ByPathOnly("00000000000000b2", "/gone/Rain.WAV");
    Sound("search/Rain.WAV", 300);
    ASSERT_TRUE(WriteBytes(temp / "search/notes.TXT", {'h', 'i'}));
    // The filter accepts the upper-case extension of Rain.WAV and drops notes.TXT. The unfiltered
    // call further down gives 1 again, because only the notes are still missing by then.
    EXPECT_EQ(registry.RelinkFolder(temp / "search", IsSupportedAudioFile), 1);
    EXPECT_TRUE(registry.Resolve("00000000000000b1").empty());
    EXPECT_EQ(registry.RelinkFolder(temp / "search"), 1);
    EXPECT_EQ(registry.Resolve("00000000000000b1"), temp / "search/notes.TXT");
}

TEST_F(SourceRelinkTest, LinkCyclesEndAndLinkedFilesAreFound) {
    const std::string boomPath = Sound("old/Boom.wav", 80);
    const std::string boom = Known(boomPath);
    const std::string hitPath = Sound("old/Hit.wav", 90);
    const std::string hit = Known(hitPath);
    fs::create_directories(temp.path() / "search/sub");
    // The sound now lies outside the searched tree, so the link linked.wav is the one way to reach
    // it.
    fs::rename(boomPath, temp / "elsewhere.bin");
    fs::rename(hitPath, temp / "search/sub/Hit moved.wav");
    // A relative link target is resolved from the link's own folder, so search/sub/up leads back
    // to search.
    fs::create_directory_symlink("..", temp.path() / "search/sub/up");             // a cycle
    fs::create_directory_symlink(temp.path() / "search", temp.path() / "search/sub/root"); // another
    fs::create_symlink(temp / "elsewhere.bin", temp.path() / "search/linked.wav");
    fs::create_symlink(temp / "nothing.wav", temp.path() / "search/dangling.wav");

    EXPECT_EQ(registry.RelinkFolder(temp / "search"), 2);
    // The id takes the path of the link inside the searched tree, not that of the file behind it.
    EXPECT_EQ(registry.Resolve(boom), temp / "search/linked.wav");
    // The direct path is expected, not a detour through a cycle such as search/sub/up/sub.
    EXPECT_EQ(registry.Resolve(hit), temp / "search/sub/Hit moved.wav");
}

TEST_F(SourceRelinkTest, UnreadableFoldersAreSkippedAndMissingFoldersGiveZero) {
    const std::string path = Sound("old/Clap.wav", 700);
    const std::string clap = Known(path);
    fs::create_directories(temp.path() / "search/locked");
    fs::create_directories(temp.path() / "search/open");
    fs::rename(path, temp / "search/open/Clap.wav");
    // Mode 0 does not stop a process with root rights, but the folder is empty, so the expected
    // counts hold either way.
    chmod((temp / "search/locked").c_str(), 0);
    EXPECT_EQ(registry.RelinkFolder(temp / "no such folder"), 0);
    EXPECT_EQ(registry.RelinkFolder(temp / "search"), 1);
    EXPECT_EQ(registry.Resolve(clap), temp / "search/open/Clap.wav");
    // Access is given back so that the folder can be opened again when the tree is cleaned up.
    chmod((temp / "search/locked").c_str(), 0755);
}

TEST_F(SourceRelinkTest, SingleFileRelinksReportWhatHappened) {
    const std::string original = Sound("old/Door.wav", 440);
    const std::string door = Known(original);
    fs::remove(original);
    const std::string other = Sound("new/Door other.wav", 441); // same size, other content

    // Equal size is not enough here: an id with known content accepts only a file with that
    // content.
    EXPECT_EQ(registry.RelinkFile(door, other), FileIdRegistry::kRelinkOtherContent);
    EXPECT_TRUE(registry.Resolve(door).empty()); // left as it was
    EXPECT_EQ(registry.RelinkFile(door, temp / "new/none.wav"), FileIdRegistry::kRelinkUnreadable);
    EXPECT_EQ(registry.RelinkFile("ffffffffffffffff", other), FileIdRegistry::kRelinkUnknownId);
    // RelinkPath skips the content comparison, but it still needs a registered id and a readable
    // file.
    EXPECT_EQ(registry.RelinkPath("ffffffffffffffff", other), FileIdRegistry::kRelinkUnknownId);
    EXPECT_EQ(registry.RelinkPath(door, temp / "new/none.wav"), FileIdRegistry::kRelinkUnreadable);

    // Forced: the id takes the chosen file's content.
    EXPECT_EQ(registry.RelinkPath(door, other), FileIdRegistry::kRelinkDone);
    EXPECT_EQ(registry.Resolve(door), other);

    // The same content elsewhere: accepted by the checked relink.
    const std::string copy = temp / "new/Door copy.wav";
    fs::copy_file(other, copy);
    // This depends on the forced relink above, which gave the id the 441 Hz content that the copy
    // shares. Against the original 440 Hz sound the copy would be refused.
    EXPECT_EQ(registry.RelinkFile(door, copy), FileIdRegistry::kRelinkDone);
    EXPECT_EQ(registry.Resolve(door), copy);

    // An id known only by path takes any readable file and its content.
    ByPathOnly("00000000000000c1", "/gone/Bell.wav");
    EXPECT_EQ(registry.RelinkFile("00000000000000c1", copy), FileIdRegistry::kRelinkDone);
    FileIdRecord record;
    ASSERT_TRUE(LookupFileIdentity(registry, "00000000000000c1", record));
    EXPECT_NE(record.hash, 0u);
}

TEST_F(SourceRelinkTest, RelinkFilesCountsSourcesThatCameBack) {
    const std::string path = Sound("lib/Rain.wav", 123);
    const std::string rain = Known(path);
    // Wind stays in place throughout and must not be counted as a source that came back.
    Known(Sound("lib/Wind.wav", 321));
    fs::rename(path, temp / "lib/Rain.away");
    EXPECT_TRUE(registry.Resolve(rain).empty());
    // The content still lies in the same folder under another name, yet the result is 0: this
    // relink does not search by content as RelinkFolder does.
    EXPECT_EQ(registry.RelinkFiles(), 0);
    fs::rename(temp / "lib/Rain.away", path);
    EXPECT_EQ(registry.RelinkFiles(), 1);
    EXPECT_EQ(registry.Resolve(rain), path);
}

TEST_F(SourceRelinkTest, MalformedIdsFromDocumentsAreNotRegistered) {
    EXPECT_TRUE(ResolveSourcePath(registry, "x\tEVIL", "/gone/a.wav").empty());
    // A well-formed id is not enough; without a path it is not registered either.
    EXPECT_TRUE(ResolveSourcePath(registry, "00000000000000d1", "").empty());
    EXPECT_TRUE(registry.identities.empty());
    ByPathOnly("00000000000000d2", "/gone/b.wav");
    // One valid pair is stored, which shows that the empty result above comes from rejecting the
    // input and not from a lookup that registers nothing.
    EXPECT_EQ(registry.identities.size(), 1u);
}

} // namespace
