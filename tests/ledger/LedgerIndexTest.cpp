// The ledger's index in a temporary home: loading it (headers of another
// version, a data row first, CRLF, short rows), the four searches and the
// rebuild they start at most once, the needs-rebuild mark, the cache that
// follows the file on disk, the rebuild's rows from records of every shape,
// and the folder summary.
#include "ledger/LedgerIndex.h"

#include "ledger/LedgerIndexLock.h"
#include "ledger/LedgerRecording.h"
#include "model/TsvEscape.h"
#include "support/ChildProcess.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string Id(char c) { return std::string(32, c); }

// A 17-column row of the given id, reference, content hash and fingerprint.
// A row's 17 columns, without the check the writer puts after them.
std::string RowColumns(const std::string& printId, const std::string& ref, const std::string& hash = "",
                       const std::string& pcm = "") {
    return printId + "\t" + ref + "\t2026-12-13T10:00:00Z\texport_clip\tDoor\t/d/Door.wav\t1.5\t0\t48000\t2\tstereo" +
           "\tReel\t\t\t" + hash + "\t" + pcm + "\trecords/2026/12/" + printId + ".json";
}

// A row as the writer writes it: its columns and their check.
std::string Row(const std::string& printId, const std::string& ref, const std::string& hash = "",
                const std::string& pcm = "") {
    const std::string columns = RowColumns(printId, ref, hash, pcm);
    char check[16];
    std::snprintf(check, sizeof check, "\t%08lx", PrintIndexRowCheck(columns));
    return columns + check;
}

class LedgerIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("XDG_DATA_HOME", home_.str().c_str(), 1);
        LedgerForgetIndexCache();
        fs::create_directories(Ledger());
    }
    void TearDown() override {
        setenv("XDG_DATA_HOME", saved_.c_str(), 1);
        LedgerForgetIndexCache();
    }

    std::string Ledger() const { return home_.str() + "/Quillfen/Prints"; }
    void WriteIndex(const std::string& text) { ASSERT_TRUE(WriteTextFile(Ledger() + "/index.tsv", text)); }
    void WriteRecord(const std::string& relative, const std::string& json) {
        fs::create_directories(fs::path(Ledger() + "/" + relative).parent_path());
        ASSERT_TRUE(WriteTextFile(Ledger() + "/" + relative, json));
    }
    // A minimal record of printId with optional extra members.
    void WriteSimpleRecord(const std::string& printId, const std::string& extra = "") {
        WriteRecord("records/2026/12/" + printId + ".json",
                    "{\"printId\":\"" + printId + "\",\"printToken\":\"~QF" + printId.substr(0, 8) +
                        "\",\"createdUTC\":\"2026-12-13T10:00:00Z\"" + extra + "}");
    }

    ScopedTempDir home_{"qf-ledger-index"};

private:
    std::string saved_;
};

} // namespace

