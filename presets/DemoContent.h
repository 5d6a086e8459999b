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

// What one delivery copied. Every item is copied under a hidden name beside
// its place and renamed into place whole, so a delivery ended part-way (a
// killed program, a full disk) never leaves half an item under its name.
struct DemoDelivery {
    int32_t deliveredCount = 0;             // items copied in this call
    std::vector<std::string> projectFiles;  // delivered demo project files, launcher order
    std::vector<std::string> libraryFolders;// delivered library folders
    int32_t finishedCount = 0;  // items found half copied (by an older delivery) and made whole
    int32_t failedCount = 0;    // items that could not be copied; tried again at the next start
    std::string failure;        // the first failure, "<key>: <the system's reason>"
    std::string unavailable;    // why nothing could be looked at (no demo folder, no user folder)
};

// The status line's text for a delivery: for a restore what it restored or
// why not; for the first-frame delivery only a failure ("" otherwise).
std::string DemoDeliveryMessage(const DemoDelivery& delivery, bool restore);

// 100-nanosecond units since 1601-01-01 UTC, and the current time in them.
int64_t CurrentFileTime();

// Reads the marker's keys into keys. False (nothing read) when the file
// cannot be read or its first line is not "# Quillfen demo items delivered".
bool ReadDeliveredDemoItems(const std::string& markerPath, std::set<std::string>& keys);

// Copies the items of demoFolder's "Recipes", "Chains", "Projects" and
// "Libraries" that are new (every missing one when restoring) into
// userFolder, stamps them with nowFileTime (delivered projects a minute
// apart, newest first in launcher order) and rewrites the marker when it
// was invalid or gained keys. An item found in place that holds nothing but
// the beginnings of the shipped item's files (a copy an older delivery made
// in place and was ended in) is replaced by a whole copy, at the first
// start that meets it unrecorded and at every restore; anything else in
// place is the user's and stays untouched.
DemoDelivery SeedDemoContent(const std::string& demoFolder, const std::string& userFolder, bool restore,
                             int64_t nowFileTime);

// The whole delivery into GetUserDocumentsDir(): seeds the content, then
// once per user puts the demo projects into the recent-projects list, queues
// delivered libraries for scanning (and notes every delivered demo library
// as one the program indexes by itself), adds delivered projects to the
// recent list and saves the preferences when anything changed. A failure of
// the first-frame delivery is said on the status line.
DemoDelivery InstallDemoContent(bool restore);
