// Fuzzes the JSON reader: ParseJsonText, ParseJsonValue from any cursor and
// depth, ParseJsonString and ParseJsonNumber, every tolerant getter on every
// node, copying and moving trees, and a write-and-read-back of the tree
// through JsonWriter (its shape must survive when the keys are plain).
#include "documents/Json.h"
#include "documents/JsonWriter.h"

#include "FuzzScratch.h"

#include <cmath>
#include <cstring>

namespace {

// Called on nodes of every kind, so each getter also meets values it cannot convert and has to
// cope with them. The volatile locals keep the compiler from dropping results that nothing else
// reads.
void Touch(const JsonValue& node) {
    volatile float f = GetJsonFloat(node, 0.5f);
    volatile double d = GetJsonDouble(node, 0.5);
    volatile int32_t i = GetJsonInt(node, -1);
    volatile int64_t l = GetJsonInt64(node, -1);
    volatile bool b = GetJsonBool(node, false);
    volatile size_t n = GetJsonString(node).size();
    (void)f, (void)d, (void)i, (void)l, (void)b, (void)n;
}

void Touch(const JsonValue& object, const char* key) {
    volatile float f = GetJsonFloat(object, key, 0.5f);
    volatile int64_t l = GetJsonInt64(object, key, -1);
    (void)f, (void)l;
}

// Returns the number of nodes in the tree, the given one included, and checks the accessors
// against each other on the way down.
size_t Walk(const JsonValue& node, int depth) {
    // The root is depth 0. The bound also limits this function's own recursion, since a deeper
    // tree aborts here.
    FUZZ_CHECK(depth <= 70);
    Touch(node);
    size_t count = 1;
    if (node.IsArray()) {
        const int size = static_cast<int>(node.elements().size());
        // One past the end and -1 must both give a null node. For an empty array the first of them
        // is index 0.
        FUZZ_CHECK(node[size].IsNull() && node[-1].IsNull());
        for (const JsonValue& element : node.elements()) count += Walk(element, depth + 1);
    } else if (node.IsObject()) {
        for (const JsonMember& member : node.members()) {
            FUZZ_CHECK(node.Has(member.first));
            // The two lookups are compared with each other, not with member.second: when a key
            // occurs twice, a lookup by name gives the same answer on both visits.
            FUZZ_CHECK(node[member.first].kind() == node[std::string_view(member.first)].kind());
            Touch(node, member.first.c_str());
            count += Walk(member.second, depth + 1);
        }
    } else {
        // PlainKeys and Utf8Texts loop over members and elements without asking the kind, which
        // relies on both being empty for scalars.
        FUZZ_CHECK(node.elements().empty() && node.members().empty());
    }
    return count;
}

bool PlainKeys(const JsonValue& node) {
    for (const JsonMember& member : node.members()) {
        // The cast matters where char is signed: byte 0xC3 would be -61 and count as a control
        // character, while as unsigned it is 195 and passes.
        for (char c : member.first)
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
        if (!PlainKeys(member.second)) return false;
    }
    for (const JsonValue& element : node.elements())
        if (!PlainKeys(element)) return false;
    return true;
}

void Write(JsonWriter& w, const JsonValue& node) {
    switch (node.kind()) {
    case kJsonArray:
        w.BeginArray();
        for (const JsonValue& element : node.elements()) Write(w, element);
        w.EndArray();
        break;
    case kJsonObject:
        w.BeginObject();
        for (const JsonMember& member : node.members()) {
            switch (member.second.kind()) {
            // The value is appended by hand, so needComma has to be set by hand too, or the next
            // member would follow without a comma.
            case kJsonNull: w.Key(member.first); w.out += "null"; w.needComma = true; break;
            case kJsonBoolean: JsonBool(w, member.first, member.second.boolean()); break;
            case kJsonNumber: JsonDouble(w, member.first, member.second.number()); break;
            case kJsonString: JsonString(w, member.first, member.second.text()); break;
            // Only arrays and objects get here, and they recurse after their key is written.
            default: w.Key(member.first); Write(w, member.second); break;
            }
        }
        w.EndObject();
        break;
    case kJsonNumber: JsonDoubleElement(w, node.number()); break;
    case kJsonString:
        if (w.needComma) w.out += ',';
        Utf8JsonString(w, node.text());
        break;
    case kJsonBoolean:
        // An array element has no key, so the comma comes from here: for [true, false] the first
        // value sets needComma and the second is written as ",false".
        if (w.needComma) w.out += ',';
        w.out += node.boolean() ? "true" : "false";
        w.needComma = true;
        break;
    default:
        if (w.needComma) w.out += ',';
        w.out += "null";
        w.needComma = true;
        break;
    }
}

// Same kinds, same sizes, same keys and texts all the way down. Numbers are
// written with six digits, so only their kind is compared.
bool SameShape(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.IsArray()) {
        // Sizes are compared first, so the shared index below stays inside both arrays.
        if (a.elements().size() != b.elements().size()) return false;
        for (size_t i = 0; i < a.elements().size(); ++i)
            if (!SameShape(a.elements()[i], b.elements()[i])) return false;
    }
    if (a.IsObject()) {
        if (a.members().size() != b.members().size()) return false;
        // Members are compared by position, so their order counts and repeated keys are matched
        // one by one.
        for (size_t i = 0; i < a.members().size(); ++i)
            if (a.members()[i].first != b.members()[i].first || !SameShape(a.members()[i].second, b.members()[i].second))
                return false;
    }
    return true;
}

