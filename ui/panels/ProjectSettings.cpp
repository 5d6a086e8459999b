// Project settings values (see ProjectSettings.h).
#include "ui/panels/ProjectSettings.h"

#include "model/Timecode.h"

#include <algorithm>
#include <cstdio>

namespace {

// The frame count of typed "h:m:s[:f]" at the nominal rate, each field
// clamped; false with fewer than three numbers.
bool TypedTimecodeFrames(const char* text, float fps, int64_t& frames) {
    int h = 0, m = 0, s = 0, f = 0;
    if (!text || std::sscanf(text, "%d:%d:%d:%d", &h, &m, &s, &f) < 3)
        return false;
    const int64_t n = TimecodeNominalRate(fps);
    frames = ((int64_t{std::clamp(h, 0, 23)} * 60 + std::clamp(m, 0, 59)) * 60 + std::clamp(s, 0, 59)) * n +
             std::clamp<int64_t>(f, 0, n - 1);
    return true;
}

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
    if (!TypedTimecodeFrames(text, fps, frames))
        return false;
    seconds = static_cast<float>(TimecodeFramesToSeconds(frames, fps));
    return true;
}

void FormatProjectStartTimecode(float startTimecode, float fps, char* out, size_t outSize) {
    CopyText(FormatStartTimecode(startTimecode, fps), out, outSize);
}

bool ReadProjectStartTimecode(const char* text, float fps, float& startTimecode) {
    int64_t frames = 0;
    if (!TypedTimecodeFrames(text, fps, frames))
        return false;
    startTimecode = static_cast<float>(static_cast<double>(frames) / static_cast<double>(TimecodeNominalRate(fps)));
    return true;
}
