// Demo content delivery and its marker.
#include "presets/DemoContent.h"
#include "model/TextCase.h"

#include "documents/RecentProjects.h"
#include "library/LibraryManager.h"
#include "model/AtomicWrite.h"
#include "model/Paths.h"
#include "model/TestSeams.h"
#include "model/UIState.h"
#include "presets/LauncherOrder.h"
#include "presets/Preferences.h"
#include "presets/PresetFileRead.h"
#include "presets/TreeCopy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Copies shipped demo items into the user's folder once and records them in a marker file, so that
// an item the user deletes does not return unless a restore is asked for. InstallDemoContent
// locates the folders and calls SeedDemoContent, which decides item by item and copies through
// CopyIntoPlace; afterwards it registers the demo libraries and recent projects. Copies are made
// under a hidden name and renamed, and a half copy found in place is recognised by IsPartOfShipped
// and replaced. The marker is written after the copies, so an interrupted run is picked up by the
// next one.
constexpr const char* kMarkerHeader = "# Quillfen demo items delivered";
// These names are the first part of the marker keys, as in "Recipes/<name>", and "Projects" and
// "Libraries" are compared as text further down. Renaming one makes the keys in existing markers
// stop matching.
constexpr const char* kDemoSubfolders[] = {"Recipes", "Chains", "Projects", "Libraries"};
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in file time
// File time counts steps of 100 nanoseconds, 10,000,000 to the second, so a minute is 600,000,000.
constexpr int64_t kFileTimeMinute = 600000000LL;

// Sets the modification (and access) time of path itself, not of a link's
// target.
void StampFileTime(const fs::path& path, int64_t fileTime) {
    const int64_t ticks = fileTime - kFileTimeUnixEpoch;
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ticks / 10000000);
    // The rest of a second, turned into nanoseconds: 15,000,000 ticks give 1 second and
    // 500,000,000 nanoseconds.
    times[0].tv_nsec = static_cast<long>((ticks % 10000000) * 100);
    // Division truncates toward zero, so times before 1970 leave a negative rest, which utimensat
    // does not accept. Ticks of -5,000,000 give 0 s and -500,000,000 ns, corrected here to -1 s
    // and 500,000,000 ns.
    if (times[0].tv_nsec < 0) {
        times[0].tv_nsec += 1000000000L;
        times[0].tv_sec -= 1;
    }
    times[1] = times[0];
    // The result is not looked at: a time that cannot be set does not make the delivery fail.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A test switch: every file of a demo copy waits this many milliseconds, so
// that a test can end the program in the middle of one.
std::chrono::milliseconds DemoCopyPause() {
    const char* value = TestSeamValue("QF_TEST_SLOW_DEMO_COPY");
    // Text that is not a number counts as 0, and values are held between 0 and 10 seconds.
    return std::chrono::milliseconds(value ? std::clamp(std::atol(value), 0L, 10000L) : 0L);
}

// Copies one entry; special files (FIFOs, devices, sockets) are left out.
// The destination must not exist. False on any failure, with why.
bool CopyDemoEntry(const fs::path& from, const fs::path& to, std::string& why) {
    std::error_code ec;
    const std::chrono::milliseconds pause = DemoCopyPause();
    const auto afterFile = [pause](const fs::path&) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    };
    if (CopyTreeNoFollow(from, to, ec, true, afterFile)) return true;
    // The copy can fail without an error code; the fixed text keeps the reported reason from being
    // empty.
    why = ec ? ec.message() : std::string("the copy failed");
    return false;
}

// The hidden name beside destination that a copy is made under (".partial")
// or a half copy is moved to while it is replaced (".replaced"); left behind
// only by a program ended in between.
fs::path AsideOf(const fs::path& destination, const char* suffix) {
    // "Projects/Rain" with ".partial" gives "Projects/.Rain.partial". Staying in the same folder
    // lets the copy be put in place by a rename, and the leading dot matches the names
    // SeedDemoContent skips among shipped entries.
    return destination.parent_path() / ("." + destination.filename().string() + suffix);
}

