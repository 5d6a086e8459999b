// Recording prints in a temporary home: the record, the index row, the
// source rows and the needs-rebuild mark; every refusal and failure; the
// sidecar; recording an export's files and a single bounce.
#include "ledger/LedgerRecording.h"

#include "documents/Json.h"
#include "export/DeliveryCommit.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/LedgerRecover.h"
#include "ledger/PcmHash.h"
#include "ledger/PrintRecording.h"
#include "library/FileIdRegistry.h"
#include "model/AtomicWrite.h"
#include "model/HexId.h"
#include "platform/FileDescriptor.h"
#include "support/ChildProcess.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own per-user folder, and so its own ledger.
class LedgerRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string before setenv runs, because setenv may invalidate the
        // pointer getenv returned. An unset variable is kept as an empty string.
        saved_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("XDG_DATA_HOME", home_.str().c_str(), 1);
        unsetenv("USERNAME");
        unsetenv("COMPUTERNAME");
    }
    void TearDown() override { setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

    // Describes half a second of output with the session's lists attached: 0.5 s at 48000 Hz is
    // 24000 frames. The lists are borrowed pointers into gDocument, so the result is good only
    // while the Document stays as it is. An empty path gives an empty name, which the tests
    // without an output file rely on.
    PrintOutputInfo Info(const std::string& outputPath) {
        PrintOutputInfo info;
        // Called before the assignments below, so that whatever it fills in cannot overwrite them.
        FillPrintPaths(info);
        info.operation = "export_clip";
        info.outputPath = outputPath;
        info.outputName = fs::path(outputPath).stem().string();
        info.durationSec = 0.5f;
        info.frames = 24000;
        info.events = &gDocument.events.Items();
        info.results = &gDocument.results.Items();
        info.bannedFileIds = &gDocument.bannedFileIds;
        return info;
    }

    // The tests spell out the ledger's place themselves, from the folder SetUp puts in
    // XDG_DATA_HOME, so a change in where recording writes shows up as missing files.
    std::string Ledger() const { return home_.str() + "/Quillfen/Prints"; }

    // Members are built before SetUp runs, so the path exists by the time the environment is
    // pointed at it. Exported files go to a separate folder, which keeps the listings of either
    // one free of the other's files.
    ScopedTempDir home_{"qf-ledger-home"};
    ScopedTempDir out_{"qf-ledger-out"};
    LedgerSessionFixture session_;

private:
    std::string saved_;
};

} // namespace

TEST_F(LedgerRecordingTest, WritesRecordIndexRowAndSourceRows) {
    const std::string wav = out_ / "Door.wav";
    ASSERT_TRUE(WriteSine(wav, 0.5, 2));
    const PrintIdentity id = CountingIdentity(0x10);
    std::string json;
    // GoogleTest allows one stdout capture at a time, so each capture here is ended by
    // GetCapturedStdout before the next begins. The log line is compared whole, including the
    // source count and the relative record path.
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRecordPrint(id, Info(wav), &json), id.printId);
    const std::string log = testing::internal::GetCapturedStdout();
    // The year and month folders come from the creation time, 2026-12-13, and the file name from
    // the print id. The index keeps this relative form, without the ledger's own path.
    const std::string relative = "records/2026/12/" + id.printId + ".json";
    EXPECT_EQ(log, "[Ledger] recorded " + id.printRef + " (export_clip) - 6 sources → " + relative + "\n");

    // The text handed back through the pointer must be the file's text byte for byte.
    EXPECT_EQ(ReadTextFile(Ledger() + "/" + relative), json);
    const JsonValue record = ParseJsonText(json);
    EXPECT_EQ(record["createdUTC"].text(), "2026-12-13T10:00:00Z");
    // Size and hash are worked out again from the file on disk, so the record is compared with the
    // output itself and not with what the caller claimed.
    uint64_t hash = 0, size = 0;
    ASSERT_TRUE(ComputeFileId(wav, hash, size));
    EXPECT_EQ(record["outputHash"].text(), HexId64(hash));
    EXPECT_EQ(record["outputSize"].text(), std::to_string(size));
    EXPECT_EQ(record["audioFingerprint"]["pcmHash"].text(), HexId64(ComputePcmHash(wav)));

    const std::vector<std::string> index = TextLines(ReadTextFile(Ledger() + "/index.tsv"));
    // One line for the header and one for the print just recorded.
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0], "#qf_print_index\tv1");
    const std::vector<std::string> row = TabColumns(index[1]);
    // Columns 0 to 17; the last one holds the check over the row, and the assertions below stop at
    // column 16, the record's path.
    ASSERT_EQ(row.size(), 18u);  // and the row's check
    EXPECT_EQ(row[0], id.printId);
    EXPECT_EQ(row[1], id.printRef);
    EXPECT_EQ(row[2], "2026-12-13T10:00:00Z");
    EXPECT_EQ(row[4], "Door");
    // 0.5 is exact in binary, so the float in the print's info comes out as this short text with
    // no rounding digits.
    EXPECT_EQ(row[6], "0.5");
    EXPECT_EQ(row[11], "Reel 3");
    EXPECT_EQ(row[14], HexId64(hash));
    EXPECT_EQ(row[15], HexId64(ComputePcmHash(wav)));
    EXPECT_EQ(row[16], relative);

    // Without a session there are no library roots, but the rows are there.
    const std::vector<std::string> sources = TextLines(ReadTextFile(Ledger() + "/sources.tsv"));
    EXPECT_EQ(sources[0], "#qf_print_sources\tv1");
    // The six rows are the same six sources the log line counted.
    EXPECT_EQ(sources.size(), 1u + 6u) << "sources rows";
    // The two tabs in a row after the role are the empty library column, index 5, which stays
    // blank because this print was given no session.
    EXPECT_EQ(sources[1], id.printId + "\t00000000000000a1\t1111222233334444\t48044\tprimary\t\t/lib/Foley/Door.wav");

    // An undisturbed recording takes its own rebuild mark away again and releases the index lock,
    // so neither is left for the next reader to act on.
    EXPECT_FALSE(LedgerIndexNeedsRebuild(Ledger()));
    EXPECT_FALSE(fs::exists(Ledger() + "/index.lock"));
}


