// Tests of the JSON writer: the exact bytes of the document layout, number
// formats, string escaping of odd and malformed UTF-8, and that what it
// writes reads back through the reader.
#include <gtest/gtest.h>

#include "documents/Json.h"
#include "documents/JsonWriter.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(JsonWriterTest, ExampleDocumentByteForByte) {
    JsonWriter w;
    // Opens the root object, which EndJsonDocument closes. Members written in between are indented
    // by two spaces.
    BeginJsonDocument(w);
    JsonString(w, "name", "hit");
    JsonFloat(w, "fadeIn", 0.01f);
    // A container's bracket goes on its own line below the key, at the key's indent, which leaves
    // a space at the end of the key line. The expected text includes that space.
    w.Key("eqGains");
    w.BeginArray();
    JsonFloatElement(w, 1.0f);
    JsonFloatElement(w, 0.5f);
    w.EndArray();
    w.Key("fillChunks");
    w.BeginArray();
    w.BeginObject();
    JsonInt(w, "s", 0);
    JsonInt(w, "l", 4800);
    JsonInt(w, "x", 0);
    w.EndObject();
    w.EndArray();
    EndJsonDocument(w);
    const std::string expected =
        "{\n"
        "  \"name\": \"hit\",\n"
        "  \"fadeIn\": 0.01,\n"
        "  \"eqGains\": \n"
        "  [\n"
        "    1,\n"
        "    0.5\n"
        "  ],\n"
        "  \"fillChunks\": \n"
        "  [\n"
        "    {\n"
        "      \"s\": 0,\n"
        "      \"l\": 4800,\n"
        "      \"x\": 0\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(w.out, expected);
    // Back at zero, which shows that each Begin call was matched by an End call.
    EXPECT_EQ(w.depth, 0);
}

TEST(JsonWriterTest, ScalarMembersAndEmptyContainers) {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "neg", -2147483648LL);
    // This is 2^53 + 1, which a double cannot hold. It would come out ending in 992 if the integer
    // passed through one on its way to the text.
    JsonInt(w, "big", 9007199254740993LL);
    JsonBool(w, "on", true);
    JsonBool(w, "off", false);
    JsonDouble(w, "d", 48000.0);
    // An empty container still puts its closing bracket on a new line, so it is written as "[", a
    // line break and "]", not as "[]".
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("none");
    w.BeginObject();
    w.EndObject();
    w.Key("ints");
    w.BeginArray();
    JsonIntElement(w, -1);
    JsonDoubleElement(w, 0.25);
    w.EndArray();
    EndJsonDocument(w);
    EXPECT_EQ(w.out,
              "{\n  \"neg\": -2147483648,\n  \"big\": 9007199254740993,\n  \"on\": true,\n  \"off\": false,\n"
              "  \"d\": 48000,\n  \"empty\": \n  [\n  ],\n  \"none\": \n  {\n  },\n  \"ints\": \n  [\n    -1,\n"
              "    0.25\n  ]\n}");
}

// Members and curve points are written alike: the shortest text that reads
// back to the same float (the old "%.6g" and "%.4g" forms lost digits).
TEST(JsonWriterTest, FloatFormats) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    };
    // Plain or exponent form is decided by length: 100000 takes six characters and 1e+05 five, so
    // the exponent wins, while 123456 would need 1.23456e+05 and stays plain. In the same way 0.01
    // stays and 0.0001 turns into 1e-04. JSON has no NaN or infinity, so those become 0.
    const Case cases[] = {
        {0.1f, "0.1"},
        {1e-7f, "1e-07"},
        {1234567.0f, "1234567"},
        {-0.0f, "-0"},
        {std::nanf(""), "0"},
        {inf, "0"},
        {-inf, "0"},
        {0.01f, "0.01"},
        {1.0f / 3.0f, "0.33333334"},
        {100000.0f, "1e+05"},
        {123456.0f, "123456"},
        {-2.5f, "-2.5"},
        {0.0001f, "1e-04"},
        {0.00001f, "1e-05"},
        {1e-40f, "1e-40"},  // subnormal
        {3.4028235e38f, "3.4028235e+38"},
        {34.979521f, "34.979523"},  // sample 1,679,017 at 48 kHz
        {3599.999f, "3599.999"},
    };
    for (const Case& c : cases) {
        // No document is begun, so the member is written at depth 0: a line break without indent,
        // and no comma because nothing precedes it.
        JsonWriter w;
        JsonFloat(w, "v", c.value);
        EXPECT_EQ(w.out, std::string("\n\"v\": ") + c.text) << c.text;
        EXPECT_TRUE(w.needComma);

        // WriteCurveJson gets a bare pointer and no length, so the buffer must hold
        // kJsonCurvePoints floats.
        std::vector<float> curve(kJsonCurvePoints, c.value);
        JsonWriter cw;
        WriteCurveJson(cw, "v", curve.data());
        std::string expected = "\n\"v\": [";
        for (int i = 0; i < kJsonCurvePoints; ++i) expected += (i ? "," : "") + std::string(c.text);
        EXPECT_EQ(cw.out, expected + "]") << c.text;
    }
}

