// Library index files: the written layout, round trips, every older schema,
// CR LF files, header injection, extreme floats, damaged files and
// concurrent writers of one index.
#include "library/LibraryIndex.h"

#include "library/FileIdRegistry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace {

// Splits text at LF only, so a CR before the LF stays on its line. A final LF adds no empty line:
// "a\nb\n" and "a\nb" both give two lines, and the line counts in the tests below therefore say
// nothing about whether the last line end is present.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Splits one row at its TABs and keeps empty columns, so n TABs give n + 1 entries: "a\t\tb" gives
// "a", "" and "b", and an empty row gives one empty column. The tests rely on this to address a
// column by its 0-based index even where its neighbours are empty. Escapes are left as they stand
// in the file.
std::vector<std::string> SplitTabs(const std::string& row) {
    std::vector<std::string> columns;
    size_t start = 0;
    for (;;) {
        size_t tab = row.find('\t', start);
        // The last column has no TAB after it, so npos is passed as the length and substr takes
        // the rest of the row.
        columns.push_back(row.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return columns;
}

// The reverse of SplitTabs. Nothing is escaped, so a TAB inside an entry becomes a real separator
// in the row; the version 12 case of ReadsEveryOlderSchemaVersion uses this to put a bare TAB into
// the keywords.
std::string JoinTabs(const std::vector<std::string>& columns) {
    std::string row;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) row += '\t';
        row += columns[i];
    }
    return row;
}

// Replaces whatever the file held. Binary mode keeps CR LF pairs and zero bytes as given, which
// the CR LF and damage tests need. The stream closes when the function returns, so the text is
// flushed before a caller reads the path back.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads the file byte for byte, with no line end conversion, so the result can be compared with
// LibraryIndexText output or with damaged text. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A sound with a distinct value in every stored field.
AnalysedSound FullSound(const std::string& path) {
    AnalysedSound s;
    s.path = path;
    s.name = "Door Slam";
    s.description = "wooden door";
    // Keywords are the last column of a version 10 row, so the damage tests compare this exact
    // text to show that no row was cut short at its end.
    s.keywords = "door slam wood";
    s.fileId = "0123456789abcdef";
    s.hash = 0xab;
    // Larger than 32 bits can hold (4294967295), so a size narrowed to 32 bits on the way out or
    // in would not come back equal.
    s.size = 123456789012ull;
    // Must not be 0: the damage tests read a modification time of 0 as the mark of a row that a
    // rescan has to analyse again, and would count this sound as one.
    s.modifiedTime = 1700000000;
    // Has more than six significant digits, so the index holds 123.457 and the round trip compares
    // with that. The other floats here need at most six digits and come back unchanged.
    s.duration = 123.456789f;
    s.sampleRate = 44100.0f;
    s.channels = 2;
    s.bitDepth = 24;
    s.groupId = 0;
    s.channelLayout = 2;
    s.mark = 3;
    const float bands[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    std::copy(bands, bands + 5, s.bandEnergy);
    s.brightness = 0.25f;
    s.highFreqRatio = 0.125f;
    s.bandTilt = 0.75f;
    s.dynamicRangeDb = 12.5f;
    s.peakPosition = 0.0625f;
    s.zeroCrossingRate = 0.03125f;
    s.crestDb = 9.5f;
    s.levelDb = -18.25f;
    s.temporalCentroid = 0.375f;
    // 1.5 occurs in no other column of the row, and NamedDamagesAreFlaggedAndTheFolderComesBack
    // searches for "\t1.5\t" to find this one. Giving another field the same value could move the
    // place where that test splits the row.
    s.spectralFlux = 1.5f;
    s.pitchHz = 440.0f;
    s.midiNote = 69;
    s.pitchCents = -3.5f;
    s.pitchConfidence = 0.875f;
    s.spectralFlatness = 0.015625f;
    s.harmonicity = 0.625f;
    s.inharmonicity = 0.0078125f;
    s.attackPosition = 0.5f;
    s.attackTime = 0.005f;
    return s;
}

// The 29 columns every version has, for hand-written old rows.
const std::vector<std::string> kBaseColumns = {
    "/sfx/a.wav", "a", "1.5", "48000", "1", "16", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8",
    "12", "0.25", "0.01", "6", "-20", "0.4", "0.9", "220", "57", "1.5", "0.8", "0.05", "0.3", "0.2", "0.01"};

// Appends the columns that follow the attack time to a copy of kBaseColumns. The first value given
// lands at 0-based index 29, the file id from version 4 on and the only text before that. Ten
// values make the 39 columns of a version 10 row.
std::vector<std::string> BaseWith(std::initializer_list<std::string> more) {
    std::vector<std::string> columns = kBaseColumns;
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own dir member.
// Path() without a name is the one index that Load rewrites, while tests that need several files
// pass their own names.
class LibraryIndexTest : public ::testing::Test {
protected:
    ScopedTempDir dir{"qf-libindex"};
    std::string Path(const std::string& name = "Lib.qflib") const { return dir / name; }

    // Writes text to Path(), replacing an earlier index there, and loads it into a new library, so
    // a field that differs from its default was set by the load. The library comes back even when
    // the load fails; a test that cares about the outcome passes result, and one that cares about
    // damage passes report.
    SfxLibrary Load(const std::string& text, LibraryIndexLoadReport* report = nullptr, bool* result = nullptr) {
        WriteText(Path(), text);
        SfxLibrary library;
        bool ok = LoadLibraryIndex(Path(), library, report);
        if (result) *result = ok;
        return library;
    }
};

//-----------------------------------------------------------------------------
// Writing
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, WritesHeaderLinesAndThirtyNineColumnsInOrder) {
    SfxLibrary library;
    library.folder = "/sfx/Doors";
    library.scanned = 1700000123;
    library.previousName = {"Old Doors", "Doors v2"};
    library.files = {FullSound("/sfx/Doors/a.wav"), FullSound("/sfx/Doors/b.wav"), FullSound("/sfx/Doors/c.wav")};

    ASSERT_TRUE(SaveLibraryIndex(library, Path()));
    const std::vector<std::string> lines = SplitLines(ReadText(Path()));
    // Six header lines (version, folder, file count, scan time and two previous names) and three
    // rows. The rows therefore start at lines[6], and lines[8] is the last of them.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "# Quillfen SFX Library v10");
    EXPECT_EQ(lines[1], "# folder: /sfx/Doors");
    EXPECT_EQ(lines[2], "# files: 3");
    EXPECT_EQ(lines[3], "# scanned: 1700000123");
    EXPECT_EQ(lines[4], "# previousName: Old Doors");
    EXPECT_EQ(lines[5], "# previousName: Doors v2");

    // The order matters more than the values. Inharmonicity (0.0078125) does not stand beside
    // harmonicity (0.625, index 26) but at index 36, behind the mark, because version 10 put it in
    // front of the two texts. The hash is padded to sixteen hex digits, so 0xab ends in "ab" after
    // fourteen zeros, and the size at index 31 is decimal.
    const std::vector<std::string> expected = {
        "/sfx/Doors/a.wav", "Door Slam", "123.457", "44100", "2", "24", "0.1", "0.2", "0.3", "0.4", "0.5",
        "0.25", "0.125", "0.75", "12.5", "0.0625", "0.03125", "9.5", "-18.25", "0.375", "1.5", "440", "69",
        "-3.5", "0.875", "0.015625", "0.625", "0.5", "0.005", "0123456789abcdef", "00000000000000ab",
        "123456789012", "1700000000", "0", "2", "3", "0.0078125", "wooden door", "door slam wood"};
    const std::vector<std::string> columns = SplitTabs(lines[6]);
    ASSERT_EQ(columns.size(), 39u);
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(SplitTabs(lines[8]).size(), 39u);
}

// The folder and file count lines appear even when there is nothing to name or count: the folder
// line then ends right after its space. The scan time and previous names are left at their
// defaults here and leave no line behind. The order of the three palette lines is checked too.
TEST_F(LibraryIndexTest, OptionalHeaderLinesAppearOnlyWhenSet) {
    SfxLibrary library; // a palette: no folder, never scanned
    library.savedPalette = true;
    library.paletteInterpret = 2;
    library.mmDisableGrouping = true;
    const std::vector<std::string> lines = SplitLines(LibraryIndexText(library));
    const std::vector<std::string> expected = {"# Quillfen SFX Library v10", "# folder: ", "# files: 0",
                                               "# savedPalette: 1", "# paletteInterpret: 2",
                                               "# mmDisableGrouping: 1"};
    EXPECT_EQ(lines, expected);
}

// The digits follow the rules of printf's %g. 123456 has six digits and stays plain, while 1234567
// needs seven and turns into 1.23457e+06. At the small end 0.0001 stays plain and 0.00001 becomes
// 1e-05. Trailing zeros are dropped, so -100.0f is written as "-100".
TEST_F(LibraryIndexTest, FloatsAreWrittenAsSixSignificantDigits) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {{0.5f, "0.5"},           {-100.0f, "-100"},   {44100.0f, "44100"},
                          {48000.0f, "48000"},     {2.25f, "2.25"},     {0.1234567f, "0.123457"},
                          {123456.0f, "123456"},   {1234567.0f, "1.23457e+06"},
                          {0.0001f, "0.0001"},     {0.00001f, "1e-05"}, {123.456789f, "123.457"}};
    for (const Case& c : cases) {
        SfxLibrary library;
        library.folder = "/f";
        AnalysedSound s;
        s.path = "/f/a.wav";
        s.duration = c.value;
        library.files.push_back(s);
        const std::vector<std::string> lines = SplitLines(LibraryIndexText(library));
        // The library holds one sound, so the last line is its row; index 2 is the duration. The
        // value is streamed into the failure message to name the case.
        EXPECT_EQ(SplitTabs(lines.back())[2], c.text) << c.value;
    }
}

// Written as it stands, this id would add a column at its TAB and start a new row at its line
// feed. The writer has to leave the column empty instead of dropping it, so that the columns
// behind it keep their places.
TEST_F(LibraryIndexTest, InvalidFileIdIsNeverWrittenIntoARow) {
    SfxLibrary library;
    library.folder = "/f";
    AnalysedSound s = FullSound("/f/a.wav");
    s.fileId = "x\tEVIL\nrow";
    library.files.push_back(s);
    const std::vector<std::string> lines = SplitLines(LibraryIndexText(library));
    // Version, folder and count lines plus one row; a fifth line would mean that the line feed in
    // the id got through.
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> columns = SplitTabs(lines[3]);
    ASSERT_EQ(columns.size(), 39u);
    EXPECT_EQ(columns[29], "");
}

