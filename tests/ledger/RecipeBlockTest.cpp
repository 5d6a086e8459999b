// Recipe blocks: built, read back from an iXML text, refused when damaged
// or too large, and stripped from the text.
#include "ledger/RecipeBlock.h"

#include "model/Base64.h"
#include "model/FixedText.h"

#include <gtest/gtest.h>

namespace {

// The fixed duration and gain are exact in binary. The curve is a ramp, so a point tells its own
// index: point 128 is 128/255, about 0.502.
TimelineEvent MakeEvent(float time, ShapeType shape, const char* keywords) {
    TimelineEvent e;
    e.time = time;
    e.duration = 2.5f;
    e.shape = shape;
    e.gain = 0.75f;
    SetFixedText(e.keywords, keywords);
    for (int i = 0; i < kCurvePoints; ++i) e.intensity[i] = static_cast<float>(i) / 255.0f;
    return e;
}

std::string Host(const std::string& block) {
    return "<?xml version=\"1.0\"?>\n<BWFXML>\n  <IXML_VERSION>1.5</IXML_VERSION>\n  " + block + "\n</BWFXML>\n";
}

// Wraps any text, well-formed or not, in the tags, so the reader can be given payloads that
// BuildRecipeBlock would not write.
std::string Block(const std::string& json) {
    return "<QUILLFEN_RECIPE>" + Base64Encode(json.data(), json.size()) + "</QUILLFEN_RECIPE>";
}

} // namespace

TEST(RecipeBlockTest, RoundTripThroughIXml) {
    const std::vector<TimelineEvent> events = {MakeEvent(0.0f, ShapeType::Spot, "door slam"),
                                               MakeEvent(1.25f, ShapeType::Bloom, "wind, gust")};
    const std::string block = BuildRecipeBlock(events);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    ASSERT_EQ(block.rfind("<QUILLFEN_RECIPE>", 0), 0u);
    ASSERT_NE(block.find("</QUILLFEN_RECIPE>"), std::string::npos);

    const std::string blob = BuildRecipeBlob(events);
    // Pins the key order, the two-space indent and the version text, so a new app version has to
    // be changed here too.
    EXPECT_EQ(blob.rfind("{\n  \"qf_recipe_version\": 1,\n  \"app\": \"Quillfen\",\n  \"app_version\": \"2026.9.1\"", 0), 0u);

    std::vector<TimelineEvent> read(1);  // appended to, not replaced
    ASSERT_TRUE(ParseRecipeBlock(Host(block), read));
    ASSERT_EQ(read.size(), 3u);
    // Index 0 is the element that was there before the call, so the parsed events sit at 1 and 2
    // in the order they were built.
    EXPECT_FLOAT_EQ(read[2].time, 1.25f);
    EXPECT_EQ(read[2].shape, ShapeType::Bloom);
    EXPECT_EQ(FixedText(read[2].keywords), "wind, gust");
    EXPECT_FLOAT_EQ(read[1].gain, 0.75f);
    EXPECT_NEAR(read[1].intensity[128], 128.0f / 255.0f, 1e-3);
}

TEST(RecipeBlockTest, NoEventsNoBlock) {
    // The same empty string also stands for a recipe over the size cap, as the next test shows.
    EXPECT_EQ(BuildRecipeBlock({}), "");
}

TEST(RecipeBlockTest, SizeCapIsInclusive) {
    // One event whose pinned path is sized so the base64 text lands exactly
    // on the cap (675,000 JSON bytes) and then on the next possible length.
    auto sized = [](size_t pathLength) {
        TimelineEvent e = MakeEvent(0.0f, ShapeType::Bed, "bed");
        e.pinnedFiles = {std::string(pathLength, 'a')};
        return std::vector<TimelineEvent>{e};
    };
    // The path is plain letters that need no JSON escaping, so each adds one byte. Taking the
    // 1,000 off leaves the size of everything around the path.
    const size_t base = BuildRecipeBlob(sized(1000)).size() - 1000;
    const std::vector<TimelineEvent> atCap = sized(675000 - base);
    ASSERT_EQ(BuildRecipeBlob(atCap).size(), 675000u);
    // 675,000 bytes are 225,000 groups of three, each four base64 characters: 900,000. The opening
    // tag adds 17 and the closing tag 18.
    EXPECT_EQ(BuildRecipeBlock(atCap).size(), 900000u + 17 + 18);

    // One byte more starts another padded group of four, giving 225,001 * 4 = 900,004 characters.
    const std::vector<TimelineEvent> over = sized(675001 - base);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BuildRecipeBlock(over), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Recipe] blob too large to embed (900004 b64 bytes, 1 events) - skipping\n");
}

