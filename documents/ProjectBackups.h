// Autosave, backups and the crash lock. A project with a name is copied,
// while it has unsaved edits, into rotating backups in a "Backups" folder
// beside it, and a lock file beside it marks it as open. A lock left behind
// by a process that no longer runs means the program ended without closing
// the project; the next open then recovers the newest backup when that is
// newer than the project file. UI thread.
#pragma once

#include "model/UIState.h"

#include <string>
#include <vector>

// <folder of P>/Backups/<stem of P>.backup<slot>.qfproj (name cut to 255
// bytes). Creates nothing.
std::string GetBackupPath(const std::string& projectPath, int slot);

// Frees slot 1: creates the Backups folder, deletes slot maxSlots, moves each
// slot k to k + 1 (maxSlots - 1 down to 1). Failures are ignored. Slots above
// maxSlots are left alone.
void RotateBackups(const std::string& projectPath, int maxSlots);

// Whether backup slot 1 exists. A missing file or folder gives false; any
// other file-system error throws std::filesystem::filesystem_error.
bool HasBackups(const std::string& projectPath);

// P + ".lock".
std::string GetLockPath(const std::string& projectPath);

// Whether the lock file exists (errors as HasBackups).
bool HasProjectLock(const std::string& projectPath);

// What a lock file says about who holds the project.
enum class LockHolder {
    None,         // no lock file
    ThisProcess,  // our own lock
    OtherRunning, // another running instance has the project open
    Stale,        // left by a process that no longer runs (or unreadable): a crash
};
LockHolder InspectProjectLock(const std::string& projectPath);

// Writes "pid=<this process id>\n" to the lock file (atomically: it is whole
// or absent) and remembers its path in ui.project.lockPath, written or not.
void WriteLockFile(UIState& ui, const std::string& projectPath);
void WriteLockFile(const std::string& projectPath);  // gUIState

// WriteLockFile unless another running instance holds the project's lock:
// then its lock stays theirs and ui remembers none. Returns whether the lock
// is now ours. Open, save and autosave take the lock this way.
bool TakeProjectLock(UIState& ui, const std::string& projectPath);

// Deletes the remembered lock file when it is still ours, and forgets it.
// New project and an orderly exit call it.
void ReleaseProjectLock(UIState& ui);
void ReleaseProjectLock();  // gUIState

// The most backup slots a project may have; recovery looks at all of them.
inline constexpr int kMaxBackupSlots = 50;  // the "maxBackups" preference's limit

// The backups written after the project file (every slot, newest first), the
// candidates a recovery tries in turn until one reads. An autosave killed
// between rotating the slots and renaming its new file into slot 1 leaves
// the newest work in slot 2, so slot 1 alone is not enough.
std::vector<std::string> RecoverableBackups(const std::string& projectPath);

// True when backup slot 1 was written after the project file (file times to
// the nanosecond): only then does it hold edits the project file lacks.
bool BackupIsNewerThanProject(const std::string& projectPath);

// [SECTION] The recovery mark
//
// The program asked to end by a signal keeps the unsaved work in backup slot
// 1 and releases its lock, so no lock tells the next open about that copy. A
// small mark beside the backups does: it names the copy, the project it
// belongs to, and the copy's size and SHA-256. The mark lies on disk and
// anyone may write one, so the open trusts it only when all of that holds
// and the copy is newer than the project file.

// <folder of P>/Backups/<stem of P>.recovery (name cut to 255 bytes).
std::string GetRecoveryMarkPath(const std::string& projectPath);

// Writes the mark that backupPath (one of the project's backup slots) holds
// work the project file lacks; atomically, so it is whole or absent. False
// with the reason in why.
bool WriteRecoveryMark(const std::string& projectPath, const std::string& backupPath, std::string& why);

// What the project's recovery mark says.
enum class RecoveryMarkState {
    None,          // no mark
    Valid,         // names a backup of this project, unchanged, newer than the project file
    Unreadable,    // not a mark this program writes (or it cannot be read)
    OtherProject,  // written for a project at another path
    BackupMissing, // the backup it names is gone
    BackupChanged, // the backup's size or content differs from what was marked
    NotNewer,      // the project file was written after the backup
};

struct RecoveryMark {
    RecoveryMarkState state = RecoveryMarkState::None;
    std::string backupPath;  // Valid: the copy to recover
    std::string reason;      // otherwise, why the mark does not hold (for the log)
};

// Checks the project's mark. Reads and changes nothing else; never throws.
RecoveryMark CheckRecoveryMark(const std::string& projectPath);

// Deletes the project's mark (a missing one is no error).
void RemoveRecoveryMark(const std::string& projectPath);
