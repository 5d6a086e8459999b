// Source paths of the project follow their file ids to where the files lie
// now; paths without a resolvable id are left alone.
#include "library/SourcePaths.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Checks how RefreshSourceFields rewrites the stored paths of a document in place. A real file is
// written into a temp folder and registered under an id, then a document that still holds old
// paths is refreshed and its fields compared. The registry is the global gFileIdRegistry, shared
// by the whole process, so each test registers an id of its own.
TEST(SourcePaths, RefreshesEveryPathPairFromTheRegistry) {
    ScopedTempDir dir("qf-sourcepaths");
    const std::string moved = dir / "moved.wav";
    std::ofstream(moved) << "not really audio";
    const std::string id = "feedfacecafe0001";
    RegisterSource(gFileIdRegistry, FileIdRecord{id, moved, 0, 0});
    const std::string unknown = "feedfacecafe0002"; // never registered

    Document document;
    Result layer;
    layer.filepath = "/old/a.wav";
    layer.fileId = id;
    layer.alloyMid = {"/old/mid.wav", id, 0, 0, ""};
    layer.alloyHigh = {"/old/high.wav", unknown, 0, 0, ""};
    layer.alloyEnv = {"/old/env.wav", "", 0, 0, ""};
    document.results.push_back(layer);

    TimelineEvent event;
    SetFixedText(event.pinnedFile, "/old/pinned.wav");
    event.pinnedFileId = id;
    event.pinnedFiles = {"/old/p0.wav", "/old/p1.wav", "/old/p2.wav"};
    // Paths and ids pair up by index: p0 has an unregistered id and stays, p1 gets the moved file,
    // and p2 has no id at its index and stays too.
    event.pinnedFileIds = {unknown, id}; // shorter than the paths
    document.events.push_back(event);
    TimelineEvent noId;
    SetFixedText(noId.pinnedFile, "/old/keep.wav");
    document.events.push_back(noId);

    document.bannedFiles = {"/old/banned.wav"};
    // The second id has no path at its index and must not add an entry.
    document.bannedFileIds = {id, unknown}; // longer than the paths

    RefreshSourceFields(document);

    const Result& r = document.results[0];
    EXPECT_EQ(r.filepath, moved);
    EXPECT_EQ(r.alloyMid.filepath, moved);
    EXPECT_EQ(r.alloyHigh.filepath, "/old/high.wav");
    EXPECT_EQ(r.alloyEnv.filepath, "/old/env.wav");
    EXPECT_EQ(FixedText(document.events[0].pinnedFile), moved);
    EXPECT_EQ(document.events[0].pinnedFiles,
              (std::vector<std::string>{"/old/p0.wav", moved, "/old/p2.wav"}));
    EXPECT_EQ(FixedText(document.events[1].pinnedFile), "/old/keep.wav");
    EXPECT_EQ(document.bannedFiles, std::vector<std::string>{moved});
}

TEST(SourcePaths, PinnedFileIsCutToItsBuffer) {
    ScopedTempDir dir("qf-sourcepaths");
    // Split over a folder and a file because common Linux file systems limit one name to 255
    // bytes. The relative part has 250 + 1 + 250 + 4 = 505 characters.
    const std::string longName = std::string(250, 'n') + "/" + std::string(250, 'm') + ".wav";
    std::filesystem::create_directories(dir.path() / std::string(250, 'n'));
    const std::string moved = dir / longName;
    std::ofstream(moved) << "x";
    // The temp folder's path has to add at least 7 characters to those 505, or nothing would be
    // cut.
    ASSERT_GT(moved.size(), 511u);
    const std::string id = "feedfacecafe0003";
    RegisterSource(gFileIdRegistry, FileIdRecord{id, moved, 0, 0});

    Document document;
    TimelineEvent event;
    SetFixedText(event.pinnedFile, "/old/x.wav");
    event.pinnedFileId = id;
    document.events.push_back(event);
    RefreshSourceFields(document);
    EXPECT_EQ(FixedText(document.events[0].pinnedFile), moved.substr(0, 511));
}

} // namespace
