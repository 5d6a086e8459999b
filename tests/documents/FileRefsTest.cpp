// File references and project paths: the "fileRefs" block (order, members,
// hash and size as strings, unknown ids, aliases, the project instance) and
// the path table (mapping, the gathering step of audio collection).
#include "documents/FileRefs.h"

#include "documents/Json.h"
#include "library/FileIdRegistry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A null table selects the plain instance, any other pointer the project instance, even when that
// table is empty. The result is a whole document, so it can go straight into ParseJsonText.
std::string WriteRefs(const FileIdSet& ids, const ProjectPaths* paths = nullptr) {
    JsonWriter w;
    BeginJsonDocument(w);
    if (paths)
        WriteFileRefsJson<ProjectPaths>(w, "fileRefs", ids, *paths);
    else
        WriteFileRefsJson(w, "fileRefs", ids);
    EndJsonDocument(w);
    return w.out;
}

// Keeps the members in document order and repeats duplicates, so comparing the result checks the
// order of writing as well as the names.
std::vector<std::string> Keys(const JsonValue& object) {
    std::vector<std::string> keys;
    for (const JsonMember& m : object.members()) keys.push_back(m.first);
    return keys;
}

// Writes to the shared registry, which no test here resets, so each test uses ids and paths of its
// own. A new record also needs an unused pair of hash and size, or it becomes an alias of an
// earlier one.
void Register(const char* id, const char* path, uint64_t hash, uint64_t size) {
    RegisterSource(GetFileIdRegistry(), FileIdRecord{id, path, hash, size});
}

TEST(FileRefsTest, AnEmptySetWritesNoKeyAtAll) {
    // The braces come from opening and closing the document; an empty set adds not even an empty
    // array, with or without a path table.
    EXPECT_EQ(WriteRefs({}), "{\n}");
    ProjectPaths paths;
    EXPECT_EQ(WriteRefs({}, &paths), "{\n}");
}

TEST(FileRefsTest, EntriesAreWrittenInByteOrderWithHashAndSizeAsStrings) {
    Register("b700000000000001", "/lib/b.wav", 1, 48000);
    // This hash needs all 64 bits and would lose its low digits as a JSON number read into a
    // double, which is exact for whole numbers up to 2^53. As text it survives.
    Register("0a00000000000001", "/lib/a.wav", 0xfedcba9876543210ull, 123456789012ull);
    // The ids are registered and listed with b7 first, yet 0a is expected first, because the byte
    // '0' sorts before 'b'.
    JsonValue root = ParseJsonText(WriteRefs({"b700000000000001", "0a00000000000001"}));
    EXPECT_EQ(Keys(root), std::vector<std::string>{"fileRefs"});
    const JsonValue& refs = root["fileRefs"];
    ASSERT_EQ(refs.elements().size(), 2u);

    const JsonValue& first = refs[0];
    EXPECT_EQ(Keys(first), (std::vector<std::string>{"id", "hash", "size", "path"}));
    EXPECT_EQ(first["id"].text(), "0a00000000000001");
    EXPECT_EQ(first["hash"].text(), "fedcba9876543210");
    EXPECT_EQ(first["size"].text(), "123456789012");
    EXPECT_EQ(first["path"].text(), "/lib/a.wav");

    const JsonValue& second = refs[1];
    EXPECT_EQ(second["id"].text(), "b700000000000001");
    // The kind is checked too, since the value must be quoted text and not a number. The hash 1 is
    // padded to 16 digits.
    EXPECT_EQ(second["hash"].kind(), kJsonString);
    EXPECT_EQ(second["hash"].text(), "0000000000000001");
    EXPECT_EQ(second["size"].kind(), kJsonString);
    EXPECT_EQ(second["size"].text(), "48000");
}

