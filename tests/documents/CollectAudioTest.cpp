// Collecting project audio: Audio-folder naming, sources already inside the
// folder, repeated saves, failed copies, and the safety rules (never replace
// a file the project uses, never take a same-size different file for the
// same one, never collect anything but regular sound files).
#include "documents/CollectAudio.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

namespace {

std::unique_ptr<Document> DocumentUsing(const std::vector<std::string>& paths) {
    auto doc = std::make_unique<Document>();
    TimelineEvent e;
    e.shape = ShapeType::Spot;
    doc->events.push_back(e);
    for (const std::string& path : paths) {
        Result r;
        r.filepath = path;
        r.eventIdx = 0;
        doc->results.push_back(r);
    }
    return doc;
}

// Two noise files of exactly the same size and different content.
void WriteNoiseFile(const std::string& path, uint32_t seed) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(WriteNoise(path, 0.02, 1, 48000, seed));
}

TEST(CollectAudio, SameNamesGetNumberedInSortedOrder) {
    ScopedTempDir dir;
    std::string a = dir / "src/A/Hit.wav", b = dir / "src/B/Hit.wav", c = dir / "src/C/Hit.wav";
    WriteNoiseFile(a, 1);
    WriteNoiseFile(b, 2);
    WriteNoiseFile(c, 3);
    // Used by many layers, listed out of order: each source is copied once.
    auto doc = DocumentUsing({c, a, b, a, a, c});
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_THAT(paths, UnorderedElementsAre(Pair(a, "Audio/Hit.wav"), Pair(b, "Audio/Hit_2.wav"),
                                            Pair(c, "Audio/Hit_3.wav")));
    EXPECT_EQ(ReadTextFile(dir / "Proj/Audio/Hit_2.wav"), ReadTextFile(b));
}

