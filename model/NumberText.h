// Numbers as text, independent of the process locale: every file format of
// the program writes and reads numbers through these, so "%.6g" gives a dot
// whatever LC_NUMERIC says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The text printf("%.<precision>g") gives in the C locale. NaN and infinity
// are written as they are ("nan", "inf"); callers that must not write them
// map them first.
std::string FormatNumberG(double value, int precision = 6);

// Appends the same text to out (no allocation beyond out's growth).
void AppendNumberG(std::string& out, double value, int precision = 6);

// The shortest text that reads back to exactly this value: plain or exponent
// form, whichever is shorter ("0.1", "34.979523", "1e-07", "-0",
// "3.4028235e+38"). A float's text also reads back to the same float when it
// is parsed as a double and then narrowed, which is how every reader of the
// program takes a float. NaN and infinity are written as "nan" and "inf";
// callers that must not write them map them first.
void AppendShortestNumber(std::string& out, float value);
void AppendShortestNumber(std::string& out, double value);

// Parses a whole decimal or exponent number (leading '+' allowed, no
// surrounding blanks). Out-of-range values saturate to +-inf or 0 the way
// strtod does, and still count as parsed.
bool ParseDouble(std::string_view text, double& out);

// Like strtod in the C locale: parses the longest decimal number (or "inf",
// "infinity", "nan", any case) at the start of text, after leading blanks,
// and reports how many bytes it used (0: none). Out-of-range values give
// +-inf or 0 as strtod does. Hexadecimal forms are not read: no file of the
// program writes them.
double ParseDoublePrefix(std::string_view text, size_t* used = nullptr);

// A double read from outside (a file, a document) as a 32-bit integer field:
// NaN gives fallback; anything else is truncated toward zero and saturated to
// the int32 range, so values such as 1e300 or inf never reach an undefined
// conversion. The field's own clamp comes after this.
int32_t DoubleToInt32(double value, int32_t fallback);

// The same for 64-bit fields.
int64_t DoubleToInt64(double value, int64_t fallback);
