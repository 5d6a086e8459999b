// The snapshots of exports in the ledger (see PrintSnapshots.h).
#include "ledger/PrintSnapshots.h"

#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/PrintRecord.h"
#include "model/AtomicWrite.h"

#include <filesystem>

// Files each snapshot under a name made from its own hash, so reading checks the bytes against the
// name and storing writes only when that check fails.
std::string LedgerSnapshotPath(const std::string& id) { return "snapshots/" + id + ".json"; }

bool LedgerReadSnapshot(const std::string& dir, const std::string& id, std::string& text) {
    if (dir.empty() || !IsPrintSnapshotId(id)) return false;
    std::string found;
    // The bytes go to a local string first, so text keeps its old value on every false return.
    if (!LedgerReadRegularFile(dir + "/" + LedgerSnapshotPath(id), kLedgerRecordCap, found) ||
        PrintSnapshotId(found) != id)
        return false;
    text = std::move(found);
    return true;
}

bool LedgerStoreSnapshot(const std::string& dir, std::string_view text, std::string& why) {
    const std::string id = PrintSnapshotId(text);
    std::string held;
    // A file at this name whose bytes no longer match fails this read, so the write below still
    // runs.
    if (LedgerReadSnapshot(dir, id, held)) return true;  // another export of the same session
    const std::string path = dir + "/" + LedgerSnapshotPath(id);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    return AtomicWriteFile(path, text, why);
}
