// A delivery put in place as one step. Every file of an export (the AAF
// composition and its essences, each WAV kind, the delivery report and the
// sidecar of its prints) is written under a staged name beside its final
// one; only when all of them were written does the delivery commit:
//
//   every staged file synced -> the commit journal ".qf-export-<pid>.commit"
//   written (whole or not at all) in the output folder -> every staged file
//   renamed over its final name -> the prints recorded in the ledger ->
//   the journal removed.
//
// The journal is the commit point. An export killed before it leaves only
// staged files (the earlier delivery untouched); one killed after it is
// finished by the next start or the next export into that folder
// (CleanUpInterruptedExports), which completes the renames from the journal
// and records the prints from the delivery's own sidecar. An end that
// cannot wait for its export asks AbandonOwnDelivery which of the two it is
// cutting short. A journal is outside input to the clean-up: its owner
// is known by pid and start time, it moves only the very files its export
// staged (by inode, size and time) to names a delivery writes, through no
// link, never over a later delivery (a file whose status changed after the
// commit, which a copy restored with its old times still is), and only its
// own sidecar's records of its own files, each the file it names, reach the
// ledger, and only with this installation's signature. Without that
// signature (the key lost, another installation's folder) a journal is
// finished only when every file it lists stands as it lists it, and its
// prints are not recorded; otherwise it moves nothing, its staged files stay,
// and the user is told which files belong to which delivery. Files left by
// exports that no longer run are removed by that same clean-up; those of a
// running process, or of a journal left standing, never are.
//
// The staged name of a file is ".qf-export-<pid>-<n>.part" in its folder.
// Add and AddFolder may be called from several threads (the WAV kinds run
// side by side); Commit and Finish from the export job's thread.
#pragma once

#include "ledger/PrintRecording.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A staged path for a file about to be written as finalPath: a hidden name
// of this process's own in the same folder.
std::string StagedExportPath(const std::string& finalPath);

// The name a staged path of this process is delivered under (what a
// message about it should name); path itself for any other path.
std::string DeliveredNameOf(const std::string& path);

// The commit journal of process pid in outputFolder.
std::string DeliveryJournalPath(const std::string& outputFolder, long pid);

class DeliveryTransaction {
public:
    explicit DeliveryTransaction(std::string outputFolder);
    // Without a commit: every staged file is deleted, then every folder the
    // delivery made (deepest first, empty ones only). After a commit: the
    // journal is removed when Finish has not run.
    ~DeliveryTransaction();
    DeliveryTransaction(const DeliveryTransaction&) = delete;
    DeliveryTransaction& operator=(const DeliveryTransaction&) = delete;

    // A written staged file and the name it is delivered under.
    void Add(const std::string& stagedPath, const std::string& finalPath);
    // A folder this delivery created.
    void AddFolder(const std::string& folder);
    // Writes text as a staged file of finalPath and adds it. False, with the
    // system's reason in why, when it could not be written (nothing staged).
    bool StageText(const std::string& finalPath, std::string_view text, std::string& why);
    // The same for a text that write hands over piece by piece (never
    // joined); its SHA-256 is taken as it is written.
    using TextWriter = std::function<void(const std::function<void(std::string_view)>&)>;
    bool StageText(const std::string& finalPath, const TextWriter& write, std::string& why);
    size_t FileCount() const;
    // A line (ending in a line feed) that says what was delivered, logged
    // when Commit has put the files in place and never otherwise.
    void SayOnCommit(std::string line);

    // Puts every file in place (see the top of this file). False, with the
    // reason noted (ExportFailure.h), when the delivery could not be
    // committed (or was given up by the end, AbandonOwnDelivery): then
    // nothing of it is in place and the earlier delivery stands as it was.
    // Call only once everything was staged.
    bool Commit();
    // The prints are recorded: the journal goes.
    void Finish();

private:
    struct Staged {
        std::string staged, final;
        std::string sha256;  // of a staged text, as written; empty otherwise
    };
    std::string folder_;
    mutable std::mutex mutex_;
    std::vector<Staged> files_;
    std::vector<std::string> folders_;
    std::vector<std::string> lines_;
    bool committed_ = false, finished_ = false;
};

