// Writing a file so that a crash or a full disk never leaves a half-written
// target: the content goes to a temporary file of this writer's own beside
// the target, is synced to disk, and is then renamed over the target. No
// state; any thread, any number of processes: two writers of one target
// never share a temporary file, so each rename installs one complete file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

// Writes content to path through a temporary file of its own, created
// exclusively in path's folder ("<name>.tmp-<pid>-<n>"). True when the
// target now holds exactly content; on false the target keeps its old
// content (or stays absent), no temporary file is left, and why (in the
// overload that takes it) holds the system's reason ("No space left on
// device", "File too large", ...). Temporary files of this target left by a
// writer that no longer runs are removed first. Bytes are written as given:
// there is no line-end translation on this platform.
bool AtomicWriteFile(const std::string& path, std::string_view content);
bool AtomicWriteFile(const std::string& path, std::string_view content, std::string& why);

// The file a save of path should replace: path itself, or, when path is a
// symbolic link, the file the link (and any link it names in turn, up to 40)
// finally leads to, a relative target taken from the link's own folder. A
// user who keeps a file elsewhere and links it in expects a save to update
// that file, not to replace the link with a plain file. The target need not
// exist; a loop of links gives the last name reached.
std::string LinkedFilePath(const std::string& path);

// Syncs tempPath to disk and moves it over targetPath (replacing it). True
// when tempPath now stands under targetPath's name; on false the temporary
// file has been deleted and the old target is untouched. A tempPath on
// another file system is copied into a temporary file of its own beside the
// target first. Stale temporary files of targetPath are removed afterwards
// (never tempPath itself, whatever its name).
bool AtomicReplaceFile(const std::string& tempPath, const std::string& targetPath);
bool AtomicReplaceFile(const std::string& tempPath, const std::string& targetPath, std::string& why);

// For writers that stream into a file (an encoder that wants a path or a
// descriptor): creates an empty file of this process's own beside
// targetPath, exclusively and with a name no other writer uses, and returns
// its open descriptor (the caller closes it) with its path in tempPath. -1
// with why set when none can be created. Hand the finished file to
// AtomicReplaceFile.
int CreateTempFileFor(const std::string& targetPath, std::string& tempPath, std::string& why);

// Removes the temporary files of targetPath whose writer no longer runs (a
// writer killed mid-write): those named by CreateTempFileFor for a process
// that has ended, and a "<target>.tmp" of older versions, each only when no
// writer holds it open. The writers above call this themselves.
void RemoveStaleTempFiles(const std::string& targetPath);

// Whether the process of pid still runs (or exists in a way this process may
// not signal): files named for it are its own, not leftovers.
bool WriterProcessRuns(long pid);

// Who a process is, beyond its pid (which the system hands out again): when
// it started, in clock ticks after boot (0 when it cannot be read), and the
// boot it runs in ("" when unknown).
struct ProcessInstance {
    long pid = 0;
    uint64_t startTicks = 0;
    std::string bootId;
};
ProcessInstance ThisProcessInstance();
// Whether that very process still runs: its pid runs, in the same boot, and
// started when it did. A pid that runs but whose start cannot be read (a
// process this one may not look at) counts as running.
bool ProcessInstanceRuns(const ProcessInstance& instance);
// Removes path when it is a regular file (never a link) that no one holds
// locked, and still the file that was checked when it is unlinked.
void RemoveFileIfUnlocked(const std::string& path);

// Creates path with content only when no file stands there: the content is
// written and synced under a temporary name and then linked to path, which
// fails when path exists, so the name is taken by one complete file or not
// at all. False with why "File exists" when path was taken.
bool CreateFileExclusive(const std::string& path, std::string_view content, std::string& why);

// Waits until the data of the file at path is on the disk; false with the
// system's reason in why when it is not.
bool SyncFileData(const std::string& path, std::string& why);

// SyncFileData for every path, costing about one wait for the disk however
// many there are: every file's writing-out is started first, then each is
// waited for (by then most are written, and the file system's journal
// commits them together). Only these files' data is waited for, never
// other writers' on the same disk. False at the first that fails, with its
// path in failed and the system's reason in why.
bool SyncFilesData(const std::vector<std::string>& paths, std::string& failed, std::string& why);

// Makes renames into folder (the current folder when empty) durable. A
// folder that cannot be synced (some file systems refuse) is let be: the
// files in it are already whole.
void SyncFolder(const std::string& folder);
// SyncFolder for every folder, side by side: about one wait for the disk
// however many there are.
void SyncFolders(const std::vector<std::string>& folders);
