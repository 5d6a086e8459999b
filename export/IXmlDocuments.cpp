// iXML documents (see IXmlDocuments.h).
#include "export/IXmlDocuments.h"

#include "ledger/RecipeBlock.h"

namespace {

// Builds iXML text by joining strings, with no XML library. Both document builders start from the
// same head, add elements through AppendElement and close the USER block with kUserTail.
// AppendElement sends each value through XmlEscape, which copies or escapes ASCII bytes itself and
// asks ValidSequenceLength about the others. The recipe block is ready markup and goes in
// unescaped. The functions share only constants.
constexpr std::string_view kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n"
    "  <IXML_VERSION>1.5</IXML_VERSION>\n"
    "  <PROJECT>Quillfen</PROJECT>\n"
    "  <USER>\n";
constexpr std::string_view kUserTail =
    "    <Designer>Quillfen</Designer>\n"
    "  </USER>\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The tag is written as it stands, so it must be a valid element name; only the value is escaped.
void AppendElement(std::string& out, std::string_view tag, std::string_view value) {
    out += "    <";
    out += tag;
    out += '>';
    out += XmlEscape(value);
    out += "</";
    out += tag;
    out += ">\n";
}

// The length of the valid UTF-8 sequence at text[i] (2 to 4), or 0.
size_t ValidSequenceLength(std::string_view text, size_t i) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the
    // range tests below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // Leads that match no branch (0x80 to 0xC1, 0xF5 and up) leave length 0. The raised lower
    // bounds after 0xE0 and 0xF0 refuse overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;  // no surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead == 0xF4) length = 4, high = 0x8F;  // nothing past U+10FFFF
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    // Must come before byte(1) is read: a lead 0xC3 as the last byte, at i = 4 of 5, gives 4 + 2 >
    // 5 and returns 0.
    if (length == 0 || i + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    // U+FFFE and U+FFFF are not characters XML allows.
    if (lead == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF)) return 0;
    return length;
}

} // namespace

std::string XmlEscape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
                default:
                    // XML 1.0 has no way to write most control characters, not even as references,
                    // so they are dropped rather than escaped.
                    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
                    break;
            }
            ++i;
            continue;
        }
        const size_t length = ValidSequenceLength(value, i);
        // Only one byte is skipped, so a good character after a broken lead survives: C3 41
        // becomes U+FFFD and then "A".
        if (length == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(value.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string ToUpperAscii(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string BuildRecipeIXml(const std::vector<TimelineEvent>& events, std::string_view description) {
    const std::string block = BuildRecipeBlock(events);
    // An empty result tells the caller to write no document, so this test comes before the frame
    // is built.
    if (block.empty()) return {};
    std::string out(kDocumentHead);
    AppendElement(out, "Description", description);
    out += kUserTail;
    out += "  ";
    out += block;
    out += "\n</BWFXML>\n";
    return out;
}

std::string BuildStemIXml(std::string_view description, std::string_view keywords, std::string_view catId,
                          std::string_view category, std::string_view subCategory) {
    std::string out(kDocumentHead);
    AppendElement(out, "Description", description);
    if (!keywords.empty()) AppendElement(out, "Keywords", keywords);
    if (!catId.empty()) AppendElement(out, "CatID", catId);
    // Upper-casing has to come before the escaping: the other way round "&amp;" would become
    // "&AMP;", which XML does not define.
    if (!category.empty()) AppendElement(out, "Category", ToUpperAscii(category));
    if (!subCategory.empty()) AppendElement(out, "SubCategory", ToUpperAscii(subCategory));
    out += kUserTail;
    out += "</BWFXML>\n";
    return out;
}