//-----------------------------------------------------------------------------
// Round trips
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, RoundTripKeepsEveryStoredField) {
    SfxLibrary library;
    // The library name is the stem of the folder, so "Doors.v2" has to load with the name "Doors"
    // while the folder itself keeps its ending.
    library.folder = "/sfx/Doors.v2";
    library.scanned = 42;
    library.savedPalette = true;
    library.paletteInterpret = 1;
    library.previousName = {"A", "B"};
    // This sound holds the characters that give a row its structure: a TAB in the path, and line
    // feeds, a TAB, a backslash and a CR in the description. Unescaped, they would shift columns,
    // split the row or be taken for part of a CR LF line end.
    AnalysedSound tricky = FullSound("/sfx/Doors.v2/tab\there.wav");
    tricky.description = "line one\nline\ttwo\\end\r";
    // A backslash followed by the letter n, not a line feed. The writer has to escape the
    // backslash itself, or the reader would turn these two characters into a line end.
    tricky.keywords = "k\\n not a newline";
    library.files = {FullSound("/sfx/Doors.v2/a.wav"), tricky};
    ASSERT_TRUE(SaveLibraryIndex(library, Path()));

    SfxLibrary loaded;
    LibraryIndexLoadReport report;
    ASSERT_TRUE(LoadLibraryIndex(Path(), loaded, &report));
    EXPECT_FALSE(report.damaged);
    EXPECT_EQ(report.message, "");
    EXPECT_EQ(loaded.folder, library.folder);
    EXPECT_EQ(loaded.name, "Doors");
    EXPECT_EQ(loaded.scanned, 42);
    EXPECT_TRUE(loaded.savedPalette);
    EXPECT_EQ(loaded.paletteInterpret, 1);
    EXPECT_EQ(loaded.previousName, library.previousName);
    EXPECT_EQ(loaded.schemaVersion, 10);
    ASSERT_EQ(loaded.files.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const AnalysedSound& a = library.files[i];
        const AnalysedSound& b = loaded.files[i];
        EXPECT_EQ(b.path, a.path);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.description, a.description);
        EXPECT_EQ(b.keywords, a.keywords);
        EXPECT_EQ(b.fileId, a.fileId);
        EXPECT_EQ(b.hash, a.hash);
        EXPECT_EQ(b.size, a.size);
        EXPECT_EQ(b.modifiedTime, a.modifiedTime);
        EXPECT_EQ(b.channels, a.channels);
        EXPECT_EQ(b.bitDepth, a.bitDepth);
        EXPECT_EQ(b.channelLayout, a.channelLayout);
        EXPECT_EQ(b.mark, a.mark);
        EXPECT_EQ(b.midiNote, a.midiNote);
        // Compared with the six digits in the file, not with a.duration, whose further digits are
        // lost when it is written.
        EXPECT_FLOAT_EQ(b.duration, 123.457f);
        EXPECT_FLOAT_EQ(b.sampleRate, a.sampleRate);
        for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(b.bandEnergy[k], a.bandEnergy[k]);
        EXPECT_FLOAT_EQ(b.levelDb, a.levelDb);
        EXPECT_FLOAT_EQ(b.inharmonicity, a.inharmonicity);
        EXPECT_FLOAT_EQ(b.attackTime, a.attackTime);
        EXPECT_FLOAT_EQ(b.pitchCents, a.pitchCents);
        // No column stores groupChannel. -1 is its value for a sound that the grouping on load
        // left without a group.
        EXPECT_EQ(b.groupChannel, -1);
    }
}

TEST_F(LibraryIndexTest, ExtremeFloatsReadBackWithoutLosingTheRow) {
    // The first two values are subnormal. A conversion that treats underflow as an error, as
    // std::stof may, would refuse their text and cost the whole row, since a float column that
    // cannot be read drops the row. FLT_MAX is written as 3.40282e+38, just below the real limit,
    // so it stays in range when read back.
    const float values[] = {1e-40f,
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::infinity(),
                            -0.0f};
    SfxLibrary library;
    library.folder = "/f";
    for (float v : values) {
        AnalysedSound s;
        s.path = "/f/" + std::to_string(library.files.size()) + ".wav";
        // The value goes into two columns, one that the oldest layout already had and the one that
        // version 10 added, so the comparison at the end of the loop shows that both are written
        // and read alike.
        s.spectralFlux = v;
        s.inharmonicity = v;
        library.files.push_back(s);
    }
    // NaN compares unequal to everything, itself included, so it gets its own sound at the end and
    // is checked with isnan instead of joining the value table.
    AnalysedSound nanSound;
    nanSound.path = "/f/nan.wav";
    nanSound.pitchHz = std::numeric_limits<float>::quiet_NaN();
    library.files.push_back(nanSound);
    ASSERT_TRUE(SaveLibraryIndex(library, Path()));

    SfxLibrary loaded;
    LibraryIndexLoadReport report;
    ASSERT_TRUE(LoadLibraryIndex(Path(), loaded, &report));
    EXPECT_FALSE(report.damaged);
    ASSERT_EQ(loaded.files.size(), std::size(values) + 1);
    for (size_t i = 0; i < std::size(values); ++i) {
        const float expected = values[i];
        const float got = loaded.files[i].spectralFlux;
        // Infinity needs an exact comparison, because the difference of two infinities is NaN and
        // EXPECT_NEAR would fail. For the rest, six significant digits are off by at most 5e-6 of
        // the value, within the 1e-5 allowed. For denorm_min the tolerance itself underflows to 0,
        // so that value has to come back exactly.
        if (std::isinf(expected))
            EXPECT_EQ(got, expected);
        else
            EXPECT_NEAR(got, expected, std::fabs(expected) * 1e-5f) << i;
        EXPECT_EQ(loaded.files[i].inharmonicity, got);
    }
    EXPECT_TRUE(std::isnan(loaded.files.back().pitchHz));
}

// Text that a float cannot hold must still give a value, because a failed float column drops its
// row. 1e39 is beyond a float but within a double and is held to FLT_MAX; 1e400 is beyond a double
// too and gives infinity. Leading blanks and trailing letters do not stop the conversion, and an
// empty column reads as 0.
TEST_F(LibraryIndexTest, OutOfRangeFloatTextGivesTheNearestFloat) {
    struct Case {
        const char* text;
        float expected;
    };
    const Case cases[] = {{"1e-50", 0.0f},
                          {"-1e-50", -0.0f},
                          {"1e39", std::numeric_limits<float>::max()},
                          {"-1e39", -std::numeric_limits<float>::max()},
                          {"1e400", std::numeric_limits<float>::infinity()},
                          {"  7.5xyz", 7.5f},
                          {"", 0.0f}};
    for (const Case& c : cases) {
        std::string_view row = c.text;
        // No case expects -1, so a conversion that reports success without storing a value is
        // noticed.
        float out = -1.0f;
        ASSERT_TRUE(SafeStof(row, out)) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
    // SafeStof takes the row by reference and moves it on. Even when the column is not a number,
    // the view has to pass its text and its TAB, leaving "next", while out keeps its old value. A
    // caller can therefore go on with the following column after a failure.
    std::string_view bad = "abc\tnext";
    float out = 5.0f;
    EXPECT_FALSE(SafeStof(bad, out));
    EXPECT_EQ(out, 5.0f);
    EXPECT_EQ(bad, "next");
}

// Integers follow the same pattern: the longest numeric prefix counts, so "12.9" gives 12, and
// values outside 32 bits stop at the nearest limit instead of wrapping. An empty column is a valid
// 0, but a text without a leading number fails.
TEST_F(LibraryIndexTest, SafeStoiReadsPrefixesAndSaturates) {
    struct Case {
        const char* text;
        bool ok;
        int32_t expected;
    };
    // The lowest int32_t is spelled -2147483647 - 1 because 2147483648 does not fit an int, so the
    // literal with a minus sign in front would have a wider type.
    const Case cases[] = {{"42", true, 42},       {" -7", true, -7},       {"12.9", true, 12},
                          {"99999999999", true, 2147483647},             {"-99999999999", true, -2147483647 - 1},
                          {"", true, 0},          {"x1", false, 0},        {"nan", false, 0}};
    for (const Case& c : cases) {
        std::string_view row = c.text;
        int32_t out = 0;
        EXPECT_EQ(SafeStoi(row, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.expected) << c.text;
        }
    }
}

//-----------------------------------------------------------------------------
// Header injection
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, HeaderValuesCannotInjectRowsOrHeaderLines) {
    SfxLibrary library;
    // Written raw, this folder would end its line early, add a row for /etc/passwd with two more
    // columns, and then add a header line that turns the library into a saved palette. The
    // trailing CR would be taken for half of a CR LF.
    library.folder = "/sfx/evil\n/etc/passwd\tx\t1\n# savedPalette: 1\r";
    library.previousName = {"name\n/injected/row.wav\tz", "back\\slash"};
    library.files = {FullSound("/sfx/a.wav")};
    ASSERT_TRUE(SaveLibraryIndex(library, Path()));
    // Version, folder, count, two previous names and one row. The line feeds in the values must
    // not add to these six.
    EXPECT_EQ(SplitLines(ReadText(Path())).size(), 6u);

    SfxLibrary loaded;
    ASSERT_TRUE(LoadLibraryIndex(Path(), loaded));
    EXPECT_EQ(loaded.folder, library.folder);
    EXPECT_EQ(loaded.previousName, library.previousName);
    // Stays false only if the savedPalette text inside the folder was read as part of the folder
    // and not as a header line of its own.
    EXPECT_FALSE(loaded.savedPalette);
    ASSERT_EQ(loaded.files.size(), 1u);
    EXPECT_EQ(loaded.files[0].path, "/sfx/a.wav");
}

// A backslash alone is no reason to escape a header value: the folder line shows single
// backslashes, while the path of the same folder in a row has them doubled. The doubled ones in
// this source are C++ spelling for one character each.
TEST_F(LibraryIndexTest, WindowsFolderWritesSixHeaderLinesAsItStands) {
    SfxLibrary library;
    library.folder = "C:\\SFX\\Doors";
    library.scanned = 1700000000;
    library.previousName = {"Old Doors", "Doors\\v1"};
    library.files = {FullSound("C:\\SFX\\Doors\\a.wav"), FullSound("C:\\SFX\\Doors\\b.wav"),
                     FullSound("C:\\SFX\\Doors\\c.wav")};
    const std::vector<std::string> lines = SplitLines(LibraryIndexText(library));
    ASSERT_EQ(lines.size(), 9u);
    const std::vector<std::string> header(lines.begin(), lines.begin() + 6);
    const std::vector<std::string> expected = {"# Quillfen SFX Library v10", "# folder: C:\\SFX\\Doors",
                                               "# files: 3",                 "# scanned: 1700000000",
                                               "# previousName: Old Doors",  "# previousName: Doors\\v1"};
    EXPECT_EQ(header, expected);
    // Rows escape their texts as before.
    EXPECT_EQ(SplitTabs(lines[6])[0], "C:\\\\SFX\\\\Doors\\\\a.wav");
}

