// Search, filters and marks: wildcard word matching, match scores, library
// filters and their renaming, file marks, and the ledger's library name.
#include "library/LibrarySearch.h"

#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"
#include "library/PaletteModes.h"
#include "model/UIState.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A plain query must stand as a whole word, bounded by non-letters or the ends of the field. A
// leading star lifts the bound in front and a trailing star the one behind, so "*door" finds
// "Backdoor" but not "Backdoors", which needs "*door*". A query with fewer than two letters, such
// as "d", "*d*" or "**", matches nothing.
TEST(LibrarySearch, MatchWildcard) {
    struct Case {
        const char* field;
        const char* query;
        bool match;
    };
    const Case cases[] = {
        {"Door_Slam_02", "door", true},   // underscore and digits are boundaries
        {"door2", "door", true},
        {"wood_door", "door", true},
        {"Doorway", "door", false},
        {"Doorway", "door*", true},
        {"Backdoor", "*door", true},
        {"Backdoor", "door*", false},
        {"Backdoors", "*door", false},
        {"Backdoors", "*door*", true},
        {"outdoor door", "door", true},   // the first occurrence fails, a later one counts
        {"DOOR", "dOoR", true},
        {"Door", "*", false},
        {"Door", "**", false},
        {"Door", "d", false},
        {"Door", "*d*", false},
        {"Door", "", false},
        {"", "door", false},
        {"caf\xC3\xA9" "door", "door", true}, // bytes above 0x7f are no letters
        {"do", "door", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchWildcard(c.field, c.query), c.match) << c.field << " / " << c.query;
}

// A hit in the name scores 3, a hit in the path, description or keywords scores 2. The scores do
// not add up: "glass" stands in both the name and the path and still gives 3, not 5.
TEST(LibrarySearch, MatchScore) {
    AnalysedSound s;
    s.name = "Glass_Break";
    s.path = "/sfx/Shatter/Glass_Break.wav";
    s.description = "bottle smash";
    s.keywords = "debris";
    const std::pair<const char*, int> cases[] = {{"glass", 3}, {"shatter", 2}, {"smash", 2},
                                                 {"debris", 2}, {"wood", 0},   {"g", 0}, {"*", 0}};
    for (const auto& [query, score] : cases) EXPECT_EQ(MatchScore(s, query), score) << query;
    // The letter "a" is a whole word here, so the 0 comes from the query being too short and not
    // from a failed word match.
    AnalysedSound one;
    one.name = "a b c";
    EXPECT_EQ(MatchScore(one, "a"), 0);
}

// A null or empty list lets a name through, but a list of nothing but commas and blanks is still a
// filter and rejects even the empty name. Spaces are trimmed from the entries and not from the
// name, so "Wind " fails against " Wind ". The comparison is exact, including case.
TEST(LibrarySearch, LibraryFilterMatches) {
    struct Case {
        const char* list;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {nullptr, "Any", true},           {"", "Any", true},
        {" Foley , Wind ", "Foley", true}, {" Foley , Wind ", "Wind", true},
        {" Foley , Wind ", "Wind ", false}, {"Foley,Wind", "foley", false},
        {",,, ,", "", false},             {",,, ,", "Foley", false},
        {"Foley,,Wind", "Wind", true},     {"Foley", "Fol", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LibraryFilterMatches(c.name, c.list), c.match) << (c.list ? c.list : "null") << " / " << c.name;
}

// The whole list is rewritten, not just the entry that changes: spaces around entries go even when
// the old name is not found. Empty entries keep their place, and an entry that occurs twice is
// replaced twice.
TEST(LibrarySearch, ReplaceInCommaList) {
    struct Case {
        const char* list;
        const char* oldName;
        const char* newName;
        const char* result;
    };
    const Case cases[] = {
        {"Foley, Impacts ,Wind", "Impacts", "Hits", "Foley,Hits,Wind"},
        {" Foley ,  Wind", "Rain", "Storm", "Foley,Wind"},
        {"a,,b", "b", "c", "a,,c"},
        {"Impacts,Impacts", "Impacts", "X", "X,X"},
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        // The list is edited in place, so the literal has to be copied into a writable buffer
        // whose size is passed along.
        char buffer[64];
        std::strcpy(buffer, c.list);
        ReplaceInCommaList(buffer, sizeof buffer, c.oldName, c.newName);
        EXPECT_STREQ(buffer, c.result) << c.list;
    }
    // Eight bytes hold seven characters and the terminator. "a," takes two, which leaves five for
    // the new name, so "Thunderstorm" is cut to "Thund".
    char small[8] = "a,b";
    ReplaceInCommaList(small, sizeof small, "b", "Thunderstorm");
    EXPECT_STREQ(small, "a,Thund");
}

TEST(LibrarySearch, LedgerLibraryName) {
    // A file below both "D:/SFX" and "D:/SFX/Foley" gets the name of the deeper folder, although
    // the parent comes first in the list. The name is what follows the last slash or backslash, so
    // "F:/Ends/" yields an empty one.
    const std::vector<std::string> folders = {"D:/SFX", "", "D:/SFX/Foley", "E:\\Lib\\Rain", "F:/Ends/"};
    const std::pair<const char*, const char*> cases[] = {
        {"D:/SFX/Foley/step.wav", "Foley"}, {"D:/SFXtra/a.wav", "SFX"},  {"D:/SFX/a.wav", "SFX"},
        {"E:\\Lib\\Rain\\x.wav", "Rain"},  {"F:/Ends/x.wav", ""},       {"G:/none.wav", ""}};
    for (const auto& [path, name] : cases) EXPECT_EQ(LedgerLibraryName(path, folders), name) << path;
    EXPECT_EQ(LedgerLibraryName("D:/SFX/a.wav", {"D:/SFX", "D:/SFX"}), "SFX");
}

TEST(LibrarySearch, SetFileMarkSavesChangedLibrariesAndRepublishes) {
    ScopedTempDir dir("qf-marks");
    LibraryManager manager;
    manager.librariesFolder = dir.str();
    AnalysedSound a;
    a.path = "/sfx/a.wav";
    AnalysedSound b;
    b.path = "/sfx/b.wav";
    SfxLibrary first;
    first.name = "First";
    first.folder = "/sfx";
    // Both files are in First, b is also in Second, and a also in the third library. This shows
    // that a mark reaches each library holding the file, and that Second is left alone when only a
    // changes.
    first.files = {a, b};
    SfxLibrary second;
    second.name = "Second";
    second.folder = "/sfx2";
    second.files = {b};
    SfxLibrary evil; // a name that must never become a path
    evil.name = "../Escape";
    evil.files = {a};
    manager.libraries = {first, second, evil};
    // Cleared by hand so that the later check proves SetFileMark raised it.
    manager.channelInfoStale = false;
    // IntModeForName answers from the published modes and not from the libraries themselves, so a
    // first set is published before marks change.
    PublishPaletteModes(manager);

    ASSERT_TRUE(SetFileMark(manager, "/sfx/a.wav", 3));
    EXPECT_EQ(manager.libraries[0].files[0].mark, 3);
    EXPECT_EQ(manager.libraries[2].files[0].mark, 3);
    EXPECT_EQ(manager.libraries[1].files[0].mark, 0);
    EXPECT_TRUE(manager.channelInfoStale);
    EXPECT_EQ(IntModeForName("/sfx/a.wav"), 3);
    EXPECT_TRUE(std::filesystem::exists(dir / "First.qflib"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Second.qflib"));
    // Joined to the libraries folder as it stands, "../Escape" would land in the parent directory,
    // so that is where a stray file is looked for.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "Escape.qflib"));
    // Reading the index back shows that the mark reached the disk and not only the library in
    // memory.
    SfxLibrary reloaded;
    ASSERT_TRUE(LoadLibraryIndex(dir / "First.qflib", reloaded));
    EXPECT_EQ(reloaded.files[0].mark, 3);

    // The same mode again changes nothing, writes nothing, publishes nothing.
    std::filesystem::remove(dir / "First.qflib");
    manager.channelInfoStale = false;
    manager.libraries[0].paletteInterpret = 2; // would show if republished
    EXPECT_FALSE(SetFileMark(manager, "/sfx/a.wav", 3));
    EXPECT_FALSE(std::filesystem::exists(dir / "First.qflib"));
    EXPECT_FALSE(manager.channelInfoStale);
    // First's paletteInterpret is now 2 but b still reads 0, which shows that the earlier
    // published modes are still in use.
    EXPECT_EQ(IntModeForName("/sfx/b.wav"), 0);

    // Without a libraries folder the mark still changes; nothing is written.
    manager.librariesFolder.clear();
    // True means that a mark changed, not that something was saved.
    EXPECT_TRUE(SetFileMark(manager, "/sfx/b.wav", 1));
    // The modes are published again even without a folder, and b's own mark of 1 wins over the 2
    // set on First.
    EXPECT_EQ(IntModeForName("/sfx/b.wav"), 1);
    // First holds b and its index was removed above, so a save into the old folder would bring the
    // file back.
    EXPECT_FALSE(std::filesystem::exists(dir / "First.qflib"));
}

// A mark that cannot be written says so, with the reason, on the status line
// (the mark stays in memory); an index found damaged is not written over.
TEST(LibrarySearch, AMarkThatCannotBeSavedSaysWhy) {
    ScopedTempDir dir("qf-marks");
    AnalysedSound a;
    a.path = "/sfx/Hits/a.wav";
    SfxLibrary plain;
    plain.name = "Plain";
    plain.folder = "/sfx/Hits";
    plain.files = {a};
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is used.
        std::ofstream(dir / "not-a-folder") << "x";
        // One letter of the folder line damaged.
        std::string text = LibraryIndexText(plain);
        // The newline in the search text picks the folder line and skips the path
        // "/sfx/Hits/a.wav". Only nine characters are replaced, so the newline stays and the text
        // keeps its length.
        text.replace(text.find("/sfx/Hits\n"), 9, "/sfx/Hots");
        std::ofstream(dir / "Hits.qflib") << text;
    }
    SfxLibrary damaged;
    // Capturing starts before the load and ends after the loop, so one string holds what both
    // print.
    testing::internal::CaptureStdout();
    // Damage does not make the load fail: it returns true, keeps the file entry and sets
    // indexDamaged, which later stops the save.
    ASSERT_TRUE(LoadLibraryIndex(dir / "Hits.qflib", damaged));
    ASSERT_TRUE(damaged.indexDamaged);
    ASSERT_EQ(damaged.files.size(), 1u);
    // An index is named after its library, so this name aims the save at the damaged Hits.qflib
    // itself.
    damaged.name = "Hits";
    const struct Case {
        const char* what;
        std::string librariesFolder;
        SfxLibrary library;
        const char* reason;
    } cases[] = {
        {"the libraries folder is a file", dir / "not-a-folder", plain, "Not a directory"},
        {"the index was damaged", dir.str(), damaged, "damaged when it was read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryManager manager;
        manager.librariesFolder = c.librariesFolder;
        manager.libraries = {c.library};
        // The UI state is global. Without clearing it, the message of the previous case could
        // satisfy the checks of this one.
        gUIState.project.statusText.clear();
        // The result is true although the save fails, because the mark in memory did change.
        EXPECT_TRUE(SetFileMark(manager, "/sfx/Hits/a.wav", 2));
        EXPECT_EQ(manager.libraries[0].files[0].mark, 2);
        const std::string expected = "Library \"" + c.library.name + "\" not saved: ";
        // rfind from position 0 can only match at the start, so this tests for a prefix.
        EXPECT_EQ(gUIState.project.statusText.rfind(expected, 0), 0u) << gUIState.project.statusText;
        EXPECT_NE(gUIState.project.statusText.find(c.reason), std::string::npos) << gUIState.project.statusText;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Library] Hits not saved to "), std::string::npos) << out;
    std::ifstream in(dir / "Hits.qflib");
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("/sfx/Hots"), std::string::npos) << "the damaged index keeps its bytes";
}

} // namespace
