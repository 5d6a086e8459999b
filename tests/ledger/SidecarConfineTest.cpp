// Confining a sidecar's record: paths judged by where they lead (dot-dot,
// a folder's name as a prefix of another's, relative paths, the root), links
// below a folder resolved part by part, a ".." after a link taken from the
// link's target, refused where they would lead outside; a record keeping only the references that lead inside, the ids
// beside the others cleared; and a confined record written and read back.
#include "ledger/SidecarConfine.h"

#include "library/FileIdRegistry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(SidecarConfineTest, PathsAreJudgedByTheirText) {
    ScopedTempDir temp("qf-sidecar-confine");
    const std::string root = temp.str(), delivery = root + "/Delivery", library = root + "/Library";
    const std::string outside = root + "/Private";
    for (const std::string& folder : {delivery + "/Audio Files", library, outside}) fs::create_directories(folder);
    fs::create_symlink(outside + "/secret.wav", delivery + "/to-secret.wav");
    fs::create_symlink(outside, delivery + "/to-private");
    fs::create_symlink(library + "/Door.wav", delivery + "/to-library.wav");
    fs::create_symlink(library, delivery + "/to-library");
    fs::create_symlink("Audio Files", delivery + "/relative-inside");
    fs::create_symlink("../Private", delivery + "/relative-outside");
    fs::create_symlink(delivery + "/loop-b", delivery + "/loop-a");
    fs::create_symlink(delivery + "/loop-a", delivery + "/loop-b");
    // Links whose text passes through another link and "..": by their text
    // inside, but "y/.." is the parent of y's target.
    fs::create_directories(outside + "/inner");
    fs::create_symlink(outside + "/inner", delivery + "/y");
    fs::create_symlink("y/..", delivery + "/x");
    fs::create_symlink("../Private/inner", delivery + "/y-relative");
    fs::create_symlink(delivery + "/y-relative/..", delivery + "/x-absolute");
    // A chain of two: a -> b/.., b -> c, c -> the private folder's inner one.
    fs::create_symlink("b/..", delivery + "/a");
    fs::create_symlink("c", delivery + "/b");
    fs::create_symlink(outside + "/inner", delivery + "/c");
    // The same shapes kept inside: y2 -> the library's folder, x2 -> y2/..
    fs::create_directories(library + "/Sub");
    fs::create_symlink(library + "/Sub", delivery + "/y2");
    fs::create_symlink("y2/..", delivery + "/x2");
    ConfineFolders folders = MakeConfineFolders({delivery + "/", library, "/", "relative/folder", library});
    EXPECT_EQ(folders.folders, (std::vector<std::string>{delivery, library}));

    struct Case {
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        {delivery + "/Reel.wav", true},
        {delivery + "/Audio Files/Reel.wav", true},
        {delivery + "/missing/deeper/Reel.wav", true},  // nothing there to open
        {delivery, false},                              // the folder itself is no file of it
        {delivery + "/../Private/secret.wav", false},
        {delivery + "/Audio Files/../../Library/Door.wav", true},
        {delivery + "Other/Reel.wav", false},  // a name that only begins like the folder's
        {"Delivery/Reel.wav", false},
        {"", false},
        {outside + "/secret.wav", false},
        {delivery + "/to-secret.wav", false},
        {delivery + "/to-private/secret.wav", false},
        {delivery + "/to-library.wav", true},
        {delivery + "/to-library/Door.wav", true},
        // Judged by where it leads: ".." after a link is the parent of its target.
        {delivery + "/to-library/../Private/secret.wav", false},
        {delivery + "/to-library/../Delivery/Reel.wav", true},
        {delivery + "/x/secret.wav", false},
        {delivery + "/x/inner/secret.wav", false},
        {delivery + "/x-absolute/secret.wav", false},
        {delivery + "/a/secret.wav", false},
        {delivery + "/x2/Door.wav", true},
        {delivery + "/x2/Sub/Door.wav", true},
        {delivery + "/y2/../../Private/secret.wav", false},
        {delivery + std::string("/Reel.wav\0/../../Private/secret.wav", 35), false},
        // A part that does not exist: ".." takes it back, and the parts
        // after it are looked at again.
        {delivery + "/nope/../to-private/secret.wav", false},
        {delivery + "/nope/deeper/../../to-private/secret.wav", false},
        {delivery + "/nope/../x/secret.wav", false},
        {delivery + "/nope/../../Private/secret.wav", false},
        {delivery + "/nope/../to-library/Door.wav", true},
        {delivery + "/relative-inside/Reel.wav", true},
        {delivery + "/relative-outside/secret.wav", false},
        {delivery + "/loop-a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PathInsideFolders(c.path, folders), c.inside);
        // Judged once, the answer is the same from what was found below.
        EXPECT_EQ(PathInsideFolders(c.path, folders), c.inside);
    }
    // Nothing outside was looked at: only parts below the folders were.
    for (const auto& [part, leads] : folders.below)
        EXPECT_TRUE(part.rfind(delivery + "/", 0) == 0 || part.rfind(library + "/", 0) == 0) << part;

    // A record naming a file through them keeps only what leads inside, and
    // what it keeps leads where it was judged to.
    bool whole = false;
    const JsonValue record = ParseJsonText(
        "{\"pinnedFiles\": [\"" + delivery + "/x/secret.wav\", \"" + delivery + "/x2/Door.wav\", \"" + delivery +
            "/Audio Files/../x2/Door.wav\", \"" + delivery + "/to-library/../Delivery/Reel.wav\", \"" + delivery +
            "/nope/../to-private/secret.wav\", \"" + delivery + "/nope/../Audio Files/Reel.wav\", \"" + delivery +
            "/Re\xff" "el.wav\"]}",
        &whole);
    ASSERT_TRUE(whole);
    const JsonValue confined = ConfineRecordJson(record, folders);
    EXPECT_EQ(confined["pinnedFiles"][0].text(), "");
    EXPECT_EQ(confined["pinnedFiles"][1].text(), delivery + "/x2/Door.wav") << "a normal text is kept as written";
    EXPECT_EQ(confined["pinnedFiles"][2].text(), library + "/Door.wav");
    EXPECT_EQ(confined["pinnedFiles"][3].text(), delivery + "/Reel.wav");
    EXPECT_EQ(confined["pinnedFiles"][4].text(), "") << "never rewritten to a path through the link";
    EXPECT_EQ(confined["pinnedFiles"][5].text(), delivery + "/Audio Files/Reel.wav");
    EXPECT_EQ(confined["pinnedFiles"][6].text(), "") << "bytes that would be written back as another name";
    ConfineFolders own = MakeConfineFolders({delivery, library});
    EXPECT_FALSE(PathInsideFolders(delivery + "/x/secret.wav", own));
    EXPECT_TRUE(PathInsideFolders(delivery + "/x2/Door.wav", own));
}

