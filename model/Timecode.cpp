// Timecode text (see Timecode.h).
#include "model/Timecode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

double TimecodeFrameRate(double fps) {
    const TimecodeFraction rate = TimecodeRateFraction(fps);
    return static_cast<double>(rate.numerator) / static_cast<double>(rate.denominator);
}

int64_t TimecodeNominalRate(double fps) {
    const TimecodeFraction rate = TimecodeRateFraction(fps);
    // A fractional rate carries its nominal rate times 1000 as numerator, so 30000/1001 gives back
    // 30.
    return rate.denominator == 1 ? rate.numerator : rate.numerator / 1000;
}

double TimecodeFramesToSeconds(int64_t frames, double fps) {
    const TimecodeFraction rate = TimecodeRateFraction(fps);
    return static_cast<double>(frames) * static_cast<double>(rate.denominator) / static_cast<double>(rate.numerator);
}

namespace {

// Splits a frame count with whole-number division at the nominal rate n, which must be at least 1.
// At n = 24, 86,412 frames are 1 hour (86,400) and 12 frames over, "01:00:00:12".
std::string FrameLabel(int64_t f, int64_t n) {
    f = std::max<int64_t>(0, f);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(f / (n * 3600)),
                  static_cast<long long>((f / (n * 60)) % 60), static_cast<long long>((f / n) % 60),
                  static_cast<long long>(f % n));
    return text;
}

} // namespace

// The start is counted at the nominal rate but t at the true one. At 29.97 with a start of 3600 s,
// t = 10 s adds round(299.7) = 300 frames to 108,000, and 108,300 is labelled 01:00:10:00.
int64_t TimelineTimecodeFrames(double startTimecode, double t, double fps) {
    const double counted = std::isfinite(t) ? std::round(t * TimecodeFrameRate(fps)) : 0.0;
    // The clamp comes before the cast because converting a double beyond the int64_t range is
    // undefined behaviour.
    return StartTimecodeFrames(startTimecode, fps) + static_cast<int64_t>(std::clamp(counted, -1e15, 1e15));
}

std::string FormatTimelineTimecode(double startTimecode, double t, double fps) {
    return FrameLabel(TimelineTimecodeFrames(startTimecode, t, fps), TimecodeNominalRate(fps));
}

std::string FormatTimecode(double seconds, double fps) { return FormatTimelineTimecode(0.0, seconds, fps); }

bool ReadTypedTimecodeFrames(const char* text, double fps, int64_t& frames) {
    int h = 0, m = 0, s = 0, f = 0;
    // sscanf returns how many numbers it stored, so "1:02:03" passes with 3 and leaves f at 0.
    if (!text || std::sscanf(text, "%d:%d:%d:%d", &h, &m, &s, &f) < 3)
        return false;
    const int64_t n = TimecodeNominalRate(fps);
    // Each field is clamped by itself and nothing carries over: "1:75:10" at 24 reads as 1:59:10,
    // which is 7,150 s or 171,600 frames.
    frames = ((int64_t{std::clamp(h, 0, 23)} * 60 + std::clamp(m, 0, 59)) * 60 + std::clamp(s, 0, 59)) * n +
             std::clamp<int64_t>(f, 0, n - 1);
    return true;
}

std::string FormatStartTimecode(double startTimecode, double fps) {
    return FrameLabel(StartTimecodeFrames(startTimecode, fps), TimecodeNominalRate(fps));
}

TimecodeFraction TimecodeRateFraction(double fps) {
    const double rate = std::isfinite(fps) && fps > 0.0 ? fps : 24.0;
    const int64_t nominal = std::max<int64_t>(1, std::llround(rate));
    // 23.976 lies within 0.005 of 24000/1001 and 0.024 away from 24, so it becomes the fraction.
    // The second test matters for whole rates up to 5, which are themselves within 0.005 of their
    // 1000/1001 value: without it, 5 would turn into 5000/1001.
    if (std::fabs(rate - static_cast<double>(nominal) * 1000.0 / 1001.0) < 0.005 &&
        std::fabs(rate - static_cast<double>(nominal)) > 0.005)
        return {nominal * 1000, 1001};
    return {nominal, 1};
}

int64_t StartTimecodeFrames(double startTimecode, double fps) {
    const int64_t nominal = TimecodeNominalRate(fps);
    const double frames = std::isfinite(startTimecode) ? static_cast<double>(nominal) * startTimecode : 0.0;
    return static_cast<int64_t>(std::clamp(std::round(frames), -1e15, 1e15));
}

double StartTimecodeSeconds(double startTimecode, double fps) {
    return TimecodeFramesToSeconds(StartTimecodeFrames(startTimecode, fps), fps);
}

int64_t StartTimecodeSamples(double startTimecode, double fps, int64_t sampleRate) {
    const TimecodeFraction rate = TimecodeRateFraction(fps);
    const int64_t frames = StartTimecodeFrames(startTimecode, fps);
    // frames x sampleRate x denominator / numerator, rounded half away from
    // zero; 128-bit so that no start or rate can overflow it.
    const __int128 scaled = static_cast<__int128>(frames) * sampleRate * rate.denominator;
    const __int128 half = rate.numerator / 2;
    // Integer division cuts towards zero, so a negative value is rounded by its magnitude and the
    // sign put back. One hour at 29.97 and 48,000 Hz is 108,000 x 48,000 x 1001 / 30,000 =
    // 172,972,800 samples.
    const __int128 q = scaled >= 0 ? (scaled + half) / rate.numerator : -((-scaled + half) / rate.numerator);
    return static_cast<int64_t>(q);
}

float TimelineFps(float projectFps) {
    return (projectFps > 0.0f && std::isfinite(projectFps)) ? projectFps : 25.0f;
}

float SnapToFrame(float t, float projectFps) {
    const float fps = TimelineFps(projectFps);
    // At 25 fps, t = 1.03 is frame 25.75, rounded to 26, which gives 1.04 s.
    return roundf(t * fps) / fps;
}
