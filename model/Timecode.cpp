// Timecode text (see Timecode.h).
#include "model/Timecode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

double TimecodeFrameRate(double fps) {
    return std::isfinite(fps) && fps >= 1.0 ? fps : 1.0;
}

int64_t TimecodeNominalRate(double fps) {
    return std::max<int64_t>(1, std::llround(TimecodeFrameRate(fps)));
}

std::string FormatTimecode(double seconds, double fps) {
    const double rate = TimecodeFrameRate(fps);
    const int64_t n = TimecodeNominalRate(fps);
    double frames = std::isfinite(seconds) ? std::round(seconds * rate) : 0.0;
    frames = std::clamp(frames, 0.0, 1e15);
    const int64_t f = static_cast<int64_t>(frames);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(f / (n * 3600)),
                  static_cast<long long>((f / (n * 60)) % 60), static_cast<long long>((f / n) % 60),
                  static_cast<long long>(f % n));
    return text;
}

bool ParseTimecode(const std::string& text, double fps, double& seconds) {
    int64_t fields[4] = {};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t begin = at;
        int64_t v = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 12)
            v = v * 10 + (text[at++] - '0');
        if (at == begin)
            return false;
        fields[i] = v;
        if (i < 3) {
            if (at >= text.size() || text[at] != ':')
                return false;
            ++at;
        }
    }
    const int64_t n = TimecodeNominalRate(fps);
    if (at != text.size() || fields[1] >= 60 || fields[2] >= 60 || fields[3] >= n)
        return false;
    const int64_t f = ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * n + fields[3];
    seconds = static_cast<double>(f) / TimecodeFrameRate(fps);
    return true;
}
