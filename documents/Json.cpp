// JSON reader: a single recursive-descent pass over zero-terminated text.
//
// Tolerance rules, in short (each construct either consumes at least one
// byte or ends its container, so no input loops or fails):
// - a value the parser cannot start (a stray ',' ':' ']' '}', a letter, '.',
//   '+', the end of the text) is null and consumes nothing;
// - in arrays and objects commas and colons are optional; an element or
//   member that consumes nothing (with its comma) ends the container; an
//   object keeps that last (key, value) pair, an array drops the element;
// - the literals true/false/null are matched on their bytes alone
//   ("trueish" is true followed by "ish");
// - nesting deeper than kMaxDepth reads as null and skips to the next ',',
//   ']', '}' or the end without looking at nesting or quotes, so recursion
//   (stack) is bounded whatever the input.
//
// Memory: elements and members are gathered on one scratch stack per parse
// and moved into exactly sized vectors when their container closes, so a
// parsed array of numbers costs 16 bytes per number and no slack.

#include "documents/Json.h"

#include "model/NumberText.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

static constexpr int kMaxDepth = 64;

// [SECTION] Shared read-only nodes

// Lookups that find nothing hand out this node; it is constant-initialised,
// so it exists before any other code runs and is never written.
constinit static const JsonValue gJsonNull;
constinit static const JsonElements gEmptyElements;
constinit static const JsonMembers gEmptyMembers;

// The text of every node that is not a string. A function-local static:
// clang does not accept std::string as a constant initializer with the
// libstdc++ of this platform, and this still exists before its first use.
static const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

// [SECTION] JsonValue

JsonValue::JsonValue(const JsonValue& other) : slot_{.number = 0.0}, kind_(kJsonNull) { CopyFrom(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        if (kind_ >= kJsonString) Release();
        slot_ = other.slot_;
        kind_ = other.kind_;
        byteEscapes_ = other.byteEscapes_;
        other.kind_ = kJsonNull;
        other.byteEscapes_ = false;
        other.slot_.number = 0.0;
    }
    return *this;
}

void JsonValue::CopyFrom(const JsonValue& other) {
    switch (other.kind_) {
    case kJsonString:
        if (other.byteEscapes_)
            slot_.escaped = new EscapedText(*other.slot_.escaped);
        else
            slot_.text = new std::string(*other.slot_.text);
        break;
    case kJsonArray: slot_.elements = new JsonElements(*other.slot_.elements); break;
    case kJsonObject: slot_.members = new JsonMembers(*other.slot_.members); break;
    default: slot_ = other.slot_; break;
    }
    kind_ = other.kind_;
    byteEscapes_ = other.byteEscapes_;
}

void JsonValue::Release() noexcept {
    switch (kind_) {
    case kJsonString:
        if (byteEscapes_)
            delete slot_.escaped;
        else
            delete slot_.text;
        break;
    case kJsonArray: delete slot_.elements; break;
    case kJsonObject: delete slot_.members; break;
    default: break;
    }
    kind_ = kJsonNull;
    byteEscapes_ = false;
    slot_.number = 0.0;
}

const std::string& JsonValue::text() const {
    if (kind_ != kJsonString) return EmptyText();
    return byteEscapes_ ? slot_.escaped->text : *slot_.text;
}
const std::string& JsonValue::bytes() const {
    return kind_ == kJsonString && byteEscapes_ ? slot_.escaped->bytes : text();
}
const JsonElements& JsonValue::elements() const { return kind_ == kJsonArray ? *slot_.elements : gEmptyElements; }
const JsonMembers& JsonValue::members() const { return kind_ == kJsonObject ? *slot_.members : gEmptyMembers; }

const JsonValue& JsonValue::operator[](int index) const {
    if (kind_ != kJsonArray || index < 0) return gJsonNull;
    const JsonElements& e = *slot_.elements;
    return static_cast<size_t>(index) < e.size() ? e[static_cast<size_t>(index)] : gJsonNull;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
    if (kind_ != kJsonObject) return gJsonNull;
    for (const JsonMember& m : *slot_.members)
        if (m.first.size() == key.size() && std::memcmp(m.first.data(), key.data(), key.size()) == 0)
            return m.second;
    return gJsonNull;
}

