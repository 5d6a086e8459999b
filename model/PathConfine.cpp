// Judging a path from outside input by where it leads (see PathConfine.h).
#include "model/PathConfine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string ConfineLexicalPath(std::string_view path) {
    // A zero byte would end the name the system is given short of the one judged.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return {};
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

namespace {

// Links followed on one path before it is refused (the system's own limit).
constexpr int kMaxLinkHops = 40;

bool StrictlyBelow(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}

// An ancestor of folder, or the root ("" here).
bool AboveOrRoot(const std::string& path, const std::string& folder) {
    return path.empty() || StrictlyBelow(folder, path);
}

// The folders as the system resolves them: the user's own folders, so
// resolving them looks at nothing a record named.
void KnowRealFolders(ConfineFolders& c) {
    if (c.real.size() == c.folders.size()) return;
    c.real.clear();
    for (const std::string& folder : c.folders) {
        std::string real;
        if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
            real = resolved;
            std::free(resolved);
        }
        c.real.push_back(std::move(real));  // "" when it does not resolve
    }
}

// Where a resolved path (no trailing slash, "" for the root) stands.
enum class Place { Outside, Above, AtFolder, Below };
struct Placed {
    Place place = Place::Outside;
    const std::string* real = nullptr;  // AtFolder: the folder as it resolves ("" unknown)
    bool aboveReal = false;             // Above: above a folder as it resolves, so free of links
};

Placed PlaceOf(const std::string& path, const ConfineFolders& c) {
    Placed placed;
    for (size_t i = 0; i < c.folders.size(); ++i) {
        for (const std::string* folder : {&c.folders[i], &c.real[i]}) {
            if (folder->empty()) continue;
            if (path == *folder) {
                placed.place = Place::AtFolder;
                placed.real = &c.real[i];
                return placed;
            }
            if (StrictlyBelow(path, *folder)) {
                placed.place = Place::Below;
                return placed;
            }
            if (AboveOrRoot(path, *folder)) {
                placed.place = Place::Above;
                if (folder == &c.real[i]) placed.aboveReal = true;
            }
        }
    }
    return placed;
}

// What lies at a path below a folder, looked at once.
const ConfinePart& LookAt(const std::string& path, ConfineFolders& c) {
    if (const auto known = c.below.find(path); known != c.below.end()) return known->second;
    ConfinePart part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        part.kind = S_ISLNK(st.st_mode) ? ConfinePart::kLink : ConfinePart::kOther;
        if (part.kind == ConfinePart::kLink) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // A text that cannot be read whole is kept empty, and refused.
            if (n > 0 && static_cast<size_t>(n) < sizeof target) part.target.assign(target, static_cast<size_t>(n));
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        part.kind = ConfinePart::kLink;  // unreadable: refused like a link that cannot be read
    }
    return c.below.emplace(path, std::move(part)).first->second;
}

// Pushes the parts of text on the stack of parts still to walk, the first
// on top.
void PushParts(std::vector<std::string>& pending, std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t slash = text.rfind('/', end - 1);
        const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) pending.emplace_back(text.substr(begin, end - begin));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

bool InsideFolders(const std::string& path, ConfineFolders& c, std::string* resolvedOut) {
    // A zero byte would end the name the system is given short of the one judged.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    KnowRealFolders(c);
    std::vector<std::string> pending;
    PushParts(pending, path);
    std::string at;          // resolved so far; "" is the root
    bool linkFree = true;    // at is known to hold no link, so ".." from it is its parent
    bool gone = false;       // a part on the way does not exist: the system would go no further
    size_t lookedAt = 0;     // while gone: the length of the last part that was looked at and exists
    bool throughLink = false;
    int hops = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (gone) {
                // Below a part that does not exist nothing was looked at:
                // ".." only takes back what was added there by its text,
                // and from the last part that was looked at the walk goes
                // on looking at every part again.
                at.erase(at.rfind('/'));
                gone = at.size() > lookedAt;
                continue;
            }
            // Above a folder as it is named, a part may be a link of the
            // user's whose parent is elsewhere: not guessed at.
            if (!linkFree) return false;
            if (const size_t slash = at.rfind('/'); slash != std::string::npos) at.erase(slash);
            continue;
        }
        std::string next = at + "/" + name;
        const Placed placed = PlaceOf(next, c);
        switch (placed.place) {
        case Place::Outside: return false;
        case Place::Above:
            at = std::move(next);
            linkFree = linkFree && placed.aboveReal;
            break;
        case Place::AtFolder:
            // From here on, the folder as it resolves: its parent is the real one.
            at = placed.real->empty() ? std::move(next) : *placed.real;
            linkFree = !placed.real->empty();
            break;
        case Place::Below: {
            if (gone) {
                at = std::move(next);
                break;
            }
            const ConfinePart& part = LookAt(next, c);
            if (part.kind != ConfinePart::kLink) {
                gone = part.kind == ConfinePart::kMissing;
                lookedAt = at.size();
                at = std::move(next);
                break;
            }
            if (part.target.empty() || ++hops > kMaxLinkHops) return false;
            throughLink = true;
            // The link's text, taken against the part that holds it.
            if (part.target[0] == '/') {
                at.clear();
                linkFree = true;
            }
            const std::string target = part.target;  // the map may grow below
            PushParts(pending, target);
            break;
        }
        }
    }
    const Placed end = PlaceOf(at, c);
    const bool inside = end.place == Place::Below || (end.place == Place::AtFolder && throughLink);
    if (inside && resolvedOut) *resolvedOut = at;
    return inside;
}

} // namespace

ConfineFolders MakeConfineFolders(const std::vector<std::string>& given) {
    ConfineFolders c;
    for (const std::string& folder : given) {
        std::string normal = ConfineLexicalPath(folder);
        if (normal.size() < 2) continue;  // never the root, nor a relative folder
        if (std::find(c.folders.begin(), c.folders.end(), normal) == c.folders.end())
            c.folders.push_back(std::move(normal));
    }
    return c;
}

bool PathInsideFolders(const std::string& path, ConfineFolders& folders, std::string* resolved) {
    return InsideFolders(path, folders, resolved);
}

bool PathBelowFoldersByText(std::string_view path, const ConfineFolders& folders) {
    const std::string normal = ConfineLexicalPath(path);
    return !normal.empty() && std::any_of(folders.folders.begin(), folders.folders.end(), [&](const std::string& f) {
        return normal.size() > f.size() && normal[f.size()] == '/' && normal.compare(0, f.size(), f) == 0;
    });
}
