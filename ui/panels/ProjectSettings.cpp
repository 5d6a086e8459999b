// Project settings values (see ProjectSettings.h).
#include "ui/panels/ProjectSettings.h"

#include "model/Timecode.h"

#include <algorithm>
#include <cstdio>

namespace {

void CopyText(const std::string& text, char* out, size_t outSize) {
    if (out && outSize > 0)
        std::snprintf(out, outSize, "%s", text.c_str());
}

} // namespace

void FormatProjectTimecode(float seconds, float fps, char* out, size_t outSize) {
    CopyText(FormatTimecode(seconds, fps), out, outSize);
}

bool ReadProjectTimecode(const char* text, float fps, float& seconds) {
    int64_t frames = 0;
    if (!ReadTypedTimecodeFrames(text, fps, frames))
        return false;
    seconds = static_cast<float>(TimecodeFramesToSeconds(frames, fps));
    return true;
}

void FormatProjectStartTimecode(float startTimecode, float fps, char* out, size_t outSize) {
    CopyText(FormatStartTimecode(startTimecode, fps), out, outSize);
}

bool ReadProjectStartTimecode(const char* text, float fps, float& startTimecode) {
    int64_t frames = 0;
    if (!ReadTypedTimecodeFrames(text, fps, frames))
        return false;
    startTimecode = static_cast<float>(static_cast<double>(frames) / static_cast<double>(TimecodeNominalRate(fps)));
    return true;
}
