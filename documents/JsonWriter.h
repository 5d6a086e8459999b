// JSON writer: the one pretty-printer behind every JSON document the program
// writes. It appends to an in-memory string; the document writer that drives
// it picks the key order and decides what happens to the finished text.
// Output is byte-exact: two spaces per level, "\n" line ends, numbers in the
// shortest form that reads back to the same float or double (locale-free),
// NaN and infinity written as 0.
//
// Document frame, the same for every document:
//     JsonWriter w;
//     BeginJsonDocument(w);         // "{" , depth 1
//     JsonString(w, "name", "hit"); // members in the document's fixed order
//     w.Key("eqGains"); w.BeginArray(); JsonFloatElement(w, 1.0f); w.EndArray();
//     EndJsonDocument(w);           // "\n}" , no line feed after it
//     use(w.out);
// A member whose value is an array or object is Key() then BeginArray() or
// BeginObject(): the bracket stands alone on the next line at the key's
// indentation. Nothing is validated: matching Begin/End calls and unique,
// plain keys (keys are written unescaped) are the caller's job.
// One writer serves one document on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct JsonWriter {
    std::string out;       // the text written so far
    int depth = 0;         // nesting level; each level indents two spaces
    bool needComma = false;// the next member or element takes a comma first
    std::string pending;   // bytes of a UTF-8 sequence not yet complete

    // ',' if needed, line feed, indent, "\"key\": ".
    void Key(std::string_view key);
    // ',' if needed, line feed, indent, then the bracket; one level deeper.
    void BeginObject();
    void BeginArray();
    // One level up, line feed, indent, the closing bracket.
    void EndObject();
    void EndArray();
};

// "{" at the very start and depth 1 / the final "\n}".
void BeginJsonDocument(JsonWriter& w);
void EndJsonDocument(JsonWriter& w);

// Members: Key(key) and the value. A float is written in the shortest form
// that reads back to the same float, a double to the same double;
// non-finite values are written as 0.
void JsonFloat(JsonWriter& w, std::string_view key, float value);
void JsonDouble(JsonWriter& w, std::string_view key, double value);
void JsonInt(JsonWriter& w, std::string_view key, int64_t value);
void JsonBool(JsonWriter& w, std::string_view key, bool value);
void JsonString(JsonWriter& w, std::string_view key, std::string_view value);

// Scalar array elements: ',' if needed, line feed, indent, the value.
void JsonFloatElement(JsonWriter& w, float value);
void JsonDoubleElement(JsonWriter& w, double value);
void JsonIntElement(JsonWriter& w, int64_t value);
// A string element: the same framing, then the text as Utf8JsonString writes it.
void JsonStringElement(JsonWriter& w, std::string_view text);
// The framing alone (',' if needed, line feed, indent), for an element the
// caller lays out itself, such as an object kept on one line. The caller
// sets needComma once the element is written.
void JsonElementLine(JsonWriter& w);

// The quoted, escaped text: \" \\ \n \r \t, other bytes below 32 as \u00XX;
// well-formed UTF-8 passes unchanged (only the lead byte range C2..F4 and
// the continuation pattern are checked), every byte of a malformed or cut
// sequence becomes \u00XX of the byte itself. Sets needComma.
void Utf8JsonString(JsonWriter& w, std::string_view text);

// Writes every byte held in w.pending as "\u%04x" and empties it.
void EscapeJsonPending(JsonWriter& w);

// Key(key), then the 256 curve values on one line: "[v,v,...,v]", each
// written as a float member is (non-finite as 0), no spaces. Depth is
// unchanged.
constexpr int kJsonCurvePoints = 256;
void WriteCurveJson(JsonWriter& w, std::string_view key, const float* curve);