TEST(JsonWriterTest, CurveStaysOnTheKeyLineAtAnyDepth) {
    std::vector<float> curve(kJsonCurvePoints, 0.5f);
    JsonWriter w;
    BeginJsonDocument(w);
    w.Key("events");
    w.BeginArray();
    w.BeginObject();
    WriteCurveJson(w, "weight", curve.data());
    // A member after the curve shows that the curve left the comma state and the indent right for
    // what follows.
    JsonFloat(w, "after", 1.0f);
    w.EndObject();
    w.EndArray();
    EndJsonDocument(w);
    std::string values;
    for (int i = 0; i < kJsonCurvePoints; ++i) values += i ? ",0.5" : "0.5";
    EXPECT_EQ(w.out, "{\n  \"events\": \n  [\n    {\n      \"weight\": [" + values +
                         "],\n      \"after\": 1\n    }\n  ]\n}");
}

// An element laid out by the caller gets the same comma, line and indent as
// every other element, and the elements after it follow on.
TEST(JsonWriterTest, ElementLineFramesAHandWrittenElement) {
    JsonWriter w;
    BeginJsonDocument(w);
    w.Key("slots");
    w.BeginArray();
    for (int n : {1, 2}) {
        // Writes the comma, line break and indent; the caller then appends the element's text to
        // w.out itself.
        JsonElementLine(w);
        w.out += "{ \"n\": " + std::to_string(n) + " }";
        // Text appended by hand does not tell the writer that an element now exists. Without this
        // flag the next element would follow with no comma between them.
        w.needComma = true;
    }
    JsonIntElement(w, 3);
    w.EndArray();
    EndJsonDocument(w);
    EXPECT_EQ(w.out, "{\n  \"slots\": \n  [\n    { \"n\": 1 },\n    { \"n\": 2 },\n    3\n  ]\n}");
}

TEST(JsonWriterTest, StringEscapes) {
    struct Case {
        std::string text;
        std::string written;  // between the quotes
    };
    const Case cases[] = {
        {"plain / text~", "plain / text~"},
        {"a\nb", "a\\nb"},
        {"\"q\" \\ \r\t", "\\\"q\\\" \\\\ \\r\\t"},
        {"\x01", "\\u0001"},
        {std::string("\0", 1), "\\u0000"},
        {"\x1f\x7f", "\\u001f\x7f"},
        {"\xC3\xA9", "\xC3\xA9"},                      // é
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},              // €
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // emoji
        {"\xFF", "\\u00ff"},                           // never a lead byte
        {"\xE2\x82 ", "\\u00e2\\u0082 "},              // cut by an ASCII byte
        {"\xE2\x82", "\\u00e2\\u0082"},                // cut by the end
        {"\xC0\x80", "\\u00c0\\u0080"},                // overlong lead below C2
        {"\xF5\x80\x80\x80", "\\u00f5\\u0080\\u0080\\u0080"},
        {"\x80x", "\\u0080x"},                         // lone continuation
        {"\xE2\xC3\xA9", "\\u00e2\\u00c3\\u00a9"},     // interrupted: the whole group
        {"\xC3\xA9\xC3", "\xC3\xA9\\u00c3"},
        {"\xED\xA0\xBD", "\xED\xA0\xBD"},              // encoded surrogate passes
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},      // above U+10FFFF passes
        {"a\xC3\n", "a\\u00c3\\n"},
    };
    for (const Case& c : cases) {
        JsonWriter w;
        Utf8JsonString(w, c.text);
        // Utf8JsonString writes the quoted text alone, with no key, comma or line break.
        EXPECT_EQ(w.out, "\"" + c.written + "\"") << c.written;
        // pending holds the bytes of a character that is not complete yet. It must be empty at the
        // end, so a cut sequence such as E2 82 has to be escaped before the closing quote.
        EXPECT_TRUE(w.pending.empty());
        EXPECT_TRUE(w.needComma);
    }
}

