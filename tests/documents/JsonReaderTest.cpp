// Tests of the tolerant JSON reader: what malformed text turns into, how far
// the cursor moves, the nesting cap against hostile input, number values that
// must match strtod, and the reading conventions of the format readers.
#include <gtest/gtest.h>

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "model/NumberText.h"
#include "support/TempDir.h"

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <locale.h>
#include <random>
#include <string>
#include <vector>

namespace {

// A compact, unambiguous picture of a tree: strings are quoted with bytes
// outside printable ASCII as \xNN, numbers with %.17g.
void Dump(const JsonValue& v, std::string& out) {
    switch (v.kind()) {
    case kJsonNull: out += "null"; break;
    case kJsonBoolean: out += v.boolean() ? "true" : "false"; break;
    case kJsonNumber: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v.number());
        out += buf;
        break;
    }
    case kJsonString:
        out += '"';
        for (unsigned char b : v.text()) {
            if (b >= 32 && b < 127 && b != '"' && b != '\\') {
                out += static_cast<char>(b);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", b);
                out += buf;
            }
        }
        out += '"';
        break;
    case kJsonArray:
        out += '[';
        for (size_t i = 0; i < v.elements().size(); ++i) {
            if (i) out += ',';
            Dump(v.elements()[i], out);
        }
        out += ']';
        break;
    case kJsonObject:
        out += '{';
        for (size_t i = 0; i < v.members().size(); ++i) {
            if (i) out += ',';
            JsonValue key;
            key.SetText(v.members()[i].first);
            Dump(key, out);
            out += ':';
            Dump(v.members()[i].second, out);
        }
        out += '}';
        break;
    }
}

std::string Dump(const JsonValue& v) {
    std::string s;
    Dump(v, s);
    return s;
}

struct ParseCase {
    std::string text;
    std::string tree;  // Dump() of the result
    size_t consumed;   // bytes the root value consumed
};

// The tolerant reading of malformed and edge-case text, one row each.
const ParseCase kParseCases[] = {
    {"", "null", 0},
    {"   ", "null", 3},
    {"{}", "{}", 2},
    {"[]", "[]", 2},
    {" \t\r\n[ ]", "[]", 7},
    {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", 13},
    {"{\"\":3}", "{\"\":3}", 6},
    // Arrays: optional commas, trailing comma, null from ", ".
    {"[1, ]", "[1,null]", 5},
    {"[1,]", "[1]", 4},
    {"[1 2]", "[1,2]", 5},
    {"[,1]", "[null,1]", 4},
    {"[1,2", "[1,2]", 4},
    {"[tru]", "[]", 1},
    {"[1,tru]", "[1]", 3},
    // Objects: optional colon and commas, non-string keys, empty members.
    {"{\"a\" 1 \"b\":2}", "{\"a\":1,\"b\":2}", 13},
    {"{\"a\":1,}", "{\"a\":1}", 8},
    {"{\"a\":1, }", "{\"a\":1,\"\":null}", 9},
    {"{]", "{\"\":null}", 1},
    {"{1:2}", "{\"\":1,\"\":2}", 5},
    {"{\"a\":1", "{\"a\":1}", 6},
    {"{\"a\":", "{\"a\":null}", 5},
    {"{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", 28},
    // Literals: matched on their bytes alone.
    {"true", "true", 4},
    {"trueish", "true", 4},
    {"tru", "null", 0},
    {"false", "false", 5},
    {"fals", "null", 0},
    {"null", "null", 4},
    {"nul", "null", 0},
    {"x", "null", 0},
    {",", "null", 0},
    {"]", "null", 0},
    // Strings.
    {"\"abc", "\"abc\"", 4},
    {"\"a\\\"b\\\\c\\/d\"", "\"a\\x22b\\x5Cc/d\"", 12},
    {"\"\\n\\r\\t\\b\\f\\q\"", "\"\\x0A\\x0D\\x09bfq\"", 14},
    {"\"\\u00e9\"", "\"\\xC3\\xA9\"", 8},
    {"\"\\u20AC\"", "\"\\xE2\\x82\\xAC\"", 8},
    {"\"\\uD83D\\uDE00\"", "\"\\xED\\xA0\\xBD\\xED\\xB8\\x80\"", 14},
    {"\"\\u41", "\"A\"", 5},
    {"\"\\uzzzz\"", "\"\\x00\"", 8},
    {"\"\\u0000x\"", "\"\\x00x\"", 9},
    {"\"ab\\", "\"ab\"", 4},
    {"\"\x01\xff\"", "\"\\x01\\xFF\"", 4},
    // Numbers: strtod's value, the JSON-shaped extent consumed.
    {"-0.5e-3", "-0.00050000000000000001", 7},
    {"1e400", "inf", 5},
    {"-1e400", "-inf", 6},
    {"1e-400", "0", 6},
    {"0x1F", "31", 1},
    {"-0x10", "-16", 2},
    {"007", "7", 3},
    {"-", "0", 1},
    {"-inf", "-inf", 1},
    {".5", "null", 0},
    {"+1", "null", 0},
    {"1.5e", "1.5", 4},
    {"1e+", "1", 3},
    {"1.", "1", 2},
    {"-0", "-0", 2},
    {"12345678901234567890", "1.2345678901234567e+19", 20},
    {"[0x1F]", "[31]", 2},
};

TEST(JsonReaderTest, TolerantParsingTable) {
    for (const ParseCase& c : kParseCases) {
        const char* cursor = c.text.c_str();
        JsonValue v;
        v.SetText("stale");  // the parse must reset whatever out held
        ParseJsonValue(v, cursor, 0);
        EXPECT_EQ(Dump(v), c.tree) << "text: " << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - c.text.c_str()), c.consumed) << "text: " << c.text;
    }
}

