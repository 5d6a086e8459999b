// Several programs recording into one ledger at once: four processes (this
// test binary started again as workers) record 100 prints each; no row may
// be lost and the index must list all 400.
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintIdentity.h"
#include "model/FixedText.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kWorkers = 4;
constexpr int kPrintsPerWorker = 100;

} // namespace

// The worker's part: runs only when started by the test below.
TEST(LedgerConcurrencyTest, WorkerRecordsPrints) {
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
    for (int w = 0; w < kWorkers; ++w) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("QF_LEDGER_WORKER_HOME=" + home.str());
        env.push_back("QF_LEDGER_WORKER=" + std::to_string(w));
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=LedgerConcurrencyTest.WorkerRecordsPrints";
        std::string quiet = "--gtest_brief=1";
        char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The workers' "[Ledger] recorded" lines would drown the test's output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid << " status " << status;
    }

    const std::string ledger = home.str() + "/Quillfen/Prints";
    std::istringstream index(ReadTextFile(ledger + "/index.tsv"));
    std::string line;
    ASSERT_TRUE(std::getline(index, line));
    EXPECT_EQ(line, kLedgerIndexHeader);
    std::set<std::string> ids;
    int rows = 0;
    while (std::getline(index, line)) {
        PrintIndexRow row;
        ASSERT_TRUE(ParsePrintIndexRow(line, row)) << line;
        ++rows;
        ids.insert(row.printId);
        EXPECT_TRUE(fs::exists(ledger + "/" + row.recordPath)) << row.recordPath;
    }
    EXPECT_EQ(rows, kWorkers * kPrintsPerWorker);
    EXPECT_EQ(ids.size(), size_t(kWorkers * kPrintsPerWorker));

    std::istringstream sources(ReadTextFile(ledger + "/sources.tsv"));
    int sourceRows = -1;  // the header
    while (std::getline(sources, line)) ++sourceRows;
    EXPECT_EQ(sourceRows, kWorkers * kPrintsPerWorker * 2);
    EXPECT_FALSE(LedgerIndexNeedsRebuild(ledger));
    EXPECT_FALSE(fs::exists(ledger + "/index.lock"));
}