TEST(FileRefsTest, ZeroHashAndSizeAreLeftOutAndUnknownIdsGetAnEmptyPath) {
    Register("c100000000000001", "/lib/unread.wav", 0, 0);
    // The first id is registered with hash and size 0, meaning unknown; the second is not
    // registered. Both must still produce an entry.
    JsonValue refs = ParseJsonText(WriteRefs({"c100000000000001", "c1000000000000ff"}))["fileRefs"];
    ASSERT_EQ(refs.elements().size(), 2u);
    EXPECT_EQ(Keys(refs[0]), (std::vector<std::string>{"id", "path"}));
    EXPECT_EQ(refs[0]["path"].text(), "/lib/unread.wav");
    EXPECT_EQ(Keys(refs[1]), (std::vector<std::string>{"id", "path"}));
    EXPECT_EQ(refs[1]["id"].text(), "c1000000000000ff");
    // A missing member would also read as empty text, so it is the key list above that proves the
    // path was written.
    EXPECT_EQ(refs[1]["path"].text(), "");
}

TEST(FileRefsTest, AnAliasIsWrittenUnderItsOwnIdWithTheSurvivorsData) {
    Register("d100000000000001", "/lib/first.wav", 0x5151, 77);
    Register("d100000000000002", "/moved/second.wav", 0x5151, 77);  // same content: an alias
    JsonValue refs = ParseJsonText(WriteRefs({"d100000000000001", "d100000000000002"}))["fileRefs"];
    ASSERT_EQ(refs.elements().size(), 2u);
    EXPECT_EQ(refs[1]["id"].text(), "d100000000000002");
    // The alias keeps its own id, so whatever refers to it still finds an entry, but the path is
    // that of the record registered first, not /moved/second.wav.
    EXPECT_EQ(refs[1]["path"].text(), "/lib/first.wav");
    EXPECT_EQ(refs[1]["size"].text(), "77");
}

TEST(FileRefsTest, AnIdUsedByManyLayersIsWrittenOnce) {
    Register("e100000000000001", "/lib/shared.wav", 9, 9);
    std::vector<Result> layers(20);
    for (Result& r : layers) r.fileId = "e100000000000001";
    // Twenty layers with one id collapse in the set, before the writer sees them.
    FileIdSet ids = CollectSourceFileIds(layers, {}, {});
    JsonValue refs = ParseJsonText(WriteRefs(ids))["fileRefs"];
    EXPECT_EQ(refs.elements().size(), 1u);
}

TEST(FileRefsTest, ProjectInstanceWritesPathsThroughTheTable) {
    Register("f100000000000001", "/outside/hit.wav", 3, 30);
    Register("f100000000000002", "/outside/failed.wav", 4, 40);
    Register("f100000000000003", "/outside/gone.wav", 5, 50);
    // One source maps to a new place, one maps to itself, and the third has no entry, so its
    // registry path must pass through unchanged.
    ProjectPaths paths = {{"/outside/hit.wav", "Audio/Hit.wav"}, {"/outside/failed.wav", "/outside/failed.wav"}};
    JsonValue refs =
        ParseJsonText(WriteRefs({"f100000000000001", "f100000000000002", "f100000000000003"}, &paths))["fileRefs"];
    EXPECT_EQ(refs[0]["path"].text(), "Audio/Hit.wav");         // copied
    EXPECT_EQ(refs[1]["path"].text(), "/outside/failed.wav");   // copy failed
    EXPECT_EQ(refs[2]["path"].text(), "/outside/gone.wav");     // did not exist: no entry
    // The plain instance writes the registry's paths as they are.
    JsonValue plain = ParseJsonText(WriteRefs({"f100000000000001"}))["fileRefs"];
    EXPECT_EQ(plain[0]["path"].text(), "/outside/hit.wav");
}

TEST(FileRefsTest, MapProjectPathMatchesBytesExactly) {
    // The entry for the empty path is a trap: an empty path must come back empty without being
    // looked up, or the first case would yield "never".
    ProjectPaths paths = {{"/snd/Hit.wav", "Audio/Hit.wav"}, {"", "never"}};
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"/snd/Hit.wav", "Audio/Hit.wav"},
        {"/snd/hit.wav", "/snd/hit.wav"},    // case is not folded
        {"/snd//Hit.wav", "/snd//Hit.wav"},  // separators are not normalised
        {"/other.wav", "/other.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(MapProjectPath(paths, c.path), c.expected) << c.path;
}