// The rebuild's own message for 0, 1 and 2 records, and the files it leaves.
TEST_F(LedgerIndexTest, RebuildCountsRecordsInItsMessage) {
    struct Case {
        int records;
        const char* message;
    };
    const Case cases[] = {{0, "[Ledger] rebuilt index from 0 records\n"},
                          {1, "[Ledger] rebuilt index from 1 record\n"},
                          {2, "[Ledger] rebuilt index from 2 records\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        fs::remove_all(Ledger());
        fs::create_directories(Ledger() + "/records");
        for (int i = 0; i < c.records; ++i) WriteSimpleRecord(Id(static_cast<char>('a' + i)));
        testing::internal::CaptureStdout();
        EXPECT_EQ(LedgerRebuildIndex(), c.records);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        const std::vector<std::string> index = TextLines(ReadTextFile(Ledger() + "/index.tsv"));
        ASSERT_EQ(index.size(), size_t(1 + c.records));
        EXPECT_EQ(index[0], kLedgerIndexHeader);
        EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/sources.tsv")), std::vector<std::string>{kLedgerSourcesHeader});
        EXPECT_FALSE(fs::exists(Ledger() + "/index.lock"));
    }
}

TEST_F(LedgerIndexTest, RebuildWithoutLedgerOrRecordsFolderWritesNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRebuildIndex(), -1);  // the ledger folder has no "records"
    fs::remove_all(Ledger());
    EXPECT_EQ(LedgerRebuildIndex(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(Ledger()));
    // And every search then finds nothing.
    EXPECT_TRUE(LedgerFindByPrintRef("~QFAAAAAAAA").empty());
}

// The columns the rebuild takes from records of every shape.
TEST_F(LedgerIndexTest, RebuildReadsEachRecordAsItStands) {
    WriteSimpleRecord(Id('a'), ",\"sampleRate\":48000.9,\"durationSec\":\"long\",\"startTC\":12.5,\"channels\":2,"
                               "\"project\":{\"name\":\"Reel\",\"uuid\":\"u-1\"},\"outputHash\":\"0123456789abcdef\","
                               "\"audioFingerprint\":{\"pcmHash\":\"fedcba9876543210\"},\"operation\":\"export_clip\"");
    WriteRecord("records/" + Id('b') + ".json", "{\"printId\":\"" + Id('b') + "\"}");  // not in a month folder
    WriteRecord("records/2026/12/nameless.json", "{\"createdUTC\":\"2026-12-13T10:00:00Z\"}");
    WriteRecord("records/2026/12/list.json", "[1,2]");
    WriteRecord("records/2026/12/" + Id('c') + ".JSON", "{\"printId\":\"" + Id('c') + "\"}");
    // A hash column that would break the row is never written: the record
    // is set aside, whole, under a name no rebuild reads.
    WriteSimpleRecord(Id('d'), ",\"outputHash\":\"12\\t34\\n\"");
    const std::string d = Ledger() + "/records/2026/12/" + Id('d') + ".json";
    const std::string dText = ReadTextFile(d);

    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRebuildIndex(), 2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Ledger] rebuild: unparseable record skipped - " + Ledger() + "/records/2026/12/list.json\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Ledger] rebuild: record " + d + " cannot be indexed (its outputHash is not 16 hex digits) - "
                       "set aside as " + Id('d') + ".json.quarantined\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Ledger] rebuilt index from 2 records\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(d));
    EXPECT_EQ(ReadTextFile(d + ".quarantined"), dText);

    const std::vector<std::string> index = TextLines(ReadTextFile(Ledger() + "/index.tsv"));
    ASSERT_EQ(index.size(), 3u);
    // Sorted as bytes: "records/2026/..." before "records/bbbb....json".
    const std::vector<std::string> a = TabColumns(index[1]);
    ASSERT_EQ(a.size(), 18u);  // and the row's check
    EXPECT_EQ(a[0], Id('a'));
    EXPECT_EQ(a[1], "~QFaaaaaaaa");
    EXPECT_EQ(a[3], "export_clip");
    EXPECT_EQ(a[6], "0");      // a text is no duration
    EXPECT_EQ(a[7], "12.5");
    EXPECT_EQ(a[8], "48000");  // truncated toward zero
    EXPECT_EQ(a[9], "2");
    EXPECT_EQ(a[11], "Reel");
    EXPECT_EQ(a[12], "u-1");
    EXPECT_EQ(a[14], "0123456789abcdef");
    EXPECT_EQ(a[15], "fedcba9876543210");
    EXPECT_EQ(a[16], "records/2026/12/" + Id('a') + ".json");
    const std::vector<std::string> b = TabColumns(index[2]);
    EXPECT_EQ(b[16], "records/" + Id('b') + ".json");
}

