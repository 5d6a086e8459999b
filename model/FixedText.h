// Fixed-size text buffers of the model records (event keywords, scene and
// bus names ...): storing text always terminates and cuts it to one byte
// less than the buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies text into buf, cut to N - 1 bytes (a byte count: a multi-byte UTF-8
// character at the cut may be split), and zero-fills the rest so two buffers
// holding the same text compare equal byte for byte.
template <size_t N>
void SetFixedText(char (&buf)[N], std::string_view text) {
    static_assert(N > 0);
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) std::memmove(buf, text.data(), n);
    std::memset(buf + n, 0, N - n);
}

// The text held in buf, up to its terminator (or the whole buffer if a caller
// wrote one without a terminator).
template <size_t N>
std::string_view FixedText(const char (&buf)[N]) {
    return std::string_view(buf, strnlen(buf, N));
}