TEST(RecipeBlockTest, ReaderTable) {
    const std::string good = R"({"qf_recipe_version": 1, "app": "Quillfen", "events": [{"time": 2.0, "duration": 1.0}]})";
    const std::string b64 = Base64Encode(good.data(), good.size());
    struct Case {
        const char* what;
        std::string ixml;
        bool ok;
    };
    // White space is accepted around the payload but not within it. Neither the version number nor
    // the app name decides, and an event may leave out all its fields, but there must be at least
    // one event.
    const Case cases[] = {
        {"plain", Host(Block(good)), true},
        {"space around the payload", "<QUILLFEN_RECIPE> \t\r\n" + b64 + "\n\t </QUILLFEN_RECIPE>", true},
        {"tab inside the payload", "<QUILLFEN_RECIPE>" + b64.substr(0, 8) + "\t" + b64.substr(8) + "</QUILLFEN_RECIPE>",
         false},
        {"newer version, other app", Block(R"({"qf_recipe_version": 2, "app": "Other", "events": [{}]})"), true},
        {"no tags", "<BWFXML></BWFXML>", false},
        {"no closing tag", "<QUILLFEN_RECIPE>" + b64, false},
        {"empty payload", "<QUILLFEN_RECIPE> \n </QUILLFEN_RECIPE>", false},
        {"bad base64", "<QUILLFEN_RECIPE>@@@@</QUILLFEN_RECIPE>", false},
        {"not an object", Block("[1, 2]"), false},
        {"no events array", Block(R"({"events": {"a": 1}})"), false},
        {"empty events", Block(R"({"events": []})"), false},
    };
    for (const Case& c : cases) {
        // A new vector for each case, so events from an accepted one cannot hide what a refused
        // one leaves behind.
        std::vector<TimelineEvent> events;
        EXPECT_EQ(ParseRecipeBlock(c.ixml, events), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_TRUE(events.empty()) << c.what;
        }
    }
}

TEST(RecipeBlockTest, RefusesMoreEventsThanItsSizeAllows) {
    // "{}" reads as a whole event of several KB: 60,000 of them would ask
    // for about 300 MB from 180 KB of text.
    std::string json = R"({"events": [{})";
    // Starts at 1 because the opening text already holds the first event.
    for (int i = 1; i < 60000; ++i) json += ",{}";
    json += "]}";
    std::vector<TimelineEvent> events;
    EXPECT_FALSE(ParseRecipeBlock(Block(json), events));
    EXPECT_TRUE(events.empty());
    // A few hundred are a real recipe.
    EXPECT_TRUE(ParseRecipeBlock(Block(json.substr(0, 12 + 2 + 3 * 299) + "]}"), events));
    // The cut keeps 12 characters up to the bracket, 2 for the first event and 3 for each of 299
    // more. The refused call left the vector empty, so all 300 come from the second call.
    EXPECT_EQ(events.size(), 300u);
}

TEST(RecipeBlockTest, StripRemovesTheLineAndKeepsTheRest) {
    const std::string block = BuildRecipeBlock({MakeEvent(0.0f, ShapeType::Spot, "x")});
    const std::string head = "<?xml version=\"1.0\"?>\n<BWFXML>\n  <IXML_VERSION>1.5</IXML_VERSION>\n";
    const std::string tail = "  <QUILLFEN_MANIFEST enc=\"raw\">e30=</QUILLFEN_MANIFEST>\n</BWFXML>\n";
    // The blanks before the block and the CRLF after it go with it, while the indent of the next
    // line stays, as does the other QUILLFEN_ element.
    EXPECT_EQ(StripRecipeBlock(head + " \t " + block + "\r\n" + tail), head + tail);

    const std::string unclosed = head + "  <QUILLFEN_RECIPE>abcd\n</BWFXML>\n";
    // Without a closing tag there is no end to cut to, so the text comes back unchanged.
    EXPECT_EQ(StripRecipeBlock(unclosed), unclosed);
    EXPECT_EQ(StripRecipeBlock(head), head);
}
