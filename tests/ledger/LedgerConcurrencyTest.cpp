// Several programs recording into one ledger at once: four processes (this
// test binary started again as workers) record 100 prints each; no row may
// be lost and the index must list all 400; and the same while a fifth
// process rebuilds the index from the records in a loop.
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintIdentity.h"
#include "model/FixedText.h"
#include "support/ChildEnvironment.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int kWorkers = 4;
constexpr int kPrintsPerWorker = 100;

// Starts this test binary again as a worker running one disabled test, with
// the shared home and its worker number in the environment.
pid_t SpawnWorker(const std::string& test, const std::string& home, int worker) {
    std::vector<std::string> env =
        ChildEnvironment({"QF_LEDGER_WORKER_HOME=" + home, "QF_LEDGER_WORKER=" + std::to_string(worker)});
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::string quiet = "--gtest_brief=1";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), quiet.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The workers' "[Ledger] recorded" lines would drown the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// The index's rows: how many, and the distinct print ids.
void ReadIndexRows(const std::string& ledger, int& rows, std::set<std::string>& ids) {
    std::istringstream index(ReadTextFile(ledger + "/index.tsv"));
    std::string line;
    ASSERT_TRUE(std::getline(index, line));
    EXPECT_EQ(line, kLedgerIndexHeader);
    rows = 0;
    while (std::getline(index, line)) {
        PrintIndexRow row;
        ASSERT_TRUE(ParsePrintIndexRow(line, row)) << line;
        ++rows;
        ids.insert(row.printId);
        EXPECT_TRUE(fs::exists(ledger + "/" + row.recordPath)) << row.recordPath;
    }
}

} // namespace

// The worker's part: disabled in a normal run (so the binary is not reported
// as skipped), started by the test below with --gtest_also_run_disabled_tests.
TEST(LedgerConcurrencyTest, DISABLED_WorkerRecordsPrints) {
    const char* worker = std::getenv("QF_LEDGER_WORKER");
    if (!worker) GTEST_SKIP() << "runs only as a worker process of RecordersInFourProcessesLoseNoRow";
    // The test main points the per-user folders at a fresh folder of this
    // process; the workers share the parent's.
    const char* home = std::getenv("QF_LEDGER_WORKER_HOME");
    ASSERT_NE(home, nullptr);
    setenv("XDG_DATA_HOME", home, 1);
    TimelineEvent event;
    event.time = 1.0f;
    event.usePinned = true;
    SetFixedText(event.pinnedFile, "/lib/Rain.wav");
    event.pinnedFileId = "00000000000000c1";
    Result layer;
    layer.filepath = "/lib/Door.wav";
    layer.fileId = "00000000000000a1";
    const std::vector<TimelineEvent> events = {event};
    const std::vector<Result> layers = {layer};
    for (int i = 0; i < kPrintsPerWorker; ++i) {
        PrintOutputInfo info;
        info.operation = "export_clip";
        info.outputName = std::string("worker ") + worker + " print " + std::to_string(i);
        info.events = &events;
        info.results = &layers;
        const PrintIdentity id = MintPrintIdentity();
        ASSERT_EQ(LedgerRecordPrint(id, info), id.printId);
    }
}

TEST(LedgerConcurrencyTest, RecordersInFourProcessesLoseNoRow) {
    if (std::getenv("QF_LEDGER_WORKER")) GTEST_SKIP();
    ScopedTempDir home("qf-ledger-race");
    std::vector<pid_t> children;
    for (int w = 0; w < kWorkers; ++w)
        children.push_back(SpawnWorker("LedgerConcurrencyTest.DISABLED_WorkerRecordsPrints", home.str(), w));
    for (pid_t pid : children) ASSERT_GT(pid, 0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid << " status " << status;
    }

    const std::string ledger = home.str() + "/Quillfen/Prints";
    std::set<std::string> ids;
    int rows = 0;
    ReadIndexRows(ledger, rows, ids);
    EXPECT_EQ(rows, kWorkers * kPrintsPerWorker);
    EXPECT_EQ(ids.size(), size_t(kWorkers * kPrintsPerWorker));

    std::istringstream sources(ReadTextFile(ledger + "/sources.tsv"));
    std::string line;
    int sourceRows = -1;  // the header
    while (std::getline(sources, line)) ++sourceRows;
    EXPECT_EQ(sourceRows, kWorkers * kPrintsPerWorker * 2);
    EXPECT_FALSE(LedgerIndexNeedsRebuild(ledger));
    EXPECT_FALSE(fs::exists(ledger + "/index.lock"));
}