TEST(JsonReaderTest, ZeroByteEndsTheText) {
    const std::string text("[1,\0 2]", 7);
    const char* cursor = text.data();
    JsonValue v;
    ParseJsonValue(v, cursor, 0);
    EXPECT_EQ(Dump(v), "[1]");
    EXPECT_EQ(cursor, text.data() + 3);
}

TEST(JsonReaderTest, DuplicateKeysKeepOrderAndLookupFindsFirst) {
    JsonValue v = ParseJsonText("{\"a\":1,\"b\":true,\"a\":2}");
    ASSERT_EQ(v.members().size(), 3u);
    EXPECT_EQ(v["a"].number(), 1.0);
    EXPECT_EQ(v.members()[2].first, "a");
    EXPECT_EQ(v.members()[2].second.number(), 2.0);
    EXPECT_TRUE(v.Has("b"));
    EXPECT_FALSE(v.Has("A"));  // case-sensitive
    EXPECT_FALSE(v.Has("ab"));
    // Keys may hold zero bytes; lookups compare lengths and bytes.
    JsonValue z = ParseJsonText("{\"k\\u0000x\":5,\"k\":6}");
    EXPECT_EQ(z["k"].number(), 6.0);
    EXPECT_EQ(z[std::string_view("k\0x", 3)].number(), 5.0);
}