// A writer's own fingerprint is recorded as given: the file is not read back
// for it (a file whose samples hash otherwise shows which one was used).
TEST_F(LedgerRecordingTest, TheWritersFingerprintIsRecordedWithoutReadingTheFileBack) {
    const std::string wav = out_ / "Taken.wav";
    ASSERT_TRUE(WriteSine(wav, 0.5, 2));
    // The leading zero matters: the record and the index must both show sixteen digits, not
    // fifteen.
    const uint64_t given = 0x0123456789abcdefull;
    ASSERT_NE(ComputePcmHash(wav), given);
    PrintOutputInfo info = Info(wav);
    // A fingerprint set here takes the place of the one that would be computed from the file's
    // samples.
    info.pcmHash = given;
    const PrintIdentity id = CountingIdentity(0x20);
    std::string json;
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRecordPrint(id, info, &json), id.printId);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ParseJsonText(json)["audioFingerprint"]["pcmHash"].text(), "0123456789abcdef");
    const std::vector<std::string> index = TextLines(ReadTextFile(Ledger() + "/index.tsv"));
    ASSERT_EQ(index.size(), 2u);
    // Column 15 of the index must agree with the record, since both describe the same fingerprint.
    EXPECT_EQ(TabColumns(index[1])[15], "0123456789abcdef");
}
TEST_F(LedgerRecordingTest, SourceRowsNameTheirLibrary) {
    // The info below keeps a pointer to this snapshot, so it has to live until the recording is
    // done.
    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    PrintOutputInfo info = Info("");
    info.session = &snapshot;
    testing::internal::CaptureStdout();
    // The third argument, which receives the record's text, may be left out.
    ASSERT_FALSE(LedgerRecordPrint(CountingIdentity(1), info).empty());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - 6 sources → "), std::string::npos);
    const std::vector<std::string> sources = TextLines(ReadTextFile(Ledger() + "/sources.tsv"));
    ASSERT_EQ(sources.size(), 7u);
    // Starts at 1 to pass over the header. Column 5 is the one that stays empty when no session is
    // given.
    for (size_t i = 1; i < sources.size(); ++i) EXPECT_EQ(TabColumns(sources[i])[5], "Foley") << sources[i];
}

TEST_F(LedgerRecordingTest, RefusedIdentitiesTouchNothing) {
    // One id too short, one too long, one of the right length (30 + 2 = 32) that holds a slash,
    // and one in upper case. The id becomes a file name, so a slash would change the folder the
    // record lands in.
    for (const std::string& printId : {std::string(31, 'a'), std::string(33, 'a'), std::string(30, 'a') + "/x",
                                       std::string(32, 'A')}) {
        PrintIdentity bad = CountingIdentity(1);
        bad.printId = printId;
        testing::internal::CaptureStdout();
        EXPECT_EQ(LedgerRecordPrint(bad, Info("")), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ledger] refusing to record: invalid print identity\n");
    }
    // The identity is checked before any folder is made, so a refusal leaves not even an empty
    // ledger behind.
    EXPECT_FALSE(fs::exists(Ledger()));
}

TEST_F(LedgerRecordingTest, NoDataFolderNoLedger) {
    // Both variables have to go: with XDG_DATA_HOME unset, the XDG rules fall back to a folder
    // under HOME.
    unsetenv("XDG_DATA_HOME");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("HOME");
    testing::internal::CaptureStdout();
    // EXPECT and not ASSERT, so that a failure still reaches the line that puts HOME back for the
    // tests that follow.
    EXPECT_EQ(LedgerRecordPrint(CountingIdentity(1), Info("")), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ledger] no app data dir - print not recorded\n");
    setenv("HOME", home.c_str(), 1);
}

TEST_F(LedgerRecordingTest, EmptyOutputPathAndNoLists) {
    PrintOutputInfo info = Info("");
    // Null lists are allowed and count as empty: the print is recorded with 0 sources.
    info.events = nullptr;
    info.results = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_FALSE(LedgerRecordPrint(CountingIdentity(1), info).empty());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - 0 sources → "), std::string::npos);
    const std::vector<std::string> row = TabColumns(TextLines(ReadTextFile(Ledger() + "/index.tsv"))[1]);
    // With no output path there is no file to read, so the content hash and the fingerprint stay
    // blank instead of holding the hash of nothing.
    EXPECT_EQ(row[14], "");
    EXPECT_EQ(row[15], "");
    // The sources file is still created, holding its header alone.
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/sources.tsv")).size(), 1u);
}

TEST_F(LedgerRecordingTest, ExistingEmptyIndexGetsNoHeader) {
    fs::create_directories(Ledger());
    // The header goes in only when the index file is created. A file that exists but is empty gets
    // the row as its first line, so the row is found at index 0 here and not at 1.
    ASSERT_TRUE(WriteTextFile(Ledger() + "/index.tsv", ""));
    testing::internal::CaptureStdout();
    const PrintIdentity id = CountingIdentity(1);
    ASSERT_FALSE(LedgerRecordPrint(id, Info("")).empty());
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> index = TextLines(ReadTextFile(Ledger() + "/index.tsv"));
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(TabColumns(index[0])[0], id.printId);
}