// Whether the regular file found holds the beginning of the shipped file's
// bytes (all of them: whole).
bool IsPrefixOf(const fs::path& found, const fs::path& shipped, bool& whole) {
    std::error_code ec;
    const uintmax_t foundSize = fs::file_size(found, ec);
    if (ec) return false;
    const uintmax_t shippedSize = fs::file_size(shipped, ec);
    // A file longer than the shipped one cannot be an interrupted copy of it.
    if (ec || foundSize > shippedSize) return false;
    std::ifstream a(found, std::ios::binary), b(shipped, std::ios::binary);
    if (!a || !b) return false;
    std::vector<char> x(65536), y(65536);
    // Compares in blocks of up to 65,536 bytes: a file of 100,000 is read as 65,536 and then
    // 34,464. An empty file skips the loop and counts as a beginning of whatever was shipped.
    for (uintmax_t left = foundSize; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<uintmax_t>(left, x.size()));
        if (!a.read(x.data(), n) || !b.read(y.data(), n) || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
            return false;
        left -= static_cast<uintmax_t>(n);
    }
    // Can turn whole from true to false but not back, so one short file settles it for the whole
    // tree. The caller has to start it at true.
    whole = whole && foundSize == shippedSize;
    return true;
}

// True when found holds nothing but what a copy of shipped ended part-way
// leaves: the same kinds at the same places, each file the beginning of the
// shipped one. whole: nothing of shipped is missing or short.
bool IsPartOfShipped(const fs::path& shipped, const fs::path& found, bool& whole) {
    // Errors in ec make the answer false; those in probe do not, since a missing peer is an
    // expected finding that the kind tests deal with.
    std::error_code ec, probe;  // probe: a look at a path that may be missing
    whole = true;
    const fs::file_status kind = fs::symlink_status(shipped, ec);
    if (ec) return false;
    if (fs::is_regular_file(kind))
        return fs::is_regular_file(fs::symlink_status(found, probe)) && IsPrefixOf(found, shipped, whole);
    // Also ends the comparison for a shipped entry that is itself a link, so whatever stands in
    // its place is left untouched.
    if (!fs::is_directory(kind) || !fs::is_directory(fs::symlink_status(found, probe))) return false;
    // First pass, over what was found: one entry that is extra, changed or of another kind marks
    // the folder as not a mere half copy, which protects files the user added or edited.
    fs::recursive_directory_iterator it(found, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The same relative place in the shipped tree: "a/b.wav" under found is compared with
        // "a/b.wav" under shipped.
        const fs::path peer = shipped / it->path().lexically_relative(found);
        const fs::file_status mine = fs::symlink_status(it->path(), probe), theirs = fs::symlink_status(peer, probe);
        if (fs::is_regular_file(mine)) {
            if (!fs::is_regular_file(theirs) || !IsPrefixOf(it->path(), peer, whole)) return false;
        } else if (fs::is_directory(mine)) {
            if (!fs::is_directory(theirs)) return false;
        } else if (fs::is_symlink(mine)) {
            // Links are compared by their stored target, without following them.
            if (!fs::is_symlink(theirs) || fs::read_symlink(it->path(), probe) != fs::read_symlink(peer, probe))
                return false;
        } else {
            return false;
        }
    }
    if (ec) return false;
    // Second pass, over what was shipped: looks for entries missing from found and stops at the
    // first, since that is enough to clear whole.
    for (fs::recursive_directory_iterator at(shipped, ec); whole && !ec && at != end; at.increment(ec)) {
        const fs::file_status theirs = fs::symlink_status(at->path(), probe);
        // Kinds that the copy leaves out must not count as missing, or a finished copy would look
        // unfinished at each check.
        const bool copied = fs::is_regular_file(theirs) || fs::is_directory(theirs) || fs::is_symlink(theirs);
        if (copied && !fs::exists(fs::symlink_status(found / at->path().lexically_relative(shipped), probe)))
            whole = false;
    }
    // A listing that broke off proves nothing, so the item is then treated as not a half copy and
    // left alone.
    return !ec;
}

// Copies `from` whole under a hidden name beside `to`, stamps it and renames
// it into place. An existing `to` (a half copy) is moved aside first and
// removed once the whole copy stands in its place. False, with why, when the
// copy could not be made; nothing of it is left.
bool CopyIntoPlace(const fs::path& from, const fs::path& to, int64_t fileTime, std::string& why);