TEST(JsonReaderTest, LookupsOnWrongKindsAndMissingEntriesYieldTheSharedNull) {
    const JsonValue doc = ParseJsonText("{\"n\":1,\"s\":\"x\",\"b\":true,\"z\":null,\"a\":[1,2],\"o\":{\"k\":1}}");
    const JsonValue& shared = doc["missing"];
    EXPECT_TRUE(shared.IsNull());
    for (const char* key : {"n", "s", "b", "z", "missing"}) {
        EXPECT_EQ(&doc[key]["k"], &shared) << key;
        EXPECT_EQ(&doc[key][0], &shared) << key;
        EXPECT_FALSE(doc[key].Has("k")) << key;
    }
    EXPECT_EQ(&doc["a"][-1], &shared);
    EXPECT_EQ(&doc["a"][2], &shared);
    EXPECT_EQ(doc["a"][1].number(), 2.0);
    EXPECT_EQ(&doc["o"][0], &shared);  // an object has no elements
    EXPECT_EQ(&doc["a"]["0"], &shared);
    EXPECT_EQ(&doc["o"]["k"]["deeper"][7]["x"], &shared);
    // Fields that do not belong to a node's kind read as their defaults.
    EXPECT_EQ(doc["s"].number(), 0.0);
    EXPECT_FALSE(doc["n"].boolean());
    EXPECT_TRUE(doc["n"].text().empty());
    EXPECT_TRUE(doc["o"].elements().empty());
    EXPECT_TRUE(doc["a"].members().empty());
}

std::string Nested(int levels, const std::string& inner) {
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

TEST(JsonReaderTest, NestingIsCappedAt65Levels) {
    // 65 nested arrays parse fully.
    {
        const std::string text = Nested(65, "");
        const char* cursor = text.c_str();
        JsonValue v;
        ParseJsonValue(v, cursor, 0);
        EXPECT_EQ(Dump(v), text);
        EXPECT_EQ(cursor, text.c_str() + text.size());
    }
    // In 66 the innermost becomes null; the skip stops at its first ']',
    // which then closes the 65th array, so one ']' is left over.
    {
        const std::string text = Nested(66, "");
        const char* cursor = text.c_str();
        JsonValue v;
        ParseJsonValue(v, cursor, 0);
        EXPECT_EQ(Dump(v), Nested(64, "[null]"));
        EXPECT_EQ(cursor, text.c_str() + text.size() - 1);
    }
    // The skip stops at a comma too, without looking at quotes or nesting.
    {
        // The 66th level's skip ends at the comma inside the string and its
        // leftover "b\"]" closes the 65th array early; ",3" lands one up.
        const std::string text = Nested(65, "[\"a,b\"],3");
        JsonValue v = ParseJsonText(text);
        EXPECT_EQ(Dump(v), Nested(63, "[[null,null],3]"));
    }
    // Values below the 65th level of objects become null the same way.
    {
        std::string text;
        for (int i = 0; i < 66; ++i) text += "{\"k\":";
        text += "1";
        JsonValue v = ParseJsonText(text);
        const JsonValue* node = &v;
        for (int i = 0; i < 65; ++i) {
            ASSERT_TRUE(node->IsObject()) << i;
            node = &(*node)["k"];
        }
        EXPECT_TRUE(node->IsNull());
    }
}

TEST(JsonReaderTest, HostileNestingNeitherCrashesNorStalls) {
    const std::string hostile[] = {
        std::string(100000, '['),
        std::string(100000, '{'),
        std::string(100000, '[') + std::string(100000, ']'),
        [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "[{\"a\":";
            return s;
        }(),
        [] {
            std::string s(100000, '[');
            for (int i = 0; i < 100000; ++i) s += "1,";
            return s;
        }(),
    };
    for (const std::string& text : hostile) {
        JsonValue v = ParseJsonText(text);
        EXPECT_TRUE(v.IsArray() || v.IsObject());
        int levels = 0;
        for (const JsonValue* node = &v; node->IsArray() || node->IsObject(); ++levels) {
            if (node->IsObject() && node->members().empty()) break;
            node = node->IsArray() ? &(*node)[0] : &node->members()[0].second;
        }
        EXPECT_LE(levels, 65);
        JsonValue copy = v;  // copying and destroying are bounded too
        EXPECT_EQ(Dump(copy), Dump(v));
    }
}

TEST(JsonReaderTest, NegativeDepthDoesNotLiftTheNestingCap) {
    // Deep enough to exhaust the stack if the cap were counted from -100000.
    const std::string text(200000, '[');
    for (int depth : {-1, -100000, INT32_MIN}) {
        const char* cursor = text.c_str();
        JsonValue v;
        ParseJsonValue(v, cursor, depth);
        int levels = 0;
        for (const JsonValue* node = &v; node->IsArray(); ++levels) node = &(*node)[0];
        EXPECT_EQ(levels, 65) << depth;
    }
    // A depth above the cap reads null at once, without consuming past the
    // next separator.
    const char* cursor = "[1],2";
    JsonValue v;
    ParseJsonValue(v, cursor, 65);
    EXPECT_TRUE(v.IsNull());
    EXPECT_STREQ(cursor, "],2");
}

// Number values must be exactly what strtod gives in the C locale.
double StrtodC(const char* text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, nullptr, cLocale);
}