const JsonValue& JsonValue::operator[](const char* key) const { return (*this)[std::string_view(key)]; }

bool JsonValue::Has(std::string_view key) const {
    if (kind_ != kJsonObject) return false;
    for (const JsonMember& m : *slot_.members)
        if (m.first.size() == key.size() && std::memcmp(m.first.data(), key.data(), key.size()) == 0) return true;
    return false;
}

bool JsonValue::Has(const char* key) const { return Has(std::string_view(key)); }

void JsonValue::SetNull() {
    if (kind_ >= kJsonString) Release();
    kind_ = kJsonNull;
    slot_.number = 0.0;
}

void JsonValue::SetBoolean(bool value) {
    SetNull();
    slot_.boolean = value;
    kind_ = kJsonBoolean;
}

void JsonValue::SetNumber(double value) {
    SetNull();
    slot_.number = value;
    kind_ = kJsonNumber;
}

void JsonValue::SetText(std::string value) {
    auto* text = new std::string(std::move(value));
    SetNull();
    slot_.text = text;
    kind_ = kJsonString;
}

void JsonValue::SetText(std::string value, std::string bytes) {
    auto* escaped = new EscapedText{std::move(value), std::move(bytes)};
    SetNull();
    slot_.escaped = escaped;
    kind_ = kJsonString;
    byteEscapes_ = true;
}

JsonElements& JsonValue::SetArray() {
    auto* elements = new JsonElements();
    SetNull();
    slot_.elements = elements;
    kind_ = kJsonArray;
    return *elements;
}

JsonMembers& JsonValue::SetObject() {
    auto* members = new JsonMembers();
    SetNull();
    slot_.members = members;
    kind_ = kJsonObject;
    return *members;
}

// [SECTION] Scanning helpers

static inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipWhitespace(const char*& cursor) {
    const char* c = cursor;
    while (IsJsonSpace(*c)) ++c;
    cursor = c;
}

static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// closed (when given) is cleared when the text ends before the closing quote.
// bytes (when given) receives the byte reading once the first escape of
// \u0080 to \u00ff is met (see JsonValue::bytes), and stays empty (with
// *escapedBytes false) for a string without one.
static void ParseStringInto(const char*& cursor, std::string& out, bool* closed = nullptr,
                            std::string* bytes = nullptr, bool* escapedBytes = nullptr) {
    const char* c = cursor;
    if (*c != '"') return;
    ++c;
    if (closed) *closed = false;
    std::vector<size_t> byteEscapes;  // where in out each such escape's two bytes begin
    for (;;) {
        // Plain bytes are copied a run at a time.
        const char* run = c;
        while (*c != '"' && *c != '\\' && *c != '\0') ++c;
        if (c != run) out.append(run, static_cast<size_t>(c - run));
        if (*c == '\0') break;
        if (*c == '"') {
            ++c;
            if (closed) *closed = true;
            break;
        }
        ++c;  // the backslash
        const char e = *c;
        if (e == '\0') break;
        ++c;
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            // Up to four bytes, stopping only at the end of the text; a byte
            // that is not a hex digit counts as 0. Surrogates are not paired.
            unsigned code = 0;
            for (int i = 0; i < 4 && *c != '\0'; ++i, ++c) {
                const char h = *c;
                unsigned digit = 0;
                if (h >= '0' && h <= '9') digit = static_cast<unsigned>(h - '0');
                else if (h >= 'a' && h <= 'f') digit = static_cast<unsigned>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') digit = static_cast<unsigned>(h - 'A' + 10);
                code = (code << 4) + digit;
            }
            if (bytes != nullptr && code >= 0x80 && code <= 0xFF) byteEscapes.push_back(out.size());
            AppendUtf8(out, code);
            break;
        }
        // '"', '\\', '/' and every other escaped byte (b and f included)
        // stand for themselves.
        default: out += e; break;
        }
    }
    cursor = c;
    if (byteEscapes.empty()) return;
    bytes->clear();
    bytes->reserve(out.size());
    size_t from = 0;
    for (size_t at : byteEscapes) {
        bytes->append(out, from, at - from);
        // The two bytes AppendUtf8 made of a code 0x80..0xFF, back to the code.
        *bytes += static_cast<char>(((static_cast<unsigned char>(out[at]) & 0x03) << 6) |
                                    (static_cast<unsigned char>(out[at + 1]) & 0x3F));
        from = at + 2;
    }
    bytes->append(out, from, std::string::npos);
    if (escapedBytes != nullptr) *escapedBytes = true;
}

