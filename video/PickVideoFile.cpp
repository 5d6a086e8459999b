// The open-file dialog for reference videos (see PickVideoFile.h).
#include "video/PickVideoFile.h"

#include "platform/FileDialogs.h"

#include <cstring>
#include <filesystem>
#include <string>

// Builds the chooser's title, naming a missing video and its folder when there is one, and passes
// the picked path back as a C string, with an empty path turned into null.
std::string VideoChooserTitle(const std::string& missingPath) {
    std::string title = "Select a video file for reference";
    if (missingPath.empty())
        return title;
    const std::filesystem::path missing(missingPath);
    title += " (\"" + missing.filename().string() + "\" was not found";
    // A bare name such as "clip.mov" has no parent, so the title then names the file alone.
    if (missing.has_parent_path())
        title += " in " + missing.parent_path().string();
    return title + ")";
}

char* PickVideoFile(const std::string& missingPath) {
    const std::string path = OpenFileDialog(VideoChooserTitle(missingPath),
                                            "mp4, mov, m4v, avi, mkv, wmv, webm, mxf", "Video Files", true);
    return path.empty() ? nullptr : ::strdup(path.c_str());
}
