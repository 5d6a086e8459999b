// Manifest injection: where the block goes (the default host, the last of
// two closing tags, a host without one), the 950,000-byte budget at exactly
// 950,000 and 950,001 bytes keeping or dropping the recipe, a manifest that
// never fits, the recipe block for stem documents, and the finished text
// read by outside tools: xmllint, and python3's base64 and zlib decoding the
// manifest back to the session's JSON.
#include "export/ManifestInjection.h"

#include "export/IXmlDocuments.h"
#include "ledger/ManifestBlock.h"
#include "ledger/RecipeBlock.h"
#include "model/FixedText.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TimelineEvent MakeEvent(float time, const char* keywords) {
    TimelineEvent e;
    e.time = time;
    e.duration = 3.0f;
    e.shape = ShapeType::Contour;
    SetFixedText(e.keywords, keywords);
    return e;
}

Result MakeLayer(int32_t eventIdx, float start, const std::string& name) {
    Result r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.duration = 1.5f;
    r.name = name;
    r.filepath = "/sounds/" + name + ".wav";
    r.fileId = "00112233445566" + std::to_string(10 + eventIdx);
    r.procMode = 2;
    return r;
}

class ManifestInjectionTest : public testing::Test {
protected:
    void SetUp() override {
        events_ = {MakeEvent(1.0f, "door slam"), MakeEvent(4.0f, "rain & wind <heavy>")};
        layers_ = {MakeLayer(0, 1.0f, "door_a"), MakeLayer(0, 1.2f, "door_b"), MakeLayer(1, 4.0f, "rain")};
        banned_ = {"ffeeddccbbaa9988"};
    }
    std::string ManifestText() const { return BuildManifestBlock(events_, layers_, banned_, 0.5f, "", {0, 1}); }
    std::string Inject(const std::string& host) const {
        return InjectIxmlManifest(host, events_, layers_, banned_, 0.5f, "", {0, 1});
    }
    // A recipe document padded through its description to `bytes` bytes.
    std::string HostOfLength(size_t bytes) const {
        std::string host = BuildRecipeIXml(events_, "");
        host = BuildRecipeIXml(events_, std::string(bytes - host.size(), 'd'));
        return host;
    }

    std::vector<TimelineEvent> events_;
    std::vector<Result> layers_;
    std::vector<std::string> banned_;
};

TEST_F(ManifestInjectionTest, AnEmptyHostGetsTheDefaultDocument) {
    const std::string manifest = ManifestText();
    ASSERT_FALSE(manifest.empty());
    std::string want = kDefaultIxmlHost;
    want.insert(want.rfind("</BWFXML>"), "  " + manifest + "\n");
    EXPECT_EQ(Inject(""), want);
}

TEST_F(ManifestInjectionTest, TheBlockGoesBeforeTheLastClosingTag) {
    const std::string manifest = ManifestText();
    EXPECT_EQ(Inject("<BWFXML>\n</BWFXML>\n</BWFXML>\n"),
              "<BWFXML>\n</BWFXML>\n  " + manifest + "\n</BWFXML>\n");
    // Without the tag the host comes back byte for byte.
    for (const std::string host : {"<BWFXML><A/></BWFX", "</BWFXM", "plain text"}) EXPECT_EQ(Inject(host), host);
    // No layers for these events: no manifest, the host unchanged.
    EXPECT_EQ(InjectIxmlManifest("<BWFXML>\n</BWFXML>\n", events_, {}, banned_, 0.0f, "", {0, 1}),
              "<BWFXML>\n</BWFXML>\n");
}

