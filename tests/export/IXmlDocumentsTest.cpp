// iXML documents: the recipe and stem documents line by line, the escaping
// of the five entities, upper-casing of category values, and user text of
// every kind (control characters, broken UTF-8, characters XML forbids,
// text that looks like markup) giving documents xmllint accepts.
#include "export/IXmlDocuments.h"

#include "ledger/RecipeBlock.h"
#include "model/FixedText.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Builds an event in which only the time and keywords vary; duration and shape are fixed. The
// keywords go in through SetFixedText, and the round trip below reads them back with FixedText.
TimelineEvent MakeEvent(float time, const std::string& keywords) {
    TimelineEvent event;
    event.time = time;
    event.duration = 2.0f;
    event.shape = ShapeType::Spot;
    SetFixedText(event.keywords, keywords);
    return event;
}

// getline drops each '\n' and yields no extra empty line for a trailing one, so the line counts
// below hold whether or not the text ends in a newline. A '\r' would stay on its line and break
// the comparisons.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// xmllint's verdict on the text; its complaint in `why`.
bool WellFormed(const ScopedTempDir& dir, const std::string& text, std::string& why) {
    const std::string path = dir / "doc.xml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // xmllint opens the path. Binary mode keeps the bytes as built. Each call overwrites the same
    // doc.xml.
    std::ofstream(path, std::ios::binary) << text;
    return RunProgram("xmllint", {"--noout", path}, why) == 0;
}

