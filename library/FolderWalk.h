// A walk over every regular file below a folder that always ends: symbolic
// links are followed, but a folder already walked (by any path) is never
// entered again, so a link back to a parent cannot make it loop; folders and
// files that cannot be opened or queried are skipped. Reads only directory
// entries unless the caller asks for sizes. Any thread; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// One regular file met by the walk. folder is the walked path of the folder
// holding it (the start folder as given, then "/" and sub-folder names);
// name is the file's name. size is valid only when `sized` is set.
struct WalkedFile {
    std::string_view folder;
    std::string_view name;
    uint64_t size = 0;
    bool sized = false;
};

// Calls visit for every regular file below folder and its sub-folders, in
// directory order, depth first. withSize: each file's size is queried
// (following links); a file whose query fails is skipped. False when the walk cannot start (folder missing, not a
// folder, or unreadable); true otherwise, even when parts were skipped.
bool WalkRegularFiles(const std::string& folder, bool withSize, const std::function<void(const WalkedFile&)>& visit);

// True for folders no library may be made of: the file system's root, the
// system's folders directly below it (/home, /usr, /mnt, /tmp ...) and
// anything inside the kernel's own trees (/proc, /sys, /dev, /run). Judged on the folder's real
// path, so a link or a "/a/.." spelling names what it leads to. A project
// or a preferences file naming such a folder would otherwise have the whole
// disk, or files that never end, walked and indexed without asking.
bool IsSystemFolder(const std::string& folder);

// folder + "/" + name, unless folder already ends in a separator.
std::string JoinWalkedPath(std::string_view folder, std::string_view name);