void ExpectSameDouble(double a, double b, const std::string& text) {
    if (std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a)) << text;
        return;
    }
    uint64_t ba, bb;
    std::memcpy(&ba, &a, 8);
    std::memcpy(&bb, &b, 8);
    EXPECT_EQ(ba, bb) << text << ": " << a << " vs " << b;
}

TEST(JsonReaderTest, NumbersMatchStrtodInTheCLocale) {
    const char* special[] = {
        "0", "-0", "1", "0.1", "3.14159", "1e-7", "1.23457e+06", "4.9406564584124654e-324", "2.4703282292062327e-324",
        "2.4703282292062328e-324", "2.2250738585072011e-308", "2.2250738585072014e-308", "1e-320", "1.7976931348623157e308",
        "1.7976931348623158e308", "1.7976931348623159e308", "9007199254740993", "0.30000000000000004", "123456789e-5",
        "-nan", "-infinity", "-INF", "0X1p4", "0x1.8p1", "0x", "0xg", "-0x.8", "1E5", "1e0400", "00.5e-0",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124", "-.5", "-.", "-e5", "7e-", "0e1000",
    };
    for (const char* text : special) {
        const char* cursor = text;
        ExpectSameDouble(ParseJsonNumber(cursor), StrtodC(text), text);
        EXPECT_GT(cursor, text) << text;  // a minus or a digit always moves
    }
    std::string longMantissa = "0." + std::string(800, '3') + "e1";
    const char* cursor = longMantissa.c_str();
    ExpectSameDouble(ParseJsonNumber(cursor), StrtodC(longMantissa.c_str()), "long mantissa");
    EXPECT_EQ(*cursor, '\0');

    // Random texts made of number-ish bytes, starting with '-' or a digit.
    std::mt19937 rng(12345);
    const char alphabet[] = "0123456789012345678901234567890123456789..eE+-xXinfa";
    for (int n = 0; n < 20000; ++n) {
        std::string text(1, "-0123456789"[rng() % 11]);
        const size_t len = rng() % 24;
        for (size_t i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
        const char* c = text.c_str();
        ExpectSameDouble(ParseJsonNumber(c), StrtodC(text.c_str()), text);
    }
}

// A stock machine has no decimal-comma locale installed, so one is built
// from the system's locale sources into a private folder (LOCPATH) for this
// test; only a machine without those sources or localedef skips it.
TEST(JsonReaderTest, NumbersIgnoreTheProcessLocale) {
    ScopedTempDir locales("qf-locale");
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8") + "' >/dev/null 2>&1";
    const int built = std::system(command.c_str());
    // localedef exits 1 for mere warnings; the folder tells.
    if (built == -1 || !std::filesystem::exists(locales / "de_DE.UTF-8/LC_NUMERIC"))
        GTEST_SKIP() << "localedef could not build de_DE.UTF-8 (are /usr/share/i18n and localedef installed?)";
    const char* previous = std::getenv("LOCPATH");
    const std::string saved = previous ? previous : "";
    setenv("LOCPATH", locales.str().c_str(), 1);
    const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (previous) setenv("LOCPATH", saved.c_str(), 1);
    else unsetenv("LOCPATH");
    ASSERT_NE(set, nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    JsonValue v = ParseJsonText("[0.5, 1.25e1]");
    JsonWriter w;
    JsonFloat(w, "x", 0.5f);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(v[0].number(), 0.5);
    EXPECT_EQ(v[1].number(), 12.5);
    EXPECT_EQ(w.out, "\n\"x\": 0.5");
}

TEST(JsonReaderTest, ReadingConventions) {
    const JsonValue doc = ParseJsonText(
        "{\"f\":3.9,\"neg\":-3.9,\"big\":1e300,\"small\":-1e300,\"inf\":1e400,"
        "\"str\":\"5\",\"t\":true,\"f0\":false,\"one\":1,\"arr\":[1],\"null\":null,\"i64\":9007199254740993,"
        "\"nan\":-nan}");  // "-nan" reads as NaN but stops the object: keep it last
    struct IntCase {
        const char* key;
        int32_t expected;
    };
    const IntCase ints[] = {
        {"f", 3}, {"neg", -3}, {"big", INT32_MAX}, {"small", INT32_MIN}, {"inf", INT32_MAX}, {"nan", 77},
        {"str", 77}, {"t", 77}, {"arr", 77}, {"null", 77}, {"missing", 77},
    };
    for (const IntCase& c : ints) EXPECT_EQ(GetJsonInt(doc, c.key, 77), c.expected) << c.key;
    EXPECT_EQ(GetJsonInt64(doc, "big", 1), INT64_MAX);
    EXPECT_EQ(GetJsonInt64(doc, "small", 1), INT64_MIN);
    EXPECT_EQ(GetJsonInt64(doc, "nan", 9), 9);
    EXPECT_EQ(GetJsonInt64(doc, "i64", 0), 9007199254740992);  // the double's value

    EXPECT_FLOAT_EQ(GetJsonFloat(doc, "f", 0.0f), 3.9f);
    EXPECT_EQ(GetJsonFloat(doc, "big", 0.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(GetJsonFloat(doc, "small", 0.0f), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(GetJsonFloat(doc, "str", 2.5f), 2.5f);
    EXPECT_EQ(GetJsonFloat(doc, "t", 2.5f), 2.5f);
    EXPECT_EQ(GetJsonDouble(doc, "big", 0.0), 1e300);

    EXPECT_TRUE(GetJsonBool(doc, "t", false));
    EXPECT_FALSE(GetJsonBool(doc, "f0", true));
    EXPECT_TRUE(GetJsonBool(doc, "one", true));   // a number is not a boolean
    EXPECT_FALSE(GetJsonBool(doc, "one", false));
    EXPECT_TRUE(GetJsonBool(doc, "missing", true));

    EXPECT_EQ(GetJsonString(doc, "str"), "5");
    EXPECT_EQ(GetJsonString(doc, "one"), "");
    EXPECT_EQ(GetJsonString(doc, "missing"), "");
    EXPECT_EQ(GetJsonString(doc["arr"]), "");
}

TEST(JsonReaderTest, CopiesAreDeepAndMovesLeaveNull) {
    JsonValue original = ParseJsonText("{\"a\":[1,\"two\",{\"b\":[true]}],\"s\":\"a longer string than fifteen\"}");
    const std::string before = Dump(original);
    JsonValue copy = original;
    JsonValue assigned;
    assigned = original;
    original.SetArray().emplace_back().SetText("replaced");
    EXPECT_EQ(Dump(copy), before);
    EXPECT_EQ(Dump(assigned), before);
    JsonValue moved = std::move(copy);
    EXPECT_EQ(Dump(moved), before);
    EXPECT_TRUE(copy.IsNull());  // NOLINT: the moved-from state is defined
    assigned = assigned;         // self-assignment keeps the tree
    EXPECT_EQ(Dump(assigned), before);
}

// A string's bytes: what the writer escaped because it was not UTF-8 comes
// back as those bytes, beside the text reading the other readers keep.
TEST(JsonReaderTest, BytesGiveBackWhatTheWriterEscaped) {
    struct Case {
        std::string written;  // bytes handed to the writer
        std::string text;     // the text reading
    };
    const std::vector<Case> cases = {
        {"Caf\xE9_Door.wav", "Caf\xC3\xA9_Door.wav"},
        {"Caf\xC3\xA9/Caf\xE9.wav", "Caf\xC3\xA9/Caf\xC3\xA9.wav"},  // a UTF-8 folder, a Latin-1 name
        {"\xFF\x80\x01x", "\xC3\xBF\xC2\x80\x01x"},
        {"plain.wav", "plain.wav"},
        {"caf\xC3\xA9.wav", "caf\xC3\xA9.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        JsonWriter w;
        BeginJsonDocument(w);
        JsonString(w, "path", c.written);
        EndJsonDocument(w);
        const JsonValue root = ParseJsonText(w.out);
        EXPECT_EQ(root["path"].text(), c.text);
        EXPECT_EQ(GetJsonPath(root, "path"), c.written);
        EXPECT_EQ(root["path"].HasByteEscapes(), c.written != c.text);
        // Copies and moves keep both readings.
        JsonValue copy = root;
        JsonValue moved = std::move(copy);
        EXPECT_EQ(moved["path"].bytes(), c.written);
        EXPECT_EQ(moved["path"].text(), c.text);
    }
}

TEST(JsonReaderTest, NodeStaysCompact) {
    // Millions of numbers in a project: the node size is the memory budget.
    EXPECT_EQ(sizeof(JsonValue), 16u);
}

}  // namespace

// The tolerant parser stops at a byte it cannot read and closes whatever is
// open; the readers of the user's documents need to know that happened, or a
// project with one bad byte would open with everything after it missing.
TEST(JsonReaderTest, ReadToEndTellsWholeTextsFromDamagedOnes) {
    struct Case {
        std::string text;
        bool readToEnd;
    };
    const Case cases[] = {
        {R"({"a": 1, "b": [1, 2.5e3, -4], "c": "x\"y", "d": {"e": null, "f": true}})", true},
        {"  {\"a\": 1}\n\n", true},
        {"{\"a\": 1}" + std::string(16, '\0'), true},  // zero-filled tail of a crashed write
        {"[1 2 3]", true},                               // missing commas stay tolerated
        {"{\"a\" 1 \"b\" 2}", true},                     // so do missing colons
        {"\"text\"", true},
        {"{\"totalDuration\": 18o0, \"events\": [1]}", false},
        {"{\"a\": NaN, \"b\": 2}", false},
        {"{\"a\": Infinity}", false},
        {"{\"a\": -Infinity}", false},
        {"{\"a\": 1x}", false},
        {"{\"a\": 1}}", false},                          // text after the root
        {"{\"a\": 1} x", false},
        {"{\"a\": [1, 2}", false},                       // a bracket damaged into a brace
        {"{\"a\": [1, 2]", false},                       // cut short
        {"{\"a\": \"unterminated", false},
        {"{\"a", false},
        {std::string("{\"a\": 1,\0 \"b\": 2}", 17), false},  // a zero byte inside the root
        {std::string(70, '[') + std::string(70, ']'), false},  // deeper than the cap
        {"", false},
        {"   ", false},
    };
    for (const Case& c : cases) {
        bool readToEnd = !c.readToEnd;
        JsonValue value = ParseJsonText(c.text, &readToEnd);
        EXPECT_EQ(readToEnd, c.readToEnd) << c.text;
    }
    // The signal changes nothing about what is read.
    bool readToEnd = true;
    JsonValue damaged = ParseJsonText("{\"a\": 1, \"b\": 18o0, \"c\": 3}", &readToEnd);
    EXPECT_FALSE(readToEnd);
    EXPECT_EQ(damaged["a"].number(), 1.0);
    EXPECT_EQ(damaged["b"].number(), 18.0);
    EXPECT_FALSE(damaged.Has("c"));
}