TEST_F(LedgerRecordingTest, FailuresBeforeTheIndex) {
    // The records folder cannot be made: a file stands where it should be.
    fs::create_directories(Ledger());
    ASSERT_TRUE(WriteTextFile(Ledger() + "/records", "x"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRecordPrint(CountingIdentity(1), Info("")), "");
    // rfind with position 0 tests for a prefix; the rest of the line depends on the temporary path
    // and the system's message.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[Ledger] cannot create records dir: ", 0), 0u);
    // The blocking file is cleared so that the next case fails at its own step and not at this
    // one.
    fs::remove(Ledger() + "/records");

    // The record cannot be written: a folder stands at its path.
    const PrintIdentity id = CountingIdentity(2);
    const std::string recordPath = Ledger() + "/records/2026/12/" + id.printId + ".json";
    // This also makes the year and month folders, so creating the records folder succeeds and only
    // putting the record in place can fail.
    fs::create_directories(recordPath);
    testing::internal::CaptureStdout();
    // A marker value: the caller's string may be written only when the record is in place, and it
    // must survive a failure unchanged.
    std::string json = "untouched";
    EXPECT_EQ(LedgerRecordPrint(id, Info(""), &json), "");
    // The system's reason rides along.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] record write FAILED: " + recordPath + " (Is a directory)\n");
    EXPECT_EQ(json, "untouched");
    // The index is touched after the record is stored, so a failed record can leave no row that
    // points at nothing.
    EXPECT_FALSE(fs::exists(Ledger() + "/index.tsv"));
    EXPECT_FALSE(fs::exists(recordPath + ".tmp"));
    fs::remove(recordPath);

    // A full disk (a file-size limit, in a child) names itself too.
    int pipeEnds[2];
    // Capturing stdout in this process would not separate out the child's log, so the child sends
    // it back through a pipe.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int status = InChild([&] {
        // 64 bytes is less than any record needs. The limit applies to regular files and not to
        // pipes, so the child's log still gets through.
        ScopedFileSizeLimit limit(64);
        if (!limit.ok()) return 2;
        // Anything left in the stdio buffer at the fork is pushed out to the old stdout first;
        // otherwise it would turn up in the pipe as part of the log.
        std::fflush(stdout);
        if (::dup2(pipeEnds[1], STDOUT_FILENO) < 0) return 3;
        const bool refused = LedgerRecordPrint(CountingIdentity(3), Info("")).empty();
        // Output to a pipe is buffered in blocks, so it is flushed here before the child ends.
        std::fflush(stdout);
        // The exit code tells the cases apart: 0 the recording was refused as it should be, 1 it
        // went through, 2 the limit could not be set, 3 the redirect failed.
        return refused ? 0 : 1;
    });
    ::close(pipeEnds[1]);
    std::string log;
    char buffer[4096];
    // Reads until end of file, which comes only once every write end is closed. The child has
    // ended and this process closed its own end just above; with that end open the loop would wait
    // forever.
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) log.append(buffer, static_cast<size_t>(n));
    ::close(pipeEnds[0]);
    ASSERT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[Ledger] record write FAILED: "), std::string::npos) << log;
    EXPECT_NE(log.find(" (File too large)\n"), std::string::npos) << log;
}

TEST_F(LedgerRecordingTest, UnlockedAppendLeavesTheRebuildMark) {
    const LedgerLockTiming saved = gLedgerLockTiming;
    // The writer gives up after 100 ms, while a lock counts as stale only after 60 s. The lock
    // made below is therefore seen as held by a live peer and is not cleared away.
    gLedgerLockTiming.giveUpAfter = 100ms;
    gLedgerLockTiming.staleAge = 60000ms;
    fs::create_directories(Ledger() + "/index.lock");  // held by a peer
    testing::internal::CaptureStdout();
    const PrintIdentity id = CountingIdentity(1);
    EXPECT_EQ(LedgerRecordPrint(id, Info("")), id.printId);
    const std::string log = testing::internal::GetCapturedStdout();
    // The timing is global, so it is put back before the checks, whatever they find.
    gLedgerLockTiming = saved;
    EXPECT_NE(log.find("[Ledger] index lock busy - appending unlocked (rebuild will heal)\n"), std::string::npos);
    // Giving up on the lock does not lose the row: header and row are both there, and the mark
    // covers the risk of having appended beside another writer.
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/index.tsv")).size(), 2u);
    EXPECT_TRUE(LedgerIndexNeedsRebuild(Ledger()));
    EXPECT_TRUE(fs::exists(Ledger() + "/index.lock"));  // the peer's marker stays

    // A failed index append marks it too.
    ASSERT_TRUE(LedgerTakeIndexRebuildMark(Ledger()));
    fs::remove_all(Ledger() + "/index.lock");
    fs::remove(Ledger() + "/index.tsv");
    // A folder under the index's name makes the append fail, whatever rights the test runs with.
    fs::create_directory(Ledger() + "/index.tsv");
    testing::internal::CaptureStdout();
    // The id is still returned: the record itself is stored, and a rebuild can restore the row
    // from it.
    EXPECT_EQ(LedgerRecordPrint(CountingIdentity(2), Info("")), CountingIdentity(2).printId);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "[Ledger] index append failed (record is safe; rebuild will heal)\n"),
              std::string::npos);
    EXPECT_TRUE(LedgerIndexNeedsRebuild(Ledger()));
}