void StampTree(const fs::path& root, int64_t fileTime) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(root, ec))) {
        // The iterator does not return root itself, which is why root is stamped separately below.
        // A link to a folder is not entered.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            StampFileTime(it->path(), fileTime);
    }
    StampFileTime(root, fileTime);
}

bool CopyIntoPlace(const fs::path& from, const fs::path& to, int64_t fileTime, std::string& why) {
    std::error_code ec;
    const fs::path partial = AsideOf(to, ".partial"), replaced = AsideOf(to, ".replaced");
    // A leftover from an earlier run has to go first, because CopyDemoEntry needs a destination
    // that does not exist.
    fs::remove_all(partial, ec);
    if (!CopyDemoEntry(from, partial, why)) {
        fs::remove_all(partial, ec);
        return false;
    }
    // Stamped while still hidden, so the item has its final times from the moment it appears under
    // its real name.
    StampTree(partial, fileTime);
    bool present = false, known = false;
    present = PathPresent(to.string(), known);
    if (present) {
        fs::remove_all(replaced, ec);
        // A folder cannot be renamed over one that has contents, so the half copy has to make way
        // first.
        fs::rename(to, replaced, ec);
    }
    // Skipped when the half copy could not be moved away; the new copy is then removed and the
    // reason reported.
    if (!ec) fs::rename(partial, to, ec);
    if (ec) {
        why = ec.message();
        fs::remove_all(partial, ec);
        return false;
    }
    // Comes last, so the old half copy is kept until the whole one stands in its place.
    fs::remove_all(replaced, ec);
    return true;
}

} // namespace

int64_t CurrentFileTime() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give file time steps: one second after the start of 1970 is
    // 116444736010000000.
    return kFileTimeUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

// Adds the marker's keys to the set without clearing it. False means the file could not be read,
// was empty or had another first line, and in those cases keys is unchanged.
bool ReadDeliveredDemoItems(const std::string& markerPath, std::set<std::string>& keys) {
    std::string text;
    if (ReadPresetFile(markerPath, text, kMaxPresetFileBytes, 0) != PresetFileRead::Ok) return false;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line counts even without a newline at its end.
        if (end == std::string::npos) end = text.size();
        const std::string line = TrimLine(text.substr(start, end - start));
        start = end + 1;
        if (first) {
            if (line != kMarkerHeader) return false;
            first = false;
            continue;
        }
        if (!line.empty()) keys.insert(line);
    }
    // Still true when there was no line at all, so an empty marker is not valid.
    return !first;
}