TEST(CollectAudio, EverySourceKindIsGathered) {
    ScopedTempDir dir;
    std::vector<std::string> files;
    for (const char* name : {"layer", "mid", "high", "env", "pinned", "bed", "nested", "deep", "unused"}) {
        files.push_back(dir / (std::string("src/") + name + ".wav"));
        WriteNoiseFile(files.back(), uint32_t(files.size()));
    }
    auto doc = std::make_unique<Document>();
    Result alloy;
    alloy.filepath = files[0];
    alloy.procMode = 3;
    alloy.alloyMid.filepath = files[1];
    alloy.alloyHigh.filepath = files[2];
    alloy.alloyEnv.filepath = files[3];
    doc->results.push_back(alloy);
    Result plain;  // partners of a layer that is not an alloy are not used
    plain.procMode = 2;
    plain.alloyMid.filepath = files[8];
    doc->results.push_back(plain);
    TimelineEvent clip;
    SetFixedText(clip.pinnedFile, files[4]);
    clip.usePinned = true;
    clip.pinnedFiles = {files[5]};
    TimelineEvent deep;
    deep.pinnedFiles = {files[7]};
    TimelineEvent nested;
    nested.pinnedFiles = {files[6]};
    nested.bounceSource.push_back(deep);
    clip.bounceSource.push_back(nested);
    TimelineEvent notUsing;  // a pinned file without the pinned flag is not used
    SetFixedText(notUsing.pinnedFile, files[8]);
    doc->events = {clip, notUsing};

    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_EQ(paths.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(paths.count(files[i])) << files[i];
    EXPECT_FALSE(paths.count(files[8]));
}

TEST(CollectAudio, SourcesInsideTheFolderAreMappedNotCopied) {
    ScopedTempDir dir;
    std::string inside = dir / "Proj/Audio/Sub/Rain.wav";
    std::string top = dir / "Proj/Audio/Wind.wav";
    WriteNoiseFile(inside, 7);
    WriteNoiseFile(top, 8);
    auto doc = DocumentUsing({inside, top, dir / "Proj/Audio/Missing.wav"});
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_THAT(paths, UnorderedElementsAre(Pair(inside, "Audio/Sub/Rain.wav"), Pair(top, "Audio/Wind.wav")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Proj/Audio"), fs::directory_iterator()), 2);
}

TEST(CollectAudio, SecondSaveCopiesNothingNew) {
    ScopedTempDir dir;
    std::string a = dir / "src/A/Hit.wav", b = dir / "src/B/Hit.wav";
    WriteNoiseFile(a, 1);
    WriteNoiseFile(b, 2);
    auto doc = DocumentUsing({a, b});
    ProjectPaths first = CollectProjectAudio(*doc, dir / "Proj");
    auto stamp = fs::last_write_time(dir / "Proj/Audio/Hit.wav");
    ProjectPaths second = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_EQ(first, second);
    EXPECT_EQ(fs::last_write_time(dir / "Proj/Audio/Hit.wav"), stamp);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Proj/Audio"), fs::directory_iterator()), 2);
}

TEST(CollectAudio, MissingSourcesAreSkippedSilently) {
    ScopedTempDir dir;
    auto doc = DocumentUsing({dir / "nowhere/Gone.wav", ""});
    testing::internal::CaptureStdout();
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(paths.empty());
}

TEST(CollectAudio, FailedCopyKeepsTheSourcePathWithOneMessageEach) {
    ScopedTempDir dir;
    std::string a = dir / "src/a.wav", b = dir / "src/b.wav";
    WriteNoiseFile(a, 1);
    WriteNoiseFile(b, 2);
    // A file where the Audio folder should be: the folder cannot be made.
    WriteTextFile(dir / "Proj/Audio", "in the way");
    auto doc = DocumentUsing({a, b});
    testing::internal::CaptureStdout();
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(paths, UnorderedElementsAre(Pair(a, a), Pair(b, b)));
    EXPECT_THAT(out, testing::HasSubstr("[Project] Failed to collect " + a + ": "));
    EXPECT_THAT(out, testing::HasSubstr("[Project] Failed to collect " + b + ": "));
}

// An outside source that sorts before a file already inside Audio/ and has
// the same name must not replace that file, which the project still uses.
TEST(CollectAudio, NeverReplacesAFileTheProjectUses) {
    ScopedTempDir dir;
    std::string inside = dir / "Proj/Audio/Hit.wav";
    std::string outside = dir / "Proj/A/Hit.wav";  // sorts before Proj/Audio/
    WriteNoiseFile(inside, 1);
    WriteNoiseFile(outside, 2);
    std::string insideBytes = ReadTextFile(inside);
    auto doc = DocumentUsing({outside, inside});
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_EQ(ReadTextFile(inside), insideBytes);
    EXPECT_THAT(paths, UnorderedElementsAre(Pair(inside, "Audio/Hit.wav"), Pair(outside, "Audio/Hit_2.wav")));
    EXPECT_EQ(ReadTextFile(dir / "Proj/Audio/Hit_2.wav"), ReadTextFile(outside));
}

// A file left in Audio/ with the same name and size but other content is not
// the source: the source gets the next free name, the file stays.
TEST(CollectAudio, SameSizeDifferentContentIsNotTheSameFile) {
    ScopedTempDir dir;
    std::string source = dir / "src/Hit.wav";
    std::string stale = dir / "Proj/Audio/Hit.wav";
    WriteNoiseFile(source, 1);
    WriteNoiseFile(stale, 2);
    ASSERT_EQ(fs::file_size(source), fs::file_size(stale));
    std::string staleBytes = ReadTextFile(stale);
    auto doc = DocumentUsing({source});
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    EXPECT_THAT(paths, UnorderedElementsAre(Pair(source, "Audio/Hit_2.wav")));
    EXPECT_EQ(ReadTextFile(stale), staleBytes);
    EXPECT_EQ(ReadTextFile(dir / "Proj/Audio/Hit_2.wav"), ReadTextFile(source));

    // The same content under the name is reused without copying.
    std::string copy = dir / "src2/Wind.wav";
    WriteNoiseFile(copy, 3);
    fs::copy_file(copy, dir / "Proj/Audio/Wind.wav");
    auto doc2 = DocumentUsing({copy});
    EXPECT_THAT(CollectProjectAudio(*doc2, dir / "Proj"), UnorderedElementsAre(Pair(copy, "Audio/Wind.wav")));
}

// The original of a collected copy, used again after a reopen next to the
// copy itself, shares the copy's name instead of making a second copy.
TEST(CollectAudio, OriginalAndItsCopyShareOneName) {
    ScopedTempDir dir;
    std::string original = dir / "src/Clip.wav";
    WriteNoiseFile(original, 4);
    std::string copy = dir / "Proj/Audio/Clip.wav";
    fs::create_directories(dir / "Proj/Audio");
    fs::copy_file(original, copy);
    auto doc = DocumentUsing({original, copy});
    EXPECT_THAT(CollectProjectAudio(*doc, dir / "Proj"),
                UnorderedElementsAre(Pair(original, "Audio/Clip.wav"), Pair(copy, "Audio/Clip.wav")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Proj/Audio"), fs::directory_iterator()), 1);
}

// A crafted project must not get local files that are not sound files
// copied into the folder users share.
TEST(CollectAudio, OnlyRegularSoundFilesAreCollected) {
    ScopedTempDir dir;
    std::string secret = dir / "home/.ssh/id_rsa";
    WriteTextFile(secret, "PRIVATE KEY");
    std::string disguised = dir / "src/voice.wav";  // a link named like a sound
    fs::create_directories(dir / "src");
    fs::create_symlink(secret, disguised);
    std::string fifo = dir / "src/pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = dir / "src/folder.wav";
    fs::create_directories(folder);
    std::string good = dir / "src/Good.WAV";
    WriteNoiseFile(good, 5);
    auto doc = DocumentUsing({secret, disguised, fifo, folder, good, "/proc/self/environ", "/dev/zero",
                              "/proc/self/status"});
    testing::internal::CaptureStdout();
    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(paths, UnorderedElementsAre(Pair(good, "Audio/Good.WAV")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Proj/Audio"), fs::directory_iterator()), 1);

    for (const char* ext : {".wav", ".aiff", ".flac", ".mp3", ".ogg", ".w64"})
        EXPECT_TRUE(IsCollectableAudioExtension(ext)) << ext;
    for (const char* ext : {"", ".txt", ".pem", ".WAV", ".qfproj"}) EXPECT_FALSE(IsCollectableAudioExtension(ext)) << ext;
}

TEST(CollectAudio, CopiesAreRegisteredUnderTheSourceId) {
    ScopedTempDir dir;
    std::string source = dir / "src/Door.wav";
    WriteNoiseFile(source, 9);
    std::string id = AcquireFileId(gFileIdRegistry, source).fileId;
    auto doc = DocumentUsing({source});
    doc->results[0].fileId = id;
    CollectProjectAudio(*doc, dir / "Proj");
    // The original goes away: the registry finds the collected copy.
    fs::remove(source);
    EXPECT_EQ(gFileIdRegistry.Resolve(id), dir / "Proj/Audio/Door.wav");
}

// After a reopen the document uses only the copy in the Audio folder while
// the registry still calls the original, outside the folder, the file's path.
// The file reference must name the copy inside the folder (as the first save
// did), not the outside original; other references keep their paths.
TEST(CollectAudio, FileReferencesOfCollectedIdsNameTheCopy) {
    ScopedTempDir dir;
    std::string original = dir / "src/Clip.wav";
    WriteNoiseFile(original, 21);
    std::string clipId = AcquireFileId(gFileIdRegistry, original).fileId;
    std::string copy = dir / "Proj/Audio/Clip.wav";
    fs::create_directories(dir / "Proj/Audio");
    fs::copy_file(original, copy);
    RegisterSource(gFileIdRegistry, FileIdRecord{clipId, copy, 0, 0});  // the reopen's file reference

    std::string other = dir / "src/Other.wav";  // a source the document itself uses
    WriteNoiseFile(other, 22);
    std::string otherId = AcquireFileId(gFileIdRegistry, other).fileId;
    std::string gone = dir / "src/Gone.wav";  // not on disk: not collected, not mapped
    WriteNoiseFile(gone, 23);
    std::string goneId = AcquireFileId(gFileIdRegistry, gone).fileId;
    fs::remove(gone);

    auto doc = DocumentUsing({other, gone});
    doc->results[0].fileId = otherId;
    doc->results[1].fileId = goneId;
    TimelineEvent clip;
    clip.shape = ShapeType::Clip;
    clip.usePinned = true;
    SetFixedText(clip.pinnedFile, copy);
    clip.pinnedFileId = clipId;
    doc->events.push_back(clip);

    ProjectPaths paths = CollectProjectAudio(*doc, dir / "Proj");
    ProjectPaths refPaths = FileRefPaths(*doc, paths);

    FileIdRecord identity;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, clipId, identity));
    ASSERT_EQ(identity.path, original);
    EXPECT_EQ(MapProjectPath(refPaths, original), "Audio/Clip.wav");
    EXPECT_EQ(MapProjectPath(refPaths, other), "Audio/Other.wav");
    EXPECT_EQ(MapProjectPath(refPaths, gone), gone);
    // Only the file-reference table gains the original; the source table
    // the event and layer writers use is unchanged.
    EXPECT_EQ(paths.count(original), 0u);
    EXPECT_EQ(refPaths.size(), paths.size() + 1);
}

}  // namespace
