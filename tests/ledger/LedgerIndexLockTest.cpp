// The index lock: taken and released, stale markers (a dead writer of this
// host, a peer that stopped refreshing), a live holder waited for past the
// stale age, a refreshing peer, giving up, markers that are not ours to
// remove, and the needs-rebuild mark.
#include "ledger/LedgerIndexLock.h"

#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each test builds its locks on dir_, so the marker they compete for is lockPath_. The timings are
// process-wide, which is why a test that needs other values can simply assign them after SetUp.
class LedgerIndexLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the first change, so TearDown also undoes whatever a test sets on top of
        // these values.
        saved_ = gLedgerLockTiming;
        // At one refresh every 20 ms, a holder can miss several beats before 150 ms make it look
        // stale. The 5000 ms limit leaves room for the waits in tests that expect to get the lock.
        gLedgerLockTiming.staleAge = 150ms;
        gLedgerLockTiming.refreshEvery = 20ms;
        gLedgerLockTiming.giveUpAfter = 5000ms;
    }
    void TearDown() override { gLedgerLockTiming = saved_; }

    ScopedTempDir dir_{"qf-ledger-lock"};
    std::string lockPath_ = dir_ / "index.lock";

private:
    LedgerLockTiming saved_;
};

std::string HostNameForTest() {
    char name[256] = {};
    // One byte less than the buffer: gethostname may leave a truncated name without a terminator,
    // and the zeroed last byte then ends the string.
    gethostname(name, sizeof name - 1);
    return name;
}

