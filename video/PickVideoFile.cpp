// The open-file dialog for reference videos (see PickVideoFile.h).
#include "video/PickVideoFile.h"

#include "platform/FileDialogs.h"

#include <cstring>
#include <string>

char* PickVideoFile() {
    const std::string path = OpenFileDialog("Select a video file for reference",
                                            "mp4, mov, m4v, avi, mkv, wmv, webm, mxf", "Video Files", true);
    return path.empty() ? nullptr : ::strdup(path.c_str());
}
