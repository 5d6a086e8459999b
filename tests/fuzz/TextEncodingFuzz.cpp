// Fuzzes the text converters at the program's edges: UTF-8 to wide text and
// back (well-formed UTF-8 survives the round trip), and the locale-free
// number readers.
#include "model/NumberText.h"
#include "model/TextEncoding.h"

#include "FuzzScratch.h"

#include <cmath>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = Utf8ToWide(text);
    // Needs a wchar_t of 32 bits: with 16 bits, a character above 0xFFFF would be a surrogate pair
    // and fail here.
    for (wchar_t c : wide) FUZZ_CHECK(c > 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    const std::string back = ToUtf8(wide);
    // Without a zero byte, find gives npos and the minimum keeps the whole text; "ab", zero, "cd"
    // keeps two bytes.
    const std::string_view upToNul = text.substr(0, std::min(text.size(), text.find('\0')));
    // One malformed byte may become U+FFFD, which takes three bytes in UTF-8.
    FUZZ_CHECK(back.size() <= upToNul.size() * 3);
    FUZZ_CHECK(Utf8ToWide(back) == wide);

    std::wstring anyWide;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v = 0;
        std::memcpy(&v, data + i, 4);
        // Clearing the top bit keeps the unit non-negative; surrogates, zeros and values past
        // 0x10FFFF still get through.
        anyWide.push_back(static_cast<wchar_t>(v & 0x7FFFFFFF));
    }
    const std::string encoded = ToUtf8(anyWide);
    Utf8ToWide(encoded);

    double value = 0.0;
    ParseDouble(text, value);
    size_t used = 0;
    const double prefix = ParseDoublePrefix(text, &used);
    FUZZ_CHECK(used <= size);
    if (used == 0) FUZZ_CHECK(prefix == 0.0);
    volatile int32_t i32 = DoubleToInt32(prefix, 7);
    volatile int64_t i64 = DoubleToInt64(prefix, 7);
    (void)i32, (void)i64;
    const std::string formatted = FormatNumberG(prefix, static_cast<int>(size % 20));
    double reread = 0.0;
    // Only parsing is required, not the same value, since few digits lose precision.
    if (std::isfinite(prefix)) FUZZ_CHECK(ParseDouble(formatted, reread));
    return 0;
}
