// JSON reader: parses every document the program reads (project, recipes,
// chains, templates, traces, ledger records, embedded manifest blocks) into
// a tree of JsonValue nodes that the format readers query member by member.
// Reading is tolerant: the parser never fails or throws (short of running out
// of memory), malformed text yields whatever could be read up to the fault,
// and each format reader decides what it accepts (as a rule, a root object).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonMembers = std::vector<JsonMember>;
using JsonElements = std::vector<JsonValue>;

// The values of JsonValue::kind().
constexpr int32_t kJsonNull = 0;
constexpr int32_t kJsonBoolean = 1;
constexpr int32_t kJsonNumber = 2;
constexpr int32_t kJsonString = 3;
constexpr int32_t kJsonArray = 4;
constexpr int32_t kJsonObject = 5;

// One node of a parsed tree. Every node answers all six fields whatever its
// kind; the fields that do not belong to its kind read as their defaults
// (0.0, false, empty). A project holds millions of numbers, so the node is
// 16 bytes: a kind tag beside one 8-byte slot holding the number, the
// boolean or a pointer to the owned text, elements or members.
// Copying copies the whole subtree; moving steals it.
struct JsonValue {
    constexpr JsonValue() noexcept : slot_{.number = 0.0}, kind_(kJsonNull) {}
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : slot_(other.slot_), kind_(other.kind_), byteEscapes_(other.byteEscapes_) {
        other.kind_ = kJsonNull;
        other.byteEscapes_ = false;
        other.slot_.number = 0.0;
    }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() { if (kind_ >= kJsonString) Release(); }

    // 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object.
    int32_t kind() const { return kind_; }
    bool IsNull() const { return kind_ == kJsonNull; }
    bool IsBoolean() const { return kind_ == kJsonBoolean; }
    bool IsNumber() const { return kind_ == kJsonNumber; }
    bool IsString() const { return kind_ == kJsonString; }
    bool IsArray() const { return kind_ == kJsonArray; }
    bool IsObject() const { return kind_ == kJsonObject; }

    double number() const { return kind_ == kJsonNumber ? slot_.number : 0.0; }
    bool boolean() const { return kind_ == kJsonBoolean && slot_.boolean; }
    // The decoded bytes of a string (may hold zero bytes); empty otherwise.
    // An escape \u0080 to \u00ff decodes as its character (two UTF-8 bytes).
    const std::string& text() const;
    // The string as bytes: the same as text(), but each escape \u0080 to
    // \u00ff is the one byte of that value. The writer escapes exactly the
    // bytes that are not UTF-8 this way, so a file name that is not UTF-8
    // (a Latin-1 "Caf\xE9.wav") reads back as the bytes it was written from.
    const std::string& bytes() const;
    // The text holds such an escape, so bytes() differs from text().
    bool HasByteEscapes() const { return byteEscapes_; }
    // Array elements in text order; empty for every other kind.
    const JsonElements& elements() const;
    // Object members in text order, duplicates kept; empty for other kinds.
    const JsonMembers& members() const;

    // The element at index, or a shared read-only null node when the index
    // is out of range or this is not an array. Chains of lookups are safe.
    const JsonValue& operator[](int index) const;
    // The first member whose key equals key byte for byte (case-sensitive;
    // "" is an ordinary key), or a shared read-only null node.
    const JsonValue& operator[](const char* key) const;
    const JsonValue& operator[](std::string_view key) const;
    // True when some member's key equals key byte for byte.
    bool Has(const char* key) const;
    bool Has(std::string_view key) const;

    // Building a tree (the parser, tests, code that assembles a value).
    // Each setter first drops whatever the node held.
    void SetNull();
    void SetBoolean(bool value);
    void SetNumber(double value);
    void SetText(std::string value);
    // A string whose byte reading differs from its text (see bytes()).
    void SetText(std::string value, std::string bytes);
    // Turn the node into an empty array or object and hand out its storage.
    JsonElements& SetArray();
    JsonMembers& SetObject();

private:
    void Release() noexcept;
    void CopyFrom(const JsonValue& other);

    struct EscapedText {
        std::string text;
        std::string bytes;
    };
    union Slot {
        double number;
        bool boolean;
        std::string* text;
        EscapedText* escaped;  // a string with byte escapes
        JsonElements* elements;
        JsonMembers* members;
    };
    Slot slot_;
    int8_t kind_;
    bool byteEscapes_ = false;
};

