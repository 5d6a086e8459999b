// Drop classification (see DropTarget.h).
#include "platform/DropTarget.h"

#include <sys/stat.h>

#include <cctype>

// Sorts dropped items into one place per kind. PathsFromUriList cuts a drag's text into lines and
// has LocalPathFromUri turn each into a plain path; ClassifyDrop takes a list of paths and sorts
// by extension, asking the disk only whether a path is a folder. File contents are not read here.
// ClassifyDrop writes to the items its caller passes in, not directly to the shared gDroppedItems.
DroppedItems gDroppedItems;

namespace {

// Only ext is folded to lower case, so the entries of list must be lower case already.
bool IsOneOf(const std::string& ext, std::initializer_list<const char*> list) {
    std::string lower = ext;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e : list)
        if (lower == e)
            return true;
    return false;
}

// stat follows links, so a link to a folder counts as one; a path that cannot be looked up is no
// folder.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string PathExtension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    // In "/a.b/take" the dot comes before the last slash and belongs to the folder, so there is no
    // extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "file:///a%20b" or "file://localhost/a" to "/a b"; empty for anything
// that names no local file (a bad escape included).
std::string LocalPathFromUri(const std::string& uri) {
    std::string rest;
    if (uri.rfind("file://", 0) == 0) {
        rest = uri.substr(7);
        if (rest.rfind("localhost/", 0) == 0)
            rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/')
            return {};
    } else if (uri.rfind("file:/", 0) == 0) {
        rest = uri.substr(5);
    } else {
        return {};
    }
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // -1 covers both a wrong digit and an escape cut off by the end, as in "%4". "%00" is
        // refused too, since a zero byte would end the path early in C calls.
        const int hi = i + 1 < rest.size() ? HexDigit(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? HexDigit(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return {};
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return path;
}

} // namespace

std::vector<std::string> PathsFromUriList(const std::string& text) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Moved on before the skips below, so a skipped line cannot stall the loop.
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::string path = LocalPathFromUri(line);
        if (!path.empty())
            paths.push_back(std::move(path));
    }
    return paths;
}

bool ClassifyDrop(const std::vector<std::string>& paths, bool altHeld, DroppedItems& items) {
    bool accepted = false, audioSeen = false;
    for (const std::string& path : paths) {
        if (path.empty())
            continue;
        const std::string ext = PathExtension(path);
        if (IsOneOf(ext, {"mp4", "mov", "m4v", "avi", "mkv", "webm", "mxf"})) {
            items.videoPath = path;
        } else if (IsOneOf(ext, {"aaf", "txt"}) && !IsFolder(path)) {
            items.sessionPath = path;
        } else if (ext == "qftrace") {
            items.tracePath = path;
        } else if (IsFolder(path)) {
            // Asked before the audio extensions, or a folder named "takes.wav" would be listed as
            // an audio file.
            items.folders.push_back(path);
        } else if (IsOneOf(ext, {"wav", "aif", "aiff", "flac", "ogg", "mp3", "w64", "caf"})) {
            items.audioFiles.push_back(path);
            audioSeen = true;
        } else {
            continue;
        }
        accepted = true;
    }
    // A drop without audio leaves withAlt as an earlier drop set it.
    if (audioSeen)
        items.withAlt = altHeld;
    return accepted;
}