// A rebuild by another program that ran while this writer waited for the
// lock has indexed its record already: the writer adds no second row.
TEST_F(LedgerRecordingTest, RowsARebuildWroteMeanwhileAreNotAppendedTwice) {
    const PrintIdentity id = CountingIdentity(0x50);
    const std::string record = Ledger() + "/records/2026/12/" + id.printId + ".json";
    fs::create_directories(Ledger());
    // The index starts with its header only, so each line beyond the first is a row added during
    // this test.
    ASSERT_TRUE(WriteTextFile(Ledger() + "/index.tsv", std::string(kLedgerIndexHeader) + "\n"));
    std::string recorded;
    std::thread writer;
    {
        LedgerIndexLock peer(Ledger());  // the other program's rebuild
        ASSERT_TRUE(peer.held());
        // Capture is started before the thread because it redirects stdout for the whole process.
        testing::internal::CaptureStdout();
        // The writer stores its record first and then waits for the lock held here. The loop below
        // waits for the record to appear, which shows the writer has got past that step.
        writer = std::thread([&] { recorded = LedgerRecordPrint(id, Info("")); });
        while (!fs::exists(record)) std::this_thread::sleep_for(1ms);
        // Only the id, the token and the path are filled in, yet that is enough for the writer to
        // see that its print is already listed.
        PrintIndexRow row;
        row.printId = id.printId;
        row.printRef = id.printRef;
        row.recordPath = "records/2026/12/" + id.printId + ".json";
        // The index is replaced as a whole while the lock is held, as a rebuild does. The lock is
        // released at the end of this block, before the join, so the writer can go on.
        ASSERT_TRUE(AtomicWriteFile(Ledger() + "/index.tsv",
                                    std::string(kLedgerIndexHeader) + "\n" + FormatPrintIndexRow(row) + "\n"));
    }
    writer.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorded, id.printId);
    // Header and one row: a second row for the same print would make it 3.
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/index.tsv")).size(), 2u);
    EXPECT_FALSE(LedgerIndexNeedsRebuild(Ledger()));
}

// A writer killed after installing its record and before appending its
// row used to leave a complete record with no index row and no mark, so
// the lookups trusted an index that lacked the print.
TEST_F(LedgerRecordingTest, WriterKilledBeforeItsRowLeavesTheLedgerMarked) {
    fs::create_directories(Ledger());
    // Holding the index's flock keeps the writer waiting right after it has
    // installed its record: the moment it is killed.
    FileDescriptor held(::open((Ledger() + "/index.flock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(held.fd, 0);
    // This lock is on the test's own open file, so the writer's attempt to lock the same file
    // through its own open has to wait.
    ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);
    const PrintIdentity id = CountingIdentity(0x30);
    const std::string record = Ledger() + "/records/2026/12/" + id.printId + ".json";
    // Empties the stdio buffers so that the child does not inherit pending text and print it a
    // second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        LedgerRecordPrint(id, Info(""));
        // Leaves without running destructors or test teardown in the child, which would delete the
        // temporary folders the parent still uses.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Waits for the record at most 6000 times 5 ms, about 30 s, so a writer that never gets there
    // fails the test instead of hanging it.
    for (int i = 0; i < 6000 && !fs::exists(record); ++i) std::this_thread::sleep_for(5ms);
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before going on, so it is certain that it no longer runs and can add
    // nothing to the ledger.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The fork gave the child a copy of this descriptor, and a flock lasts until the last copy is
    // closed. With the child gone this is the last one, so the lock is free for the recording
    // further down.
    held.Close();

    ASSERT_TRUE(fs::exists(record));
    // The row must be missing here, or the mark checked next would prove nothing.
    EXPECT_EQ(ReadTextFile(Ledger() + "/index.tsv").find(id.printId), std::string::npos);
    EXPECT_TRUE(LedgerIndexNeedsRebuild(Ledger()));
    // The rebuild takes the dead writer's mark with the plain one.
    EXPECT_TRUE(LedgerTakeIndexRebuildMark(Ledger()));
    EXPECT_FALSE(LedgerIndexNeedsRebuild(Ledger()));

    // A writer that finishes leaves no mark behind.
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRecordPrint(CountingIdentity(0x31), Info("")), CountingIdentity(0x31).printId);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(LedgerIndexNeedsRebuild(Ledger()));
    // Looks at the file names as well as the answer above, so that a leftover pending mark is
    // caught even if the rebuild check overlooks it.
    for (const auto& entry : fs::directory_iterator(Ledger()))
        EXPECT_EQ(entry.path().filename().string().rfind("index.pending-", 0), std::string::npos) << entry.path();
}

namespace {

// A record's temporary file, as a writer killed mid-write leaves it.
void StartRecordWrite(const std::string& target) {
    std::string temp, why;
    // The descriptor is left open on purpose: the process is killed while it still holds its
    // half-written file.
    const int fd = CreateTempFileFor(target, temp, why);
    // A partial record is enough, since it is never read. The negation uses up write's result,
    // which the C library may mark as one that must not be ignored.
    if (fd >= 0) (void)!::write(fd, "{\"printId\":", 12);
}

} // namespace

// Temporary record files of killed writers used to stay forever: every
// record has a name of its own, so no later write of it cleared them. The
// next recording removes them, in every month's folder, and leaves a live
// writer's temporary file alone.
TEST_F(LedgerRecordingTest, TemporaryRecordsOfKilledWritersAreRemoved) {
    const std::string thisMonth = Ledger() + "/records/2026/12/";
    // A folder the recording below does not write to, because its print belongs to 2026/12. It
    // shows that the clearing goes beyond the current month.
    const std::string lastYear = Ledger() + "/records/2025/01/";
    fs::create_directories(thisMonth);
    fs::create_directories(lastYear);
    RunInKilledChild(StartRecordWrite, thisMonth + CountingIdentity(0x40).printId + ".json");
    RunInKilledChild(StartRecordWrite, lastYear + CountingIdentity(0x41).printId + ".json");
    std::string liveTemp, why;
    // The descriptor stays open in this process until the test ends, which makes this the
    // temporary file of a writer still at work.
    FileDescriptor live(CreateTempFileFor(lastYear + CountingIdentity(0x42).printId + ".json", liveTemp, why));
    ASSERT_GE(live.fd, 0) << why;
    auto temporaries = [&] {
        std::vector<std::string> names;
        for (const std::string& folder : {thisMonth, lastYear})
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().filename().string().find(".json.tmp-") != std::string::npos)
                    names.push_back(entry.path().string());
        return names;
    };
    // Two from the killed children and one live; without this check an empty folder at the end
    // could pass for a successful clearing.
    ASSERT_EQ(temporaries().size(), 3u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRecordPrint(CountingIdentity(0x43), Info("")), CountingIdentity(0x43).printId);
    testing::internal::GetCapturedStdout();
    // Only the live writer's file remains, though it lies in the same folder as one that was
    // removed.
    EXPECT_EQ(temporaries(), std::vector<std::string>{liveTemp});
}