// An export's delivery put in place with its prints: their sidecar staged
// beside the files when they have one (PreparedExportPrints::SidecarPath);
// one that cannot be written is logged, "[Ledger] sidecar write failed
// (export unaffected): <path> (<the system's reason>)", and the delivery
// goes on without it. Then the delivery is committed, the prints recorded in
// the ledger, "[Ledger] sidecar: <n> record(s) → <path>" said for a sidecar
// put in place, and the journal removed. Returns how many prints were
// recorded, or -1 when the delivery could not be committed (nothing of it in
// place, nothing recorded).
int32_t CommitDeliveryWithPrints(DeliveryTransaction& delivery, const PreparedExportPrints& prints);

// What the next export into outputFolder does first: for every commit
// journal of a process that no longer runs, the renames it lists are
// completed and the prints of the delivery's sidecar recorded in the
// ledger; then every staged file of this user's of a process that no longer
// runs is removed, in the folder, its "Clips" and "Tracks", and every AAF
// session folder in it with its "Audio Files". Nothing else is removed: no
// file of another user's, and no name the program cannot tell it made (the
// "<name>.wav.partial" of earlier versions included). Returns the number of
// staged files removed.
int32_t CleanUpInterruptedExports(const std::string& outputFolder);

// The same for the output folder held open at dir (named folder in the
// messages): every file it removes, renames or opens is named relative to
// dir and to folders opened from it without following a link, so a folder
// swapped for a link meanwhile steers nothing elsewhere.
int32_t CleanUpInterruptedExportsAt(int dir, const std::string& folder);

// For a process that ends without waiting for its export: removes every
// staged file of this process from the delivery's folders (as
// CleanUpInterruptedExports finds them, and every folder the export made),
// the folder lock this process holds and the folders the export made that
// are empty then, so the folder is left as the export found it. A writer
// that has not heard the stop may still open a file after this: the record
// of the delivery under way (DeliveryStarts.h), which names every folder
// the export made, has the next start remove it. Returns the number of
// staged files removed. Call only after AbandonOwnDelivery said the
// delivery was not committed. Any thread.
int32_t RemoveOwnStagedExportFiles(const std::string& outputFolder);

// What an end that cannot wait for its export does with the delivery under
// way in this process. A delivery is whole or absent: either its commit
// point (the journal) was not reached, and it never will be now (a Commit
// still to come fails, and one that wrote its journal meanwhile takes it
// back), so its files are to be removed (RolledBack); or it was reached, and
// the delivery completes: the export's thread goes on putting the files in
// place until the process leaves, and the next start finishes the rest
// from the journal (Committed; nothing of it may be removed). Any thread.
enum class DeliveryAtEnd { RolledBack, Committed };
DeliveryAtEnd AbandonOwnDelivery();

// A folder the export holding the folder lock has just made (nothing while
// no lock is held), for RemoveOwnStagedExportFiles, and added to the record
// of the delivery under way (RecordDeliveryFolder). Any thread.
void NoteFolderMadeByExport(const std::string& folder);

// A commit journal's text: body (its header, owner and file lines) with the
// closing line that signs it with this installation's own key (HMAC-SHA-256
// of body; the key lives in the application's data folder, readable by this
// user only). A journal whose signature does not match moves a file only
// when the disk bears out every file it lists, and records no print: a file
// planted at a journal's name moves nothing and is left alone.
std::string SignDeliveryJournal(std::string_view body);

// One export per output folder at a time, across processes: an exclusive
// lock on ".qf-export-lock" in the folder (made, with the folder, when
// absent), held from the clean-up before an export to its end. A second
// export does not wait: held() is false and why() says what stands in the
// way ("another export is delivering into <folder> - try again once it has
// finished"). The lock file goes with the lock, and so does a folder the
// lock had to make when it stays empty.
class DeliveryFolderLock {
public:
    explicit DeliveryFolderLock(const std::string& outputFolder);
    // The lock of the folder held open at dir (named folder in the
    // messages), its lock file named relative to it; the folder is never
    // made.
    DeliveryFolderLock(int dir, const std::string& folder);
    ~DeliveryFolderLock();
    DeliveryFolderLock(const DeliveryFolderLock&) = delete;
    DeliveryFolderLock& operator=(const DeliveryFolderLock&) = delete;
    bool held() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }

private:
    // Takes the lock on the lock file in the folder open at dir_.
    void Take(const std::string& folder);

    int fd_ = -1;
    int dir_ = -1;  // the folder, held open
    std::string path_, createdFolder_, why_;
};
