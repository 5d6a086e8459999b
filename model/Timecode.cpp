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

TimecodeFraction TimecodeRateFraction(double fps) {
    const double rate = std::isfinite(fps) && fps > 0.0 ? fps : 24.0;
    const int64_t nominal = std::max<int64_t>(1, std::llround(rate));
    if (std::fabs(rate - static_cast<double>(nominal) * 1000.0 / 1001.0) < 0.005 &&
        std::fabs(rate - static_cast<double>(nominal)) > 0.005)
        return {nominal * 1000, 1001};
    return {nominal, 1};
}

int64_t StartTimecodeFrames(double startTimecode, double fps) {
    const TimecodeFraction rate = TimecodeRateFraction(fps);
    const int64_t nominal = rate.denominator == 1 ? rate.numerator : rate.numerator / 1000;
    const double frames = std::isfinite(startTimecode) ? static_cast<double>(nominal) * startTimecode : 0.0;
    return static_cast<int64_t>(std::clamp(std::round(frames), -1e15, 1e15));
}

int64_t StartTimecodeSamples(double startTimecode, double fps, int64_t sampleRate) {
    const TimecodeFraction rate = TimecodeRateFraction(fps);
    const int64_t frames = StartTimecodeFrames(startTimecode, fps);
    // frames x sampleRate x denominator / numerator, rounded half away from
    // zero; 128-bit so that no start or rate can overflow it.
    const __int128 scaled = static_cast<__int128>(frames) * sampleRate * rate.denominator;
    const __int128 half = rate.numerator / 2;
    const __int128 q = scaled >= 0 ? (scaled + half) / rate.numerator : -((-scaled + half) / rate.numerator);
    return static_cast<int64_t>(q);
}

float TimelineFps(float projectFps) {
    return (projectFps > 0.0f && std::isfinite(projectFps)) ? projectFps : 25.0f;
}

float SnapToFrame(float t, float projectFps) {
    const float fps = TimelineFps(projectFps);
    return roundf(t * fps) / fps;
}
