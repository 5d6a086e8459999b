// Drop classification (see DropTarget.h).
#include "platform/DropTarget.h"

#include <sys/stat.h>

#include <cctype>

DroppedItems gDroppedItems;

namespace {

bool IsOneOf(const std::string& ext, std::initializer_list<const char*> list) {
    std::string lower = ext;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e : list)
        if (lower == e)
            return true;
    return false;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string PathExtension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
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
            items.folders.push_back(path);
        } else if (IsOneOf(ext, {"wav", "aif", "aiff", "flac", "ogg", "mp3", "w64", "caf"})) {
            items.audioFiles.push_back(path);
            audioSeen = true;
        } else {
            continue;
        }
        accepted = true;
    }
    if (audioSeen)
        items.withAlt = altHeld;
    return accepted;
}