std::string ParseJsonString(const char*& cursor) {
    std::string out;
    ParseStringInto(cursor, out);
    return out;
}

// strtod in the C locale, whatever the process locale says.
static double StrtodC(const char* text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return ParseDoublePrefix(text);
    return strtod_l(text, nullptr, cLocale);
}

double ParseJsonNumber(const char*& cursor) {
    const char* start = cursor;
    const char* c = start;
    if (*c == '-') ++c;
    const char* intStart = c;
    while (IsDigit(*c)) ++c;
    const char* intEnd = c;
    if (*c == '.') {
        ++c;
        while (IsDigit(*c)) ++c;
    }
    if (*c == 'e' || *c == 'E') {
        ++c;
        if (*c == '+' || *c == '-') ++c;
        while (IsDigit(*c)) ++c;
    }
    cursor = c;

    // The value is strtod's reading of the text at start, which goes beyond
    // the JSON shape for hexadecimal ("0x1F") and for "-inf" / "-nan"; those
    // rare forms take strtod itself.
    const bool lonePrefix = c == start + 1 && *start == '-';
    const bool hex = intEnd - intStart == 1 && *intStart == '0' && (*intEnd == 'x' || *intEnd == 'X');
    if (lonePrefix || hex) return StrtodC(start);
    double value = 0.0;
    // from_chars is locale-free and correctly rounded like glibc's strtod;
    // it stops where strtod would (before a dangling exponent). Failures
    // (no digits, overflow, underflow) take strtod's exact answer.
    auto res = std::from_chars(start, c, value, std::chars_format::general);
    if (res.ec != std::errc()) return StrtodC(start);
    return value;
}

// [SECTION] Parser

namespace {

// One parse. Elements and members of open containers wait on the scratch
// stacks; a closing container moves its own run into an exactly sized
// vector. The recursion is bounded by kMaxDepth.
struct JsonParser {
    const char* c;
    JsonElements elementStack;
    JsonMembers memberStack;
    // Cleared by anything the tolerant rules had to make up for: a string or
    // container the text ends inside, or a value nested too deep to read.
    bool wellFormed = true;

    void ParseValue(JsonValue& out, int depth);
    void ParseArray(JsonValue& out, int depth);
    void ParseObject(JsonValue& out, int depth);
};

void JsonParser::ParseValue(JsonValue& out, int depth) {
    if (depth > kMaxDepth) {
        wellFormed = false;
        out.SetNull();
        while (*c != '\0' && *c != ',' && *c != ']' && *c != '}') ++c;
        return;
    }
    SkipWhitespace(c);
    out.SetNull();
    switch (*c) {
    case '{': ParseObject(out, depth); break;
    case '[': ParseArray(out, depth); break;
    case '"': {
        std::string text, bytes;
        bool closed = true, escapedBytes = false;
        ParseStringInto(c, text, &closed, &bytes, &escapedBytes);
        if (!closed) wellFormed = false;
        if (escapedBytes)
            out.SetText(std::move(text), std::move(bytes));
        else
            out.SetText(std::move(text));
        break;
    }
    case 't':
        if (c[1] == 'r' && c[2] == 'u' && c[3] == 'e') {
            out.SetBoolean(true);
            c += 4;
        }
        break;
    case 'f':
        if (c[1] == 'a' && c[2] == 'l' && c[3] == 's' && c[4] == 'e') {
            out.SetBoolean(false);
            c += 5;
        }
        break;
    case 'n':
        if (c[1] == 'u' && c[2] == 'l' && c[3] == 'l') c += 4;
        break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        out.SetNumber(ParseJsonNumber(c));
        break;
    default: break;
    }
}

void JsonParser::ParseArray(JsonValue& out, int depth) {
    const size_t base = elementStack.size();
    ++c;
    SkipWhitespace(c);
    for (;;) {
        if (*c == '\0' || *c == ']') break;
        const char* before = c;
        JsonValue element;
        ParseValue(element, depth + 1);
        SkipWhitespace(c);
        if (*c == ',') ++c;
        // Nothing consumed by the element and its comma: the array ends here
        // and the empty element is not kept.
        if (c == before) break;
        elementStack.push_back(std::move(element));
    }
    if (*c == ']') ++c;
    else wellFormed = false;
    JsonElements& elements = out.SetArray();
    elements.reserve(elementStack.size() - base);
    for (size_t i = base; i < elementStack.size(); ++i) elements.push_back(std::move(elementStack[i]));
    elementStack.resize(base);
}

void JsonParser::ParseObject(JsonValue& out, int depth) {
    const size_t base = memberStack.size();
    ++c;
    SkipWhitespace(c);
    if (*c != '\0' && *c != '}') {
        for (;;) {
            const char* before = c;
            SkipWhitespace(c);
            std::string key;
            bool closed = true;
            ParseStringInto(c, key, &closed);
            if (!closed) wellFormed = false;
            SkipWhitespace(c);
            if (*c == ':') ++c;
            JsonValue value;
            ParseValue(value, depth + 1);
            memberStack.emplace_back(std::move(key), std::move(value));
            SkipWhitespace(c);
            if (*c == ',') ++c;
            // A member that consumed nothing ends the object but is kept.
            if (c == before) break;
            if (*c == '\0' || *c == '}') break;
        }
    }
    if (*c == '}') ++c;
    else wellFormed = false;
    JsonMembers& members = out.SetObject();
    members.reserve(memberStack.size() - base);
    for (size_t i = base; i < memberStack.size(); ++i) members.push_back(std::move(memberStack[i]));
    memberStack.resize(base);
}

}  // namespace