// Parses one value at cursor into out and leaves cursor just behind what it
// consumed. The text ends at the first zero byte. Call with depth 0 on a
// whole document and check the root's kind; text after the root is ignored.
// Containers nest at most 65 levels: a value deeper than that reads as null
// and the text up to the next ',', ']', '}' or the end is skipped, so hostile
// nesting costs neither stack nor time. A negative depth counts as 0.
void ParseJsonValue(JsonValue& out, const char*& cursor, int depth);

// A string at cursor (empty, nothing consumed, when cursor is not on '"').
// Escapes are decoded leniently; an unterminated string returns what it read.
std::string ParseJsonString(const char*& cursor);

// The number at cursor (on '-' or a digit), valued as strtod does in the C
// locale whatever the process locale. The cursor moves over the JSON-shaped
// part only: "0x1F" is 31 with just the "0" consumed, "1.5e" is 1.5 with all
// four bytes consumed.
double ParseJsonNumber(const char*& cursor);

// Advances over space, tab, line feed and carriage return (nothing else).
void SkipWhitespace(const char*& cursor);

// Parses a whole document held in text (up to its first zero byte). When
// readToEnd is given it tells whether the text was read to its end: true
// when the root value and every string and container in it were closed, and
// nothing but white space (or zero bytes, a crashed file's zero-filled tail)
// follows the root. False for a stray byte the parser had to stop at
// ("18o0", NaN, Infinity, a letter where a value or a comma belongs), a text
// cut short, or nesting beyond the cap. Text this program writes always reads to its end, so
// readers of the user's own documents refuse a text that does not: reading
// on would keep only what came before the damage.
JsonValue ParseJsonText(const std::string& text, bool* readToEnd = nullptr);

// Reading conventions of the format readers, applied to the node a lookup
// returns. A node of the wrong kind (missing members are null) gives the
// field's fallback.
// - a number narrowed to float (out-of-range magnitudes become +-inf, never
//   an undefined conversion);
float GetJsonFloat(const JsonValue& node, float fallback);
double GetJsonDouble(const JsonValue& node, double fallback);
// - an integer: the number truncated toward zero and saturated to the type's
//   range, NaN giving the fallback; apply the field's own clamp after this;
int32_t GetJsonInt(const JsonValue& node, int32_t fallback);
int64_t GetJsonInt64(const JsonValue& node, int64_t fallback);
// - a number clamped into lo..hi, where a missing or mistyped value, or the
//   NaN that "-nan" text can produce, keeps the fallback (a clamp cannot
//   place it);
float GetJsonClampedFloat(const JsonValue& node, float fallback, float lo, float hi);
// - a boolean only from a boolean node;
bool GetJsonBool(const JsonValue& node, bool fallback);
// - a string from the node's text whatever the kind: a missing member or a
//   non-string yields "" (a field's previous value is not kept).
const std::string& GetJsonString(const JsonValue& node);
// - a file path: the string's bytes (JsonValue::bytes), so a name that is not
//   UTF-8 comes back byte for byte.
const std::string& GetJsonPath(const JsonValue& node);

// The same, looking up key in object first.
inline float GetJsonFloat(const JsonValue& object, const char* key, float fallback) {
    return GetJsonFloat(object[key], fallback);
}
inline double GetJsonDouble(const JsonValue& object, const char* key, double fallback) {
    return GetJsonDouble(object[key], fallback);
}
inline int32_t GetJsonInt(const JsonValue& object, const char* key, int32_t fallback) {
    return GetJsonInt(object[key], fallback);
}
inline int64_t GetJsonInt64(const JsonValue& object, const char* key, int64_t fallback) {
    return GetJsonInt64(object[key], fallback);
}
inline bool GetJsonBool(const JsonValue& object, const char* key, bool fallback) {
    return GetJsonBool(object[key], fallback);
}
inline const std::string& GetJsonString(const JsonValue& object, const char* key) {
    return GetJsonString(object[key]);
}
inline const std::string& GetJsonPath(const JsonValue& object, const char* key) {
    return GetJsonPath(object[key]);
}