TEST(JsonWriterTest, EscapePendingWritesEachByte) {
    JsonWriter w;
    // Sets up by hand the state in the middle of a three-byte character, with the last byte still
    // to come.
    w.pending = "\xE2\x82";
    EscapeJsonPending(w);
    EXPECT_EQ(w.out, "\\u00e2\\u0082");
    EXPECT_TRUE(w.pending.empty());
}

TEST(JsonWriterTest, KeysAreWrittenUnescaped) {
    // The slash and the two bytes of é must come out exactly as given in the key.
    JsonWriter w;
    JsonInt(w, "a/b\xC3\xA9", 1);
    EXPECT_EQ(w.out, "\n\"a/b\xC3\xA9\": 1");
}

TEST(JsonWriterTest, RoundTripThroughTheReader) {
    std::vector<float> curve(kJsonCurvePoints);
    for (int i = 0; i < kJsonCurvePoints; ++i) curve[static_cast<size_t>(i)] = static_cast<float>(i) / 255.0f;
    // The last text has a zero byte inside, so its length of 8 is given: 3 for "nul", 1 for the
    // zero and 4 for "byte". Without it the string would end after "nul".
    const std::string texts[] = {"hit", "line\nbreak \"quoted\" \\ tab\t", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "",
                                 std::string("nul\0byte", 8)};

    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "version", 3);
    JsonFloat(w, "gain", -6.02f);
    JsonBool(w, "muted", true);
    w.Key("names");
    w.BeginArray();
    for (const std::string& t : texts) {
        // Utf8JsonString does no layout, so the loop adds the separators. needComma is false right
        // after BeginArray and true after each string, so the first text gets no comma. The indent
        // is left out, which a JSON reader does not mind.
        if (w.needComma) w.out += ',';
        w.out += '\n';
        Utf8JsonString(w, t);
    }
    w.EndArray();
    WriteCurveJson(w, "weight", curve.data());
    JsonString(w, "latin1", "\xFF\xE9");
    w.Key("nested");
    w.BeginObject();
    w.Key("deeper");
    w.BeginArray();
    w.BeginObject();
    JsonFloat(w, "nan", std::nanf(""));
    w.EndObject();
    w.EndArray();
    w.EndObject();
    EndJsonDocument(w);

    const JsonValue doc = ParseJsonText(w.out);
    ASSERT_TRUE(doc.IsObject());
    // The members are version, gain, muted, names, weight, latin1 and nested. The fallbacks passed
    // to the getters below differ from the written values, so a missing member cannot pass for a
    // correct one.
    EXPECT_EQ(doc.members().size(), 7u);
    EXPECT_EQ(GetJsonInt(doc, "version", 0), 3);
    EXPECT_EQ(GetJsonFloat(doc, "gain", 0.0f), -6.02f);
    EXPECT_TRUE(GetJsonBool(doc, "muted", false));
    ASSERT_EQ(doc["names"].elements().size(), std::size(texts));
    for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(doc["names"][static_cast<int>(i)].text(), texts[i]);
    ASSERT_EQ(doc["weight"].elements().size(), static_cast<size_t>(kJsonCurvePoints));
    for (int i = 0; i < kJsonCurvePoints; ++i)
        EXPECT_NEAR(GetJsonFloat(doc["weight"][i], -1.0f), curve[static_cast<size_t>(i)], 5e-4f) << i;
    // Bytes that were not UTF-8 come back as their Latin-1 reading.
    EXPECT_EQ(GetJsonString(doc, "latin1"), "\xC3\xBF\xC3\xA9");
    // The NaN was written as 0. The fallback of -1 tells that apart from a member that is missing.
    EXPECT_EQ(GetJsonFloat(doc["nested"]["deeper"][0], "nan", -1.0f), 0.0f);
}

TEST(JsonWriterTest, FloatsSurviveARoundTripToSixDigits) {
    const float values[] = {0.1f, 1e-7f, 1234567.0f, -0.0f, 3.14159265f, 48000.0f, -123.456f, 1e-40f};
    for (float v : values) {
        JsonWriter w;
        BeginJsonDocument(w);
        JsonFloat(w, "v", v);
        EndJsonDocument(w);
        const float back = GetJsonFloat(ParseJsonText(w.out), "v", 99.0f);
        // The tolerance is relative: 48000 may be off by 0.48, while for -0.0 it is zero and the
        // value must match exactly.
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-5f) << w.out;
        // -0.0 equals 0.0 in the check above, so a lost sign shows only here.
        EXPECT_EQ(std::signbit(back), std::signbit(v));
    }
}

}  // namespace