// Each shipped item ends in one of four ways: skipped as delivered earlier, recorded because
// something complete or the user's own is there, copied, or counted as failed. Without a valid
// marker no item counts as delivered, so missing ones are copied and present ones are checked and
// recorded.
DemoDelivery SeedDemoContent(const std::string& demoFolder, const std::string& userFolder, bool restore,
                             int64_t nowFileTime) {
    DemoDelivery result;
    std::error_code ec;
    if (userFolder.empty() || !fs::is_directory(demoFolder, ec)) return result;
    const std::string marker = userFolder + "/.demo_version";
    std::set<std::string> delivered;
    const bool markerValid = ReadDeliveredDemoItems(marker, delivered);
    // Keys are only added below, so comparing sizes is enough to see whether the marker needs
    // writing.
    const size_t knownBefore = delivered.size();
    std::vector<std::string> newProjects;

    for (const char* sub : kDemoSubfolders) {
        const fs::path demoSub = fs::path(demoFolder) / sub;
        if (!fs::is_directory(demoSub, ec)) continue;
        const fs::path userSub = fs::path(userFolder) / sub;
        fs::create_directories(userSub, ec);
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(demoSub, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        // Directory listings come in no fixed order; sorting makes the order of copies and
        // messages repeatable.
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            const std::string name = entry.filename().string();
            if (name.empty() || name[0] == '.') continue;
            const std::string key = std::string(sub) + "/" + name;
            // Applies even when the item is no longer there: one the user deleted stays deleted
            // until a restore.
            if (!restore && delivered.count(key)) continue;
            const fs::path destination = userSub / name;
            // What a program ended in the middle of a copy left beside it.
            fs::remove_all(AsideOf(destination, ".partial"), ec);
            bool stateKnown = false;
            const bool present = PathPresent(destination.string(), stateKnown);
            // When it cannot be told whether something is there, the item is neither copied nor
            // recorded, so a later start can decide.
            if (!stateKnown) continue;
            // A half copy moved aside by a program ended before its whole
            // copy took its place.
            if (!present) fs::remove_all(AsideOf(destination, ".replaced"), ec);
            bool whole = false;
            // IsPartOfShipped sets whole, so it has to run before whole is tested. A complete copy
            // gives true with whole set and is not a half copy; a file with one changed byte gives
            // false and counts as the user's own.
            const bool halfCopy = present && (restore || !delivered.count(key)) &&
                                  IsPartOfShipped(entry, destination, whole) && !whole;
            if (present && !halfCopy) {
                delivered.insert(key);  // whole already, or the user's own: untouched
                continue;
            }
            std::string why;
            if (!CopyIntoPlace(entry, destination, nowFileTime, why)) {
                ++result.failedCount;
                // Only the first reason is kept for the status message, while the count covers the
                // failures of all items.
                if (result.failure.empty()) result.failure = key + ": " + why;
                std::printf("[Demo] %s could not be copied: %s\n", key.c_str(), why.c_str());
                continue;  // tried again at the next start
            }
            // Recorded only after the rename succeeded, so a failed copy does not enter the
            // marker.
            delivered.insert(key);
            if (halfCopy) {
                std::printf("[Demo] %s was found half copied and is whole again\n", key.c_str());
                ++result.finishedCount;
            } else {
                ++result.deliveredCount;
            }
            const bool isFolder = fs::is_directory(fs::symlink_status(destination, ec));
            if (std::string(sub) == "Projects") {
                bool readable = false;
                // A project counts for the launcher only with its main file in place, as in
                // "Rain/Rain.qfproj".
                if (PathPresent((destination / (name + ".qfproj")).string(), readable)) newProjects.push_back(name);
            } else if (std::string(sub) == "Libraries" && isFolder) {
                result.libraryFolders.push_back(destination.string());
            }
        }
    }

    const std::vector<std::string> ordered = LoadLauncherOrder(std::move(newProjects), demoFolder);
    for (size_t j = 0; j < ordered.size(); ++j) {
        const fs::path project = fs::path(userFolder) / "Projects" / ordered[j] / (ordered[j] + ".qfproj");
        // Replaces the common time given by CopyIntoPlace with times a minute apart: the first
        // project gets now, the second a minute earlier, the third two. Sorting by newest first
        // then gives the launcher order.
        StampFileTime(project, nowFileTime - static_cast<int64_t>(j) * kFileTimeMinute);
        result.projectFiles.push_back(project.string());
    }

    // An unchanged valid marker is not rewritten. A missing or unrecognised one is written even
    // when nothing was copied, so that the items found in place are remembered.
    if (!markerValid || delivered.size() > knownBefore) {
        fs::create_directories(userFolder, ec);
        std::string text = std::string(kMarkerHeader) + "\n";
        for (const std::string& key : delivered) text += key + "\n";
        AtomicWriteFile(marker, text);
    }
    return result;
}

// The order of the tests matters: missing demo content comes first, then partial and complete
// failure, then success. With 3 items made and 1 failed, a restore reads "Demo content partly
// restored (3 items) - " and the reason. Long reasons are cut to fit the buffer.
std::string DemoDeliveryMessage(const DemoDelivery& d, bool restore) {
    const int32_t made = d.deliveredCount + d.finishedCount;
    char text[512];
    if (!d.unavailable.empty()) {
        std::snprintf(text, sizeof text, "Demo content could not be %s - %s", restore ? "restored" : "installed",
                      d.unavailable.c_str());
    } else if (d.failedCount > 0 && made > 0) {
        std::snprintf(text, sizeof text, "Demo content partly %s (%d item%s) - %s", restore ? "restored" : "installed",
                      made, made == 1 ? "" : "s", d.failure.c_str());
    } else if (d.failedCount > 0) {
        std::snprintf(text, sizeof text, "Demo content could not be %s - %s", restore ? "restored" : "installed",
                      d.failure.c_str());
    } else if (!restore) {
        // A normal start without failures gives an empty message, even when items were copied;
        // only a restore reports success.
        return {};
    } else if (made > 0) {
        std::snprintf(text, sizeof text, "Demo content restored - %d item%s", made, made == 1 ? "" : "s");
    } else {
        return "Demo content is all in place - nothing to restore";
    }
    return text;
}