TEST_F(LedgerRecordingTest, SidecarLayout) {
    // Records go in as they are, without being indented again, and the braces around them stand on
    // lines of their own. The text is compared in full, time included, so the layout cannot shift
    // unnoticed.
    EXPECT_EQ(BuildSidecarJson({"{\n  \"a\": 1\n}\n"}),
              "{\n\"qf_prints_sidecar\": 1,\n\"app\": \"Quillfen\",\n\"createdUTC\": \"2026-12-13T10:00:00Z\",\n"
              "\"records\": [\n{\n  \"a\": 1\n}\n]\n}\n");
    const std::string two = BuildSidecarJson({"{\n}\n", "{\n}\n"});
    // The comma between two records stands on its own line, because each record's text already
    // ends in a newline. No comma follows the last one, or the JSON would not parse.
    EXPECT_NE(two.find("[\n{\n}\n,\n{\n}\n]\n}\n"), std::string::npos);
    EXPECT_TRUE(ParseJsonText(two)["records"].IsArray());
    EXPECT_EQ(ParseJsonText(two)["records"].elements().size(), 2u);
}

// The sidecar goes beside an export's files only with a folder, a name and
// records to put in it; then it is put in place with the delivery, or, when
// it cannot be written, said so while the delivery goes on without it.
TEST_F(LedgerRecordingTest, SidecarPutInPlaceWithTheDelivery) {
    const std::string wav = out_ / "Mix.wav";
    ASSERT_TRUE(WriteSine(wav, 0.25, 2));
    const std::string delivered = out_ / "Delivered";
    fs::create_directories(delivered);
    // Prepares a one-file export with the given id. Preparing only builds the texts; the ledger
    // and the folder are written when the delivery is committed.
    auto prepare = [&](uint8_t id, const std::string& folder, const std::string& baseName) {
        const WrittenFileRecord mix{wav, CountingIdentity(id), "mixdown", "stereo", 2, 48000, 24, 0.25, 0.0, ""};
        return PrepareExportPrints({mix}, "export", folder, baseName);
    };
    auto entries = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted to make them
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    };

    struct Case {
        const char* name;
        PreparedExportPrints prints;
        // How many prints the commit should report. Without a folder or a name the print is still
        // recorded and only the sidecar is dropped; without records there is nothing to count.
        int32_t recorded;
    };
    std::vector<Case> none;
    // Each case is prepared in full and then has one part emptied, so the missing sidecar can be
    // put down to that part alone.
    none.push_back({"no folder", prepare(0x60, delivered, "x"), 1});
    none.back().prints.folder.clear();
    none.push_back({"no name", prepare(0x61, delivered, "x"), 1});
    none.back().prints.baseName.clear();
    none.push_back({"no records", prepare(0x62, delivered, "x"), 0});
    none.back().prints.prints.clear();
    for (const Case& c : none) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.prints.SidecarPath(), "");
        DeliveryTransaction delivery(delivered);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CommitDeliveryWithPrints(delivery, c.prints), c.recorded);
        // Leaving the sidecar out for one of these reasons is normal and is not logged, unlike a
        // failed write.
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("sidecar"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(delivered));
    }

    {
        DeliveryTransaction delivery(delivered);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CommitDeliveryWithPrints(delivery, prepare(0x63, delivered, "Reel 3")), 1);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[Ledger] sidecar: 1 record(s) → " + delivered + "/Reel 3.qfprints.json\n"), std::string::npos)
            << log;
        // The delivery stages its files before moving them into place, so any leftover would
        // appear beside the sidecar here.
        EXPECT_EQ(entries(delivered), std::vector<std::string>{"Reel 3.qfprints.json"}) << "nothing staged is left";
        const JsonValue sidecar = ParseJsonText(ReadTextFile(delivered + "/Reel 3.qfprints.json"));
        ASSERT_EQ(sidecar["records"].elements().size(), 1u);
        // The operation joins the export's name and the file's kind: export and mixdown give
        // export_mixdown.
        EXPECT_EQ(sidecar["records"][0]["operation"].text(), "export_mixdown");
    }
    {
        // Its folder gone: the delivery still commits and records its print.
        DeliveryTransaction delivery(delivered);
        testing::internal::CaptureStdout();
        // The sidecar's folder is one that does not exist, while the delivery's own folder does,
        // so only the sidecar can fail.
        EXPECT_EQ(CommitDeliveryWithPrints(delivery, prepare(0x64, delivered + "/missing", "Reel 3")), 1);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[Ledger] sidecar write failed (export unaffected): " + delivered +
                           "/missing/Reel 3.qfprints.json (No such file or directory)\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("[Ledger] sidecar: "), std::string::npos);
        // The sidecar of the previous block is still the only entry: the failed one left no
        // partial file.
        EXPECT_EQ(entries(delivered), std::vector<std::string>{"Reel 3.qfprints.json"});
    }
}

