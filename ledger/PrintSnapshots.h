// The snapshots of exports in the ledger: the session, events, layers and
// file references that every file of one export shares, stored once at
// "snapshots/<id>.json" under the ledger folder, where id is the SHA-256 of
// the snapshot's text (PrintSnapshotId). The records of that export's files
// name it instead of holding it each. A snapshot is only ever taken for the
// one a record names when its bytes hash to that id, so a damaged or planted
// file at its name is never read as it. Any thread; a snapshot is written
// whole or not at all (AtomicWriteFile), and two writers of one id write the
// same bytes.
#pragma once

#include <string>
#include <string_view>

// "snapshots/<id>.json", relative to the ledger folder.
std::string LedgerSnapshotPath(const std::string& id);

// Puts the snapshot text into the ledger folder dir unless it already holds
// it. False, with the system's reason in why, when it could not be written.
bool LedgerStoreSnapshot(const std::string& dir, std::string_view text, std::string& why);

// The snapshot id from the ledger folder dir; false when there is none
// there, or what is there does not hash to id.
bool LedgerReadSnapshot(const std::string& dir, const std::string& id, std::string& text);