void ParseJsonValue(JsonValue& out, const char*& cursor, int depth) {
    // The cap counts levels from the depth passed in; a negative depth would
    // lift it and let hostile nesting recurse until the stack runs out.
    if (depth < 0) depth = 0;
    JsonParser parser{cursor, {}, {}};
    // The result is built in a local so that out may alias nothing the
    // parser still needs, and out keeps no half-built state on a throw.
    JsonValue value;
    parser.ParseValue(value, depth);
    out = std::move(value);
    cursor = parser.c;
}

JsonValue ParseJsonText(const std::string& text, bool* readToEnd) {
    JsonParser parser{text.c_str(), {}, {}};
    JsonValue root;
    parser.ParseValue(root, 0);
    if (readToEnd) {
        // Zero bytes after the root count as white space: some file systems
        // leave a crashed file's tail zero-filled. One before the end of the
        // root leaves a string or container open instead.
        const char* end = text.c_str() + text.size();
        const char* first = text.c_str();
        SkipWhitespace(first);
        const bool readSomething = parser.c != first;
        const char* c = parser.c;
        while (c < end && (IsJsonSpace(*c) || *c == '\0')) ++c;
        *readToEnd = readSomething && parser.wellFormed && c == end;
    }
    return root;
}

// [SECTION] Reading conventions

float GetJsonFloat(const JsonValue& node, float fallback) {
    if (!node.IsNumber()) return fallback;
    const double d = node.number();
    // Beyond this the nearest float is infinity; say so explicitly rather
    // than leave the narrowing to an out-of-range conversion.
    constexpr double kFloatOverflow = 3.4028235677973366e38;
    if (d >= kFloatOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kFloatOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

float GetJsonClampedFloat(const JsonValue& node, float fallback, float lo, float hi) {
    const float v = GetJsonFloat(node, fallback);
    if (std::isnan(v)) return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
}

double GetJsonDouble(const JsonValue& node, double fallback) { return node.IsNumber() ? node.number() : fallback; }

int32_t GetJsonInt(const JsonValue& node, int32_t fallback) {
    return node.IsNumber() ? DoubleToInt32(node.number(), fallback) : fallback;
}

int64_t GetJsonInt64(const JsonValue& node, int64_t fallback) {
    return node.IsNumber() ? DoubleToInt64(node.number(), fallback) : fallback;
}

bool GetJsonBool(const JsonValue& node, bool fallback) { return node.IsBoolean() ? node.boolean() : fallback; }

const std::string& GetJsonString(const JsonValue& node) { return node.text(); }
const std::string& GetJsonPath(const JsonValue& node) { return node.bytes(); }