// A value with a CR or LF is written under another key, folderEscaped or previousNameEscaped, and
// only there are backslashes and TABs escaped as well. The key is what tells the reader whether to
// undo escapes. Without it, C:\new\tones would read back with a line feed and a TAB in the middle,
// since \n and \t are part of that plain name.
TEST_F(LibraryIndexTest, HeaderValuesKeepTheirFormUnlessTheyHoldALineEnd) {
    struct Case {
        std::string value;
        std::string folderLine;   // as written
        std::string previousLine; // as written
    };
    const std::vector<Case> cases = {
        {"C:\\new\\tones", "# folder: C:\\new\\tones", "# previousName: C:\\new\\tones"},
        {"tab\there", "# folder: tab\there", "# previousName: tab\there"}, // harmless on a header line
        {"line\nfeed", "# folderEscaped: line\\nfeed", "# previousNameEscaped: line\\nfeed"},
        {"ends in cr\r", "# folderEscaped: ends in cr\\r", "# previousNameEscaped: ends in cr\\r"},
        {"back\\slash\nand\tlf", "# folderEscaped: back\\\\slash\\nand\\tlf",
         "# previousNameEscaped: back\\\\slash\\nand\\tlf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folderLine);
        SfxLibrary library;
        library.folder = c.value;
        // The second name holds no line end and must keep the ordinary key, which shows that the
        // form is chosen for each value and not once for the whole header.
        library.previousName = {c.value, "plain"};
        library.files = {FullSound("/sfx/a.wav")};
        ASSERT_TRUE(SaveLibraryIndex(library, Path()));
        const std::vector<std::string> lines = SplitLines(ReadText(Path()));
        // With no scan time set, the lines are version, folder, count, two previous names and the
        // row, so the first previous name is lines[3].
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[1], c.folderLine);
        EXPECT_EQ(lines[3], c.previousLine);
        EXPECT_EQ(lines[4], "# previousName: plain");

        SfxLibrary loaded;
        ASSERT_TRUE(LoadLibraryIndex(Path(), loaded));
        EXPECT_EQ(loaded.folder, c.value);
        EXPECT_EQ(loaded.previousName, library.previousName);
        ASSERT_EQ(loaded.files.size(), 1u);
        std::string folder;
        // ReadLibraryIndexFolder has to understand both keys too, or it would name another folder
        // than a full load of the same index.
        ASSERT_TRUE(ReadLibraryIndexFolder(Path(), folder));
        EXPECT_EQ(folder, c.value);
    }
}