// Returns the pid of a child that has exited and been reaped. Without waitpid it would remain a
// zombie, which kill(pid, 0) still reports as existing.
pid_t DeadPid() {
    const pid_t child = fork();
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A peer that knows only the directory marker: it takes it, touches it
// every few milliseconds while running, and removes it when told.
class MarkerPeer {
public:
    explicit MarkerPeer(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(mkdir(path_.c_str(), 0700), 0);
        WriteTextFile(path_ + "/owner", "pid=1\nhost=elsewhere\n");
        // Started in the body because thread_ is declared before the flags its loop reads; by now
        // they are all initialised, and the owner file is there for the first check.
        thread_ = std::thread([this] {
            while (!stop_) {
                // Checked before the write, which could put a missing file back and hide the loss.
                // lost_ is never reset, so one missed owner file is remembered to the end.
                if (!fs::exists(path_ + "/owner")) lost_ = true;
                std::string beat = "pid=1\nhost=elsewhere\nbeat=" + std::to_string(++beats_) + "\n";
                WriteTextFile(path_ + "/owner", beat);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void Release() {
        stop_ = true;
        // Joined before the folder is removed, so no late beat can write into a marker that is
        // being deleted or already belongs to someone else.
        thread_.join();
        // Stamped before the removal: whoever takes the lock once the folder is gone gets a later
        // time. The field is not atomic, so read it only after joining the thread that called
        // Release.
        released_ = Clock::now();
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ~MarkerPeer() {
        if (thread_.joinable()) Release();
    }
    bool lost() const { return lost_; }
    Clock::time_point released() const { return released_; }

private:
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<int> beats_{0};
    Clock::time_point released_;
};

} // namespace

TEST_F(LedgerIndexLockTest, TakenAndReleased) {
    {
        LedgerIndexLock lock(dir_.str());
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(lock.path(), lockPath_);
        // lstat does not follow links, so a symlink to a directory would fail the check below.
        struct stat st {};
        ASSERT_EQ(lstat(lockPath_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        const std::string first = ReadTextFile(lockPath_ + "/owner");
        EXPECT_NE(first.find("pid=" + std::to_string(getpid())), std::string::npos);
        // Five refresh periods of 20 ms, time for at least one beat to change the owner file.
        std::this_thread::sleep_for(100ms);
        EXPECT_NE(ReadTextFile(lockPath_ + "/owner"), first);  // the heartbeat refreshed it
    }
    EXPECT_FALSE(fs::exists(lockPath_));
    EXPECT_TRUE(fs::exists(dir_ / "index.flock"));
}

TEST_F(LedgerIndexLockTest, MarkerOfADeadWriterOfThisHostIsTakenAtOnce) {
    ASSERT_EQ(mkdir(lockPath_.c_str(), 0700), 0);
    WriteTextFile(lockPath_ + "/owner", "pid=" + std::to_string(DeadPid()) + "\nhost=" + HostNameForTest() + "\n");
    // With a stale age of a minute, age cannot explain a takeover within two seconds; only the
    // dead pid under this host's name can.
    gLedgerLockTiming.staleAge = 60000ms;
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    {
        LedgerIndexLock lock(dir_.str());
        EXPECT_TRUE(lock.held());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ledger] removing a stale index lock\n");
    EXPECT_LT(Clock::now() - start, 2000ms);
}

TEST_F(LedgerIndexLockTest, UnrefreshedMarkerIsStaleAfterTheStaleAge) {
    ASSERT_EQ(mkdir(lockPath_.c_str(), 0700), 0);  // a peer that crashed, no owner file
    // Read after the marker was made: a lock that judged by the marker's own time stamp could
    // finish just short of 150 ms from here.
    const auto start = Clock::now();
    LedgerIndexLock lock(dir_.str());
    EXPECT_TRUE(lock.held());
    EXPECT_GE(Clock::now() - start, gLedgerLockTiming.staleAge);
    // Nothing but the fresh marker is left: the stale one was renamed away and deleted.
    size_t entries = 0;
    // Each comparison adds 0 or 1. index.flock is left out because it outlives the lock; the one
    // entry expected is the marker still held here.
    for (const auto& entry : fs::directory_iterator(dir_.path())) entries += entry.path().filename() != "index.flock";
    EXPECT_EQ(entries, 1u);
}

TEST_F(LedgerIndexLockTest, LiveHolderIsWaitedForPastTheStaleAge) {
    std::atomic<bool> holding{false};
    Clock::time_point released;
    std::thread holder([&] {
        LedgerIndexLock lock(dir_.str());
        EXPECT_TRUE(lock.held());
        // Set only once the lock is held, so the main thread cannot get in first.
        holding = true;
        // 4 x 150 ms = 600 ms, well past the stale age and well below the 5000 ms limit.
        std::this_thread::sleep_for(gLedgerLockTiming.staleAge * 4);
        EXPECT_TRUE(fs::exists(lockPath_ + "/owner"));  // nobody stole it
        // Taken while the lock is still held, since the destructor runs after it; the main thread
        // reads it only after the join.
        released = Clock::now();
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    Clock::time_point taken;
    {
        LedgerIndexLock lock(dir_.str());
        taken = Clock::now();
        EXPECT_TRUE(lock.held());
    }
    holder.join();
    EXPECT_GE(taken, released);
}

TEST_F(LedgerIndexLockTest, RefreshingPeerIsNeverTakenOver) {
    // The peer beats every 10 ms; the stale age stays far above the longest
    // time a sanitized thread can go unscheduled on a loaded two-core runner
    // (400 ms was seen to pass without a beat there).
    gLedgerLockTiming.staleAge = 1500ms;
    MarkerPeer peer(lockPath_);
    std::thread releaser([&] {
        // 1500 ms x 5 / 2 = 3750 ms: two and a half stale ages, yet short of the 5000 ms at which
        // the waiter would give up.
        std::this_thread::sleep_for(gLedgerLockTiming.staleAge * 5 / 2);
        peer.Release();
    });
    Clock::time_point taken;
    {
        LedgerIndexLock lock(dir_.str());
        taken = Clock::now();
        EXPECT_TRUE(lock.held());
    }
    // Must come before released() is read and before peer is destroyed, as both touch what Release
    // changes.
    releaser.join();
    EXPECT_GE(taken, peer.released());
    EXPECT_FALSE(peer.lost());
}

TEST_F(LedgerIndexLockTest, GivesUpUnlockedAndLeavesThePeersMarker) {
    // The limit is far below the stale age, so the wait ends by giving up and never by a takeover.
    gLedgerLockTiming.giveUpAfter = 300ms;
    gLedgerLockTiming.staleAge = 60000ms;
    MarkerPeer peer(lockPath_);
    testing::internal::CaptureStdout();
    {
        LedgerIndexLock lock(dir_.str());
        EXPECT_FALSE(lock.held());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] index lock busy - appending unlocked (rebuild will heal)\n");
    // Looked at after the failed lock is destroyed, so its destructor must have left the marker
    // alone too.
    EXPECT_TRUE(fs::exists(lockPath_ + "/owner"));
    EXPECT_FALSE(peer.lost());
}

TEST_F(LedgerIndexLockTest, WhatIsNotOursIsNeverRemoved) {
    const std::string target = dir_ / "elsewhere";
    fs::create_directory(target);
    // Shows whether a removal followed the link: deleting the marker's contents through it would
    // take this file.
    WriteTextFile(target + "/keep", "x");
    fs::create_directory_symlink(target, lockPath_);
    testing::internal::CaptureStdout();
    {
        LedgerIndexLock lock(dir_.str());
        EXPECT_FALSE(lock.held());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_symlink(lockPath_));
    EXPECT_TRUE(fs::exists(target + "/keep"));

    // Removes the link itself, not the folder it points to, so that a plain file can take its
    // name.
    fs::remove(lockPath_);
    WriteTextFile(lockPath_, "a file");
    testing::internal::CaptureStdout();
    {
        LedgerIndexLock lock(dir_.str());
        EXPECT_FALSE(lock.held());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadTextFile(lockPath_), "a file");
}

TEST_F(LedgerIndexLockTest, ReleaseLeavesAMarkerThatIsNoLongerOurs) {
    {
        LedgerIndexLock lock(dir_.str());
        ASSERT_TRUE(lock.held());
        // Someone judged it stale, removed it and took the lock.
        fs::remove_all(lockPath_);
        ASSERT_EQ(mkdir(lockPath_.c_str(), 0700), 0);
        WriteTextFile(lockPath_ + "/owner", "pid=1\nhost=elsewhere\ntoken=theirs\n");
    }
    // Comparing the whole text catches a beat written over the new owner's file as well as a
    // removal.
    EXPECT_EQ(ReadTextFile(lockPath_ + "/owner"), "pid=1\nhost=elsewhere\ntoken=theirs\n");
}

TEST_F(LedgerIndexLockTest, MissingLedgerFolderGivesUpAtOnce) {
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    LedgerIndexLock lock(dir_ / "no-such-folder");
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] index lock busy - appending unlocked (rebuild will heal)\n");
    // giveUpAfter is still 5000 ms here, so finishing within a second means the limit was not
    // waited out.
    EXPECT_LT(Clock::now() - start, 1000ms);
    testing::internal::CaptureStdout();
    LedgerIndexLock none("");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(none.held());
}

TEST_F(LedgerIndexLockTest, NeedsRebuildMark) {
    const std::string dir = dir_.str();
    EXPECT_FALSE(LedgerIndexNeedsRebuild(dir));
    EXPECT_FALSE(LedgerTakeIndexRebuildMark(dir));
    EXPECT_TRUE(LedgerMarkIndexNeedsRebuild(dir));
    // Marking twice succeeds, and a single take below clears it.
    EXPECT_TRUE(LedgerMarkIndexNeedsRebuild(dir));
    EXPECT_TRUE(LedgerIndexNeedsRebuild(dir));
    EXPECT_TRUE(LedgerTakeIndexRebuildMark(dir));
    EXPECT_FALSE(LedgerIndexNeedsRebuild(dir));
    // An empty folder: taking the mark leaves neither the mark nor any helper file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
    EXPECT_FALSE(LedgerMarkIndexNeedsRebuild(dir_ / "missing"));
    EXPECT_FALSE(LedgerIndexNeedsRebuild(""));
}

// A recording under way is no reason to rebuild (its writer appends its own
// row), and leaves nothing behind when it ends. A dead writer's mark is
// WriterKilledBeforeItsRowLeavesTheLedgerMarked's case (LedgerRecordingTest).
TEST_F(LedgerIndexLockTest, RecordingMarkOfALiveWriter) {
    const std::string dir = dir_.str();
    {
        const LedgerRecordingMark recording(dir);
        // The mark is one entry in the folder while the object lives; its writer is this running
        // process, so neither call below counts it as a reason to rebuild.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
        EXPECT_FALSE(LedgerIndexNeedsRebuild(dir));
        EXPECT_FALSE(LedgerTakeIndexRebuildMark(dir));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
}
