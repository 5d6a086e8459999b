#include "model/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

void AppendNumberG(std::string& out, double value, int precision) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    out.append(buf, res.ptr);
}

void AppendShortestNumber(std::string& out, float value) {
    // Readers parse a number as a double and narrow it to float. Checked
    // over every finite float: that double step rounds the shortest text back
    // to the same float for all of them but +-7.038531e-26 (bits 0x15ae43fd),
    // which lands on its neighbour; that one is written with nine digits.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char buf[64];
    auto res = (bits & 0x7fffffffu) == 0x15ae43fdu
                   ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 9)
                   : std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void AppendShortestNumber(std::string& out, double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string FormatNumberG(double value, int precision) {
    std::string s;
    AppendNumberG(s, value, precision);
    return s;
}

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

static bool IsBlankC(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// from_chars reports a value too large or too small for a double as an
// error, where strtod gives +-inf or 0. Which of the two depends only on the
// decimal order of magnitude of the text (digits [. digits] [e [sign]
// digits]): the place of the first non-zero digit relative to the point,
// plus the exponent. "0.000...1" with hundreds of zeros underflows although
// it has no exponent; "1000...0e-10" overflows although its exponent is
// negative.
static bool OverflowsDouble(std::string_view num) {
    int64_t digitsBeforePoint = 0;  // all mantissa digits before the point
    int64_t digitIndex = 0;         // mantissa digits seen so far
    int64_t firstNonZero = -1;      // index of the first non-zero digit
    bool point = false;
    size_t k = 0;
    for (; k < num.size(); ++k) {
        const char ch = num[k];
        if (ch == '.') {
            point = true;
            continue;
        }
        if (!IsDigit(ch)) break;
        if (firstNonZero < 0 && ch != '0') firstNonZero = digitIndex;
        ++digitIndex;
        if (!point) ++digitsBeforePoint;
    }
    if (firstNonZero < 0) return false;  // zero never overflows
    int64_t exponent = 0;
    if (k < num.size() && (num[k] == 'e' || num[k] == 'E')) {
        ++k;
        bool negative = false;
        if (k < num.size() && (num[k] == '+' || num[k] == '-')) negative = num[k++] == '-';
        // Far beyond any double's range; saturating keeps the sum exact
        // enough and free of overflow.
        constexpr int64_t kCap = int64_t{1} << 40;
        for (; k < num.size() && IsDigit(num[k]); ++k)
            exponent = std::min(kCap, exponent * 10 + (num[k] - '0'));
        if (negative) exponent = -exponent;
    }
    return digitsBeforePoint - firstNonZero - 1 + exponent >= 0;
}

bool ParseDouble(std::string_view text, double& out) {
    size_t used = 0;
    double v = ParseDoublePrefix(text, &used);
    if (used == 0 || used != text.size()) return false;
    // The prefix parser skips leading blanks; a whole-text parse takes none.
    if (IsBlankC(text[0])) return false;
    out = v;
    return true;
}

double ParseDoublePrefix(std::string_view text, size_t* used) {
    size_t i = 0;
    while (i < text.size() && IsBlankC(text[i])) ++i;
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
    if (res.ec == std::errc::result_out_of_range)
        v = OverflowsDouble(num) ? std::numeric_limits<double>::infinity() : 0.0;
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
