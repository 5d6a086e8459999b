// Export names and file-name lengths.
#include "export/ExportPaths.h"

#include "export/BextStamp.h"

#include <algorithm>
#include <cctype>

namespace {

// Takes an unsigned char so that bytes of 0x80 and up, which make up multi-byte UTF-8 characters,
// pass the control test untouched; as a signed char they would be negative and fall below 0x20.
bool Forbidden(unsigned char c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
        default: return c < 0x20 || c == 0x7F;
    }
}

std::string Clean(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (Forbidden(static_cast<unsigned char>(c))) c = '_';
    return out;
}

bool Usable(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

} // namespace

std::string SanitizeExportName(std::string_view text, std::string_view fallback) {
    // Cleaning comes before the test for a usable name, and it keeps the length, so "../x" becomes
    // ".._x" and is accepted while ".." still goes to the fallback.
    std::string out = Clean(text);
    if (Usable(out)) return out;
    out = Clean(fallback);
    return Usable(out) ? out : std::string("_");
}

std::string_view WithoutSoundExtension(std::string_view name) {
    static constexpr std::string_view kExtensions[] = {".wav", ".wave", ".bwf", ".aif", ".aiff", ".aifc",
                                                       ".flac", ".ogg", ".mp3", ".caf", ".w64", ".rf64"};
    for (std::string_view ext : kExtensions) {
        // Also keeps the subtraction below from wrapping on a name shorter than the extension.
        if (name.size() <= ext.size())
            continue;
        const std::string_view tail = name.substr(name.size() - ext.size());
        bool same = true;
        // Only the name is lowered, so the table's entries must stay lowercase.
        for (size_t i = 0; i < ext.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(tail[i])) == ext[i];
        if (same)
            return name.substr(0, name.size() - ext.size());
    }
    return name;
}

std::string FitFileName(std::string_view head, std::string_view name, std::string_view tail, size_t maxBytes) {
    if (head.size() + name.size() + tail.size() <= maxBytes) {
        std::string out;
        out.reserve(head.size() + name.size() + tail.size());
        return out.append(head).append(name).append(tail);
    }
    // With maxBytes 255 and a 10-byte tail, room is 245: a 100-byte head leaves the name up to 145
    // bytes, a 300-byte head leaves it up to 32.
    const size_t room = maxBytes > tail.size() ? maxBytes - tail.size() : 0;
    // Keep at least a little of the name when the head is long, so names that
    // differ only there still differ.
    const size_t nameShare = std::min(name.size(), room > head.size() ? room - head.size() : std::min<size_t>(room / 2, 32));
    const std::string_view keptName = name.substr(0, Utf8PrefixLength(name, nameShare));
    // Bytes the name did not use, including those lost by cutting at a character boundary, go to
    // the head.
    const size_t headRoom = room - keptName.size();
    const std::string_view keptHead = head.substr(0, Utf8PrefixLength(head, headRoom));
    std::string out;
    out.append(keptHead).append(keptName).append(tail);
    return out;
}