// The rebuilding worker: rebuilds the index from the records over and over
// until the stop file appears, pausing 25 ms between rebuilds as searches
// of a running program would (a rebuild that takes the lock back at once
// leaves the polling writers little chance, which only slows them).
TEST(LedgerConcurrencyTest, DISABLED_WorkerRebuildsInALoop) {
    const char* worker = std::getenv("QF_LEDGER_WORKER");
    if (!worker) GTEST_SKIP() << "runs only as a worker process of RebuildsWhileFourProcessesRecordLoseNoRow";
    const char* home = std::getenv("QF_LEDGER_WORKER_HOME");
    ASSERT_NE(home, nullptr);
    setenv("XDG_DATA_HOME", home, 1);
    const std::string stop = std::string(home) + "/stop";
    int rebuilds = 0;
    while (!fs::exists(stop)) {
        if (LedgerRebuildIndex() >= 0) ++rebuilds;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "rebuilt %d times\n", rebuilds);
}

// Four processes record 100 prints each while a fifth rebuilds the index in
// a loop: appends wait for the rebuild's lock (or leave the mark), so in the
// end a lookup finds every print and the index lists each once.
TEST(LedgerConcurrencyTest, RebuildsWhileFourProcessesRecordLoseNoRow) {
    if (std::getenv("QF_LEDGER_WORKER")) GTEST_SKIP();
    ScopedTempDir home("qf-ledger-rebuild-race");
    const pid_t rebuilder = SpawnWorker("LedgerConcurrencyTest.DISABLED_WorkerRebuildsInALoop", home.str(), 9);
    ASSERT_GT(rebuilder, 0);
    std::vector<pid_t> recorders;
    for (int w = 0; w < kWorkers; ++w)
        recorders.push_back(SpawnWorker("LedgerConcurrencyTest.DISABLED_WorkerRecordsPrints", home.str(), w));
    for (pid_t pid : recorders) {
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "recorder " << pid << " status " << status;
    }
    ASSERT_TRUE(WriteTextFile(home.str() + "/stop", "stop"));
    int status = 0;
    ASSERT_EQ(waitpid(rebuilder, &status, 0), rebuilder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rebuilder status " << status;

    // Every record is found by a lookup (which honours a mark left behind).
    const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", home.str().c_str(), 1);
    const std::string ledger = home.str() + "/Quillfen/Prints";
    std::set<std::string> recorded;
    for (const auto& entry : fs::recursive_directory_iterator(ledger + "/records"))
        if (entry.path().extension() == ".json") recorded.insert(entry.path().stem().string());
    EXPECT_EQ(recorded.size(), size_t(kWorkers * kPrintsPerWorker));
    int found = 0;
    testing::internal::CaptureStdout();
    for (const std::string& id : recorded) {
        PrintIndexRow row;
        found += LedgerHasPrintId(id, row) ? 1 : 0;
    }
    testing::internal::GetCapturedStdout();
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
    EXPECT_EQ(found, kWorkers * kPrintsPerWorker);

    std::set<std::string> ids;
    int rows = 0;
    ReadIndexRows(ledger, rows, ids);
    EXPECT_EQ(rows, kWorkers * kPrintsPerWorker);
    EXPECT_EQ(ids, recorded);
    EXPECT_FALSE(LedgerIndexNeedsRebuild(ledger));
    EXPECT_FALSE(fs::exists(ledger + "/index.lock"));
}
