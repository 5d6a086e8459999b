// Files and folders dropped onto the main window, sorted by kind. The shell
// receives the paths (GLFW's drop callback) and the frame driver consumes the
// lists on its next frame. Paths stay data: they are only classified here.
// While a drag is over the window (X11's XDND messages, app/XdndWatch.h)
// the same classification tells the window what is coming.
#pragma once

#include <string>
#include <vector>

struct DroppedItems {
    std::string videoPath;                // the last video among the dropped items
    std::string tracePath;                // the last trace file
    std::vector<std::string> folders;     // in drop order
    std::vector<std::string> audioFiles;  // in drop order
    std::string sessionPath;              // the last returned session (AAF or session text)
    bool withAlt = false;                 // Alt was held when audio files were dropped
    float dropX = 0.0f, dropY = 0.0f;     // pointer position, logical units

    bool Empty() const { return videoPath.empty() && tracePath.empty() && folders.empty() && audioFiles.empty() && sessionPath.empty(); }
};
extern DroppedItems gDroppedItems;

// The extension after the last '.' when that dot follows the last separator,
// else empty.
std::string PathExtension(const std::string& path);

// The local paths of a "text/uri-list" (RFC 2483) as a drag source offers
// them: one "file:" URI per line, percent-escapes decoded; comment lines,
// other schemes, other hosts than "localhost" and empty lines are skipped.
std::vector<std::string> PathsFromUriList(const std::string& text);

// Sorts paths into items (appending: an unconsumed earlier drop stays).
// A folder is a folder even when its name ends in an audio extension; the
// trace extension "qftrace" is compared case-sensitively, the others not.
// Returns whether any path was accepted.
bool ClassifyDrop(const std::vector<std::string>& paths, bool altHeld, DroppedItems& items);