TEST_F(ManifestInjectionTest, TheBudgetKeepsOrDropsTheRecipe) {
    const size_t manifest = ManifestText().size();
    const std::string recipe = BuildRecipeBlock(events_);

    // host + manifest + 4 = 950,000: everything fits.
    const std::string exact = HostOfLength(kIxmlBudgetBytes - manifest - 4);
    const std::string kept = Inject(exact);
    EXPECT_NE(kept.find(recipe), std::string::npos);
    EXPECT_NE(kept.find("<QUILLFEN_MANIFEST"), std::string::npos);
    EXPECT_EQ(kept.size(), exact.size() + manifest + 3);
    EXPECT_LT(kept.size(), kIxmlBudgetBytes);

    // One byte more: the recipe goes, the manifest (holding the same events)
    // stays and follows the USER block.
    const std::string over = HostOfLength(kIxmlBudgetBytes - manifest - 3);
    const std::string dropped = Inject(over);
    EXPECT_EQ(dropped.find("QUILLFEN_RECIPE"), std::string::npos);
    EXPECT_NE(dropped.find("  </USER>\n  <QUILLFEN_MANIFEST"), std::string::npos);
    EXPECT_LE(dropped.size(), kIxmlBudgetBytes);
    ::Manifest read;
    ASSERT_TRUE(ParseManifest(dropped, read));
    EXPECT_EQ(read.events.size(), 2u);

    // A host too large even without its recipe is returned as it was.
    const std::string huge = BuildRecipeIXml(events_, std::string(kIxmlBudgetBytes, 'd'));
    EXPECT_EQ(Inject(huge), huge);
}

TEST_F(ManifestInjectionTest, RecipeBlockForStemDocuments) {
    const std::string host = BuildStemIXml("rain", "wet", "RAINTin", "rain", "tin roof");
    const std::string with = InsertIxmlBlock(host, events_);
    EXPECT_EQ(with, std::string(host).insert(host.rfind("</BWFXML>"), "  " + BuildRecipeBlock(events_) + "\n"));
    EXPECT_EQ(InsertIxmlBlock(host, {}), host);
    EXPECT_EQ(InsertIxmlBlock("", events_), "");
    EXPECT_EQ(InsertIxmlBlock("no root here", events_), "no root here");
}

TEST_F(ManifestInjectionTest, OutsideToolsReadTheFinishedText) {
    for (const char* tool : {"xmllint"})
        ASSERT_TRUE(HaveProgram(tool)) << tool << " is missing: scripts/install-deps.sh test installs it";
    ScopedTempDir dir("qf-manifest");
    const std::string text = Inject(BuildRecipeIXml(events_, "R&D <rough> \x01\xFF"));
    const std::string path = dir / "ixml.xml";
    std::ofstream(path, std::ios::binary) << text;
    std::string out;
    EXPECT_EQ(RunProgram("xmllint", {"--noout", path}, out), 0) << out;

    // python3 pulls the manifest out, decodes base64, inflates with zlib and
    // reads the JSON.
    const char* script =
        "import base64, json, re, sys, zlib\n"
        "text = open(sys.argv[1], encoding='utf-8').read()\n"
        "m = re.search(r'<QUILLFEN_MANIFEST enc=\"deflate\">([^<]*)</QUILLFEN_MANIFEST>', text)\n"
        "doc = json.loads(zlib.decompress(base64.b64decode(m.group(1), validate=True)))\n"
        "print('version', doc['qf_manifest_version'])\n"
        "print('events', len(doc['events']))\n"
        "print('t0', doc['t0'])\n"
        "r = re.search(r'<QUILLFEN_RECIPE>([^<]*)</QUILLFEN_RECIPE>', text)\n"
        "recipe = json.loads(base64.b64decode(r.group(1), validate=True))\n"
        "print('recipe_events', len(recipe['events']))\n"
        "print('keywords', recipe['events'][1]['keywords'])\n";
    const std::string scriptPath = dir / "decode.py";
    std::ofstream(scriptPath) << script;
    ASSERT_EQ(RunProgram(PythonProgram(), {scriptPath, path}, out), 0) << out;
    const auto values = ParseKeyValues(out, ' ');
    EXPECT_EQ(values.at("version"), "1");
    EXPECT_EQ(values.at("events"), "2");
    EXPECT_EQ(values.at("t0"), "0.5");
    EXPECT_EQ(values.at("recipe_events"), "2");
    EXPECT_EQ(values.at("keywords"), "rain & wind <heavy>");
}

} // namespace