// An export's snapshot that cannot go into the ledger is said, and the
// delivery stands committed with its sidecar (which carries the snapshot);
// no record is left in the ledger naming a snapshot the ledger lacks.
TEST_F(LedgerRecordingTest, ASnapshotThatCannotBeStoredLeavesTheDeliveryCommitted) {
    const std::string wav = out_ / "Mix.wav";
    ASSERT_TRUE(WriteSine(wav, 0.25, 2));
    const std::string delivered = out_ / "Delivered";
    fs::create_directories(delivered);
    fs::create_directories(Ledger());
    // A plain file where the snapshots folder belongs keeps the snapshot from being stored.
    ASSERT_TRUE(WriteTextFile(Ledger() + "/snapshots", "not a folder"));
    const WrittenFileRecord mix{wav, CountingIdentity(0x65), "mixdown", "stereo", 2, 48000, 24, 0.25, 0.0, ""};
    DeliveryTransaction delivery(delivered);
    testing::internal::CaptureStdout();
    // The result counts ledger records and not delivered files, so it is 0 although the delivery
    // itself went through.
    EXPECT_EQ(CommitDeliveryWithPrints(delivery, PrepareExportPrints({mix}, "export", delivered, "Reel 3")), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Ledger] snapshot write FAILED: " + Ledger() + "/snapshots/"), std::string::npos) << log;
    EXPECT_NE(log.find("[Ledger] recorded 0 of 1 written file(s)"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(delivered + "/Reel 3.qfprints.json"));
    // Not even an empty records folder is left, so nothing in the ledger can name the absent
    // snapshot.
    EXPECT_FALSE(fs::exists(Ledger() + "/records"));
}

// The snapshot goes into the ledger with the records that name it: an
// export whose records folder cannot be made leaves no snapshot there, and
// one whose record cannot take its name leaves no temporary file behind.
TEST_F(LedgerRecordingTest, RecordsThatCannotBeFiledLeaveNoSnapshotOrTemporaryFile) {
    const std::string wav = out_ / "Mix.wav";
    ASSERT_TRUE(WriteSine(wav, 0.25, 2));
    const PrintIdentity id = CountingIdentity(0x66);
    const std::string recordPath = Ledger() + "/records/2026/12/" + id.printId + ".json";
    const struct {
        const char* what;
        std::function<void()> block;  // what stands in the records' way
        std::string said;
        // Whether the snapshot has already been stored by the time the failure comes.
        bool snapshotStays;
    } cases[] = {
        {"a file where the records folder goes", [&] { ASSERT_TRUE(WriteTextFile(Ledger() + "/records", "x")); },
         "[Ledger] cannot create records dir: ", false},
        {"a folder where the record goes", [&] { fs::create_directories(recordPath); },
         "[Ledger] record write FAILED: " + recordPath + " (Is a directory)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same id and the same paths, so the ledger is emptied before the next
        // obstacle is set up.
        fs::remove_all(Ledger());
        fs::create_directories(Ledger());
        // Runs after the ledger folder has been made again, since the obstacle has to stand inside
        // it.
        c.block();
        const std::string delivered = out_ / "Delivered";
        fs::remove_all(delivered);
        fs::create_directories(delivered);
        const WrittenFileRecord mix{wav, id, "mixdown", "stereo", 2, 48000, 24, 0.25, 0.0, ""};
        DeliveryTransaction delivery(delivered);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CommitDeliveryWithPrints(delivery, PrepareExportPrints({mix}, "export", delivered, "Reel 3")), 0);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_NE(log.find("[Ledger] recorded 0 of 1 written file(s)"), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(delivered + "/Reel 3.qfprints.json")) << "the sidecar carries the snapshot";
        size_t snapshots = 0;
        for (const auto& entry : fs::recursive_directory_iterator(Ledger())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << entry.path();
            // Counts what lies directly inside the snapshots folder; the folder itself has another
            // parent and is not counted. The comparison adds 0 or 1.
            snapshots += entry.path().parent_path().filename() == "snapshots";
        }
        // The two cases differ by order. The records folder is made before the snapshot is stored,
        // so failing there leaves none. A record that cannot take its name fails after that, so
        // the snapshot stays.
        EXPECT_EQ(snapshots, c.snapshotStays ? 1u : 0u);
    }
}

// Many files of one export, read side by side: each record carries its own
// file's content hash, size and fingerprint, whether the writer gave the
// fingerprint or the file is read back for it.
TEST_F(LedgerRecordingTest, EveryRecordOfAnExportDescribesItsOwnFile) {
    std::vector<WrittenFileRecord> files;
    for (int i = 0; i < 24; ++i) {
        const std::string wav = out_ / ("Clip " + std::to_string(i) + ".wav");
        // Each file differs in length (0.05 to 0.28 s) and pitch (200 to 1051 Hz), and mono
        // alternates with stereo. Results mixed up between files would therefore show as wrong
        // hashes or sizes.
        ASSERT_TRUE(WriteSine(wav, 0.05 + 0.01 * i, 1 + i % 2, 48000, 200.0 + 37.0 * i));
        WrittenFileRecord file{wav, CountingIdentity(static_cast<uint8_t>(0x80 + i)), "clip", "stereo", 1 + i % 2,
                               48000, 24, 0.05 + 0.01 * i, 1.0 * i, ""};
        // Every third file, 8 of the 24, brings its own fingerprint; the other 16 are read back.
        // Both ways must end in the same value.
        if (i % 3 == 0) file.pcmHash = ComputePcmHash(wav);
        files.push_back(file);
    }
    const PreparedExportPrints prepared = PrepareExportPrints(files, "export", out_.str(), "Reel 3");
    // The prepared prints keep the order of the files given, which the comparison by index below
    // depends on.
    ASSERT_EQ(prepared.prints.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        const PreparedPrint& print = prepared.prints[i];
        EXPECT_EQ(print.identity.printId, files[i].identity.printId);
        uint64_t hash = 0, size = 0;
        ASSERT_TRUE(ComputeFileId(files[i].path, hash, size));
        const JsonValue record = ParseJsonText(print.text);
        EXPECT_EQ(record["outputName"].text(), fs::path(files[i].path).stem().string());
        EXPECT_EQ(record["outputHash"].text(), HexId64(hash));
        EXPECT_EQ(record["outputSize"].text(), std::to_string(size));
        EXPECT_EQ(record["audioFingerprint"]["pcmHash"].text(), HexId64(ComputePcmHash(files[i].path)));
        // All records of the export name one shared snapshot, identified by its content.
        EXPECT_EQ(record["snapshot"].text(), PrintSnapshotId(prepared.snapshot));
        // The index row is prepared along with the record and must carry the same hash.
        EXPECT_EQ(print.row.outputHash, HexId64(hash));
        EXPECT_EQ(CheckPrintRecordText(print.text), PrintRecordCheck::Sound);
    }
}

TEST_F(LedgerRecordingTest, ExportPrintsAndTheirSidecar) {
    const std::string wav = out_ / "Door ~QF208H44RM.wav";
    ASSERT_TRUE(WriteSine(wav, 0.5, 2));
    fs::create_directories(out_ / "AAF");
    const std::string aaf = out_ / "AAF/Reel 3.aaf";
    ASSERT_TRUE(WriteTextFile(aaf, "not really an AAF"));
    gExportProvenance.deliveredClips = {{"Door", {0, 1}}};

    // The duration is chosen just short of two seconds to show how frames are derived: 1.99999
    // times 48000 is 95999.52, which is cut to 95999 and not rounded up to 96000.
    WrittenFileRecord clip{wav, CountingIdentity(0x10), "clip", "stereo", 2, 48000, 24, 1.99999, 12.0, ""};
    WrittenFileRecord composition{aaf, CountingIdentity(0x20), "aaf", "stereo", 2, 48000, 24, 30.0, 0.0, ""};
    // A file with no identity cannot be recorded. It is passed over and leaves the others alone,
    // hence 2 of 3 in the result and the log.
    WrittenFileRecord unminted{out_ / "Bed.wav", PrintIdentity(), "stem", "stereo", 2, 48000, 24, 1.0, 0.0, ""};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RecordExportPrints({clip, unminted, composition}, "export", out_.str(), "Reel 3"), 2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Ledger] recorded 2 of 3 written file(s)\n"), std::string::npos);

    // The sidecar goes beside the composition in the AAF folder, although the folder passed in is
    // its parent.
    const std::string sidecarText = ReadTextFile(out_ / "AAF/Reel 3.qfprints.json");
    const JsonValue sidecar = ParseJsonText(sidecarText);
    ASSERT_TRUE(sidecar.IsObject());
    // The number is 2 for a sidecar that carries snapshots; the plain one built from records
    // alone, tested above, says 1.
    EXPECT_EQ(GetJsonInt(sidecar, "qf_prints_sidecar", 0), 2);
    ASSERT_EQ(sidecar["records"].elements().size(), 2u);
    const JsonValue& first = sidecar["records"][0];
    EXPECT_EQ(first["operation"].text(), "export_clip");
    EXPECT_EQ(first["outputName"].text(), "Door ~QF208H44RM");
    EXPECT_EQ(first["frames"].text(), "95999");
    EXPECT_EQ(GetJsonInt(first, "minReaderVersion", 0), 2);
    // What the snapshot holds is not repeated in the record. A reader has to follow the snapshot
    // id to get it, which is why the record asks for reader version 2.
    EXPECT_FALSE(first.Has("events") || first.Has("results") || first.Has("session") || first.Has("fileRefs"));
    // Only the composition lists the delivered clips, as the second record shows.
    EXPECT_FALSE(first.Has("deliveredClips"));
    // The clip's own sources: the door event's two layers (one alloy), not
    // the rain event's pinned files outside the clip.
    std::vector<std::string> sources;
    // Each source is flattened to one line, so a mismatch in role, id, hash, size or library is
    // readable in a single comparison.
    for (const JsonValue& row : first["sources"].elements())
        sources.push_back(row["role"].text() + " " + row["fileId"].text() + " " + row["hash"].text() + " " +
                          row["size"].text() + " " + row["library"].text());
    EXPECT_EQ(sources, (std::vector<std::string>{"primary 00000000000000a1 1111222233334444 48044 Foley",
                                                 "alloyMid 00000000000000a2 5555666677778888 96044 Foley",
                                                 "alloyHigh 00000000000000a1 1111222233334444 48044 Foley"}));
    const JsonValue& second = sidecar["records"][1];
    EXPECT_EQ(second["operation"].text(), "export_aaf");
    EXPECT_EQ(second["deliveredClips"][0]["key"].text(), "Door");
    EXPECT_EQ(second["sources"].elements().size(), 6u) << "the composition is of the whole session";
    // Both name the one snapshot the sidecar carries, which holds the whole
    // Document and the export's settings.
    EXPECT_EQ(first["snapshot"].text(), second["snapshot"].text());
    ASSERT_EQ(sidecar["snapshots"].elements().size(), 1u);
    // The snapshot cut out of the sidecar is as long as the file in the ledger, so both places
    // store the same text.
    EXPECT_EQ(FindSidecarSnapshot(sidecarText, first["snapshot"].text()).size(),
              ReadTextFile(Ledger() + "/snapshots/" + first["snapshot"].text() + ".json").size());
    const JsonValue& snapshot = sidecar["snapshots"][0];
    EXPECT_EQ(snapshot["events"].elements().size(), 2u);
    EXPECT_EQ(snapshot["results"].elements().size(), 3u);
    EXPECT_EQ(snapshot["session"]["delivery"]["template"].text(), "bus declarations");
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/index.tsv")).size(), 3u);
    // The header, three rows for the clip's own sources and six for the whole session's: 10 lines.
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/sources.tsv")).size(), 1u + 3u + 6u);
}

