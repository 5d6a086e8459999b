// JSON writer: appends byte-exact pretty-printed JSON to JsonWriter::out.
// Numbers go through the locale-free formatter of model/NumberText.h.

#include "documents/JsonWriter.h"

#include "model/NumberText.h"

#include <charconv>
#include <cmath>

// [SECTION] Layout

static void AppendIndent(JsonWriter& w) {
    if (w.depth > 0) w.out.append(static_cast<size_t>(w.depth) * 2, ' ');
}

// ',' when a value precedes at this level, then a new line at the indent.
static void NewLine(JsonWriter& w) {
    if (w.needComma) w.out += ',';
    w.out += '\n';
    AppendIndent(w);
}

void JsonWriter::Key(std::string_view key) {
    NewLine(*this);
    out += '"';
    out.append(key);
    out.append("\": ", 3);
    needComma = false;
}

void JsonWriter::BeginObject() {
    NewLine(*this);
    out += '{';
    ++depth;
    needComma = false;
}

void JsonWriter::BeginArray() {
    NewLine(*this);
    out += '[';
    ++depth;
    needComma = false;
}

void JsonWriter::EndObject() {
    --depth;
    out += '\n';
    AppendIndent(*this);
    out += '}';
    needComma = true;
}

void JsonWriter::EndArray() {
    --depth;
    out += '\n';
    AppendIndent(*this);
    out += ']';
    needComma = true;
}

void BeginJsonDocument(JsonWriter& w) {
    w.out += '{';
    w.depth = 1;
}

void EndJsonDocument(JsonWriter& w) {
    w.out.append("\n}", 2);
    w.depth = 0;
}

// [SECTION] Scalars

// Every number is written in the shortest form that reads back to the same
// float (or double), so a saved value comes back bit for bit. A non-finite
// number has no JSON form; it is written as 0 so the document stays
// readable.
template <typename Number>
static void AppendNumber(std::string& out, Number value) {
    if (!std::isfinite(value)) {
        out += '0';
        return;
    }
    AppendShortestNumber(out, value);
}

static void AppendInt(std::string& out, int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void JsonFloat(JsonWriter& w, std::string_view key, float value) {
    w.Key(key);
    AppendNumber(w.out, value);
    w.needComma = true;
}

void JsonDouble(JsonWriter& w, std::string_view key, double value) {
    w.Key(key);
    AppendNumber(w.out, value);
    w.needComma = true;
}

void JsonInt(JsonWriter& w, std::string_view key, int64_t value) {
    w.Key(key);
    AppendInt(w.out, value);
    w.needComma = true;
}

void JsonBool(JsonWriter& w, std::string_view key, bool value) {
    w.Key(key);
    w.out.append(value ? "true" : "false");
    w.needComma = true;
}

void JsonString(JsonWriter& w, std::string_view key, std::string_view value) {
    w.Key(key);
    Utf8JsonString(w, value);
}

void JsonFloatElement(JsonWriter& w, float value) {
    NewLine(w);
    AppendNumber(w.out, value);
    w.needComma = true;
}

void JsonDoubleElement(JsonWriter& w, double value) {
    NewLine(w);
    AppendNumber(w.out, value);
    w.needComma = true;
}

void JsonIntElement(JsonWriter& w, int64_t value) {
    NewLine(w);
    AppendInt(w.out, value);
    w.needComma = true;
}

void JsonElementLine(JsonWriter& w) { NewLine(w); }

void JsonStringElement(JsonWriter& w, std::string_view text) {
    NewLine(w);
    Utf8JsonString(w, text);
}

void WriteCurveJson(JsonWriter& w, std::string_view key, const float* curve) {
    w.Key(key);
    w.out += '[';
    for (int i = 0; i < kJsonCurvePoints; ++i) {
        if (i > 0) w.out += ',';
        AppendNumber(w.out, curve[i]);
    }
    w.out += ']';
    w.needComma = true;
}

// [SECTION] Strings

static constexpr char kHexDigits[] = "0123456789abcdef";

static void AppendByteEscape(std::string& out, unsigned char b) {
    const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 15]};
    out.append(esc, 6);
}

void EscapeJsonPending(JsonWriter& w) {
    for (char b : w.pending) AppendByteEscape(w.out, static_cast<unsigned char>(b));
    w.pending.clear();
}

// Bytes 32..127 other than '"' and '\\' are written as they are.
static inline bool IsPlainByte(unsigned char b) { return b >= 32 && b < 128 && b != '"' && b != '\\'; }

void Utf8JsonString(JsonWriter& w, std::string_view text) {
    std::string& out = w.out;
    out += '"';
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // A run of plain bytes goes out in one append.
        size_t run = i;
        while (run < n && IsPlainByte(static_cast<unsigned char>(text[run]))) ++run;
        if (run != i) {
            if (!w.pending.empty()) EscapeJsonPending(w);
            out.append(text.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        const unsigned char b = static_cast<unsigned char>(text[i++]);
        if (b < 128) {
            if (!w.pending.empty()) EscapeJsonPending(w);
            switch (b) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            default: AppendByteEscape(out, b); break;  // other control bytes
            }
            continue;
        }
        // A byte of a multi-byte sequence waits in pending until the
        // sequence its lead byte announces is complete, then goes out as it
        // is when every continuation byte is 10xxxxxx, or as escapes.
        w.pending += static_cast<char>(b);
        const unsigned char lead = static_cast<unsigned char>(w.pending[0]);
        if (lead < 0xC2 || lead > 0xF4) {
            EscapeJsonPending(w);
            continue;
        }
        const size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (w.pending.size() < expected) continue;
        bool wellFormed = true;
        for (size_t k = 1; k < expected; ++k) {
            const unsigned char cb = static_cast<unsigned char>(w.pending[k]);
            if (cb < 0x80 || cb > 0xBF) wellFormed = false;
        }
        if (wellFormed) {
            out.append(w.pending);
            w.pending.clear();
        } else {
            EscapeJsonPending(w);
        }
    }
    if (!w.pending.empty()) EscapeJsonPending(w);
    out += '"';
    w.needComma = true;
}