bool Utf8Texts(const JsonValue& node) {
    if (node.IsString() && !IsValidUtf8(node.text())) return false;
    for (const JsonMember& member : node.members())
        if (!IsValidUtf8(member.first) || !Utf8Texts(member.second)) return false;
    for (const JsonValue& element : node.elements())
        if (!Utf8Texts(element)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    WriteSeed(dir, "object", R"({"a": 1, "b": [true, false, null], "c": {"d": "x\n\u00e9\"", "e": -1.5e-3}})");
    // Includes values outside the range of a double (1e309, -1e-400), an integer above the int64
    // maximum and spellings that JSON does not allow.
    WriteSeed(dir, "numbers", "[0, -0, 1e308, 1e309, -1e-400, 0x1F, -inf, -nan, 1.5e, 12345678901234567890]");
    WriteSeed(dir, "tolerant", "{\"a\" 1 \"b\" [1 2 3 ,] , \"c\": trueish, \"d\": {\"e\": [[[[[]]]]]}");
    WriteSeed(dir, "escapes", R"(["\u", "\u12", "\ud800\udc00", "\/\b\f\q", "unterminated)");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* begin = text.c_str();
    // The input may hold zero bytes, so the end is the first of them: "ab", a zero and "cd" give
    // size 5 but end at begin + 2.
    const char* end = begin + std::strlen(begin);

    JsonValue root = ParseJsonText(text);
    const size_t nodes = Walk(root, 0);

    // Copies are deep and equal; a move leaves null behind.
    JsonValue copy = root;
    FUZZ_CHECK(SameShape(copy, root));
    JsonValue moved = std::move(copy);
    FUZZ_CHECK(copy.IsNull() && SameShape(moved, root));

    // The cursor entry point, from a few places and at odd depths.
    const int depths[] = {0, -5, 60, 64, 65, 1000};
    for (size_t k = 0; k < 4 && size > 0; ++k) {
        const size_t offset = (size * k) / 4;
        // Offsets come from the full size and are clamped to end. With 10 bytes and a zero at
        // index 4, offsets 0, 2, 5, 7 become 0, 2, 4, 4.
        const char* cursor = begin + std::min<size_t>(offset, static_cast<size_t>(end - begin));
        JsonValue value;
        // The first byte picks where in the table to start, so an input replays identically: '{'
        // is 123, 123 % 6 is 3, and the depths are 64, 65, 1000, 0.
        ParseJsonValue(value, cursor, depths[(data[0] + k) % 6]);
        FUZZ_CHECK(cursor >= begin && cursor <= end);
        Walk(value, 0);
    }

    // The scalar readers wherever their first byte fits.
    for (const char* p = begin; p < end && p < begin + 64; ++p) {
        const char* cursor = p;
        if (*p == '"') {
            ParseJsonString(cursor);
            // A reader started on its own first byte must consume something, whereas
            // SkipWhitespace below may stay where it is.
            FUZZ_CHECK(cursor > p && cursor <= end);
        } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
            volatile double d = ParseJsonNumber(cursor);
            (void)d;
            FUZZ_CHECK(cursor > p && cursor <= end);
        } else {
            SkipWhitespace(cursor);
            FUZZ_CHECK(cursor >= p && cursor <= end);
        }
    }

    // Write the tree and read it back. Keys are written raw and malformed
    // UTF-8 is escaped byte by byte, so the shape is compared only for trees
    // whose keys are plain and whose texts are UTF-8.
    if (root.IsObject() || root.IsArray()) {
        JsonWriter w;
        Write(w, root);
        // Parsed even when the shapes are not compared, so the reader also meets text written from
        // odd keys.
        JsonValue again = ParseJsonText(w.out);
        if (PlainKeys(root) && Utf8Texts(root)) {
            if (!SameShape(again, root)) {
                // Printed before the check aborts, because the saved input alone does not show the
                // written text.
                std::fprintf(stderr, "written:\n%s\n", w.out.c_str());
                FUZZ_CHECK(SameShape(again, root));
            }
        }
    }
    (void)nodes;
    return 0;
}
