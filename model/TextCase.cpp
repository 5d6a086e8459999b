// ASCII case folding, search and ordering (see TextCase.h).
#include "model/TextCase.h"

#include <array>
#include <utility>

namespace {

// Maps 'A'-'Z' to 'a'-'z' and every other byte to itself, independent of
// the C locale.
constexpr std::array<unsigned char, 256> MakeFoldTable() {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<unsigned char>((i >= 'A' && i <= 'Z') ? i + ('a' - 'A') : i);
    return table;
}

// Built at compile time, so folding costs one lookup.
constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

unsigned char Fold(char c) {
    // Plain char may be signed; without the cast a byte from 0x80 up could become a negative
    // index.
    return kFold[static_cast<unsigned char>(c)];
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

} // namespace

size_t FindNoCase(std::string_view text, std::string_view pattern, size_t start) {
    const size_t n = text.size();
    const size_t m = pattern.size();
    // The order matters: m > n is ruled out before n - m is computed, which would otherwise wrap
    // to a huge size.
    if (m == 0 || m > n || start > n - m)
        return std::string::npos;
    // Folded once, so most positions are turned down by a single comparison.
    const unsigned char first = Fold(pattern[0]);
    for (size_t pos = start; pos + m <= n; ++pos) {
        if (Fold(text[pos]) != first)
            continue;
        size_t k = 1;
        while (k < m && Fold(text[pos + k]) == Fold(pattern[k]))
            ++k;
        if (k == m)
            return pos;
    }
    return std::string::npos;
}

bool LessNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Fold(a[i]);
        const unsigned char y = Fold(b[i]);
        // Compared as unsigned bytes, so those from 0x80 up order after all ASCII.
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

std::string ToLowerCopy(std::string text) {
    for (char& c : text)
        c = static_cast<char>(Fold(c));
    return text;
}

std::string ToLowerMove(std::string text) {
    return ToLowerCopy(std::move(text));
}

std::string TitleCase(std::string text) {
    // Lower-cases everything first, so "hELLO" becomes "Hello".
    text = ToLowerCopy(std::move(text));
    if (!text.empty())
        text[0] = Upper(text[0]);
    return text;
}

std::string TrimLine(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // The second search cannot fail, since first already found a byte to keep. For "  ab " the
    // positions are 2 and 3, which gives length 2.
    return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}
