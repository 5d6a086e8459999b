// UTF-8 <-> wide text (see TextEncoding.h).
//
// Invalid UTF-8 is replaced, not rejected: each maximal prefix of a sequence
// that could still have been valid becomes one U+FFFD, and the byte that broke
// it is read again as the start of the next sequence. That is the Unicode
// "maximal subpart" practice, the same the system converters follow.
#include "model/TextEncoding.h"

#include <cstdint>

// Utf8ToWide stores each code point in one wchar_t and never writes surrogate pairs, so a 16-bit
// wchar_t would cut values above U+FFFF.
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Writes one code point in the shortest form, 1 to 4 bytes; U+20AC becomes E2 82 AC. A surrogate
// or a value above U+10FFFF is written as U+FFFD, so what is appended is well-formed whatever c
// is.
void AppendUtf8(std::string& out, char32_t c) {
    if (!IsScalarValue(c))
        c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

// Reads up to the first NUL, if there is one; the rest of the text is dropped.
std::wstring Utf8ToWide(std::string_view text) {
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::wstring out;
    // Enough for any input, since each wide character uses up at least one byte.
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        int length = 0;
        char32_t value = 0;
        // The allowed range of the second byte excludes overlong forms,
        // surrogates and values above U+10FFFF at the earliest byte.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only begin overlong forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            value = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            value = b0 & 0x0F;
            if (b0 == 0xE0)
                lo = 0xA0;
            else if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            value = b0 & 0x07;
            if (b0 == 0xF0)
                lo = 0x90;
            else if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            // A byte that can start no sequence (80 to C1, F5 to FF) is replaced on its own.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        for (int k = 1; k < length; ++k, ++j) {
            // Text that ends inside a sequence gives one U+FFFD for the whole unfinished part.
            if (j >= n) {
                complete = false;
                break;
            }
            const unsigned char b = static_cast<unsigned char>(text[j]);
            // Only the second byte has a narrowed range. In E0 80, the 80 is below A0, so E0 is
            // replaced alone and 80 is then read as a new start.
            const unsigned char min = (k == 1) ? lo : 0x80;
            const unsigned char max = (k == 1) ? hi : 0xBF;
            if (b < min || b > max) {
                complete = false;
                break;
            }
            value = (value << 6) | (b & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(complete ? value : kReplacement));
        // On a break, j stands on the byte that did not fit, so that byte is not lost: E2 82 41
        // gives U+FFFD and then "A". At least the first byte is passed, so the loop moves on.
        i = j;
    }
    return out;
}

std::string ToUtf8(std::wstring_view text) {
    if (const size_t nul = text.find(L'\0'); nul != std::wstring_view::npos)
        text = text.substr(0, nul);
    std::string out;
    out.reserve(text.size());
    // Goes through uint32_t because wchar_t may be signed: a negative value becomes a huge one,
    // which AppendUtf8 replaces.
    for (wchar_t w : text)
        AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(w)));
    return out;
}

// Unlike the converters above, it does not stop at a zero unit, and a leading byte order mark is
// converted like any other character. The caller has to know the byte order.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    // Only a first guess of about 1.5 bytes per unit; the string grows when the text needs more.
    out.reserve(bytes.size() / 2 * 3 / 2 + 4);
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return static_cast<char32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    for (size_t i = 0; i < units; ++i) {
        const char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const char32_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins the pair's two 10-bit halves: D83D DE00 gives 10000 + F400 + 200 = 1F600
                // (hex).
                AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                // Steps over the low half, which would otherwise be read again as a lone
                // surrogate.
                ++i;
                continue;
            }
        }
        AppendUtf8(out, c);  // a lone surrogate is no scalar value: U+FFFD
    }
    // An odd last byte is half a unit and is shown as one U+FFFD.
    if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when none
// starts there. The second byte's range rules out overlong forms,
// surrogates and values above U+10FFFF, as in Utf8ToWide.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
    const unsigned char b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return 1;
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;
        else if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;
        else if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Checked before the loop, which then reads text[i + k] without a bounds test of its own.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return length;
}

} // namespace

// Empty text is valid, and so is a NUL byte, which counts as a one-byte sequence.
bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Well-formed text comes back unchanged. Otherwise the choice is made sequence by sequence, so
// valid UTF-8 in mixed text is kept.
std::string Utf8OrLatin1(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            // Takes the byte as the code point of the same value: a stray E9 becomes U+00E9,
            // written C3 A9. A broken sequence is converted byte by byte, not replaced as in
            // Utf8ToWide.
            AppendUtf8(out, static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
    return out;
}

// Cuts at the first NUL before either path, so both give the same extent. Malformed text goes to
// wide and back, which turns its broken parts into U+FFFD.
std::string ShownUtf8(std::string_view text) {
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (IsValidUtf8(text))
        return std::string(text);
    return ToUtf8(Utf8ToWide(text));
}