TEST(XmlEscape, FiveEntitiesAndCleanText) {
    struct Case {
        std::string in, out;
    };
    // Forbidden control characters and 0x7F vanish, while tab, newline and return stay. Bad UTF-8
    // becomes U+FFFD (EF BF BD) once per byte, not once per sequence: C0 AF gives two, ED A0 80
    // three. U+FFFE is properly encoded but not allowed in XML, so its three bytes give three as
    // well. The explicit length 20 carries the string past its embedded NUL.
    const Case cases[] = {
        {"R&D <rough>", "R&amp;D &lt;rough&gt;"},
        {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {std::string("bell\x07 nul\0 esc\x1b" " del\x7f", 20), "bell nul esc del"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8A", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8A"},  // kept as it is
        {"lone \x80 cont", "lone \xEF\xBF\xBD cont"},
        {"cut \xC3", "cut \xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past \xF4\x90\x80\x80", "past \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"nonchar \xEF\xBF\xBE", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"]]> <![CDATA[", "]]&gt; &lt;![CDATA["},
    };
    for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

TEST(ToUpperAscii, OnlyLettersAToZ) {
    EXPECT_EQ(ToUpperAscii("doors"), "DOORS");
    EXPECT_EQ(ToUpperAscii("wood-squeak 2"), "WOOD-SQUEAK 2");
    EXPECT_EQ(ToUpperAscii("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9");  // é keeps its bytes
}

TEST(BuildRecipeIXml, RecipeDocumentLineByLine) {
    // Without events there is no document at all, even when a description is given.
    EXPECT_EQ(BuildRecipeIXml({}, "nothing"), "");
    const std::vector<TimelineEvent> events = {MakeEvent(1.0f, "door"), MakeEvent(3.5f, "rain")};
    const std::string text = BuildRecipeIXml(events, "R&D <rough>");
    const std::vector<std::string> lines = Lines(text);
    // Asserted, not expected, because the fixed indices below would read past the end of a shorter
    // vector.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(lines[1], "<BWFXML>");
    EXPECT_EQ(lines[2], "  <IXML_VERSION>1.5</IXML_VERSION>");
    EXPECT_EQ(lines[3], "  <PROJECT>Quillfen</PROJECT>");
    EXPECT_EQ(lines[4], "  <USER>");
    EXPECT_EQ(lines[5], "    <Description>R&amp;D &lt;rough&gt;</Description>");
    EXPECT_EQ(lines[6], "    <Designer>Quillfen</Designer>");
    EXPECT_EQ(lines[7], "  </USER>");
    // Pins the block's place and two-space indent only; its content is taken from BuildRecipeBlock
    // itself. The block must stay on one line, or the count of ten breaks.
    EXPECT_EQ(lines[8], "  " + BuildRecipeBlock(events));
    EXPECT_EQ(lines[9], "</BWFXML>");
    // Checked on the raw text, since Lines hides whether the last newline is there.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The events come back out of the document.
    std::vector<TimelineEvent> back;
    // The parser gets the whole document, so it has to find the block among the other elements.
    ASSERT_TRUE(ParseRecipeBlock(text, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(FixedText(back[1].keywords), "rain");
    // An empty description still has its line.
    EXPECT_NE(BuildRecipeIXml(events, "").find("    <Description></Description>\n"), std::string::npos);
}

TEST(BuildStemIXml, StemDocumentLineByLine) {
    // Empty optional values leave out their lines entirely, unlike an empty description in the
    // recipe document.
    const std::vector<std::string> only = Lines(BuildStemIXml("rain on tin", "", "", "", ""));
    ASSERT_EQ(only.size(), 9u);
    EXPECT_EQ(only[5], "    <Description>rain on tin</Description>");
    EXPECT_EQ(only[6], "    <Designer>Quillfen</Designer>");
    EXPECT_EQ(only[8], "</BWFXML>");

    const std::vector<std::string> full =
        Lines(BuildStemIXml("door", "it's wood", "DOORWood", "doors", "wood-squeak"));
    // Four filled values add a line each: 9 + 4 = 13. CatID keeps its mixed case; only Category
    // and SubCategory are upper-cased.
    ASSERT_EQ(full.size(), 13u);
    EXPECT_EQ(full[6], "    <Keywords>it&apos;s wood</Keywords>");
    EXPECT_EQ(full[7], "    <CatID>DOORWood</CatID>");
    EXPECT_EQ(full[8], "    <Category>DOORS</Category>");
    EXPECT_EQ(full[9], "    <SubCategory>WOOD-SQUEAK</SubCategory>");
    // With keywords and CatID empty, Category moves up to index 6, directly after Description.
    EXPECT_EQ(Lines(BuildStemIXml("d", "", "", "\xC3\xA9t\xC3\xA9", ""))[6], "    <Category>\xC3\xA9T\xC3\xA9</Category>");
}

TEST(IXmlDocuments, AnyUserTextGivesWellFormedXml) {
    // Skipping here also skips the stability check at the end of the loop, which needs no xmllint.
    if (!HaveProgram("xmllint")) GTEST_SKIP() << "xmllint is missing: scripts/install-deps.sh test installs it";
    ScopedTempDir dir("qf-ixml");
    const std::vector<std::string> hostile = {
        "plain",
        "R&D <rough> \"quoted\" 'single'",
        std::string("nul\0inside", 10),
        "bell\x07\x08\x0b\x0c\x1f\x7f",
        "\x80\x81\xBF lone continuations",
        "\xC3 cut \xE2\x82 short \xF0\x9F\x94",
        "\xC0\xAF\xE0\x80\xAF overlong",
        "\xED\xA0\x80\xED\xBF\xBF surrogates",
        "\xF4\x90\x80\x80\xF5\xFF\xFE past the end",
        "\xEF\xBF\xBE\xEF\xBF\xBF noncharacters",
        "</Description></USER></BWFXML><evil>",
        "<![CDATA[ ]]> <!-- -- --> <?pi?> &amp; &#0; &#xFFFE;",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8A \xE4\xB8\xAD",
    };
    for (const std::string& text : hostile) {
        SCOPED_TRACE(testing::PrintToString(text));
        // The text goes in as keywords too, so the recipe block is tried along with the
        // description.
        const std::vector<TimelineEvent> events = {MakeEvent(0.5f, text)};
        std::string why;
        const std::string recipe = BuildRecipeIXml(events, text);
        EXPECT_TRUE(WellFormed(dir, recipe, why)) << why;
        const std::string stem = BuildStemIXml(text, text, text, text, text);
        EXPECT_TRUE(WellFormed(dir, stem, why)) << why;
        // The cleaned value is stable: unescaped and cleaned again it comes out
        // the same, so nothing unclean is left in it.
        const std::string once = XmlEscape(text);
        std::string unescaped = once;
        // "&amp;" must come last: the text "&lt;" escapes to "&amp;lt;", and undoing the ampersand
        // first would turn it into "<".
        for (const auto& [entity, c] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"},
                                        {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
            // Searching on from at + 1 steps over the character just put back. "&amp;amp;" becomes
            // "&amp;" and stays so; searching from the same spot would shrink it to "&".
            for (size_t at = unescaped.find(entity); at != std::string::npos; at = unescaped.find(entity, at + 1))
                unescaped.replace(at, entity.size(), c);
        }
        EXPECT_EQ(XmlEscape(unescaped), once);
    }
}

} // namespace
