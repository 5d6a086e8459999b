// Judging a path taken from outside input (a sidecar's record, a returned
// session's locator) by where it leads, against the folders the program
// reads anyway, before anything it names is opened or even looked for.
//
// A path is resolved part by part as the system resolves it, each link's
// text read (readlink) and taken against the part already resolved, so
// "link/.." is the parent of the link's target, never of the link. Only
// parts that lie below a folder are looked at (lstat, readlink); a path, or
// a link's text, that would pass through anything else (other than on its
// way down to a folder) is refused there, before anything outside is
// stat'ed. Below a part that does not exist nothing is looked at, so ".."
// there only takes back a part added by its text, and the parts after it
// are looked at again from the last part that exists ("missing/../link/x"
// is judged by where link leads).
//
// Any thread; a ConfineFolders is one caller's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What lies at a path below a folder: nothing, a link (and its text), or
// anything else.
struct ConfinePart {
    enum Kind : uint8_t { kMissing, kLink, kOther } kind = kMissing;
    std::string target;  // a link's text
};

// The folders a record may lead into, and what confining found below them
// so far (each part of a path is looked at once per ConfineFolders).
struct ConfineFolders {
    std::vector<std::string> folders;          // absolute, lexically normal, never the root
    std::vector<std::string> real;             // the folders as they resolve, "" where not (filled on first use)
    std::map<std::string, ConfinePart> below;  // a path below a folder -> what lies there
};

// Keeps the absolute folders of given, lexically normal and without a
// trailing slash, each once; relative folders and the root are dropped.
ConfineFolders MakeConfineFolders(const std::vector<std::string>& given);

// Whether path leads strictly below one of the folders (or, through a link,
// to one of them), every link on its way resolved below the folders. The
// one judgement of a path taken from outside input (a sidecar's record, a
// returned session) against the folders the program reads; resolved, when
// given, receives where it leads.
bool PathInsideFolders(const std::string& path, ConfineFolders& folders, std::string* resolved = nullptr);

// The absolute path made normal by its text alone, without a trailing
// slash; "" for a relative path or one holding a zero byte.
std::string ConfineLexicalPath(std::string_view path);

// Whether path, by its text alone, lies below one of the folders (where it
// leads aside).
bool PathBelowFoldersByText(std::string_view path, const ConfineFolders& folders);