TEST(FileRefsTest, NoteCollectedSourceKeepsTheLastIdAndIgnoresEmptyPaths) {
    // For /b.wav the id goes from b1 to b2, and the later empty id does not erase it. /a.wav
    // counts as a source but gets no id, and the empty path is dropped even though it brings one.
    CollectedSources collected;
    NoteCollectedSource(collected, "/b.wav", "00000000000000b1");
    NoteCollectedSource(collected, "/a.wav", "");
    NoteCollectedSource(collected, "/b.wav", "00000000000000b2");
    NoteCollectedSource(collected, "/b.wav", "");
    NoteCollectedSource(collected, "", "00000000000000ff");
    EXPECT_EQ(collected.sources, (std::set<std::string>{"/a.wav", "/b.wav"}));
    // Checked before the lookup below, because the index operator of a map would insert a missing
    // key and change the size.
    EXPECT_EQ(collected.fileIds.size(), 1u);
    EXPECT_EQ(collected.fileIds["/b.wav"], "00000000000000b2");
}

// The reader gives back what the writer wrote, member for member.
TEST(FileRefsTest, ReadFileRefJsonReadsWhatTheWriterWrote) {
    // The hash has its top bit set, so a detour through a double or a signed number on either side
    // would show.
    Register("00000000000000d1", "/snd/Door.wav", 0xfedcba9876543210ull, 504044);
    const JsonValue root = ParseJsonText(WriteRefs({"00000000000000d1"}));
    ASSERT_EQ(root["fileRefs"].elements().size(), 1u);
    const FileIdRecord record = ReadFileRefJson(root["fileRefs"][0]);
    EXPECT_EQ(record.fileId, "00000000000000d1");
    EXPECT_EQ(record.path, "/snd/Door.wav");
    EXPECT_EQ(record.hash, 0xfedcba9876543210ull);
    EXPECT_EQ(record.size, 504044u);
}

// Hash and size are claims in text: anything but their own form reads as 0
// (unknown), and a reference that is not an object reads as an empty one.
TEST(FileRefsTest, ReadFileRefJsonTakesOnlyWellFormedHashAndSize) {
    struct Case {
        const char* json;
        uint64_t hash;
        uint64_t size;
    };
    // The second row holds the largest values accepted: 16 hex digits and 2^64 - 1. The third goes
    // one step further with 17 digits and 2^64, and both become 0 instead of wrapping or being
    // cut. Prefix, sign, trailing space and exponent are refused as well, although strtoull would
    // take "0x12" in base 16 and wrap "-1".
    const Case cases[] = {
        {R"({"id":"a","hash":"00FFab","size":"12"})", 0xffab, 12},
        {R"({"id":"a","hash":"ffffffffffffffff","size":"18446744073709551615"})", UINT64_MAX, UINT64_MAX},
        {R"({"id":"a","hash":"1ffffffffffffffff","size":"18446744073709551616"})", 0, 0},  // too long, too large
        {R"({"id":"a","hash":"0x12","size":"-1"})", 0, 0},
        {R"({"id":"a","hash":"12 ","size":"1e3"})", 0, 0},
        {R"({"id":"a","hash":18,"size":12})", 0, 0},  // numbers, not texts
        {R"({"id":"a","hash":"","size":""})", 0, 0},
        {R"({"id":"a"})", 0, 0},
    };
    for (const Case& c : cases) {
        const FileIdRecord record = ReadFileRefJson(ParseJsonText(c.json));
        // A malformed hash or size does not discard the reference, and the id is passed on as it
        // stands, even one as short as this.
        EXPECT_EQ(record.fileId, "a") << c.json;
        EXPECT_EQ(record.hash, c.hash) << c.json;
        EXPECT_EQ(record.size, c.size) << c.json;
    }
    // An array, a bare text that looks like an id, and null: none has members, so each field must
    // come back at its empty value.
    for (const char* json : {"[]", "\"00000000000000d1\"", "null"}) {
        const FileIdRecord record = ReadFileRefJson(ParseJsonText(json));
        EXPECT_TRUE(record.fileId.empty()) << json;
        EXPECT_TRUE(record.path.empty()) << json;
        EXPECT_EQ(record.hash, 0u) << json;
        EXPECT_EQ(record.size, 0u) << json;
    }
}

}  // namespace
