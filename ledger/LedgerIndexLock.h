// The index lock: guards "index.tsv" and "sources.tsv" against the writers
// of other running programs. See the top of LedgerIndexLock.cpp for the
// protocol (an flock on "index.flock" at the core, the "index.lock"
// directory as the marker other peers see, its heartbeat and stale removal).
//
// The "needs rebuild" mark: a writer that had to append without the lock,
// or whose append failed, leaves the file "index.needs-rebuild" in the
// ledger folder (and a writer killed between installing its record and
// appending its row leaves its recording mark, which counts the same); the index lookups rebuild the index before they trust it
// while the mark is there, and the rebuild takes the mark away when it starts
// (a mark left while it runs survives it).
#pragma once

#include "platform/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// How long the lock waits and when a marker counts as stale. Tests shorten
// these; the defaults suit real ledgers.
struct LedgerLockTiming {
    // A marker whose directory and owner file stay unchanged this long, by
    // this process's own clock, is stale (its holder died or hung).
    std::chrono::milliseconds staleAge{30000};
    // How often a holder touches its marker so that waiters see it live.
    std::chrono::milliseconds refreshEvery{5000};
    // The longest a writer waits for the lock before it goes on unlocked
    // (and leaves the needs-rebuild mark).
    std::chrono::milliseconds giveUpAfter{600000};
};

extern LedgerLockTiming gLedgerLockTiming;

class LedgerIndexLock {
public:
    // Acquires the lock of the ledger folder dir (waits as described at the
    // top of the .cpp). On failure prints "[Ledger] index lock busy -
    // appending unlocked (rebuild will heal)" and the object holds nothing.
    explicit LedgerIndexLock(const std::string& dir);
    // Releases: removes the marker only when it is still this holder's.
    ~LedgerIndexLock();
    LedgerIndexLock(const LedgerIndexLock&) = delete;
    LedgerIndexLock& operator=(const LedgerIndexLock&) = delete;

    // True when this object created the marker and holds the lock.
    bool held() const { return held_; }
    // "<dir>/index.lock".
    const std::string& path() const { return path_; }
    // Touches the marker now (the heartbeat does it on its own as well).
    void Refresh();

private:
    bool TryTakeMarker();
    void StartHeartbeat();
    void StopHeartbeat();

    std::string dir_;
    std::string path_;
    std::string token_;  // written into the marker's owner file
    bool held_ = false;
    FileDescriptor flock_;
    std::thread heartbeat_;
    std::mutex heartbeatMutex_;
    std::condition_variable heartbeatWake_;
    bool heartbeatStop_ = false;
};

// A recording under way: "<dir>/index.pending-<pid>-<n>-<ns>", created
// before the record is installed and removed when the object goes, once the
// record's rows are in the index (or it failed and left the mark itself).
// The writer holds an flock on it; one that is killed leaves it behind
// unlocked with a pid that no longer runs, which counts as the mark (its
// record may lack its row). A rebuild holds one too until its new index is
// in place. When the file cannot be made, the mark itself
// is left. Not copyable; one per recording.
class LedgerRecordingMark {
public:
    explicit LedgerRecordingMark(const std::string& dir);
    ~LedgerRecordingMark();
    LedgerRecordingMark(const LedgerRecordingMark&) = delete;
    LedgerRecordingMark& operator=(const LedgerRecordingMark&) = delete;

private:
    std::string path_;
    FileDescriptor fd_;
};

// "<dir>/index.needs-rebuild".
std::string LedgerNeedsRebuildPath(const std::string& dir);
// Leaves the mark; false when it could not be written.
bool LedgerMarkIndexNeedsRebuild(const std::string& dir);
// True while the mark is there, or a recording mark of a writer that died.
bool LedgerIndexNeedsRebuild(const std::string& dir);
// Takes the mark away (renamed to a unique name, then deleted, so a mark
// written meanwhile is never lost) with the recording marks of writers that
// died; true when there was any.
bool LedgerTakeIndexRebuildMark(const std::string& dir);
