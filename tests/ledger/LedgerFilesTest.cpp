// The ledger's folder, record paths, index rows and line appends.
#include "ledger/LedgerFiles.h"

#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>

// Checks the text side of the ledger: where its folder and files lie, how a creation time becomes
// a record path, how an index row turns into a tab-separated line and back, and how headers and
// lines reach a file. FormatPrintIndexRow and ParsePrintIndexRow are tested as a pair and the
// parser also alone, on built lines with too few, too many or odd columns. The folder test changes
// XDG_DATA_HOME for the whole process and puts the saved value back at its end.
TEST(LedgerFilesTest, FolderFollowsTheDataFolder) {
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(LedgerDir(), "/data/home/Quillfen/Prints");
    EXPECT_EQ(LedgerIndexPath(), "/data/home/Quillfen/Prints/index.tsv");
    EXPECT_EQ(LedgerSourcesPath(), "/data/home/Quillfen/Prints/sources.tsv");
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(LedgerFilesTest, YearMonthAndRecordPath) {
    struct Case {
        const char* created;
        const char* year;
        const char* month;
    };
    // Year and month are cut by position: four characters, a dash, then two more. "2026-1" is one
    // character short and "20261213" has no dash in fifth place, so both fall back to unknown/00.
    // "2026-1x" is long enough, and its month is taken without a check for digits.
    const Case cases[] = {
        {"2026-12-13T10:00:00Z", "2026", "12"},
        {"", "unknown", "00"},
        {"20261213", "unknown", "00"},
        {"2026-1", "unknown", "00"},
        {"2026-1x", "2026", "1x"},
    };
    for (const Case& c : cases) {
        std::string year, month;
        LedgerYearMonth(c.created, year, month);
        EXPECT_EQ(year, c.year) << c.created;
        EXPECT_EQ(month, c.month) << c.created;
    }
    EXPECT_EQ(LedgerRecordPath("abc", ""), "records/unknown/00/abc.json");
    EXPECT_EQ(LedgerRecordPath("abc", "2026-12-13T10:00:00Z"), "records/2026/12/abc.json");
}

TEST(LedgerFilesTest, IndexRowRoundTripAndEscaping) {
    PrintIndexRow row;
    row.printId = std::string(32, 'a');
    row.printRef = "~QF12345678";
    row.createdUTC = "2026-12-13T10:00:00Z";
    row.operation = "export_clip";
    // A raw tab here would add a column, and the raw line break in the path below would split the
    // row in two, so both must be escaped for the row to survive.
    row.outputName = "Door\tSlam";
    row.outputPath = "/d/Door\\Slam\n.wav";
    row.durationSec = 1.23456789f;
    row.startTC = 3600.5f;
    row.sampleRate = 48000;
    row.channels = 2;
    row.channelLayout = "stereo";
    row.projectName = "Reel\r3";
    row.outputHash = "0123456789abcdef";
    row.pcmHash = "fedcba9876543210";
    row.recordPath = "records/2026/12/x.json";
    const std::string line = FormatPrintIndexRow(row);
    // 17 columns and the row's check: the CRC-32 of the columns before it.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 17);
    // The check is the last column, so the last tab separates it from the text it covers.
    const size_t check = line.rfind('\t');
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08lx", PrintIndexRowCheck(line.substr(0, check)));
    EXPECT_EQ(line.substr(check + 1), expected);
    EXPECT_NE(line.find("Door\\tSlam"), std::string::npos);
    // Floats are written with six significant digits, so 1.23456789 becomes 1.23457 and the parsed
    // duration is compared with that shorter value.
    EXPECT_NE(line.find("\t1.23457\t3600.5\t48000\t2\t"), std::string::npos);

    PrintIndexRow back;
    ASSERT_TRUE(ParsePrintIndexRow(line, back));
    EXPECT_EQ(back.outputName, row.outputName);
    EXPECT_EQ(back.outputPath, row.outputPath);
    EXPECT_EQ(back.projectName, row.projectName);
    EXPECT_FLOAT_EQ(back.durationSec, 1.23457f);
    EXPECT_EQ(back.sampleRate, 48000);
    EXPECT_EQ(back.outputHash, row.outputHash);
    EXPECT_EQ(back.recordPath, row.recordPath);
}

TEST(LedgerFilesTest, ParseIndexRowTable) {
    // Builds a row of the given number of columns without a computed check. Column 7 is the
    // duration, 9 the sample rate and 15 holds a backslash and a t; the others name their own
    // position, so a shifted field shows up.
    auto columns = [](int count, const char* c7 = "1.5", const char* c9 = "48000", const char* first = "id") {
        std::string line = first;
        for (int i = 2; i <= count; ++i) {
            line += '\t';
            line += i == 7 ? c7 : i == 9 ? c9 : i == 15 ? "a\\tb" : ("c" + std::to_string(i)).c_str();
        }
        return line;
    };
    PrintIndexRow row;
    // Numbers that can't be read become 0 and the row is still accepted, even with no check column
    // after the seventeenth.
    ASSERT_TRUE(ParsePrintIndexRow(columns(17, "abc", "xyz"), row));
    EXPECT_EQ(row.durationSec, 0.0f);
    EXPECT_EQ(row.sampleRate, 0);
    EXPECT_EQ(row.outputHash, "a\\tb");  // column 15 is never unescaped
    EXPECT_EQ(row.recordPath, "c17");

    PrintIndexRow untouched;
    untouched.printId = "keep";
    // Sixteen columns are refused before anything is written to the row.
    EXPECT_FALSE(ParsePrintIndexRow(columns(16), untouched));
    EXPECT_EQ(untouched.printId, "keep");

    // The record path is the seventeenth column, not the last one, so extra columns don't move it.
    ASSERT_TRUE(ParsePrintIndexRow(columns(21), row));
    EXPECT_EQ(row.recordPath, "c17");
    EXPECT_FLOAT_EQ(row.durationSec, 1.5f);

    // Unlike a short row, a row with an empty id fails after its fields are filled, so false does
    // not mean the row was left alone.
    EXPECT_FALSE(ParsePrintIndexRow(columns(17, "1", "2", ""), row));  // filled, but no id
    EXPECT_EQ(row.printId, "");
    EXPECT_EQ(row.sampleRate, 2);
    // A rate beyond 32 bits is clamped to the maximum instead of wrapping.
    ASSERT_TRUE(ParsePrintIndexRow(columns(17, "1", "99999999999"), row));
    EXPECT_EQ(row.sampleRate, INT32_MAX);
    ASSERT_TRUE(ParsePrintIndexRow(std::string("id") + std::string(16, '\t'), row));  // empty fields count
}

TEST(LedgerFilesTest, HeadersAndAppends) {
    ScopedTempDir dir("qf-ledger-files");
    const std::string index = dir / "index.tsv";
    LedgerEnsureHeader(index, kLedgerIndexHeader);
    // The second call must leave the file as it is, so the header appears once.
    LedgerEnsureHeader(index, kLedgerIndexHeader);
    ASSERT_TRUE(LedgerAppendLine(index, "row"));
    EXPECT_EQ(ReadTextFile(index), "#qf_print_index\tv1\nrow\n");

    const std::string empty = dir / "empty.tsv";
    ASSERT_TRUE(WriteTextFile(empty, ""));
    LedgerEnsureHeader(empty, kLedgerSourcesHeader);
    EXPECT_EQ(ReadTextFile(empty), "");  // an existing file is never repaired

    // Appending does not create a missing folder; it reports failure.
    EXPECT_FALSE(LedgerAppendLine(dir / "missing/index.tsv", "row"));
}
