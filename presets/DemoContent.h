// Demo content: the recipes, chains, projects and sound libraries shipped in
// "<program folder>/DemoContent" are delivered item by item into the user's
// documents folder. An item is delivered once (the marker ".demo_version"
// remembers it), the user's own files are never overwritten, and an item the
// user deleted stays deleted until "Restore Demo Content". Links inside the
// demo folder are copied as links, never followed; other special files are
// skipped. UI thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// What one delivery copied.
struct DemoDelivery {
    int32_t deliveredCount = 0;             // items copied in this call
    std::vector<std::string> projectFiles;  // delivered demo project files, launcher order
    std::vector<std::string> libraryFolders;// delivered library folders
};

// 100-nanosecond units since 1601-01-01 UTC, and the current time in them.
int64_t CurrentFileTime();

// Reads the marker's keys into keys. False (nothing read) when the file
// cannot be read or its first line is not "# Quillfen demo items delivered".
bool ReadDeliveredDemoItems(const std::string& markerPath, std::set<std::string>& keys);

// Copies the items of demoFolder's "Recipes", "Chains", "Projects" and
// "Libraries" that are new (every missing one when restoring) into
// userFolder, stamps them with nowFileTime (delivered projects a minute
// apart, newest first in launcher order) and rewrites the marker when it
// was invalid or gained keys.
DemoDelivery SeedDemoContent(const std::string& demoFolder, const std::string& userFolder, bool restore,
                             int64_t nowFileTime);

// The whole delivery into GetUserDocumentsDir(): seeds the content, then
// once per user puts the demo projects into the recent-projects list, queues
// delivered libraries for scanning, adds delivered projects to the recent
// list and saves the preferences when anything changed.
void InstallDemoContent(bool restore);
