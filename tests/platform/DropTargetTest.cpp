// Sorting dropped paths by kind.
#include "platform/DropTarget.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

// Checks how dropped paths are sorted and how a drag source's URI list becomes paths. The
// extension rule comes first, since a dot in a folder name must not give the file below it a kind.
// The sorting tests then pass paths through ClassifyDrop into a DroppedItems, which the caller
// owns and which carries over between calls. The URI test stands alone and compares whole path
// lists, so order counts too.
TEST(DropTarget, ExtensionFollowsTheLastSeparator) {
    EXPECT_EQ(PathExtension("/a/Take 1.2/notes"), "");
    EXPECT_EQ(PathExtension("/a/b.WAV"), "WAV");
    EXPECT_EQ(PathExtension("C:\\x.y\\z"), "");
    EXPECT_EQ(PathExtension("noext"), "");
}

// The two folders must exist on disk: Takes.wav has an audio extension but is expected among the
// folders. The /x paths are never created, so they are sorted by name alone, in either letter
// case.
TEST(DropTarget, ClassifiesMixedDrops) {
    ScopedTempDir dir{"qf-drop"};
    const std::string folder = dir / "Sounds";
    const std::string wavFolder = dir / "Takes.wav";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(wavFolder);
    struct Case {
        std::vector<std::string> paths;
        bool alt;
        bool accepted;
        std::string video, trace;
        std::vector<std::string> folders, audio;
        bool withAlt;
        std::string session = "";
    } cases[] = {
        {{"/x/a.WAV", "/x/b.mov", folder}, false, true, "/x/b.mov", "", {folder}, {"/x/a.WAV"}, false},
        {{"/x/1.mp4", "/x/2.MKV"}, true, true, "/x/2.MKV", "", {}, {}, false}, // only video: Alt untouched
        {{"/x/t.QFTRACE", "/x/Clip.MP4"}, false, true, "/x/Clip.MP4", "", {}, {}, false},
        {{"/x/t.qftrace"}, false, true, "", "/x/t.qftrace", {}, {}, false},
        {{wavFolder, "/x/a.flac", "/x/b.aiff"}, true, true, "", "", {wavFolder}, {"/x/a.flac", "/x/b.aiff"}, true},
        {{"/x/notes.doc", ""}, false, false, "", "", {}, {}, false},
        // A returned session, AAF or session text, is re-conformed.
        {{"/x/Cut 3.AAF", "/x/a.wav"}, false, true, "", "", {}, {"/x/a.wav"}, false, "/x/Cut 3.AAF"},
        {{"/x/Reel.aaf", "/x/Reel.txt"}, false, true, "", "", {}, {}, false, "/x/Reel.txt"},
    };
    // Each row starts with fresh items, because the lists append: the folder of the first row
    // would otherwise show up in the second.
    for (const Case& c : cases) {
        DroppedItems items;
        EXPECT_EQ(ClassifyDrop(c.paths, c.alt, items), c.accepted);
        EXPECT_EQ(items.videoPath, c.video);
        EXPECT_EQ(items.tracePath, c.trace);
        EXPECT_EQ(items.folders, c.folders);
        EXPECT_EQ(items.audioFiles, c.audio);
        EXPECT_EQ(items.withAlt, c.withAlt);
        EXPECT_EQ(items.sessionPath, c.session);
    }
}

TEST(DropTarget, ListsAppendAcrossUnconsumedDrops) {
    DroppedItems items;
    ClassifyDrop({"/x/a.wav"}, false, items);
    ClassifyDrop({"/x/b.wav"}, false, items);
    EXPECT_EQ(items.audioFiles, (std::vector<std::string>{"/x/a.wav", "/x/b.wav"}));
}

// A drag source's text/uri-list: local file URIs only, escapes decoded,
// comments, blank lines, other schemes and other hosts left out; a broken
// escape or an escaped NUL names no file.
TEST(DropTarget, UriListGivesTheLocalPaths) {
    struct Case {
        const char* text;
        std::vector<std::string> paths;
    };
    // Each escape is one byte, so %C3%A9 becomes the two UTF-8 bytes of one accented letter. Lines
    // may end in CRLF or a bare LF.
    const Case cases[] = {
        {"file:///home/a/b.wav\r\nfile:///home/a/Take%201.2/notes\r\n", {"/home/a/b.wav", "/home/a/Take 1.2/notes"}},
        {"# a comment\r\n\r\nfile://localhost/x/%C3%A9t%C3%A9.mov\n", {"/x/\xC3\xA9t\xC3\xA9.mov"}},
        {"file:/y/z.flac", {"/y/z.flac"}},
        {"http://example.com/a.wav\nfile://otherhost/a.wav\nfile:///bad%2\nfile:///nul%00x\n", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathsFromUriList(c.text), c.paths) << c.text;
}