// Source rows: references fill hash, size and path; one row per pair of id
// and role; pinned files without ids.
TEST_F(LedgerIndexTest, RebuildWritesOneSourceRowPerIdAndRole) {
    WriteSimpleRecord(
        Id('a'),
        ",\"session\":{\"libraryRoots\":[\"/lib/Foley\"]},"
        "\"fileRefs\":[{\"id\":\"00000000000000a1\",\"hash\":\"1111222233334444\",\"size\":\"48044\","
        "\"path\":\"/lib/Foley/Door.wav\"},{\"id\":\"00000000000000a2\",\"hash\":\"\",\"size\":\"\",\"path\":\"\"}],"
        "\"results\":[{\"fileId\":\"00000000000000a1\",\"filepath\":\"/old/Door.wav\"},"
        "{\"fileId\":\"00000000000000a1\",\"filepath\":\"/old/Door copy.wav\"},"
        "{\"fileId\":\"00000000000000a2\",\"filepath\":\"/own/Rain.wav\","
        "\"alloyMid\":{\"fileId\":\"00000000000000a1\",\"filepath\":\"/x.wav\"}},"
        "{\"fileId\":\"00000000000000f9\",\"filepath\":\"/own/Wind.wav\"}],"
        "\"events\":[{\"pinnedFile\":\"/p/One.wav\",\"pinnedFileId\":\"00000000000000c1\","
        "\"pinnedFiles\":[\"/p/Two.wav\",\"/p/Three.wav\"],\"pinnedFileIds\":[\"00000000000000c2\"]}]");
    testing::internal::CaptureStdout();
    ASSERT_EQ(LedgerRebuildIndex(), 1);
    testing::internal::GetCapturedStdout();
    const std::string p = Id('a') + "\t";
    const std::vector<std::string> expected = {
        kLedgerSourcesHeader,
        p + "00000000000000a1\t1111222233334444\t48044\tprimary\tFoley\t/lib/Foley/Door.wav",
        p + "00000000000000a2\t\t0\tprimary\t\t/own/Rain.wav",
        p + "00000000000000a1\t1111222233334444\t48044\talloyMid\tFoley\t/lib/Foley/Door.wav",
        p + "00000000000000f9\t\t0\tprimary\t\t/own/Wind.wav",
        p + "00000000000000c1\t\t0\tpin\t\t/p/One.wav",
        p + "00000000000000c2\t\t0\tpin\t\t/p/Two.wav",
        p + "\t\t0\tpin\t\t/p/Three.wav",
    };
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/sources.tsv")), expected);
}

// What a load makes of the first line and of damaged rows; a search
// rebuilds at most once, when the load fails or passed a row over.
TEST_F(LedgerIndexTest, LoadJudgesTheHeaderAndSkipsBadRows) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        std::string ids;  // the first letter of each row's printId, in order
        const char* message;
    };
    const std::string header = std::string(kLedgerIndexHeader) + "\n";
    const std::string older = RowColumns(Id('a'), "~QFAAAAAAAA");
    const std::string sixteen = older.substr(0, older.rfind('\t'));
    const std::string longHash = RowColumns(Id('e'), "~QFEEEEEEEE", "0123456789abcdef0");
    const Case cases[] = {
        {"another version", "#qf_print_index\tv2\n" + Row(Id('a'), "~QFAAAAAAAA") + "\n", false, "",
         "[Ledger] index header mismatch (#qf_print_index\tv2) - rebuild required\n"},
        {"trailing characters", "#qf_print_index\tv1 \n", false, "",
         "[Ledger] index header mismatch (#qf_print_index\tv1 ) - rebuild required\n"},
        {"a data row first", Row(Id('a'), "~QFAAAAAAAA") + "\n", false, "", ""},
        {"empty file", "", false, "", ""},
        {"header only", header, true, "", ""},
        {"CRLF line ends", std::string(kLedgerIndexHeader) + "\r\n" + Row(Id('a'), "~QFAAAAAAAA") + "\r\n", true, "a",
         ""},
        // A damaged line is never read as a row (it may name another print)
        // nor passed over in silence; the rows around it still answer.
        {"a row of 16 fields", header + sixteen + "\n" + Row(Id('c'), "~QFCCCCCCCC") + "\n", true, "c",
         "[Ledger] index.tsv line 2 is damaged - passed over, the index will be rebuilt from the records\n"},
        {"a check that does not match", header + RowColumns(Id('b'), "~QFBBBBBBBB") + "\t00000000\n", true, "",
         "[Ledger] index.tsv line 2 is damaged - passed over, the index will be rebuilt from the records\n"},
        // A row of the older form has no check: it cannot be told from a
        // damaged one, alone or among checked rows.
        {"an older row among checked ones", header + Row(Id('b'), "~QFBBBBBBBB") + "\n" + older + "\n", true, "b",
         "[Ledger] index.tsv line 3 is of an older form without a check - passed over, the index will be rebuilt "
         "from the records\n"},
        {"a comment line", header + Row(Id('b'), "~QFBBBBBBBB") + "\n# comment\n", true, "b",
         "[Ledger] index.tsv line 3 is damaged - passed over, the index will be rebuilt from the records\n"},
        {"a last row cut short", header + Row(Id('b'), "~QFBBBBBBBB") + "\n" + Row(Id('c'), "~QFCCCCCCCC"), true, "b",
         "[Ledger] index.tsv line 3 is damaged - passed over, the index will be rebuilt from the records\n"},
        // A hash of 17 digits, sealed with its check as the writer seals: one
        // bad row among good ones spoils none of them.
        {"a sealed row with a long hash between good ones",
         header + Row(Id('a'), "~QFAAAAAAAA") + "\n" + longHash + "\t" +
             [&] {
                 char check[16];
                 std::snprintf(check, sizeof check, "%08lx", PrintIndexRowCheck(longHash));
                 return std::string(check);
             }() + "\n" + Row(Id('c'), "~QFCCCCCCCC") + "\n",
         true, "ac", "[Ledger] index.tsv line 3 is damaged - passed over, the index will be rebuilt from the records\n"},
        {"empty lines", header + "\n" + Row(Id('a'), "~QFAAAAAAAA") + "\n\n", true, "a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LedgerForgetIndexCache();
        WriteIndex(c.text);
        std::vector<PrintIndexRow> rows;
        testing::internal::CaptureStdout();
        const bool loads = LedgerLoadIndex(rows);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(loads, c.loads);
        std::string ids;
        for (const PrintIndexRow& row : rows) ids += row.printId[0];
        EXPECT_EQ(ids, c.ids);
        if (!rows.empty()) {
            EXPECT_EQ(rows[0].recordPath, "records/2026/12/" + rows[0].printId + ".json");
        }
    }

    // A search over an index that does not load rebuilds it once from the
    // records (none here); over a header-only index it never rebuilds.
    fs::create_directories(Ledger() + "/records");
    WriteIndex(Row(Id('a'), "~QFAAAAAAAA") + "\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerFindByPrintRef("~QFAAAAAAAA").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ledger] rebuilt index from 0 records\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerFindByPrintRef("~QFAAAAAAAA").empty());
    PrintIndexRow row;
    EXPECT_FALSE(LedgerHasPrintId(Id('a'), row));
    EXPECT_TRUE(LedgerFindByFingerprint("0123456789abcdef").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A row passed over is given back by one rebuild from the records; the
    // rows that read answer meanwhile, and when the rebuild cannot be made
    // the search still answers from them, without trying again.
    WriteSimpleRecord(Id('a'));
    WriteSimpleRecord(Id('b'));
    WriteIndex(header + Row(Id('a'), "~QFaaaaaaaa") + "\n" + sixteen + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerFindByPrintRef("~QFbbbbbbbb").size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] index.tsv line 3 is damaged - passed over, the index will be rebuilt from the records\n"
              "[Ledger] rebuilt index from 2 records\n");
    fs::rename(Ledger() + "/records", Ledger() + "/records.away");
    WriteIndex(header + Row(Id('a'), "~QFaaaaaaaa") + "\n" + sixteen + "\n");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LedgerFindByPrintRef("~QFaaaaaaaa").size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] index.tsv line 3 is damaged - passed over, the index will be rebuilt from the records\n");
    fs::rename(Ledger() + "/records.away", Ledger() + "/records");
}