DemoDelivery InstallDemoContent(bool restore) {
    UIState& ui = gUIState;
    const std::string userFolder = GetUserDocumentsDir();
    DemoDelivery result;
    // An unknown program folder stays empty; joining it would point to "/DemoContent" at the root
    // of the disk.
    const std::string demoFolder = ui.shell.programFolder.empty() ? std::string() : ui.shell.programFolder + "/DemoContent";
    std::error_code ec;
    if (userFolder.empty()) {
        result.unavailable = "there is no documents folder";
    } else if (demoFolder.empty() || !fs::is_directory(demoFolder, ec)) {
        result.unavailable = "no demo content was found beside the program";
    } else {
        result = SeedDemoContent(demoFolder, userFolder, restore, CurrentFileTime());
    }
    if (!result.unavailable.empty()) {
        // A build without demo content says so only when asked to restore it.
        if (restore) std::printf("[Demo] %s\n", DemoDeliveryMessage(result, restore).c_str());
        // Leaves before the recent projects are handled, so their one-time filling waits for a
        // start that finds demo content.
        return result;
    }
    // Every delivered demo library is one the program indexes by itself.
    std::set<std::string> delivered;
    // Read back from the marker because the result covers this run alone, while libraries
    // delivered by earlier runs must be registered too.
    ReadDeliveredDemoItems(userFolder + "/.demo_version", delivered);
    for (const std::string& key : delivered) {
        // Searching backwards from position 0 makes this a prefix test: "Libraries/Wind" passes
        // and "Recipes/Wind" does not.
        if (key.rfind("Libraries/", 0) != 0) continue;
        const std::string folder = userFolder + "/" + key;
        std::vector<std::string>& byProgram = gLibraryManager.programFolders;
        if (std::find(byProgram.begin(), byProgram.end(), folder) == byProgram.end()) byProgram.push_back(folder);
    }
    // A failed restore is not shown here; its counts and reason go back to the caller in the
    // result.
    if (result.failedCount > 0 && !restore) {
        const std::string message = DemoDeliveryMessage(result, restore);
        std::printf("[Demo] %s\n", message.c_str());
        SetStatus(ui, StatusKind::Error, message, 8.0f);
    }

    bool seededRecents = false;
    // Runs once for a user's preferences. The flag is set before the projects are listed, so an
    // empty list also counts as done.
    if (!ui.prefs.recentsRepaired) {
        ui.prefs.recentsRepaired = true;
        seededRecents = true;
        for (const std::string& project : ListLauncherProjects(demoFolder, userFolder)) {
            // Counts the entries already there, so with 8 recent projects at most 2 are added.
            if (ui.project.recentProjects.size() >= 10) break;
            if (std::find(ui.project.recentProjects.begin(), ui.project.recentProjects.end(), project) == ui.project.recentProjects.end())
                ui.project.recentProjects.push_back(project);
        }
        ui.project.recentMenuDirty = true;
    }
    if (result.deliveredCount + result.finishedCount != 0) {
        // A library already loaded or already waiting is not queued again, for example when a
        // restore completes a half copy of one in use.
        for (const std::string& folder : result.libraryFolders) {
            const bool loaded = std::any_of(gLibraryManager.libraries.begin(), gLibraryManager.libraries.end(),
                                            [&](const SfxLibrary& lib) { return lib.folder == folder; });
            const bool waiting = std::any_of(gPendingLibraryFolders.begin(), gPendingLibraryFolders.end(),
                                             [&](const PendingLibraryFolder& p) { return p.folder == folder; });
            if (!loaded && !waiting) gPendingLibraryFolders.push_back(PendingLibraryFolder{folder, true, -1});
        }
        // Goes from last to first, so the project that leads the launcher order is the last one
        // added.
        for (auto it = result.projectFiles.rbegin(); it != result.projectFiles.rend(); ++it) AddRecentProject(ui, *it);
        SavePrefs();
    } else if (seededRecents) {
        // Nothing was delivered, but the flag set above must be stored, or the filling would be
        // repeated at the next start.
        SavePrefs();
    }
    return result;
}
