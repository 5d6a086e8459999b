// Copying a folder tree without following links (see TreeCopy.h).
#include "presets/TreeCopy.h"

namespace fs = std::filesystem;

// Reads the entry's own status without following a link, so the link test comes first and a link
// is re-created, not its target. Folders recurse, with one ec shared by all levels.
bool CopyTreeNoFollow(const fs::path& from, const fs::path& to, std::error_code& ec, bool skipSpecialFiles,
                      const std::function<void(const fs::path&)>& afterFile) {
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec) return false;
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to, ec);
        return !ec;
    }
    if (fs::is_regular_file(status)) {
        if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) return false;
        if (afterFile) afterFile(to);
        return true;
    }
    if (!fs::is_directory(status)) return skipSpecialFiles;
    // An existing folder makes create_directory return false without setting ec, so that failure
    // carries no system reason.
    if (!fs::create_directory(to, ec) || ec) return false;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        if (!CopyTreeNoFollow(it->path(), to / it->path().filename(), ec, skipSpecialFiles, afterFile)) return false;
    return !ec;
}