TEST_F(LedgerIndexTest, SearchesCompareExactly) {
    WriteIndex(std::string(kLedgerIndexHeader) + "\n" + Row(Id('a'), "~QFAbCdEfGh", "00000000000000aa", "") + "\n" +
               Row(Id('b'), "~QFBBBBBBBB", "00000000000000bb", "1111111111111111") + "\n" +
               Row(Id('a'), "~QFAbCdEfGh", "00000000000000cc", "") + "\n");
    EXPECT_EQ(LedgerFindByPrintRef("~QFAbCdEfGh").size(), 2u);
    EXPECT_TRUE(LedgerFindByPrintRef("~QFABCDEFGH").empty());
    EXPECT_TRUE(LedgerFindByPrintRef("").empty());
    ASSERT_EQ(LedgerFindByFileId(0xbb).size(), 1u);
    EXPECT_EQ(LedgerFindByFileId(0xbb)[0].printId, Id('b'));
    EXPECT_EQ(LedgerFindByFingerprint("1111111111111111").size(), 1u);
    EXPECT_TRUE(LedgerFindByFingerprint("").empty());
    PrintIndexRow row;
    ASSERT_TRUE(LedgerHasPrintId(Id('a'), row));
    EXPECT_EQ(row.outputHash, "00000000000000aa");  // the first of the two

    // A hash of 0 and empty keys never touch the disk: no rebuild, no file.
    fs::remove(Ledger() + "/index.tsv");
    fs::create_directories(Ledger() + "/records");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerFindByFileId(0).empty());
    EXPECT_FALSE(LedgerHasPrintId("", row));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(Ledger() + "/index.tsv"));
}

