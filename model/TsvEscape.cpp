// TAB-separated field escaping (see TsvEscape.h).
#include "model/TsvEscape.h"

// Escaping maps each special byte to a two-byte pair and unescaping reads pairs left to right, so
// a round trip restores the field exactly.
void AppendTsvEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c); break;
        }
    }
}

std::string TsvEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendTsvEscaped(out, text);
    return out;
}

std::string TsvUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Testing for the last byte here keeps text[i + 1] below within the view.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        switch (text[i + 1]) {
        // The extra ++i consumes the pair's second byte: the three bytes \\t give a backslash and
        // a t, where rereading the second backslash would produce a TAB.
        case '\\': out.push_back('\\'); ++i; break;
        case 't': out.push_back('\t'); ++i; break;
        case 'n': out.push_back('\n'); ++i; break;
        case 'r': out.push_back('\r'); ++i; break;
        // Unknown pair: keep the backslash; the next byte is read normally.
        default: out.push_back('\\'); break;
        }
    }
    return out;
}
