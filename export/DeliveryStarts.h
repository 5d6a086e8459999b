// What a killed export leaves outlives it by one start of the program at
// most. An export that is killed (the power, a signal, the system's out of
// memory killer) leaves hidden files in its folder: its staged files
// (".qf-export-<pid>-<n>.part", see DeliveryCommit.h) and, on a volume
// without unnamed files, the made-blocks file's moment of a name
// (".quillfen-delivery-XXXXXX", see DeliveryAudio). The next export into
// the same folder takes them away; a user who never exports there again
// would keep them. So each export notes where it delivers, from its start to
// its end, in a record of its own in the application's data folder, and the
// next start of the program clears the folders of every record whose
// process no longer runs.
//
// The records are outside input when read back: only this user's records
// are read (or removed); each path is taken only when it is absolute, plain
// (no "." or ".." parts), reached through no link and a folder of this
// user's, and in such a folder only names the program makes and can tell
// it made are removed (a staged file of this user's of a process that no
// longer runs, an empty made-blocks name), never through a link: the folder
// is opened part by part without following one and everything is done
// relative to it, so swapping a folder for a link meanwhile steers nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The folder the records are kept in: "<app data>/deliveries-under-way";
// "" when the user has no data folder.
std::string DeliveryStartsFolder();

// The record of one delivery under way, from construction to destruction:
// the folders it delivers into (each as the system resolves it, so no link
// stands in the recorded path), and every folder it makes, as it makes it
// (RecordDeliveryFolder). A record that cannot be written is said on
// the console; the delivery goes on without it.
class DeliveryStartRecord {
public:
    explicit DeliveryStartRecord(const std::vector<std::string>& folders);
    ~DeliveryStartRecord();
    DeliveryStartRecord(const DeliveryStartRecord&) = delete;
    DeliveryStartRecord& operator=(const DeliveryStartRecord&) = delete;

private:
    std::string path_;
};

// A folder the delivery under way in this process has just made (made) or
// stages a file in, added to its record: should the process end before
// the delivery does, the next start clears that folder too, and removes a
// made one when it is left empty. Nothing without a record. Any thread.
void RecordDeliveryFolder(const std::string& folder, bool made);

// What RemoveWhatKilledDeliveriesLeft did.
struct KilledDeliveryCleanup {
    int32_t filesRemoved = 0;
    int32_t foldersCleared = 0;
    int32_t pathsRefused = 0;  // recorded paths not taken (relative, through a link, gone, another user's)
};

// For every record of a process that no longer runs: its folders, and the
// folders its delivery made, judged and cleared (CleanUpInterruptedExports,
// which also finishes a delivery killed after its commit point, then the
// made-blocks names), the folders it made removed when that left them empty
// (the latest first), and the record removed. Records of running processes stay. Prints "[Export]
// start-up: removed N file(s) left by an interrupted export" when it
// removed any. Safe on any thread; does nothing without a data folder.
KilledDeliveryCleanup RemoveWhatKilledDeliveriesLeft();

// Removes the empty made-blocks names of this user's in folder (opened
// without following a link): what a delivery killed between naming that
// file and unlinking it leaves. The export job calls it with the clean-up
// before each export, under the folder's lock. Returns how many went.
int32_t RemoveKilledScratchNames(const std::string& folder);
// The same in the folder held open at dir.
int32_t RemoveKilledScratchNamesAt(int dir);

// The words the window shows for a clean-up that removed files ("" when it
// removed none): "Removed N file(s) left by an interrupted export".
std::string KilledDeliveryCleanupText(const KilledDeliveryCleanup& cleanup);
