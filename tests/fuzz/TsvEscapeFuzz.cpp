// Fuzzes TsvUnescape on any text, and the escape round trip: an escaped
// field holds no TAB, LF or CR and unescapes to the original bytes.
#include "model/TsvEscape.h"

#include "FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string unescaped = TsvUnescape(text);
    FUZZ_CHECK(unescaped.size() <= size);
    const std::string escaped = TsvEscape(text);
    FUZZ_CHECK(escaped.find_first_of(std::string_view("\t\n\r", 3)) == std::string::npos);
    FUZZ_CHECK(TsvUnescape(escaped) == text);
    return 0;
}
