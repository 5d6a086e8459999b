// Project settings values (see ProjectSettings.h).
#include "ui/panels/ProjectSettings.h"

#include <algorithm>
#include <cstdio>

namespace {

float TimecodeRate(float fps) { return fps > 0.0f ? fps : 25.0f; }

} // namespace

void FormatProjectTimecode(float seconds, float fps, char* out, size_t outSize) {
    const float rate = TimecodeRate(fps);
    const int64_t frames = static_cast<int64_t>(static_cast<double>(rate) * std::max(0.0f, seconds));
    const int64_t perSecond = std::max<int64_t>(1, static_cast<int64_t>(rate));
    const int64_t perMinute = std::max<int64_t>(1, static_cast<int64_t>(rate * 60.0f));
    const int64_t perHour = std::max<int64_t>(1, static_cast<int64_t>(rate * 3600.0f));
    std::snprintf(out, outSize, "%02d:%02d:%02d:%02d", static_cast<int>(frames / perHour),
                  static_cast<int>((frames / perMinute) % 60), static_cast<int>((frames / perSecond) % 60),
                  static_cast<int>(frames % perSecond));
}

bool ReadProjectTimecode(const char* text, float fps, float& seconds) {
    int h = 0, m = 0, s = 0, f = 0;
    if (!text || std::sscanf(text, "%d:%d:%d:%d", &h, &m, &s, &f) < 3)
        return false;
    const float rate = TimecodeRate(fps);
    const int wholeRate = std::max(1, static_cast<int>(rate));
    h = std::clamp(h, 0, 23);
    m = std::clamp(m, 0, 59);
    s = std::clamp(s, 0, 59);
    f = std::clamp(f, 0, wholeRate - 1);
    seconds = static_cast<float>(h * 3600 + m * 60 + s) + static_cast<float>(f) / rate;
    return true;
}