TEST(SidecarConfineTest, ARecordKeepsOnlyWhatLeadsInside) {
    const std::string inside = "/confine-test/Delivery", outside = "/confine-test/Private";
    // An id the registry knows at a path outside: a save would give it back.
    RegisterSource(gFileIdRegistry, {"00000000000000f1", outside + "/known.wav", 0, 0});
    const std::string text =
        "{\"outputPath\": \"" + outside + "/Reel.wav\", \"printToken\": \"~QFAAAAAAAA\", \"n\": [1, 2.5, -3],"
        "\"project\": {\"path\": \"" + inside + "/Reel.qfproj\", \"videoPath\": \"" + outside + "/Reel.mov\"},"
        "\"session\": {\"libraryRoots\": [\"" + inside + "\", \"" + outside + "\"]},"
        "\"events\": [{\"pinnedFile\": \"" + outside + "/a.wav\", \"pinnedFileId\": \"00000000000000a1\","
        "\"pinnedFiles\": [\"" + inside + "/b.wav\", \"" + outside + "/c.wav\", \"" + inside + "/d.wav\"],"
        "\"pinnedFileIds\": [\"00000000000000b1\", \"00000000000000c1\", \"00000000000000f1\"],"
        "\"bounceSource\": [{\"pinnedFile\": \"" + outside + "/e.wav\", \"pinnedFileId\": \"00000000000000e1\"}]}],"
        "\"results\": [{\"filepath\": \"" + inside + "/f.wav\", \"fileId\": \"00000000000000f1\","
        "\"alloyMid\": {\"filepath\": \"" + outside + "/g.wav\", \"fileId\": \"00000000000000a2\"},"
        "\"alloyHigh\": {\"filepath\": \"" + inside + "/sub/../j.wav\", \"fileId\": \"00000000000000a4\"}},"
        "{\"filepath\": \"" + outside + "/h.wav\", \"filepath\": \"" + inside + "/i.wav\", \"fileId\": \"00000000000000a3\"}],"
        "\"fileRefs\": [{\"id\": \"00000000000000a1\", \"path\": \"" + outside + "/a.wav\"},"
        "{\"id\": \"00000000000000b1\", \"path\": \"" + inside + "/b.wav\"}],"
        "\"sources\": [{\"fileId\": \"00000000000000c1\", \"path\": \"" + outside + "/c.wav\", \"role\": \"pin\"}],"
        "\"name\": \"caf\\u00e9 \\\"q\\\" \\u0001\", \"we\\\"ird\": null, \"flag\": true}";
    bool whole = false;
    const JsonValue record = ParseJsonText(text, &whole);
    ASSERT_TRUE(whole);
    ConfineFolders folders = MakeConfineFolders({inside});
    const JsonValue confined = ConfineRecordJson(record, folders);

    EXPECT_EQ(confined["outputPath"].text(), "");
    EXPECT_EQ(confined["project"]["path"].text(), inside + "/Reel.qfproj");
    EXPECT_EQ(confined["project"]["videoPath"].text(), "");
    ASSERT_EQ(confined["session"]["libraryRoots"].elements().size(), 1u);
    EXPECT_EQ(confined["session"]["libraryRoots"][0].text(), inside);
    const JsonValue& event = confined["events"][0];
    EXPECT_EQ(event["pinnedFile"].text(), "");
    EXPECT_EQ(event["pinnedFileId"].text(), "");
    EXPECT_EQ(event["pinnedFiles"][0].text(), inside + "/b.wav");
    EXPECT_EQ(event["pinnedFiles"][1].text(), "");
    EXPECT_EQ(event["pinnedFiles"][2].text(), inside + "/d.wav");
    EXPECT_EQ(event["pinnedFileIds"][0].text(), "00000000000000b1");
    EXPECT_EQ(event["pinnedFileIds"][1].text(), "") << "the id beside a cleared path";
    EXPECT_EQ(event["pinnedFileIds"][2].text(), "") << "an id the registry gives a path outside";
    EXPECT_EQ(event["bounceSource"][0]["pinnedFile"].text(), "");
    EXPECT_EQ(event["bounceSource"][0]["pinnedFileId"].text(), "");
    const JsonValue& layer = confined["results"][0];
    EXPECT_EQ(layer["filepath"].text(), inside + "/f.wav");
    EXPECT_EQ(layer["fileId"].text(), "") << "an id the registry gives a path outside";
    EXPECT_EQ(layer["alloyMid"]["filepath"].text(), "");
    EXPECT_EQ(layer["alloyMid"]["fileId"].text(), "");
    // A path kept is kept as it was judged: normal by its text.
    EXPECT_EQ(layer["alloyHigh"]["filepath"].text(), inside + "/j.wav");
    EXPECT_EQ(layer["alloyHigh"]["fileId"].text(), "00000000000000a4");
    // Duplicate keys: a reader takes the first; none of them keeps an id.
    EXPECT_EQ(confined["results"][1]["filepath"].text(), "");
    EXPECT_EQ(confined["results"][1]["fileId"].text(), "");
    EXPECT_EQ(confined["fileRefs"][0]["id"].text(), "");
    EXPECT_EQ(confined["fileRefs"][0]["path"].text(), "");
    EXPECT_EQ(confined["fileRefs"][1]["id"].text(), "00000000000000b1");
    EXPECT_EQ(confined["sources"][0]["fileId"].text(), "");
    EXPECT_EQ(confined["sources"][0]["path"].text(), "");
    EXPECT_EQ(confined["printToken"].text(), "~QFAAAAAAAA");

    // Written and read back: the same values, keys and order.
    const std::string written = JsonObjectText(confined);
    EXPECT_EQ(written.find(outside), std::string::npos);
    EXPECT_NE(written.find("\"n\": [1,2.5,-3]"), std::string::npos) << written;
    const JsonValue back = ParseJsonText(written, &whole);
    ASSERT_TRUE(whole) << written;
    EXPECT_EQ(JsonObjectText(back), written);
    ASSERT_EQ(back.members().size(), confined.members().size());
    for (size_t i = 0; i < back.members().size(); ++i) EXPECT_EQ(back.members()[i].first, confined.members()[i].first);
    EXPECT_EQ(back["name"].text(), confined["name"].text());
    EXPECT_TRUE(back["we\"ird"].IsNull());
    EXPECT_TRUE(back.Has("we\"ird"));
    EXPECT_TRUE(back["flag"].boolean());
    EXPECT_EQ(back["n"][1].number(), 2.5);
}