TEST_F(LibraryIndexTest, OlderFilesKeepBackslashesInHeaderValues) {
    // Written by an older version on Windows: the values hold backslash pairs
    // (\n, \t, \r, \\) that are part of the names, not escapes.
    const std::string text = "# Quillfen SFX Library v9\r\n"
                             "# folder: D:\\Audio\\new\\tones\\\\raw\r\n"
                             "# files: 1\r\n"
                             "# previousName: D:\\temp\r\n"
                             "D:\\\\Audio\\\\new\\\\tones\\\\a.wav\ta" +
                             std::string("\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0") +
                             "\t\t0\t0\t0\t0\t-1\t0\tdesc\tkw\r\n";
    LibraryIndexLoadReport report;
    bool ok = false;
    SfxLibrary lib = Load(text, &report, &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(report.damaged);
    // The pair of backslashes before "raw" stays a pair, because a plain folder line is taken
    // literally. The path in the row goes the other way: its doubled backslashes come back as
    // single ones below.
    EXPECT_EQ(lib.folder, "D:\\Audio\\new\\tones\\\\raw");
    EXPECT_EQ(lib.name, "raw");
    EXPECT_EQ(lib.previousName, std::vector<std::string>{"D:\\temp"});
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_EQ(lib.files[0].path, "D:\\Audio\\new\\tones\\a.wav");
    // Keywords end the row, so this also shows that the CR of the CR LF line end was removed and
    // not kept as part of the text.
    EXPECT_EQ(lib.files[0].keywords, "kw");
    std::string folder;
    ASSERT_TRUE(ReadLibraryIndexFolder(Path(), folder));
    EXPECT_EQ(folder, lib.folder);
}

// The result tells two cases apart that both look like an empty folder: a palette has a folder
// line with nothing on it and gives true with "", while an index without such a line gives false.
// The search ends at the first row, so a folder line further down does not count.
TEST_F(LibraryIndexTest, ReadLibraryIndexFolderReadsOnlyTheHeader) {
    struct Case {
        const char* what;
        std::string text;
        bool found;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"plain", "# Quillfen SFX Library v10\n# folder: /sfx/Doors\n# files: 0\n", true, "/sfx/Doors"},
        {"palette", "# Quillfen SFX Library v10\n# folder: \n# files: 0\n", true, ""},
        {"no line end", "# folder: /sfx/Rain", true, "/sfx/Rain"},
        {"escaped", "# folderEscaped: /sfx/a\\nb\r\n", true, "/sfx/a\nb"},
        {"no folder line", "# Quillfen SFX Library v10\n# files: 0\n", false, ""},
        {"folder line after a row", "/sfx/a.wav\ta\n# folder: /late\n", false, ""},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(Path(), c.text);
        // A value that no case expects, so a call that returns false but still writes to the
        // output is caught.
        std::string folder = "untouched";
        EXPECT_EQ(ReadLibraryIndexFolder(Path(), folder), c.found);
        EXPECT_EQ(folder, c.found ? c.folder : "untouched");
    }
    // A header longer than one read block, then many rows.
    SfxLibrary library;
    // 40005 characters are more than two reads of 16384 bytes, so the value has to be put together
    // from several reads before its line end is found.
    library.folder = "/sfx/" + std::string(40000, 'x');
    for (int i = 0; i < 2000; ++i) library.files.push_back(FullSound("/sfx/" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(SaveLibraryIndex(library, Path()));
    std::string folder;
    ASSERT_TRUE(ReadLibraryIndexFolder(Path(), folder));
    EXPECT_EQ(folder, library.folder);
    EXPECT_FALSE(ReadLibraryIndexFolder(Path("missing.qflib"), folder));
}

// A line that spans many reads is searched for its end once, not again on
// every read (a damaged index of zeros has no line end at all); lines that
// end just before, on and after a read boundary still come out whole.
TEST_F(LibraryIndexTest, ReadLibraryIndexFolderOverLinesSpanningReads) {
    // The edge cases below are placed relative to this number. If the reader's block size changes,
    // this constant has to change with it, or the lines no longer meet a read boundary and the
    // cases test nothing special.
    constexpr size_t kBlock = 1 << 14; // the reader's block
    struct Case {
        const char* what;
        std::string text;
        bool found;
        std::string folder;
    };
    // 5 * 16384 + 3 letters behind "/sfx/" make a folder of 81928 characters, so its line runs
    // across five read boundaries before the CR LF appears.
    const std::string longFolder = "/sfx/" + std::string(5 * kBlock + 3, 'f');
    // The runs of zeros are 64 blocks, or 1 MiB, without a line feed. With nothing in front of
    // them there is no folder to report; behind a folder line they must not disturb the value
    // already found.
    std::vector<Case> cases = {
        {"zeros without a line end", std::string(64 * kBlock, '\0'), false, ""},
        {"zeros after the folder", "# folder: /sfx/z\n" + std::string(64 * kBlock, '\0'), true, "/sfx/z"},
        {"long folder, CR LF", "# Quillfen SFX Library v10\r\n# folder: " + longFolder + "\r\n# files: 0\r\n", true,
         longFolder},
        {"long comment, then the folder", "# " + std::string(9 * kBlock, 'c') + "\n# folder: /sfx/after\n", true,
         "/sfx/after"},
    };
    // The comment line takes exactly shift bytes with its line feed, so the folder line starts at
    // offset shift. At kBlock - 10 the ten bytes of "# folder: " end on the boundary and the value
    // starts the second read; at kBlock - 1 only the '#' is in the first read. At kBlock the
    // comment's line feed is the last byte of the first read, and at kBlock + 1 it is the first
    // byte of the second.
    for (size_t shift : {kBlock - 12, kBlock - 11, kBlock - 10, kBlock - 1, kBlock, kBlock + 1}) {
        // "# folder: " and its line feed placed around the first read boundary.
        std::string text = "# " + std::string(shift - 3, 'p') + "\n# folder: /sfx/edge\n";
        cases.push_back({"boundary", text, true, "/sfx/edge"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(Path(), c.text);
        std::string folder = "untouched";
        EXPECT_EQ(ReadLibraryIndexFolder(Path(), folder), c.found);
        EXPECT_EQ(folder, c.found ? c.folder : "untouched");
    }
}

//-----------------------------------------------------------------------------
// Older schemas and CR LF
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, ReadsEveryOlderSchemaVersion) {
    struct Case {
        const char* header; // version line, or "" for none
        std::vector<std::string> columns;
        int32_t schemaVersion;
        std::string fileId;
        uint64_t hash, size;
        int64_t modifiedTime;
        int32_t channelLayout, mark;
        float inharmonicity;
        std::string description, keywords;
    };
    const std::string id = "00112233445566ff";
    // The layouts grow in front of the free text. Version 4 adds id, hash and size, 5 the
    // modification time, 6 the group, 7 the channel layout, 8 the mark, 9 splits off the keywords,
    // and 10 puts inharmonicity before both texts. That gives 30 columns for version 3 and then
    // 33, 34, 35, 36, 37, 38 and 39. Fields a version lacks are expected at their defaults, such
    // as -1 for the channel layout.
    const std::vector<Case> cases = {
        {"", BaseWith({"old text"}), 0, "", 0, 0, 0, -1, 0, 0.0f, "old text", ""},
        {"# Quillfen SFX Library v3\n", BaseWith({"v3 text"}), 3, "", 0, 0, 0, -1, 0, 0.0f, "v3 text", ""},
        {"# Quillfen SFX Library v4\n", BaseWith({id, "ff", "100", "v4 text"}), 4, id, 0xff, 100, 0, -1, 0, 0.0f,
         "v4 text", ""},
        {"# Quillfen SFX Library v5\n", BaseWith({id, "ff", "100", "1600000000", "v5"}), 5, id, 0xff, 100,
         1600000000, -1, 0, 0.0f, "v5", ""},
        {"# Quillfen SFX Library v6\n", BaseWith({id, "ff", "100", "7", "999", "v6"}), 6, id, 0xff, 100, 7, -1, 0,
         0.0f, "v6", ""},
        {"# Quillfen SFX Library v7\n", BaseWith({id, "ff", "100", "7", "0", "6", "v7"}), 7, id, 0xff, 100, 7, 6, 0,
         0.0f, "v7", ""},
        {"# Quillfen SFX Library v8\n", BaseWith({id, "ff", "100", "7", "0", "6", "2", "v8 desc"}), 8, id, 0xff, 100,
         7, 6, 2, 0.0f, "v8 desc", ""},
        {"# Quillfen SFX Library v9\n", BaseWith({id, "ff", "100", "7", "0", "6", "2", "desc", "kw"}), 9, id, 0xff,
         100, 7, 6, 2, 0.0f, "desc", "kw"},
        {"# Quillfen SFX Library v10\n", BaseWith({id, "ff", "100", "7", "0", "6", "2", "0.33", "desc", "kw"}), 10,
         id, 0xff, 100, 7, 6, 2, 0.33f, "desc", "kw"},
        // A newer file is read with the version-10 columns.
        {"# Quillfen SFX Library v12\n", BaseWith({id, "ff", "100", "7", "0", "6", "2", "0.33", "desc", "kw\tmore"}),
         12, id, 0xff, 100, 7, 6, 2, 0.33f, "desc", "kw\tmore"},
        // A version line without a number reads as the oldest layout.
        {"# Quillfen SFX Library v\n", BaseWith({"text"}), 3, "", 0, 0, 0, -1, 0, 0.0f, "text", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The count line says 1 and one row follows, so a report of damage here could not come
        // from a wrong count.
        const std::string text = std::string(c.header) + "# folder: /sfx\n# files: 1\n" + JoinTabs(c.columns) + "\n";
        bool ok = false;
        LibraryIndexLoadReport report;
        SfxLibrary lib = Load(text, &report, &ok);
        ASSERT_TRUE(ok);
        EXPECT_FALSE(report.damaged);
        EXPECT_EQ(lib.schemaVersion, c.schemaVersion);
        ASSERT_EQ(lib.files.size(), 1u);
        const AnalysedSound& s = lib.files[0];
        EXPECT_EQ(s.path, "/sfx/a.wav");
        EXPECT_FLOAT_EQ(s.duration, 1.5f);
        EXPECT_FLOAT_EQ(s.attackTime, 0.01f);
        EXPECT_EQ(s.midiNote, 57);
        EXPECT_EQ(s.fileId, c.fileId);
        EXPECT_EQ(s.hash, c.hash);
        EXPECT_EQ(s.size, c.size);
        EXPECT_EQ(s.modifiedTime, c.modifiedTime);
        EXPECT_EQ(s.groupId, 0u); // stored group keys are recomputed on load
        EXPECT_EQ(s.channelLayout, c.channelLayout);
        EXPECT_EQ(s.mark, c.mark);
        EXPECT_FLOAT_EQ(s.inharmonicity, c.inharmonicity);
        EXPECT_EQ(s.description, c.description);
        EXPECT_EQ(s.keywords, c.keywords);
    }
}

TEST_F(LibraryIndexTest, ReadsCrLfFiles) {
    SfxLibrary library;
    library.folder = "/sfx/Rain";
    library.scanned = 5;
    library.previousName = {"Wet"};
    library.files = {FullSound("/sfx/Rain/a.wav"), FullSound("/sfx/Rain/b.wav")};
    // Puts a CR before each LF of the normal text, header and rows alike, as an editor or tool
    // that uses CR LF line ends would store it.
    std::string crlf;
    for (char c : LibraryIndexText(library)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    LibraryIndexLoadReport report;
    bool ok = false;
    SfxLibrary loaded = Load(crlf, &report, &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(report.damaged);
    EXPECT_EQ(loaded.folder, "/sfx/Rain");
    EXPECT_EQ(loaded.previousName, std::vector<std::string>{"Wet"});
    EXPECT_EQ(loaded.schemaVersion, 10);
    ASSERT_EQ(loaded.files.size(), 2u);
    EXPECT_EQ(loaded.files[1].path, "/sfx/Rain/b.wav");
    // The keywords are the last column, where a CR left on the line would show up first.
    EXPECT_EQ(loaded.files[1].keywords, "door slam wood");
    EXPECT_EQ(loaded.files[1].description, "wooden door");
}

TEST_F(LibraryIndexTest, MissingAndEmptyColumnsTakeTheirStatedValues) {
    // A path-only row: columns 3-29 and 37 read 0 (not the field defaults),
    // 30-36 keep their defaults; nothing is registered for it.
    SfxLibrary lib = Load("# Quillfen SFX Library v10\n# folder: /f\n/f/only.wav\n");
    ASSERT_EQ(lib.files.size(), 1u);
    const AnalysedSound& s = lib.files[0];
    EXPECT_EQ(s.levelDb, 0.0f);
    EXPECT_EQ(s.brightness, 0.0f);
    EXPECT_EQ(s.midiNote, 0);
    EXPECT_EQ(s.channelLayout, -1);
    EXPECT_EQ(s.fileId, "");
    EXPECT_EQ(s.hash, 0u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.mark, 0);
    EXPECT_EQ(s.description, "");

    // Present but empty column 35 keeps -1; an empty column 23 gives 0.
    std::vector<std::string> columns = BaseWith({"", "", "", "", "", "", "", "", "d", "k"});
    // Index 22 is the MIDI note, column 23 when counted from 1 as in the comments of this test.
    columns[22] = "";
    lib = Load("# Quillfen SFX Library v10\n# folder: /f\n" + JoinTabs(columns) + "\n");
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_EQ(lib.files[0].channelLayout, -1);
    EXPECT_EQ(lib.files[0].midiNote, 0);
    EXPECT_EQ(lib.files[0].keywords, "k");
}

// Shows what one bad column costs. The base row reads as hash 0xff, size 100 and one channel, and
// each case replaces a single column of it. A float that is not a number drops the row; a bad size
// or hash becomes 0 and the row stays, but is reported. Channel counts are held to 0 to 64, so
// "99" gives 64 and "-3" gives 0, and that alone is not reported.
TEST_F(LibraryIndexTest, ColumnConversionsTable) {
    struct Case {
        int column; // 0-based
        const char* text;
        bool kept;
        uint64_t hash;
        uint64_t size;
        int32_t channels;
        bool flagged = false;  // kept, but reported: the column does not hold its form whole
    };
    const Case cases[] = {
        {2, "abc", false, 0, 0, 1},               // duration not a number: row dropped
        {31, "abc", true, 0xff, 0, 1, true},      // size not a number: size 0, row kept
        {31, "-5", true, 0xff, 0, 1, true},       // sizes are never negative
        {4, "99", true, 0xff, 100, 64},           // channels clamped
        {4, "-3", true, 0xff, 100, 0},
        {30, "AB", true, 0xab, 100, 1},           // upper-case hash
        {30, "0x00000000000000Ab", true, 0xab, 100, 1},
        {30, "zz", true, 0, 100, 1, true},        // hash never fails
        {36, "x", false, 0, 0, 1},                // inharmonicity not a number: dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.column) + " " + c.text);
        std::vector<std::string> columns =
            BaseWith({"0123456789abcdef", "ff", "100", "7", "0", "6", "2", "0.3", "d", "k"});
        columns[c.column] = c.text;
        LibraryIndexLoadReport report;
        SfxLibrary lib = Load("# Quillfen SFX Library v10\n# folder: /sfx\n" + JoinTabs(columns) + "\n", &report);
        ASSERT_EQ(lib.files.size(), c.kept ? 1u : 0u);
        // Both a dropped row and a kept row with a malformed column count as damage. The clamped
        // channels and the upper-case or 0x-prefixed hashes are neither, so their reports must
        // stay clear.
        EXPECT_EQ(report.damaged, !c.kept || c.flagged);
        // A dropped row leaves files empty, so files[0] must not be read.
        if (!c.kept) continue;
        EXPECT_EQ(lib.files[0].hash, c.hash);
        EXPECT_EQ(lib.files[0].size, c.size);
        EXPECT_EQ(lib.files[0].channels, c.channels);
        EXPECT_EQ(lib.files[0].keywords, "k");
    }
}

// An id is exactly sixteen lower-case hex digits. The bad ones are upper case, one digit short,
// one digit long, and the right length with a 'g' in it. A bad id does not cost the row: the sound
// loads with an empty id and nothing is entered in the registry under the bad text.
TEST_F(LibraryIndexTest, FileIdsAreAcceptedOnlyInTheirOneShape) {
    const std::string good = "a1b2c3d4e5f60718";
    const char* bad[] = {"A1B2C3D4E5F60718", "a1b2c3d4e5f6071", "a1b2c3d4e5f607189", "a1b2c3d4e5f6071g"};
    for (const char* id : bad) {
        std::vector<std::string> columns = BaseWith({id, "1", "1", "0", "0", "0", "0", "0", "", ""});
        SfxLibrary lib = Load("# Quillfen SFX Library v10\n# folder: /f\n" + JoinTabs(columns) + "\n");
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_EQ(lib.files[0].fileId, "") << id;
        FileIdRecord out;
        EXPECT_FALSE(LookupFileIdentity(gFileIdRegistry, id, out)) << id;
    }
    // gFileIdRegistry is a global that outlives a single test, so this id and path are ones that
    // no other test in the file writes. An id shared with FullSound could have been registered by
    // an earlier test.
    std::vector<std::string> columns = BaseWith({good, "1234", "5678", "0", "0", "0", "0", "0", "", ""});
    columns[0] = "/f/registered.wav";
    SfxLibrary lib = Load("# Quillfen SFX Library v10\n# folder: /f\n" + JoinTabs(columns) + "\n");
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_EQ(lib.files[0].fileId, good);
    FileIdRecord out;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, good, out));
    EXPECT_EQ(out.path, "/f/registered.wav");
    // The hash column is read as hex and the size column as decimal: "1234" becomes 0x1234, and
    // "5678" stays 5678.
    EXPECT_EQ(out.hash, 0x1234u);
    EXPECT_EQ(out.size, 5678u);
}

//-----------------------------------------------------------------------------
// Results, palettes, refills, grouping
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, ResultNeedsARowOrAFolder) {
    // A load succeeds when it brings back at least a row or a folder. A palette has no folder but
    // counts through its row, and an empty library counts through its folder, which a rescan can
    // still walk. A row without a path is dropped and does not help.
    struct Case {
        const char* text;
        bool result;
        size_t rows;
    };
    const Case cases[] = {
        {"# Quillfen SFX Library v10\n# folder: \n# files: 1\n/p/a.wav\ta\n", true, 1}, // palette with a row
        {"# Quillfen SFX Library v10\n# folder: \n# files: 0\n", false, 0},
        {"# Quillfen SFX Library v10\n# folder: /sfx/x\n# files: 0\n", true, 0},
        {"", false, 0},
        {"\tno path\t1\n", false, 0}, // an empty first column drops the row
    };
    for (const Case& c : cases) {
        // Starts as true, so the false cases prove that the load really returned false.
        bool ok = true;
        SfxLibrary lib = Load(c.text, nullptr, &ok);
        EXPECT_EQ(ok, c.result) << c.text;
        EXPECT_EQ(lib.files.size(), c.rows) << c.text;
    }
}

// The placeholder a scan of a new folder leaves until its index is written
// loads as that folder, with no rows, reported as a scan to do again; the
// index that replaces it is not.
TEST_F(LibraryIndexTest, ScanPlaceholderLoadsAsUnfinished) {
    LibraryIndexLoadReport report;
    bool ok = false;
    // The message also goes to standard output, so it is captured here to check its wording. A
    // capture has to be ended by GetCapturedStdout before another one can start.
    testing::internal::CaptureStdout();
    SfxLibrary lib = Load(LibraryIndexPlaceholderText("/sfx/New"), &report, &ok);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(lib.folder, "/sfx/New");
    EXPECT_TRUE(lib.files.empty());
    EXPECT_TRUE(report.unfinished);
    EXPECT_FALSE(report.damaged);
    EXPECT_NE(printed.find("did not finish"), std::string::npos);
    lib.files = {FullSound("/sfx/New/a.wav")};
    // The same report object goes in again while its unfinished flag is still set, so the check
    // below also proves that a load clears what an earlier one left in the report.
    Load(LibraryIndexText(lib), &report);
    EXPECT_FALSE(report.unfinished);
    EXPECT_EQ(report.message, "");
}

TEST_F(LibraryIndexTest, UnreadablePathsFailAndLeaveTheLibraryUntouched) {
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // does here. A loader that opened the path without looking at its type would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(Path("fifo.qflib").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("dir.qflib"));
    for (const std::string& path : {Path("missing.qflib"), Path("fifo.qflib"), Path("dir.qflib")}) {
        // The library is filled before the load, because only existing content can show that a
        // failed load changed nothing. opened must stay false for all three paths, which sets them
        // apart from a file that was read but damaged.
        SfxLibrary lib;
        lib.folder = "/keep";
        lib.files.push_back(FullSound("/keep/a.wav"));
        LibraryIndexLoadReport report;
        EXPECT_FALSE(LoadLibraryIndex(path, lib, &report)) << path;
        EXPECT_FALSE(report.opened);
        EXPECT_EQ(lib.folder, "/keep");
        EXPECT_EQ(lib.files.size(), 1u);
    }
}

TEST_F(LibraryIndexTest, RefillReplacesHeaderFieldsAndKeepsPreferences) {
    SfxLibrary stored;
    stored.folder = "/sfx/Wind";
    stored.previousName = {"Air"};
    stored.files = {FullSound("/sfx/Wind/a.wav")};
    ASSERT_TRUE(SaveLibraryIndex(stored, Path()));

    // Holds two kinds of values. savedPalette belongs to the header, and the stored index has no
    // such line, so the load has to reset it to false. enabled and userTag do not come from the
    // index and have to survive. The two old sounds must be replaced, not added to.
    SfxLibrary lib;
    lib.enabled = false;
    lib.userTag = 7;
    lib.savedPalette = true;
    // Already holds the name the index lists, so after two loads a list of one entry shows that
    // names are neither appended again nor doubled.
    lib.previousName = {"Air"};
    lib.files = {FullSound("/x/1.wav"), FullSound("/x/2.wav")};
    ASSERT_TRUE(LoadLibraryIndex(Path(), lib));
    ASSERT_TRUE(LoadLibraryIndex(Path(), lib)); // a second reload adds nothing
    EXPECT_EQ(lib.previousName, std::vector<std::string>{"Air"});
    EXPECT_FALSE(lib.savedPalette);
    EXPECT_FALSE(lib.enabled);
    EXPECT_EQ(lib.userTag, 7);
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_EQ(lib.files[0].path, "/sfx/Wind/a.wav");
}

TEST_F(LibraryIndexTest, GroupingIsRedoneOnLoadUnlessSwitchedOff) {
    // Builds one channel of a possible pair. Rate, length and channel count are equal for the
    // three sounds, so only the names can tell which two belong together. PathStem gives "Rain_L",
    // "Rain_R" and "Solo".
    auto mono = [](const std::string& path) {
        AnalysedSound s;
        s.path = path;
        s.name = PathStem(path);
        s.channels = 1;
        s.sampleRate = 48000.0f;
        s.duration = 2.0f;
        s.groupId = 12345; // stale key from an earlier grouping
        return s;
    };
    SfxLibrary library;
    library.folder = "/sfx/Rain";
    library.files = {mono("/sfx/Rain/Rain_L.wav"), mono("/sfx/Rain/Rain_R.wav"), mono("/sfx/Rain/Solo.wav")};
    ASSERT_TRUE(SaveLibraryIndex(library, Path()));
    SfxLibrary loaded;
    ASSERT_TRUE(LoadLibraryIndex(Path(), loaded));
    ASSERT_EQ(loaded.files.size(), 3u);
    // The key itself is not fixed by the test: it must be set, must not be the stale 12345, and
    // must be shared by the two halves. The left channel then gets groupChannel 0 and the right
    // one 1, and the sound without a partner ends with group 0.
    EXPECT_NE(loaded.files[0].groupId, 0u);
    EXPECT_NE(loaded.files[0].groupId, 12345u);
    EXPECT_EQ(loaded.files[0].groupId, loaded.files[1].groupId);
    EXPECT_EQ(loaded.files[0].groupChannel, 0);
    EXPECT_EQ(loaded.files[1].groupChannel, 1);
    EXPECT_EQ(loaded.files[2].groupId, 0u);

    library.mmDisableGrouping = true;
    ASSERT_TRUE(SaveLibraryIndex(library, Path()));
    // Loads into the library that was just grouped. With the switch in the header, the group keys
    // and channels from the first load have to be gone, not merely left unrefreshed.
    ASSERT_TRUE(LoadLibraryIndex(Path(), loaded));
    for (const AnalysedSound& s : loaded.files) {
        EXPECT_EQ(s.groupId, 0u);
        EXPECT_EQ(s.groupChannel, -1);
    }
}

//-----------------------------------------------------------------------------
// Damaged files
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, DamagedFilesLoadWhatTheyCanAndSaySo) {
    SfxLibrary library;
    library.folder = "/sfx/Hits";
    for (int i = 0; i < 5; ++i) library.files.push_back(FullSound("/sfx/Hits/" + std::to_string(i) + ".wav"));
    const std::string good = LibraryIndexText(library);
    // A path starts its row, so these offsets are row starts, and cutting the text at lastRow
    // leaves exactly four whole rows.
    const size_t lastRow = good.rfind("/sfx/Hits/4.wav");
    const size_t thirdRow = good.find("/sfx/Hits/2.wav");

    struct Case {
        const char* what;
        std::string text;
        size_t rows;
        bool damaged;
    };
    std::string badNumber = good;
    // Both texts are seven characters long, so the rest of the row keeps its place. The duration
    // is no longer a number, which drops this one row and no other.
    badNumber.replace(good.find("123.457", thirdRow), 7, "garbage");
    // The length is given because the first byte is zero and would otherwise end the string at
    // once. The junk takes the place of the third row, and the line feed added after it keeps the
    // fourth row on its own line.
    std::string binary = good.substr(0, thirdRow) + std::string("\x00\x01\xff\xfe\t\t\x80", 7) + "\n" +
                         good.substr(good.find('\n', thirdRow) + 1);
    // The cut at 40 bytes lands right after the TAB behind the sample rate: 15 for the path, 9 for
    // the name, 7 and 5 for the numbers and 4 TABs. A cut after a whole row leaves no broken line
    // at all, and only the count of 5 in the header shows that a row is missing. The cut at 30
    // comes three bytes into the folder line, as the version line takes 27.
    const std::vector<Case> cases = {
        {"intact", good, 5, false},
        {"cut inside the last row", good.substr(0, lastRow + 40), 4, true},
        {"cut after a whole row", good.substr(0, lastRow), 4, true},
        {"cut inside the header", good.substr(0, 30), 0, true},
        {"a column that is not a number", badNumber, 4, true},
        {"binary bytes in place of a row", binary, 4, true},
        // The writer ends every line: the last text may have lost its end.
        {"last row complete but no line end", good.substr(0, good.size() - 1), 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryIndexLoadReport report;
        SfxLibrary lib = Load(c.text, &report);
        EXPECT_TRUE(report.opened);
        EXPECT_EQ(lib.files.size(), c.rows);
        EXPECT_EQ(report.rowsRead, static_cast<int32_t>(c.rows));
        EXPECT_EQ(report.damaged, c.damaged);
        if (c.damaged) {
            // rfind with start position 0 can only match at the beginning, so this checks that the
            // message starts with the tag and the path of the damaged index.
            EXPECT_EQ(report.message.rfind("[Library] " + Path(), 0), 0u) << report.message;
            EXPECT_NE(report.message.find("rescan"), std::string::npos);
        } else {
            EXPECT_EQ(report.message, "");
        }
        // Whatever was read is intact: no half row slipped through.
        for (const AnalysedSound& s : lib.files) EXPECT_EQ(s.keywords, "door slam wood");
    }
}

// Damage in the header: an index cut inside it used to load as an empty
// library nobody was told about, and a damaged first line made the reader
// fall back to the oldest layout, so ids and marks were lost and the next
// rescan wrote every mark as 0.
TEST_F(LibraryIndexTest, HeaderCutsAreDamage) {
    SfxLibrary library;
    library.folder = "/sfx/Hits";
    library.scanned = 1700000000;
    for (int i = 0; i < 3; ++i) library.files.push_back(FullSound("/sfx/Hits/" + std::to_string(i) + ".wav"));
    const std::string good = LibraryIndexText(library);
    const size_t folderLine = good.find("# folder: ");
    const size_t filesLine = good.find("# files: ");
    const size_t firstRow = good.find("/sfx/Hits/0.wav");
    struct Case {
        const char* what;
        size_t keep;
        const char* folder;  // what the damaged file still names
        bool loads;          // a library comes back (with its folder, for the rescan)
    };
    // Until the folder line is complete there is nothing to load. The cut at folderLine + 14
    // leaves "# folder: /sfx", which looks like a valid folder but is a parent of the real one, so
    // it must not be taken over. Once the line is whole, the folder comes back and the load
    // succeeds without rows, which lets a rescan fill the library again.
    const Case cases[] = {
        {"inside the version line", 12, "", false},
        {"after the version line", folderLine, "", false},
        {"inside the folder line", folderLine + 14, "", false},
        {"after the folder line", filesLine, "/sfx/Hits", true},
        {"inside the files line", filesLine + 5, "/sfx/Hits", true},
        {"after the files line", good.find('\n', filesLine) + 1, "/sfx/Hits", true},
        {"inside the scanned line", good.find("# scanned: ") + 4, "/sfx/Hits", true},
        {"after the whole header", firstRow, "/sfx/Hits", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryIndexLoadReport report;
        bool ok = true;
        SfxLibrary lib = Load(good.substr(0, c.keep), &report, &ok);
        EXPECT_TRUE(report.damaged);
        EXPECT_NE(report.message.find("rescan"), std::string::npos) << report.message;
        EXPECT_EQ(ok, c.loads);
        EXPECT_EQ(lib.folder, c.folder);
        EXPECT_TRUE(lib.files.empty());
    }
    // The whole file is no damage; neither is an old file without a version
    // line and without a count.
    LibraryIndexLoadReport report;
    EXPECT_EQ(Load(good, &report).files.size(), 3u);
    EXPECT_FALSE(report.damaged);
    const std::string old = "# folder: /sfx\n" + JoinTabs(BaseWith({"old text"})) + "\n";
    EXPECT_EQ(Load(old, &report).files.size(), 1u);
    EXPECT_FALSE(report.damaged);
}

TEST_F(LibraryIndexTest, DamagedVersionLineStillReadsIdsAndMarks) {
    SfxLibrary library;
    library.folder = "/sfx/Hits";
    for (int i = 0; i < 3; ++i) {
        library.files.push_back(FullSound("/sfx/Hits/" + std::to_string(i) + ".wav"));
        // Marks 1, 2 and 3 make the rows distinguishable and differ from the default 0, which is
        // what a row read with the oldest layout would show.
        library.files.back().mark = i + 1;
    }
    const std::string good = LibraryIndexText(library);
    // Makes sure that the first line really is the version line, since rest is the text without it
    // and each case puts its own line, or none, in front.
    ASSERT_EQ(good.rfind("# Quillfen SFX Library v10\n", 0), 0u);
    const std::string rest = good.substr(good.find('\n') + 1);
    struct Case {
        const char* what;
        std::string firstLine;  // "" drops the line
    };
    // The rows still have 39 columns, and that outweighs what the first line says. Taken at its
    // word, "v4" would read the modification time as the start of the description, and a line
    // without a number would do the same with the file id.
    const Case cases[] = {
        {"a letter in the number", "# Quillfen SFX Library v1o\n"},
        {"a letter in the text", "# Quillfen SFX Librarx v10\n"},
        {"no number", "# Quillfen SFX Library v\n"},
        {"the line lost", ""},
        {"a lower version", "# Quillfen SFX Library v4\n"},
        {"binary bytes", std::string("#\x01\xff Library v10\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryIndexLoadReport report;
        SfxLibrary lib = Load(c.firstLine + rest, &report);
        EXPECT_TRUE(report.damaged);
        EXPECT_TRUE(report.headerDamaged);
        EXPECT_EQ(lib.folder, "/sfx/Hits");
        ASSERT_EQ(lib.files.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const AnalysedSound& s = lib.files[size_t(i)];
            EXPECT_EQ(s.fileId, "0123456789abcdef");
            EXPECT_EQ(s.mark, i + 1);
            EXPECT_EQ(s.size, 123456789012ull);
            EXPECT_FLOAT_EQ(s.inharmonicity, 0.0078125f);
            EXPECT_EQ(s.description, "wooden door");
            EXPECT_EQ(s.keywords, "door slam wood");
        }
    }
    // Rows of an older version with more columns than it had read with the
    // layout their columns fit.
    const std::string v8 = "# Quillfen SFX Library v3\n# folder: /sfx\n# files: 1\n" +
                           JoinTabs(BaseWith({"00112233445566ff", "ff", "100", "7", "0", "6", "2", "v8 desc"})) +
                           "\n";
    // The row has 37 columns, which is the version 8 layout, although the first line says 3. A
    // plain version 3 reading would stop at 29 numbers and take the id and everything after it as
    // the description.
    LibraryIndexLoadReport report;
    SfxLibrary lib = Load(v8, &report);
    EXPECT_TRUE(report.damaged);
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_EQ(lib.files[0].mark, 2);
    EXPECT_EQ(lib.files[0].fileId, "00112233445566ff");
    EXPECT_EQ(lib.files[0].description, "v8 desc");
}

TEST_F(LibraryIndexTest, LastRowCutShortIsDroppedInEveryVersion) {
    // Complete rows of each version (the last text counted as one column).
    const std::string id = "00112233445566ff";
    // Unlike in the damaged version line cases, the version is right here and the row is what is
    // short, so the number of columns has to be judged against the stated version.
    const std::vector<std::pair<int, std::vector<std::string>>> rows = {
        {3, BaseWith({"text"})},
        {4, BaseWith({id, "ff", "100", "text"})},
        {5, BaseWith({id, "ff", "100", "7", "text"})},
        {6, BaseWith({id, "ff", "100", "7", "0", "text"})},
        {7, BaseWith({id, "ff", "100", "7", "0", "6", "text"})},
        {8, BaseWith({id, "ff", "100", "7", "0", "6", "2", "text"})},
        {9, BaseWith({id, "ff", "100", "7", "0", "6", "2", "desc", "kw"})},
        {10, BaseWith({id, "ff", "100", "7", "0", "6", "2", "0.5", "desc", "kw"})},
    };
    for (const auto& [version, columns] : rows) {
        SCOPED_TRACE(version);
        const std::string header = "# Quillfen SFX Library v" + std::to_string(version) + "\n# folder: /sfx\n";
        // Complete without the last line end: kept, but its last text may
        // have lost its end, so it is reported and never taken over as
        // current by a rescan.
        LibraryIndexLoadReport report;
        SfxLibrary lib = Load(header + JoinTabs(columns), &report);
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_TRUE(report.damaged);
        // Versions 3 and 4 have no such column, so 0 is their default. From version 5 on the row
        // says 7, and the loader has to clear it so that a rescan does not see the sound as
        // unchanged.
        EXPECT_EQ(lib.files[0].modifiedTime, 0);
        // The last column missing and no line end: cut off mid-write.
        std::vector<std::string> cut(columns.begin(), columns.end() - 1);
        // Without its last column a version 9 row has 37 columns, as many as a complete version 8
        // row, and a version 10 row has 38, like version 9. The row must still be dropped and not
        // read with the shorter layout, which would put the texts in the wrong fields.
        lib = Load(header + JoinTabs(cut), &report);
        EXPECT_EQ(lib.files.size(), 0u);
        EXPECT_TRUE(report.damaged);
    }
}

// One damaged byte in a row or in the folder line, and every cut. Each
// damaged text either loads exactly what was written or is reported (so the
// loader queues a rescan); none loads a sound that is not in the folder as
// current, and the folder a rescan would walk is never a damaged one.
class LibraryIndexDamageTest : public LibraryIndexTest {
protected:
    // Builds the intact index that the tests damage. written is good after one load, not the
    // library itself, because floats lose digits in the text: the duration is 123.456789 in
    // library but 123.457 in written, and LoadedAsWritten compares exactly. A failed ASSERT here
    // keeps the test body from running on a bad baseline.
    void SetUp() override {
        library.folder = "/sfx/Hits";
        library.scanned = 1700000000;
        for (int i = 0; i < 3; ++i) {
            library.files.push_back(FullSound("/sfx/Hits/" + std::to_string(i) + ".wav"));
            library.files.back().mark = i + 1;
        }
        good = LibraryIndexText(library);
        LibraryIndexLoadReport report;
        written = Parse(good, report);
        ASSERT_FALSE(report.damaged);
    }

    // Parses text as the index "Hits.qflib" without printing its report.
    SfxLibrary Parse(const std::string& text, LibraryIndexLoadReport& report, bool* result = nullptr) {
        SfxLibrary loaded;
        // The damage tests parse the text once or more for each byte they touch, and the loader
        // prints its messages. The capture is ended before returning, since a second one cannot
        // start while this one is open.
        testing::internal::CaptureStdout();
        const bool ok = ParseLibraryIndexText(text, dir / "Hits.qflib", loaded, &report);
        if (result) *result = ok;
        testing::internal::GetCapturedStdout();
        return loaded;
    }

    // The library's folder; a separator added at its end names the same one.
    bool OwnFolder(std::string folder) const {
        // An inserted '/' at the end of the folder line gives "/sfx/Hits/", which is the same
        // folder. Only one separator is removed, and a lone "/" is left alone so that the root
        // does not become an empty folder. The parameter is a copy because it is shortened here.
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder == library.folder;
    }

    // Every row as the intact file reads, field for field.
    bool LoadedAsWritten(const SfxLibrary& loaded) const {
        // The sizes are compared first, so the loop can index both lists with one counter. Exact
        // float comparison works because both sides went through the same text and the same
        // parser.
        if (!OwnFolder(loaded.folder) || loaded.files.size() != written.files.size()) return false;
        for (size_t i = 0; i < loaded.files.size(); ++i) {
            const AnalysedSound& a = loaded.files[i];
            const AnalysedSound& b = written.files[i];
            if (a.path != b.path || a.name != b.name || a.mark != b.mark || a.fileId != b.fileId || a.size != b.size ||
                a.modifiedTime != b.modifiedTime || a.description != b.description || a.keywords != b.keywords ||
                a.duration != b.duration || a.inharmonicity != b.inharmonicity)
                return false;
        }
        return true;
    }

    // The damaged text loads as written or is reported; the folder is the
    // library's own or none; a row a rescan would take over as current (its
    // modifiedTime and size those of the file) keeps its id, mark and texts.
    // True when the text was refused or reported.
    bool ExpectRefusedOrFlagged(const std::string& text) {
        LibraryIndexLoadReport report;
        bool result = false;
        const SfxLibrary loaded = Parse(text, report, &result);
        if (!result) return true; // refused: not loaded at all, the file left as it is
        // Without a report the load has to equal the intact one. The result is false then, so a
        // caller that accepts harmless changes ignores it, and one that demands a report wraps the
        // call in EXPECT_TRUE.
        if (!report.damaged) {
            EXPECT_TRUE(LoadedAsWritten(loaded)) << "loaded as less in silence: " << loaded.folder << ", "
                                                 << loaded.files.size() << " rows";
            return false;
        }
        EXPECT_NE(report.message.find("rescan"), std::string::npos);
        EXPECT_TRUE(OwnFolder(loaded.folder) || loaded.folder.empty()) << loaded.folder;
        for (const AnalysedSound& sound : loaded.files) {
            // A rescan takes over a stored row when path, modification time and size agree with
            // the file, so the same three fields pick the original here. A row that matches no
            // original, or whose time is 0, would be analysed again, and its other fields need not
            // be right.
            const auto same = std::find_if(library.files.begin(), library.files.end(), [&](const AnalysedSound& s) {
                return s.path == sound.path && s.modifiedTime == sound.modifiedTime && s.size == sound.size;
            });
            if (sound.modifiedTime == 0 || same == library.files.end()) continue;
            EXPECT_EQ(sound.mark, same->mark) << sound.path;
            EXPECT_EQ(sound.fileId, same->fileId) << sound.path;
            EXPECT_EQ(sound.keywords, same->keywords) << sound.path;
        }
        return true;
    }

    // Each of bytes in place of the byte at, and added before it.
    void ExpectEachByteAtRefusedOrFlagged(size_t at, std::initializer_list<char> bytes) {
        for (const char byte : bytes) {
            SCOPED_TRACE(byte == '\n' ? std::string("LF") : byte == '\t' ? std::string("TAB") : std::string(1, byte));
            std::string replaced = good;
            replaced[at] = byte;
            // Where the byte already is the one to be put in, such as a TAB over a TAB, the text
            // is unchanged and there is no damage to find. Inserting always changes the text, so
            // that half needs no such test.
            if (replaced != good) ExpectRefusedOrFlagged(replaced);
            std::string inserted = good;
            inserted.insert(at, 1, byte);
            ExpectRefusedOrFlagged(inserted);
        }
    }

    // The sounds as built in memory. ExpectRefusedOrFlagged looks up rows here by path, time and
    // size, and OwnFolder compares against its folder.
    SfxLibrary library;
    std::string good;
    SfxLibrary written; // good as read
};

TEST_F(LibraryIndexDamageTest, OneByteInARowIsRefusedOrFlagged) {
    // The middle row has a neighbour on both sides, so losing its line feed joins it with the row
    // after it. rowEnd lies one past that line feed, which puts the line feed itself in the range
    // that gets damaged.
    const size_t rowStart = good.find("/sfx/Hits/1.wav");
    const size_t rowEnd = good.find('\n', rowStart) + 1;
    for (size_t at = rowStart; at < rowEnd; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at - rowStart) + " of the row");
        // A line end or a TAB in place of any byte, or added before it.
        ExpectEachByteAtRefusedOrFlagged(at, {'\n', '\t'});
        // A separator lost or turned into a letter (a letter in place of a
        // letter or a digit is a valid row, as no checksum guards it).
        if (good[at] != '\t' && good[at] != '\n') continue;
        std::string removed = good;
        removed.erase(at, 1);
        ExpectRefusedOrFlagged(removed);
        std::string letter = good;
        letter[at] = 'x';
        ExpectRefusedOrFlagged(letter);
    }
}

TEST_F(LibraryIndexDamageTest, EveryCutIsRefusedOrFlagged) {
    // Even the cut of the last line end alone is reported: the reader
    // cannot tell it from a cut inside the last text.
    for (size_t keep = 0; keep < good.size(); ++keep) {
        SCOPED_TRACE("cut after " + std::to_string(keep) + " bytes");
        EXPECT_TRUE(ExpectRefusedOrFlagged(good.substr(0, keep)));
    }
}

TEST_F(LibraryIndexDamageTest, OneByteInTheFolderLineIsRefusedOrFlagged) {
    const size_t lineStart = good.find("# folder: ");
    const size_t lineEnd = good.find('\n', lineStart) + 1;
    for (size_t at = lineStart; at < lineEnd; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at - lineStart) + " of the folder line");
        // '/' is tried along with a letter because a separator can change which folder is named
        // and still look like a path. Added at the very end it names the same folder, which
        // OwnFolder allows for.
        ExpectEachByteAtRefusedOrFlagged(at, {'\n', '\t', 'x', '/'});
        std::string removed = good;
        removed.erase(at, 1);
        ExpectRefusedOrFlagged(removed);
    }
}

// The shapes the damage took before it was flagged, each named: a row split
// in two by a line feed lost its id and mark and added a garbage row, a
// count below the rows passed, and a damaged folder line left an empty
// folder or a row made of the line.
TEST_F(LibraryIndexDamageTest, NamedDamagesAreFlaggedAndTheFolderComesBack) {
    const size_t secondRow = good.find("/sfx/Hits/1.wav");
    std::string split = good;
    // "+ 2" skips the TAB and the 1 and hits the decimal point, so the row ends in "1" and the
    // next line starts with "5". The first piece still has a path and loads without its id; the
    // second has no sound path in front and must not become a row.
    split[good.find("\t1.5\t", secondRow) + 2] = '\n'; // inside the spectralFlux column
    std::string countLow = good;
    countLow.replace(countLow.find("# files: 3"), 10, "# files: 2");
    std::string rowTwice = good;
    // The copied piece includes its line feed, so two whole, valid rows follow each other and only
    // the count of 3 against four rows gives the damage away.
    rowTwice.insert(secondRow, good.substr(secondRow, good.find('\n', secondRow) + 1 - secondRow));
    std::string prefix = good;
    prefix.replace(prefix.find("# folder: "), 10, "# fulder: ");
    std::string hash = good;
    hash[hash.find("# folder: ")] = 'x';
    std::string value = good;
    // Searching with the line feed finds the folder line only, since in the rows a '/' follows
    // "/sfx/Hits". The line feed is not among the nine characters replaced. "/sfx/Hots" is a
    // well-formed folder, but none of the rows lies in it.
    value.replace(value.find("/sfx/Hits\n"), 9, "/sfx/Hots");
    std::string joined = good;
    // Removing the line feed makes the count line part of the folder value, "/sfx/Hits# files: 3",
    // so one byte costs two header lines.
    joined.erase(joined.find("/sfx/Hits\n") + 9, 1);
    std::string cutFolder = good;
    // Leaves "/sfx/" as the folder and "Hits" as a line of its own. The shortened folder still
    // contains the rows, so checking that the rows lie below it would not be enough.
    cutFolder.insert(cutFolder.find("/sfx/Hits\n") + 5, "\n");
    struct Case {
        const char* what;
        // A reference to the strings built above, which have to outlive the table.
        const std::string& text;
        size_t rows;           // rows that load
        size_t analysedAgain;  // of those, rows a rescan must not take over
        bool headerDamaged;
    };
    const Case cases[] = {
        {"a row split by a line feed", split, 3, 1, false}, // its start kept, its end dropped
        {"more rows than the count", countLow, 3, 0, false},
        {"a row written twice", rowTwice, 4, 0, false},
        {"the folder prefix damaged", prefix, 3, 0, true},
        {"the folder line's '#' damaged", hash, 3, 0, true},
        {"a letter of the folder damaged", value, 3, 0, true},
        {"the folder line's end lost", joined, 3, 0, true},
        {"a line end inside the folder", cutFolder, 3, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryIndexLoadReport report;
        const SfxLibrary loaded = Parse(c.text, report);
        EXPECT_TRUE(report.damaged);
        EXPECT_EQ(report.headerDamaged, c.headerDamaged);
        // Whatever happened to the folder line, the true folder has to come back, as the three
        // rows still name it in their paths. headerDamaged tells these cases from the ones where
        // only rows or their number are wrong.
        EXPECT_EQ(loaded.folder, "/sfx/Hits");
        EXPECT_EQ(loaded.name, "Hits");
        EXPECT_EQ(loaded.files.size(), c.rows);
        for (const AnalysedSound& sound : loaded.files) EXPECT_TRUE(PathUnderFolder(sound.path, "/sfx/Hits"));
        EXPECT_EQ(std::count_if(loaded.files.begin(), loaded.files.end(),
                                [](const AnalysedSound& s) { return s.modifiedTime == 0; }),
                  static_cast<std::ptrdiff_t>(c.analysedAgain));
    }
}

// Files that were never damaged stay undamaged under the new checks: an old
// file on another system, a palette, and a library whose every row lies in
// a sub-folder.
TEST_F(LibraryIndexDamageTest, IntactFilesAreNotFlagged) {
    SfxLibrary deep = library;
    // "/sfx/Hits/" has ten characters, so substr(10) leaves "0.wav" and the path becomes
    // "/sfx/Hits/sub/0.wav". The rows then share a deeper folder than the one in the header, which
    // must not be mistaken for a damaged folder line.
    for (AnalysedSound& sound : deep.files) sound.path = "/sfx/Hits/sub/" + sound.path.substr(10);
    // Has no folder, and its sounds lie in unrelated places, so checks that compare rows with the
    // folder must not apply to it.
    SfxLibrary palette;
    palette.savedPalette = true;
    palette.files = {FullSound("/a/x.wav"), FullSound("/b/y.wav")};
    SfxLibrary windows;
    windows.folder = "C:\\SFX\\Hits";
    windows.files = {FullSound("C:\\SFX\\Hits\\a.wav"), FullSound("C:\\SFX\\Hits\\b\\c.wav")};
    // A folder with a separator at its end must still contain its rows, and it must come back with
    // the separator and not in a tidied form.
    SfxLibrary rooted;
    rooted.folder = "/sfx/Hits/";
    rooted.files = {FullSound("/sfx/Hits/a.wav")};
    // The loop variable hides the fixture's member of the same name; here it points to the library
    // that was just turned into text.
    for (const SfxLibrary* written : {&library, &deep, &palette, &windows, &rooted}) {
        LibraryIndexLoadReport report;
        const SfxLibrary loaded = Parse(LibraryIndexText(*written), report);
        EXPECT_FALSE(report.damaged) << report.message;
        EXPECT_EQ(loaded.folder, written->folder);
        EXPECT_EQ(loaded.files.size(), written->files.size());
    }
}

// A column damaged in place reads as a valid row of the wrong value unless
// each column is held to its form: every such row is kept, reported and
// analysed again by the rescan the report queues.
TEST_F(LibraryIndexDamageTest, ColumnsOfTheWrongFormAreFlagged) {
    // Most of the number cases begin with a readable number, so a conversion that stops at the
    // first odd character would accept a wrong value: "1/00000177" would give a time of 1. The id
    // and hash cases have the wrong length or digits, and the text cases hold bytes that are not
    // valid UTF-8, including a sequence cut after its first byte and an encoded surrogate.
    const struct Case {
        const char* what;
        int column;  // 0-based
        std::string text;
    } cases[] = {
        {"a slash in the modification time", 32, "1/00000177"},
        {"a letter after a float", 3, "44100x"},
        {"a letter after the channel count", 4, "2b"},
        {"a letter inside a band energy", 6, "0.a"},
        {"a non-digit in the size", 31, "12345678901Z"},
        {"a minus inside the group", 33, "0-"},
        {"a letter in the layout", 34, "2q"},
        {"a letter after the mark", 35, "3!"},
        {"a letter in the inharmonicity", 36, "0.5e"},
        {"an upper-case id", 29, "0123456789ABCDEF"},
        {"an id one digit short", 29, "0123456789abcde"},
        {"a non-hex hash", 30, "00000000000000g0"},
        {"a hash of seventeen digits", 30, "00000000000000000"},
        {"invalid UTF-8 in the keywords", 38, "door \xFF slam"},
        {"a cut sequence in the description", 37, "wooden d\xC3"},
        {"a surrogate in the keywords", 38, "\xED\xA0\x80"},
        // A path or name is the file system's bytes: not UTF-8 and naming no
        // file, it was damaged in the index.
        {"invalid UTF-8 in the path", 0, "/sfx/Hits/1\xFB.wav"},
        {"a cut sequence in the name", 1, "1\xC3"},
    };
    const size_t rowStart = good.find("/sfx/Hits/1.wav");
    const size_t rowEnd = good.find('\n', rowStart);
    std::vector<std::string> columns;
    // Cuts the row out of the whole text. find does not stop at the row's end, so a TAB behind
    // rowEnd belongs to the next row and means that the last column has been reached.
    for (size_t from = rowStart;;) {
        const size_t tab = good.find('\t', from);
        if (tab == std::string::npos || tab > rowEnd) {
            columns.push_back(good.substr(from, rowEnd - from));
            break;
        }
        columns.push_back(good.substr(from, tab - from));
        from = tab + 1;
    }
    ASSERT_EQ(columns.size(), 39u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> damaged = columns;
        damaged[static_cast<size_t>(c.column)] = c.text;
        std::string row;
        // The separator is left out as long as row is empty. That works because the path, the
        // first column, is not empty in any of the cases; an empty one would lose its TAB and
        // shift the rest.
        for (const std::string& column : damaged) row += (row.empty() ? "" : "\t") + column;
        // rowEnd is the position of the line feed, so the rest of the text brings the row's own
        // line end along.
        const std::string text = good.substr(0, rowStart) + row + good.substr(rowEnd);
        LibraryIndexLoadReport report;
        const SfxLibrary loaded = Parse(text, report);
        EXPECT_TRUE(report.damaged);
        EXPECT_EQ(report.rowsFlagged, 1);
        EXPECT_NE(report.message.find("1 with a damaged column"), std::string::npos) << report.message;
        ASSERT_EQ(loaded.files.size(), 3u);
        EXPECT_EQ(loaded.files[1].modifiedTime, 0) << "a rescan must analyse the file again";
        // The damage must stay with its row: the neighbour before it keeps its time, so a rescan
        // can still take it over unchanged.
        EXPECT_EQ(loaded.files[0].modifiedTime, written.files[0].modifiedTime);
    }
    // A byte that cannot belong to its column, in place of any byte of the
    // stored columns after the name, is never read in silence.
    const size_t afterName = good.find('\t', good.find('\t', rowStart) + 1) + 1;
    for (size_t at = afterName; at < rowEnd; ++at) {
        // A TAB that turns into another byte joins two columns, which is a different kind of
        // damage and is covered by OneByteInARowIsRefusedOrFlagged.
        if (good[at] == '\t') continue;
        SCOPED_TRACE("byte " + std::to_string(at - rowStart) + " of the row");
        std::string damaged = good;
        // The byte 0xFF occurs nowhere in valid UTF-8 and is no digit, sign or hex letter, so it
        // is wrong in the number columns and in the two texts alike.
        damaged[at] = '\xFF';
        EXPECT_TRUE(ExpectRefusedOrFlagged(damaged));
    }
}

// What was read from a damaged index is never written back over it (the
// damage, a folder found again from the rows, would become permanent): the
// write is refused with its reason and the file keeps every byte. A rescan
// builds the library anew and writes it.
TEST_F(LibraryIndexDamageTest, AFlaggedIndexIsNeverWrittenBack) {
    std::string damaged = good;
    damaged.replace(damaged.find("/sfx/Hits\n"), 9, "/sfx/Hots");
    const std::string path = dir / "Hits.qflib";
    WriteText(path, damaged);
    SfxLibrary loaded;
    LibraryIndexLoadReport report;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(LoadLibraryIndex(path, loaded, &report));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(report.damaged);
    // The report belongs to the caller and may be gone by the time of the next save, so the
    // library itself has to carry the mark that refuses the write.
    EXPECT_TRUE(loaded.indexDamaged);
    // A change as a user would make it, so the refused save is one that had something new to
    // store.
    loaded.files[0].mark = 5;
    std::string why;
    EXPECT_FALSE(SaveLibraryIndex(loaded, path, why));
    EXPECT_NE(why.find("damaged"), std::string::npos) << why;
    EXPECT_EQ(ReadText(path), damaged);

    SfxLibrary intact;
    // The text is parsed under the path that still holds the damaged index. The save that follows
    // succeeds, so what counts is whether this library came from a damaged text, not what the file
    // on disk looks like.
    ASSERT_TRUE(ParseLibraryIndexText(good, path, intact));
    EXPECT_FALSE(intact.indexDamaged);
    EXPECT_TRUE(SaveLibraryIndex(intact, path));
    // Loading and saving gives back the same bytes: the six digits in the file read as a float
    // that is written as the same six digits again.
    EXPECT_EQ(ReadText(path), good);
}

//-----------------------------------------------------------------------------
// Concurrent writers
//-----------------------------------------------------------------------------

TEST_F(LibraryIndexTest, ConcurrentWritersOfOneIndexNeverCollide) {
    constexpr int kThreads = 6;
    constexpr int kWrites = 15;
    std::vector<std::string> texts;
    std::vector<SfxLibrary> libraries(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Folder and paths carry the thread number, so a file put together from two writers would
        // match none of the expected texts.
        libraries[t].folder = "/sfx/Writer" + std::to_string(t);
        for (int i = 0; i < 200; ++i)
            libraries[t].files.push_back(FullSound("/sfx/w" + std::to_string(t) + "/" + std::to_string(i) + ".wav"));
        texts.push_back(LibraryIndexText(libraries[t]));
    }
    // Counted in an atomic because the threads add to it at the same time; it is checked once they
    // have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Two spellings of one path must share the lock as well.
    const std::string plain = Path("Shared.qflib");
    const std::string dotted = dir / "./Shared.qflib";
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs. The
        // rest is captured by reference and stays alive until the joins below. Odd threads use the
        // plain path and even ones the dotted path.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i)
                if (!SaveLibraryIndex(libraries[t], t % 2 ? plain : dotted)) ++failures;
        });
    }
    // The file must not be read before the last writer is done, or the content could still change
    // between the checks.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final = ReadText(plain);
    EXPECT_NE(std::find(texts.begin(), texts.end(), final), texts.end());
    // Nothing may stay behind beside the index under its name with ".tmp" added once the writers
    // have finished.
    EXPECT_FALSE(std::filesystem::exists(plain + ".tmp"));
}

