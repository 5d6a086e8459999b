// Session times: see SessionTime.h.
#include "interchange/SessionTime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// Converts written session times to seconds. ParseSessionTime tries four-field timecode, a plain
// sample count, feet+frames and then minutes and seconds; the first notation that fits decides,
// and the result records whether it counts from the session start. Timecode goes through a frame
// count, where drop-frame labels are corrected, and then through FramesToSeconds, so both steps
// must agree on which rates are NTSC.
int NominalRate(double fps) { return std::max(1, static_cast<int>(std::lround(fps > 0.0 ? fps : 24.0))); }

std::string Trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

bool AllDigits(const std::string& text) {
    // Numbers of up to 15 digits stay below 2^53, so a double holds them exactly.
    if (text.empty() || text.size() > 15) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Fields of text cut at any of seps; false when one is not a whole number
// (a decimal fraction allowed in the last field when allowFraction).
bool NumberFields(const std::string& text, const char* seps, bool allowFraction, std::vector<double>& out) {
    out.clear();
    std::string field;
    auto flush = [&](bool last) {
        if (field.empty() || field.size() > 15) return false;
        size_t dots = 0;
        for (char c : field) {
            if (c == '.') ++dots;
            else if (c < '0' || c > '9') return false;
        }
        // A dot is allowed only in the last field, and only once: cut at ':', "1:02.5" gives 1 and
        // 2.5, while "1.5:02" is refused.
        if (dots > (last && allowFraction ? 1u : 0u) || field == ".") return false;
        out.push_back(std::strtod(field.c_str(), nullptr));
        field.clear();
        return true;
    };
    for (char c : text) {
        bool sep = false;
        for (const char* s = seps; *s; ++s) sep |= c == *s;
        if (!sep) {
            field += c;
        } else if (!flush(false)) {
            return false;
        }
    }
    // The last field has no separator behind it. Empty text or a trailing separator leaves it
    // empty and fails here.
    return flush(true);
}

} // namespace

int64_t RoundSaturated(double value) {
    // Only NaN differs from itself. The limits below sit just under 2^63, because llround has no
    // defined result beyond the range.
    if (value != value) return 0;
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return std::llround(value);
}

bool IsNtscRate(double fps) {
    if (!(fps > 0.0) || fps > 1000.0) return false;
    const double nominal = std::round(fps * 1.001);
    // The second test matters at low whole rates: at 5 fps the NTSC value is only 0.005 away and
    // would pass the first test alone.
    return std::fabs(fps - nominal * 1000.0 / 1001.0) < 0.01 && std::fabs(fps - nominal) > 0.01;
}

double FramesToSeconds(double frames, double fps) {
    if (!(fps > 0.0)) fps = 24.0;
    // Uses the exact ratio, not the rounded rate of the header: 30 frames at 29.97 last 1.001 s.
    if (IsNtscRate(fps)) return frames * 1001.0 / (std::round(fps * 1.001) * 1000.0);
    return frames / fps;
}

namespace {

// Frames of a timecode label, with the sub-frame fraction a label may carry
// after its frames ("01:00:08:00.00"); see TimecodeLabelFrames.
bool TimecodeLabelExactFrames(const std::string& raw, double fps, double& frames) {
    const std::string text = Trimmed(raw);
    std::vector<double> fields;
    if (!NumberFields(text, ":;", true, fields) || fields.size() != 4) return false;
    const bool dropLabel = text.find(';') != std::string::npos;
    const double h = fields[0], m = fields[1], s = fields[2], f = fields[3];
    if (m >= 60 || s >= 60 || h > 1000000) return false;
    const int nominal = IsNtscRate(fps) ? static_cast<int>(std::round(fps * 1.001)) : NominalRate(fps);
    const int64_t minutes = static_cast<int64_t>(h) * 60 + static_cast<int64_t>(m);
    int64_t count = (minutes * 60 + static_cast<int64_t>(s)) * nominal + static_cast<int64_t>(f);
    // Drop-frame labels exist only at the NTSC rates of 30 and 60 nominal.
    if (dropLabel && IsNtscRate(fps) && nominal % 30 == 0) {
        const int64_t dropped = nominal / 15;  // 2 at 29.97, 4 at 59.94
        // Labels are skipped each minute except every tenth: 01:00:00;00 at 29.97 has 60 minutes,
        // so 2 x (60 - 6) = 108 comes off 108000, leaving 107892 frames.
        count -= dropped * (minutes - minutes / 10);
    }
    // The cast above cut the sub-frame part off; it is added back here, so frames "08.50" count as
    // 8.5.
    frames = static_cast<double>(count) + (f - std::floor(f));
    return true;
}

} // namespace

bool TimecodeLabelFrames(const std::string& raw, double fps, int64_t& frames) {
    double exact = 0.0;
    if (!TimecodeLabelExactFrames(raw, fps, exact)) return false;
    frames = static_cast<int64_t>(std::floor(exact));
    return true;
}

double TimecodeLabelSeconds(const std::string& text, double fps) {
    double frames = 0.0;
    if (!TimecodeLabelExactFrames(text, fps, frames)) return -1.0;
    return FramesToSeconds(frames, fps);
}

double FilmRate(double fps) {
    if (IsNtscRate(fps)) return 24000.0 / 1001.0;
    return std::lround(fps) == 25 ? 25.0 : 24.0;
}

bool ParseSessionTime(const std::string& raw, double fps, double sampleRate, SessionTimeValue& out) {
    const std::string text = Trimmed(raw);
    if (text.empty()) return false;
    double frames = 0.0;
    // Needs exactly four fields, so "1:02:03" falls through to the minutes and seconds branch.
    if (TimecodeLabelExactFrames(text, fps, frames)) {
        out = {FramesToSeconds(frames, fps), false};
        return true;
    }
    std::vector<double> fields;
    if (AllDigits(text)) {
        if (!(sampleRate > 0.0)) return false;
        out = {std::strtod(text.c_str(), nullptr) / sampleRate, true};
        return true;
    }
    if (text.find('+') != std::string::npos) {
        if (!NumberFields(text, "+", true, fields) || fields.size() != 2) return false;
        // Sixteen frames to the foot: "10+8" at 24 fps is 168 frames, or 7 s.
        out = {(fields[0] * 16.0 + fields[1]) / FilmRate(fps), true};
        return true;
    }
    if (text.find(':') != std::string::npos && NumberFields(text, ":", true, fields) &&
        (fields.size() == 2 || fields.size() == 3)) {
        double seconds = 0.0;
        // Each step moves the sum up one place of sixty: "1:02:03.5" runs 1, 62, 3723.5.
        for (double field : fields) seconds = seconds * 60.0 + field;
        out = {seconds, true};
        return true;
    }
    return false;
}