// A row lost from an index that still loads comes back through the mark;
// the cache follows the file as it is appended to and replaced.
TEST_F(LedgerIndexTest, MarkAndCacheFollowTheFileOnDisk) {
    WriteSimpleRecord(Id('a'));
    WriteSimpleRecord(Id('b'));
    WriteIndex(std::string(kLedgerIndexHeader) + "\n" + Row(Id('a'), "~QFaaaaaaaa") + "\n");
    // It loads, but a search that misses finds a record without its row.
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerFindByPrintRef("~QFbbbbbbbb").size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] index.tsv lists 1 of 2 records - rebuilding from the records\n"
              "[Ledger] rebuilt index from 2 records\n");

    WriteIndex(std::string(kLedgerIndexHeader) + "\n" + Row(Id('a'), "~QFaaaaaaaa") + "\n");
    ASSERT_TRUE(LedgerMarkIndexNeedsRebuild(Ledger()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerFindByPrintRef("~QFbbbbbbbb").size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ledger] rebuilt index from 2 records\n");
    EXPECT_FALSE(LedgerIndexNeedsRebuild(Ledger()));

    // An append to the cached file is seen by the next search.
    ASSERT_TRUE(LedgerAppendLine(Ledger() + "/index.tsv", Row(Id('c'), "~QFcccccccc")));
    EXPECT_EQ(LedgerFindByPrintRef("~QFcccccccc").size(), 1u);
    // So is a file of the same size put in its place.
    std::string text = ReadTextFile(Ledger() + "/index.tsv");
    const std::string before = Row(Id('c'), "~QFcccccccc"), after = Row(Id('c'), "~QFdddddddd");
    ASSERT_EQ(before.size(), after.size());
    text.replace(text.find(before), before.size(), after);
    WriteIndex(text);
    EXPECT_TRUE(LedgerFindByPrintRef("~QFcccccccc").empty());
    EXPECT_EQ(LedgerFindByPrintRef("~QFdddddddd").size(), 1u);

    JsonValue record;
    ASSERT_TRUE(LedgerLoadRecord(LedgerFindByPrintRef("~QFaaaaaaaa").at(0), record));
    EXPECT_EQ(record["printId"].text(), Id('a'));
    PrintIndexRow missing;
    missing.recordPath = "records/none.json";
    EXPECT_FALSE(LedgerLoadRecord(missing, record));
    EXPECT_EQ(record["printId"].text(), Id('a'));  // untouched
}

TEST_F(LedgerIndexTest, CountRecordsWalksTheFolder) {
    WriteSimpleRecord(Id('a'));
    WriteRecord("records/2026/11/x.JSON", "{}");
    WriteIndex(std::string(kLedgerIndexHeader) + "\n");
    ASSERT_TRUE(WriteTextFile(Ledger() + "/loose.json", "{}"));
    const LedgerFolderStats stats = LedgerCountRecords();
    EXPECT_TRUE(stats.walked);
    EXPECT_EQ(stats.records, 1);
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Ledger()))
        if (entry.is_regular_file()) bytes += entry.file_size();
    EXPECT_EQ(stats.bytes, bytes);
    fs::remove_all(Ledger());
    EXPECT_FALSE(LedgerCountRecords().walked);
}

// A rebuild whose write fails (a full disk) reports it, keeps the old index
// whole, leaves no temporary file and marks the index for the next search.
TEST_F(LedgerIndexTest, FailedRebuildWriteKeepsTheOldIndex) {
    for (int i = 0; i < 30; ++i) WriteSimpleRecord(std::string(30, 'a') + std::to_string(10 + i));
    const std::string old = std::string(kLedgerIndexHeader) + "\n" + Row(Id('z'), "~QFzzzzzzzz") + "\n";
    WriteIndex(old);
    const int status = InChild([] {
        ScopedFileSizeLimit limit(1024);
        if (!limit.ok()) return 2;
        return LedgerRebuildIndex() == -1 ? 0 : 1;
    });
    ASSERT_NE(status, 2) << "no file-size limit";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadTextFile(Ledger() + "/index.tsv"), old);
    EXPECT_TRUE(LedgerIndexNeedsRebuild(Ledger()));
    for (const auto& entry : fs::directory_iterator(Ledger()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    // The next search rebuilds and finds every record.
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerFindByPrintRef("~QFaaaaaaaa").size(), 30u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ledger] rebuilt index from 30 records\n");
}