//-----------------------------------------------------------------------------
// Names and paths
//-----------------------------------------------------------------------------

TEST(LibraryIndexNames, PathStem) {
    // Only the part behind the last separator counts, with '/' and '\' both accepted, so a path
    // that ends in a separator has an empty stem. Of that part only the last ending goes: "b.c.d"
    // gives "b.c". A dot in front is no ending, which keeps ".hidden" and ".." whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/sfx/Doors", "Doors"},   {"/sfx/Doors.v2", "Doors"}, {"/sfx/Doors/", ""},
        {"C:\\SFX\\Rain", "Rain"}, {"/sfx/.hidden", ".hidden"}, {"Lib.qflib", "Lib"},
        {"", ""},                  {"/a/b.c.d", "b.c"},         {"/a/..", ".."}};
    for (const auto& [path, stem] : cases) EXPECT_EQ(PathStem(path), stem) << path;
}

// A library name becomes a file name, so one that could lead to another folder gives an empty
// path: names with either separator, "." and "..", and one with a zero byte. "..foo" passes,
// because two dots at the start of a longer name do not move up. An empty data folder gives an
// empty path too, not one relative to the current folder.
TEST(LibraryIndexNames, IndexPathNeverLeavesTheLibrariesFolder) {
    EXPECT_EQ(LibraryIndexPath("/data/Quillfen", "Doors"), "/data/Quillfen/Doors.qflib");
    EXPECT_EQ(LibraryIndexPath("/data/Quillfen", ""), "/data/Quillfen/.qflib");
    EXPECT_EQ(LibraryIndexPath("/data/Quillfen", "..foo"), "/data/Quillfen/..foo.qflib");
    EXPECT_EQ(LibraryIndexPath("", "Doors"), "");
    // The name with the zero byte needs its length of 3 given, or the string would end after the
    // "a" and be an ordinary name.
    for (const std::string& name : std::vector<std::string>{"../evil", "a/b", "a\\b", "..", ".", std::string("a\0b", 3)})
        EXPECT_EQ(LibraryIndexPath("/data/Quillfen", name), "") << name;
}

} // namespace
