// AAF value types: byte layouts, identifiers, text.
#include "interchange/AafTypes.h"

#include "platform/RandomBytes.h"

#include <cstdio>
#include <ctime>

// Converts AAF identifiers, the clock and text between their in-memory values and the forms that
// files and messages use. The functions keep no shared state and can be called in any order. The
// two AUID byte functions are inverses: both work by shifts, so the stored order does not depend
// on the host's, and a data1 of 0x0D010102 is stored as 02 01 01 0D. The text pair turns UTF-8
// into UTF-16 and back one code point at a time.
void AafAuidToBytes(const AafAuid& id, uint8_t out[16]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id.data1 >> (8 * i));
    out[4] = static_cast<uint8_t>(id.data2);
    out[5] = static_cast<uint8_t>(id.data2 >> 8);
    out[6] = static_cast<uint8_t>(id.data3);
    out[7] = static_cast<uint8_t>(id.data3 >> 8);
    for (int i = 0; i < 8; ++i) out[8 + i] = id.data4[i];
}

bool AafAuidFromBytes(const uint8_t* bytes, size_t size, AafAuid& out) {
    // On failure out keeps its old value; bytes past the sixteenth are ignored.
    if (!bytes || size < 16) return false;
    // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    out.data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    out.data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    out.data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    for (int i = 0; i < 8; ++i) out.data4[i] = bytes[8 + i];
    return true;
}

std::string AafAuidText(const AafAuid& id) {
    // The text takes 38 characters and a terminator, so 40 bytes hold it.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.data1, id.data2, id.data3,
                  id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
    return text;
}

std::string AafMobIdHex(const AafMobId& id) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : id.bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool NewAafMobId(AafMobId& out) {
    static constexpr uint8_t kLabel[12] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x20};
    // Built in a local, so out changes only once the random bytes have arrived.
    AafMobId id;
    for (int i = 0; i < 12; ++i) id.bytes[i] = kLabel[i];
    // 0x13 is 19: 3 bytes of instance number and 16 of material number.
    id.bytes[12] = 0x13;  // length of what follows
    // bytes 13-15: instance number 0
    if (!RandomBytes(id.bytes.data() + 16, 16)) return false;
    out = id;
    return true;
}

AafTimeStamp AafTimeStampNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    AafTimeStamp stamp;
    // tm counts years from 1900 and months from 0.
    stamp.year = static_cast<int16_t>(parts.tm_year + 1900);
    stamp.month = static_cast<uint8_t>(parts.tm_mon + 1);
    stamp.day = static_cast<uint8_t>(parts.tm_mday);
    stamp.hour = static_cast<uint8_t>(parts.tm_hour);
    stamp.minute = static_cast<uint8_t>(parts.tm_min);
    stamp.second = static_cast<uint8_t>(parts.tm_sec);
    // 10,000,000 ns are 1/100 s, so the result stays within 0 to 99.
    stamp.fraction = static_cast<uint8_t>(now.tv_nsec / 10000000);
    return stamp;
}

std::u16string AafUtf16(const std::string& utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray
        // continuation byte gives 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= utf8.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            out += u'\uFFFD';
            // Only one byte is skipped, so a good character after a broken one survives: C3 41
            // gives U+FFFD, then "A".
            ++i;
            continue;
        }
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Four bytes can encode values above U+10FFFF, which UTF-16 cannot hold.
            out += u'\uFFFD';
        }
    }
    return out;
}

std::string AafUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // extra increment steps over the second unit.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            // Only a joined pair gets here, as a single unit is below 0x10000.
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
