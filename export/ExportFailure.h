// Export failures: the one reason the running export (or bounce, or
// variation run) failed, and the wording of a write that ran out of disk.
// Every failing step of an export records a short reason here; the first one
// recorded is the one the export job shows.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <sys/statvfs.h>

// The first failure reason of the running export; empty when nothing has
// failed. Only one export, bounce or variation run writes files at a time,
// but the kinds of a WAV delivery run side by side: NoteExportFailure takes
// a lock, and the reason is read once they have all finished. The export job
// empties it at its start (ClearExportFailure) and reads it for its final
// status line.
extern std::string gExportFailureReason;

// Stores the reason when none is stored yet and it is not empty, and prints
// "[Export] failure reason: ...". A later failure never replaces the first.
void NoteExportFailure(std::string_view reason);

// Empties gExportFailureReason (the start of an export).
void ClearExportFailure();

// A stop asked of the running export (the program ending, Esc): the job
// looks at it between its steps, the AAF between blocks, every writer
// before each file it hands to be written and a file made slice by slice
// between its slices, and stops there; the stop is
// noted as the export's failure, so nothing of the delivery is committed and
// its staged files go with it. Asked from any thread; the session clears it
// before an export starts and once the job has ended.
inline constexpr const char* kExportStoppedReason = "the export was stopped";
void RequestExportStop();
void ClearExportStop();
// True once a stop was asked (the failure then noted); any thread.
bool ExportStopped();
// The flag itself, for a wait that ends on it (the test hold).
const std::atomic<bool>& ExportStopFlag();

// "disk full (N MB free)" when the volume of the path's folder ("." for a
// bare name) has fewer than 256 MiB available to this user, else fallback;
// also fallback when the volume cannot be asked (at most 95 characters).
// With the system's error of the failed call (errno; 0 when there was
// none), " - <file name>: <the system's reason>" follows, the file named as
// it is delivered (DeliveredNameOf), so "File too large" under a file-size
// limit says which file and why.
std::string DescribeDiskFull(const std::string& path, const char* fallback, int systemError = 0);

// How DescribeDiskFull (and the export's disk-space pre-check) ask a volume
// for its free space: ::statvfs, unless a test puts a function of its own
// here to stand for a nearly full disk.
using VolumeQuery = int (*)(const char* path, struct statvfs* out);
extern VolumeQuery gExportVolumeQuery;