// A rebuild killed after its last write into the new index, before it is
// in place, leaves the index short of the rows it was rebuilding; the mark
// it took at its start must outlive it, and the next export makes the index
// whole again without waiting for a search to miss.
TEST_F(LedgerRecordingTest, ARebuildKilledBeforeItsIndexIsInPlaceLeavesTheIndexToHeal) {
    // Enough records that the kill lands while the rebuild walks them.
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) {
        // Two blocks of 16 hex digits make the 32 an id needs, and the counter keeps them
        // distinct. The token takes digits 8 to 15: for i = 0 the first block is 0000000000007000,
        // which gives 00007000.
        const std::string id = HexId64(0x7000 + i) + HexId64(i);
        const std::string path = Ledger() + "/records/2026/12/" + id + ".json";
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(WriteTextFile(path, "{\"printId\":\"" + id + "\",\"printToken\":\"~QF" + id.substr(8, 8) +
                                            "\",\"createdUTC\":\"2026-12-13T10:00:00Z\"}"));
    }
    // An index with no rows stands for one that lags behind its 3000 records.
    ASSERT_TRUE(WriteTextFile(Ledger() + "/index.tsv", std::string(kLedgerIndexHeader) + "\n"));
    ASSERT_TRUE(LedgerMarkIndexNeedsRebuild(Ledger()));
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The rebuild's own messages are sent away so that they do not mix with the test's output.
        if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
        LedgerRebuildIndex();
        _exit(0);
    }
    // The rebuild has taken the mark: it walks the records now.
    while (fs::exists(LedgerNeedsRebuildPath(Ledger()))) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The plain mark has just gone, so the rebuild has started, and with thousands of records to
    // read it is not done yet. SIGKILL gives it no chance to tidy up.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A check on the test itself: if the rebuild had won the race, the index would hold its rows
    // and the next check would show nothing.
    ASSERT_EQ(TextLines(ReadTextFile(Ledger() + "/index.tsv")).size(), 1u) << "the rebuild finished before the kill";
    // The plain mark file is gone at this point, so the answer has to come from what the rebuild
    // left for itself when it took the mark.
    EXPECT_TRUE(LedgerIndexNeedsRebuild(Ledger())) << "a short index carries no mark";

    // The next export records its print, and the index lists every record.
    const std::string wav = out_ / "Mix.wav";
    ASSERT_TRUE(WriteSine(wav, 0.25, 2));
    WrittenFileRecord mix{wav, CountingIdentity(0x31), "mixdown", "stereo", 2, 48000, 24, 0.25, 0.0, ""};
    testing::internal::CaptureStdout();
    // Recording a print is what sets off the repair here; no lookup is made in between.
    EXPECT_EQ(RecordExportPrints({mix}, "export", out_.str(), "Reel"), 1);
    testing::internal::GetCapturedStdout();
    // The header, the 3000 records found by the rebuild and the print of this export: 3002 lines,
    // with no row doubled.
    EXPECT_EQ(TextLines(ReadTextFile(Ledger() + "/index.tsv")).size(), size_t(1 + kRecords + 1));
    EXPECT_FALSE(LedgerIndexNeedsRebuild(Ledger()));
}

