#include "model/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>

void AppendNumberG(std::string& out, double value, int precision) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    out.append(buf, res.ptr);
}

std::string FormatNumberG(double value, int precision) {
    std::string s;
    AppendNumberG(s, value, precision);
    return s;
}

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports out-of-range values as an error; strtod saturates.
// Readers want strtod's answer (underflow is not an error), so the overflow
// and underflow cases are mapped here by looking at the exponent's sign.
static double SaturatedValue(std::string_view text, bool negative) {
    bool negExp = false;
    size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < text.size()) negExp = text[e + 1] == '-';
    // Without a negative exponent the magnitude overflowed (long mantissa or
    // large exponent); with one it underflowed.
    double mag = negExp ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -mag : mag;
}

bool ParseDouble(std::string_view text, double& out) {
    size_t used = 0;
    double v = ParseDoublePrefix(text, &used);
    if (used == 0 || used != text.size()) return false;
    if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) return false;
    out = v;
    return true;
}

double ParseDoublePrefix(std::string_view text, size_t* used) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    size_t start = i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accept the textual specials strtod accepts, case-insensitively.
    auto rest = text.substr(i);
    auto startsNoCase = [&](std::string_view w) {
        if (rest.size() < w.size()) return false;
        for (size_t k = 0; k < w.size(); ++k)
            if ((rest[k] | 0x20) != w[k]) return false;
        return true;
    };
    if (startsNoCase("infinity") || startsNoCase("inf")) {
        if (used) *used = i + (startsNoCase("infinity") ? 8 : 3);
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (startsNoCase("nan")) {
        if (used) *used = i + 3;
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Scan the number's extent: digits [. digits] [e [sign] digits]
    size_t j = i;
    bool digits = false;
    while (j < text.size() && IsDigit(text[j])) { ++j; digits = true; }
    if (j < text.size() && text[j] == '.') {
        ++j;
        while (j < text.size() && IsDigit(text[j])) { ++j; digits = true; }
    }
    if (!digits) {
        if (used) *used = 0;
        return 0.0;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && IsDigit(text[k])) {
            while (k < text.size() && IsDigit(text[k])) ++k;
            j = k;
        }
    }
    std::string_view num = text.substr(i, j - i);
    double v = 0.0;
    auto res = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) v = SaturatedValue(num, false);
    if (negative) v = -v;
    if (used) *used = j;
    (void)start;
    return v;
}

int32_t DoubleToInt32(double value, int32_t fallback) {
    if (std::isnan(value)) return fallback;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int64_t DoubleToInt64(double value, int64_t fallback) {
    if (std::isnan(value)) return fallback;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}