TEST_F(LedgerRecordingTest, SidecarPlaceAndName) {
    const std::string wav = out_ / "Mix.wav";
    ASSERT_TRUE(WriteSine(wav, 0.25, 2));
    WrittenFileRecord mix{wav, CountingIdentity(0x30), "mixdown", "stereo", 2, 48000, 24, 0.25, 0.0, ""};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RecordExportPrints({mix}, "export", out_.str(), "Reel 3"), 1);
    // A trailing slash on the folder changes nothing, and an empty base name falls back to the
    // application's name. Recording the same identity a second time is accepted and counted again.
    EXPECT_EQ(RecordExportPrints({mix}, "export", out_.str() + "/", ""), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    // The line saying how many files were recorded appears only when some were left out.
    EXPECT_EQ(log.find("written file(s)"), std::string::npos);
    EXPECT_TRUE(fs::exists(out_ / "Reel 3.qfprints.json"));
    EXPECT_TRUE(fs::exists(out_ / "Quillfen.qfprints.json"));
    // An export with no files is not an error: it records nothing and returns 0.
    EXPECT_EQ(RecordExportPrints({}, "export", out_.str(), "x"), 0);
}

TEST_F(LedgerRecordingTest, BounceRecord) {
    const std::string wav = out_ / "Bounce ~QF00000000.wav";
    ASSERT_TRUE(WriteSine(wav, 0.25, 2));
    const PrintIdentity id = CountingIdentity(0x40);
    testing::internal::CaptureStdout();
    // The job's values are taken from the Document once and passed along, so the recording works
    // from that copy of them.
    const PrintJobValues values = TakePrintJobValues(gDocument);
    EXPECT_EQ(RecordOutputPrint(id, wav, "bounce", gDocument.events, {}, values, 48000, 2, 24, 0.25, ""), id.printId);
    // Without an identity, or without an output path as in the next call, nothing is recorded and
    // the result is empty.
    EXPECT_EQ(RecordOutputPrint(PrintIdentity(), wav, "bounce", {}, {}, values, 48000, 2, 24, 0.25, ""), "");
    EXPECT_EQ(RecordOutputPrint(id, "", "bounce", {}, {}, values, 48000, 2, 24, 0.25, ""), "");
    testing::internal::GetCapturedStdout();
    const JsonValue record = ParseJsonText(ReadTextFile(Ledger() + "/records/2026/12/" + id.printId + ".json"));
    EXPECT_EQ(record["operation"].text(), "bounce");
    EXPECT_EQ(record["channelLayout"].text(), "stereo");
    EXPECT_EQ(GetJsonInt(record, "bitDepth", 0), 24);
    EXPECT_EQ(record["parentPrintId"].text(), "");
    // The lists are the ones passed in, not the Document's: the events were given and so both
    // appear, while the empty results list stays empty although the Document has results.
    EXPECT_EQ(record["events"].elements().size(), 2u);
    EXPECT_EQ(record["results"].elements().size(), 0u);
    // A single bounce goes into the ledger only; sidecars belong to exports.
    EXPECT_FALSE(fs::exists(out_ / "Bounce ~QF00000000.wav.qfprints.json"));
}
