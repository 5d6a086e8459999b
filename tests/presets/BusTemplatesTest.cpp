// Bus layout templates: the store's read clamps and defaults, save-as from a
// project layout (replacing by exact name), the written store read back, the
// default template, a damaged store kept and never written over (cut short,
// one damaged byte, or not readable at all), a linked store saved through to
// its file, and the legacy delivery-template migration with its exact
// messages.
#include "presets/BusTemplates.h"

#include "documents/Json.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "presets/DeliveryTemplateMigration.h"
#include "presets/PrefsPath.h"

#include "support/ProjectFixtures.h"
#include "support/UnreadablePaths.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Drives the bus template store through its globals and its file in a temporary user folder. A
// test plants store text or a legacy delivery-template file, calls LoadBusTemplates,
// MigrateDeliveryTemplates or SaveBusTemplateAs, and then checks the templates, version, damage
// flag, status text and bytes on disk. The load comes before the migration, which depends on the
// version and damage state that the load leaves behind. The cut and one-byte tests skip the file
// for most of their work and feed ParseBusTemplates directly with text from BusTemplatesJsonText.
struct BusTemplatesTest : testing::Test {
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // The store state is global to the process, so it is cleared both before and after a test;
    // otherwise templates or a damage flag from one test would reach the next.
    static void Reset() {
        gBusTemplates.clear();
        gDefaultLayoutName.clear();
        gCurrentLayoutName.clear();
        // The same value that a load without a store file leaves, so a test starts as a first run
        // does.
        gBusTemplateStoreVersion = -1;
        gBusTemplateStoreDamaged = false;
        gUIState.project.statusText.clear();
    }
    // A failed ASSERT in a void helper ends only the helper: the failure is recorded, but the
    // calling test runs on with no store written.
    void WriteStore(const std::string& text) {
        std::filesystem::create_directories(user.appData());
        ASSERT_TRUE(WriteTextFile(GetBusTemplatesPath(), text));
    }
    // Plants the old file that MigrateDeliveryTemplates reads. The store itself is not touched, so
    // a test chooses freely which of the two exist.
    void WriteLegacy(const std::string& text) {
        std::filesystem::create_directories(user.appData());
        ASSERT_TRUE(WriteTextFile(PrefsFolderFile("qf_delivery_templates.json"), text));
    }
    // The test framework builds a new fixture object for each test, so every test here gets its
    // own empty folders and no store file left by another.
    ScopedUserFolders user{TempDirReach::AnyUser};  // read by a child of another user
};

TEST_F(BusTemplatesTest, ReadClampsAndDefaults) {
    // Both are longer than their fixed-size fields: the 40 characters come back as 31 and the 30
    // as 23.
    const std::string longName(40, 'b'), longLabel(30, 'l');
    // The raw string is closed and reopened around longName and longLabel to splice them in. Each
    // template carries its own kind of fault, so that one load shows all the clamps.
    WriteStore(R"({"qf_bus_templates_version": 1, "templates": [
        {"name": "Zero", "busCount": 0},
        {"name": "Big", "busCount": 40},
        {"name": "Str", "busCount": "4", "busOrder": [2, 1]},
        {"name": "Three", "busCount": 3, "busOrder": [2, "x", 20], "buses": [
            {"name": ")" + longName + R"(", "targetLUFS": -80, "slots": [
                {"n": 0}, {"n": 40, "fmt": 9, "label": ")" + longLabel + R"("}, {"n": 2}, {"n": 1}, {"n": 1}, {"n": 1},
                {"n": 1}, {"n": 1}, {"n": 1}, {"n": 1}]},
            {"name": "B", "targetLUFS": 0, "colorIdx": 5},
            {"name": "C"}]},
        {"busCount": 2},
        {"name": "One", "busCount": 1}
    ]})");
    // A damaged store is reported on stdout; the capture keeps that notice out of the test log,
    // and its text is dropped here.
    testing::internal::CaptureStdout();
    LoadBusTemplates();
    testing::internal::GetCapturedStdout();
    // The nameless template, the short order, the slot of n 0 and the ninth
    // slot are dropped: the store is flagged (and copied), the rest is read.
    EXPECT_TRUE(gBusTemplateStoreDamaged);
    // The text says version 1, but a flagged load does not take it over.
    EXPECT_EQ(gBusTemplateStoreVersion, -1);
    EXPECT_EQ(gDefaultLayoutName, "");
    ASSERT_EQ(gBusTemplates.size(), 5u) << "a template without a name is dropped";
    // busCount is held to 1..16, so 0 becomes 1 and 40 becomes 16.
    EXPECT_EQ(gBusTemplates[0].busCount, 1);
    EXPECT_EQ(gBusTemplates[1].busCount, 16);
    const BusTemplate& str = gBusTemplates[2];
    EXPECT_EQ(str.busCount, 3) << "a string busCount gives the default";
    // The file gives two entries, [2, 1], for the default of three busses. None of them is used,
    // so entry 0 is 0 and not 2.
    EXPECT_EQ(str.busOrder[0], 0) << "an order shorter than busCount is ignored whole";
    // The homes a three-bus template gets when the file names none.
    EXPECT_EQ(std::vector<int>(str.shapeHome, str.shapeHome + 7), (std::vector<int>{0, 1, 1, 2, 0, 0, 2}));
    const BusTemplate& three = gBusTemplates[3];
    // From [2, "x", 20]: 2 is kept, the string gives way to its own position 1, and 20 is cut to
    // 15. The limit is the highest possible bus index, not this template's busCount - 1, so a
    // loaded order may name a bus the template does not have.
    EXPECT_EQ(std::vector<int>(three.busOrder, three.busOrder + 3), (std::vector<int>{2, 1, 15}));
    EXPECT_EQ(FixedText(three.buses[0].name).size(), 31u);
    // The range is -60 to -6: -80 rises to -60 and 0 falls to -6. The third bus has no target and
    // gets -24.
    EXPECT_FLOAT_EQ(three.buses[0].targetLUFS, -60.0f);
    EXPECT_FLOAT_EQ(three.buses[1].targetLUFS, -6.0f);
    EXPECT_FLOAT_EQ(three.buses[2].targetLUFS, -24.0f);
    // Without a colorIdx a bus takes its own position, 0 and 2 here; the given 5 is kept.
    EXPECT_EQ(three.buses[0].colorIdx, 0);
    EXPECT_EQ(three.buses[1].colorIdx, 5);
    EXPECT_EQ(three.buses[2].colorIdx, 2);
    // Ten slots are listed. Dropping the one of n 0 leaves nine, and only eight fit.
    EXPECT_EQ(three.buses[0].slotCount, 8) << "n 0 dropped, a ninth slot ignored";
    // The slot of n 0 leaves no gap, so the entry with n 40 and fmt 9 is now slot 0, clamped to 32
    // and 3.
    EXPECT_EQ(three.buses[0].slots[0].n, 32);
    EXPECT_EQ(three.buses[0].slots[0].fmt, 3);
    EXPECT_EQ(FixedText(three.buses[0].slots[0].label).size(), 23u);
    // This is the entry {"n": 2}, which has no fmt: the default is 1, not 0.
    EXPECT_EQ(three.buses[0].slots[1].fmt, 1);
    // Index 4 is "One", since the nameless template before it was dropped. With a single bus every
    // shape has its home at 0.
    EXPECT_EQ(std::vector<int>(gBusTemplates[4].shapeHome, gBusTemplates[4].shapeHome + 7), std::vector<int>(7, 0));
}

// A project layout refers to busses by id, a template by position. The test follows that
// translation through saving, writing and reading back.
TEST_F(BusTemplatesTest, SaveAsReplacesByExactNameAndReadsBack) {
    TrackLayout layout;
    layout.busCount = 2;
    SetFixedText(layout.groups[0].name, "Dialog");
    layout.groups[0].busId = 10;
    layout.groups[0].targetLUFS = -20.0f;
    layout.groups[0].slotCount = 1;
    layout.groups[0].slots[0] = TrackSlot{2, 0, "Dlg"};
    SetFixedText(layout.groups[1].name, "FX");
    layout.groups[1].busId = 11;
    layout.busOrder[0] = 1;
    layout.busOrder[1] = 0;
    // Shape 3 goes to id 11, shape 4 to an id that no bus has, and the rest to id 10; shape 5 is
    // then set to -1. In the template id 11 becomes position 1, while 99 and -1 both fall back to
    // position 0, which gives {0, 0, 0, 1, 0, 0, 0}.
    for (int k = 0; k < kShapeTypeCount; ++k) layout.shapeHome[k] = k == 3 ? 11 : (k == 4 ? 99 : 10);
    layout.shapeHome[5] = -1;
    // "Film" and "film" differ in case and stay two templates. The third save finds "Film" again
    // and replaces entry 0, so the order of the list holds.
    SaveBusTemplateAs("Film", layout);
    SaveBusTemplateAs("film", layout);
    layout.groups[0].targetLUFS = -30.0f;
    SaveBusTemplateAs("Film", layout);
    // An empty name saves nothing, and the current layout name stays that of the save before it.
    SaveBusTemplateAs("", layout);
    ASSERT_EQ(gBusTemplates.size(), 2u);
    EXPECT_EQ(gCurrentLayoutName, "Film");
    EXPECT_EQ(gBusTemplates[0].name, "Film");
    EXPECT_FLOAT_EQ(gBusTemplates[0].buses[0].targetLUFS, -30.0f) << "replaced in its place";
    EXPECT_EQ(std::vector<int>(gBusTemplates[0].shapeHome, gBusTemplates[0].shapeHome + 7),
              (std::vector<int>{0, 0, 0, 1, 0, 0, 0}));

    const std::string text = ReadTextFile(GetBusTemplatesPath());
    // rfind with start position 0 matches only at the beginning, so this pins the first bytes of
    // the file without comparing all of it.
    EXPECT_EQ(text.rfind("{\n  \"qf_bus_templates_version\": 1,\n", 0), 0u);
    // No default is named yet, and the key is then left out instead of being written empty.
    EXPECT_EQ(text.find("defaultLayout"), std::string::npos);
    // A slot stands on one line, and a whole number such as -30 is written without decimals.
    EXPECT_NE(text.find("{ \"n\": 2, \"fmt\": 0, \"label\": \"Dlg\" }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"targetLUFS\": -30,"), std::string::npos);

    gDefaultLayoutName = "film";
    SaveBusTemplates();
    // Emptied so that the two templates checked next can only have come from the file.
    gBusTemplates.clear();
    LoadBusTemplates();
    ASSERT_EQ(gBusTemplates.size(), 2u);
    EXPECT_EQ(gBusTemplates[0].busOrder[0], 1);
    // An fmt of 0 must survive the round trip: had the writer left it out, the reader would fill
    // in its default of 1.
    EXPECT_EQ(gBusTemplates[0].buses[0].slots[0].fmt, 0);
    EXPECT_EQ(FixedText(gBusTemplates[0].buses[0].slots[0].label), "Dlg");
    ASSERT_NE(DefaultDeliveryTemplate(), nullptr);
    // The default name is matched with its case, so "film" picks the second entry and not "Film".
    // The result points into gBusTemplates, so a change to the size of that vector can leave it
    // dangling.
    EXPECT_EQ(DefaultDeliveryTemplate(), &gBusTemplates[1]);
    gDefaultLayoutName = "nothing";
    // A default name that no template has gives null, which callers must expect.
    EXPECT_EQ(DefaultDeliveryTemplate(), nullptr);
}

TEST_F(BusTemplatesTest, DamagedStoreIsKeptAndNeitherMigratedNorWrittenOver) {
    // The text stops inside the first template, after its name and busCount, so the list and the
    // root are never closed.
    const std::string damaged = R"({"qf_bus_templates_version": 1, "templates": [{"name": "Mine", "busCount": 2)";
    WriteStore(damaged);
    // This legacy template would migrate if it were allowed to, and writing the result would
    // replace the damaged store. The unchanged file further down shows that the migration held
    // back.
    WriteLegacy(R"({"templates": [{"name": "Legacy", "sections": [{"n": 2}]}]})");
    testing::internal::CaptureStdout();
    LoadBusTemplates();
    MigrateDeliveryTemplates();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gBusTemplateStoreDamaged);
    EXPECT_NE(out.find("could not be read whole; kept as " + GetBusTemplatesPath() + ".bad"), std::string::npos) << out;
    // The status line carries the same sentence as stdout, so a user without a console also learns
    // where the copy is.
    EXPECT_EQ(gUIState.project.statusText, "The bus template store " + GetBusTemplatesPath() + " could not be read whole; kept as " +
                                       GetBusTemplatesPath() + ".bad");
    EXPECT_EQ(ReadTextFile(GetBusTemplatesPath() + ".bad"), damaged);
    EXPECT_EQ(ReadTextFile(GetBusTemplatesPath()), damaged) << "nothing migrated over it";
    ASSERT_EQ(gBusTemplates.size(), 1u) << "what could be read is offered";
    EXPECT_EQ(gBusTemplates[0].name, "Mine");

    // The user's own save is written: the old text is safe in the copy.
    SaveBusTemplateAs("New", TrackLayout());
    // A successful save ends the damaged state, as the file now holds what the globals hold.
    EXPECT_FALSE(gBusTemplateStoreDamaged);
    EXPECT_NE(ReadTextFile(GetBusTemplatesPath()).find("\"New\""), std::string::npos);
    // A second damaged start keeps the first copy and makes another.
    WriteStore("garbage");
    testing::internal::CaptureStdout();
    LoadBusTemplates();
    testing::internal::GetCapturedStdout();
    // An existing .bad is not replaced; the next copy takes the name .bad2. Reusing the first name
    // would lose the user's original text.
    EXPECT_EQ(ReadTextFile(GetBusTemplatesPath() + ".bad"), damaged);
    EXPECT_EQ(ReadTextFile(GetBusTemplatesPath() + ".bad2"), "garbage");
}

// Two templates with busses, slots and labels, and a default: the text the
// writer gives for them.
std::string RichStoreText() {
    // Building the text goes through SaveBusTemplateAs, so this also writes the store file and
    // leaves both templates in the globals. Callers clear gBusTemplates before they parse.
    TrackLayout layout;
    layout.busCount = 3;
    // Bus g has g + 1 slots, so the busses differ in size and a lost slot or bus shows up in
    // StoreShape.
    for (int32_t g = 0; g < 3; ++g) {
        layout.groups[g].busId = 20 + g;
        SetFixedText(layout.groups[g].name, "Bus" + std::to_string(g));
        layout.groups[g].slotCount = g + 1;
        for (int32_t s = 0; s < g + 1; ++s) layout.groups[g].slots[s] = TrackSlot{2 + s, s % 4, "L"};
    }
    for (int k = 0; k < kShapeTypeCount; ++k) layout.shapeHome[k] = 20 + k % 3;
    SaveBusTemplateAs("Film", layout);
    layout.busCount = 2;
    SaveBusTemplateAs("TV", layout);
    // Set after both saves, so the returned text names a default while the file on disk does not.
    gDefaultLayoutName = "Film";
    return BusTemplatesJsonText();
}

// How much the globals hold: templates, their busses and slots, and whether
// a default is named. Damage may change a value; it must not make this less.
std::string StoreShape() {
    // For RichStoreText the result is "default | 3:123 | 2:12": Film has three busses with 1, 2
    // and 3 slots, TV has two with 1 and 2.
    std::string shape = gDefaultLayoutName.empty() ? "no default" : "default";
    for (const BusTemplate& t : gBusTemplates) {
        shape += " | " + std::to_string(t.busCount) + ":";
        // A bus has at most eight slots, so each count is one digit and needs no separator.
        for (int32_t b = 0; b < t.busCount; ++b) shape += std::to_string(t.buses[b].slotCount);
    }
    return shape;
}

// Tries every proper prefix of a good store. A prefix may read as whole only if nothing but
// trailing white space was cut off, and it must then give the same shape.
TEST_F(BusTemplatesTest, EveryCutIsFlaggedAndKept) {
    const std::string whole = RichStoreText();
    gBusTemplates.clear();
    ASSERT_TRUE(ParseBusTemplates(whole));
    const std::string shape = StoreShape();
    // The index of the closing brace of the root. A prefix of length cut contains that brace only
    // when cut is greater than this index.
    const size_t lastByte = whole.find_last_not_of(" \t\r\n");
    // Starts at 1, since an empty store counts as having nothing to lose and not as damaged.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        gBusTemplates.clear();
        if (!ParseBusTemplates(whole.substr(0, cut))) continue;
        EXPECT_GT(cut, lastByte) << "cut at " << cut << " read as whole";
        EXPECT_EQ(StoreShape(), shape);
    }

    // On disk: a store cut right after a template's closing brace (the
    // parser would close the list and the root by itself), inside a name,
    // and after its first byte. Each is flagged and kept byte for byte.
    const size_t afterTemplate = whole.find("\n    },") + 6;
    const std::string path = GetBusTemplatesPath();
    // The first cut is six characters past the found line break: the break, four blanks and the
    // brace, but not the comma. The second keeps the opening quote and the T of "TV".
    for (size_t cut : {afterTemplate, whole.find("\"TV\"") + 2, size_t(1)}) {
        SCOPED_TRACE(cut);
        const std::string text = whole.substr(0, cut);
        ASSERT_TRUE(WriteTextFile(path, text));
        // A copy left by the round before would send this one to .bad2, and the check of .bad
        // would then compare the wrong text.
        std::filesystem::remove(path + ".bad");
        testing::internal::CaptureStdout();
        LoadBusTemplates();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(gBusTemplateStoreDamaged);
        EXPECT_EQ(gBusTemplateStoreVersion, -1);
        EXPECT_EQ(ReadTextFile(path + ".bad"), text);
        EXPECT_EQ(gUIState.project.statusText, "The bus template store " + path + " could not be read whole; kept as " + path + ".bad");
    }
}

// Puts eight different bytes at every position in turn. Each result must either be refused or keep
// the full shape. A changed target level may pass, but a busCount of 3 turned into 9 changes the
// shape and so has to be flagged.
TEST_F(BusTemplatesTest, NoOneByteDamageLoadsLessInSilence) {
    const std::string whole = RichStoreText();
    gBusTemplates.clear();
    ASSERT_TRUE(ParseBusTemplates(whole));
    const std::string shape = StoreShape();
    int flagged = 0;
    for (size_t at = 0; at < whole.size(); ++at) {
        for (char byte : {'x', '0', '9', ' ', '"', '}', ',', '\0'}) {
            // Writing the byte that is already there damages nothing.
            if (whole[at] == byte) continue;
            std::string text = whole;
            text[at] = byte;
            gBusTemplates.clear();
            // Parsing fills the default name too. One left from the round before would hide that
            // this text lost its own.
            gDefaultLayoutName.clear();
            if (!ParseBusTemplates(text)) {
                ++flagged;
                continue;
            }
            // A NUL byte is shown as '0' so that it does not end up in the message.
            EXPECT_EQ(StoreShape(), shape) << "byte " << at << " made '" << (byte ? byte : '0') << "'";
        }
    }
    // Shows that the parser really refuses some of the texts and that the loop reached that
    // branch.
    EXPECT_GT(flagged, 0);
}

TEST_F(BusTemplatesTest, WrittenStoreAlwaysReadsWhole) {
    // States no reader gives, which the writer must still not turn into a
    // store that the next start takes for damaged.
    gBusTemplates.resize(3);
    gBusTemplates[0].name = "Zero";
    gBusTemplates[0].busCount = 0;
    gBusTemplates[1].name = "Slots";
    // Two slots are claimed and the first gets n 0, which the reader would count as damage. The
    // writer must leave it out, so one slot comes back.
    gBusTemplates[1].buses[0].slotCount = 2;
    gBusTemplates[1].buses[0].slots[0].n = 0;
    const std::string text = BusTemplatesJsonText();
    gBusTemplates.clear();
    // The reader flags whatever it has to drop, so the writer must leave out such entries itself.
    EXPECT_TRUE(ParseBusTemplates(text)) << text;
    ASSERT_EQ(gBusTemplates.size(), 2u) << "the nameless one is not written";
    EXPECT_EQ(gBusTemplates[0].busCount, 1);
    EXPECT_EQ(gBusTemplates[1].buses[0].slotCount, 1);
}

// Loads, migrates and saves while the file cannot be read. After mere damage a user's save goes
// through, because the old text is in the copy; text that cannot be read cannot be copied either,
// so here the save must leave the file alone as well.
TEST_F(BusTemplatesTest, UnreadableStoreIsNeverWrittenOver) {
    const std::string path = GetBusTemplatesPath();
    std::filesystem::create_directories(user.appData());
    WriteLegacy(R"({"templates": [{"name": "Legacy", "sections": [{"n": 2}]}]})");
    const bool ran = ExpectUnreadablePathsKept(
        path, R"({"qf_bus_templates_version": 1, "templates": [{"name": "Mine"}]})",
        {user.root(), user.root() + "/AppData", user.appData()}, [&] {
            LoadBusTemplates();
            MigrateDeliveryTemplates();
            SaveBusTemplateAs("New", TrackLayout());
            // The globals change only in the child process, so they are judged there and the
            // verdict comes back as its exit code, 0 for success.
            const bool told = gUIState.project.statusText.find(path + " could not be read") != std::string::npos;
            return gBusTemplateStoreDamaged && told ? 0 : 1;
        });
    // Changing to another user needs rights that the test run may not have.
    if (!ran) GTEST_SKIP() << "cannot run a child as uid 65534";
}

TEST_F(BusTemplatesTest, LinkedStoreIsSavedThroughToItsFile) {
    std::filesystem::create_directories(user.appData());
    const std::string real = user.root() + "/synced/templates.json";
    std::filesystem::create_directories(user.root() + "/synced");
    // A valid store with no templates, so the load has nothing to flag and the later save is an
    // ordinary one.
    ASSERT_TRUE(WriteTextFile(real, R"({"qf_bus_templates_version": 1, "templates": []})"));
    // A relative link, as "ln -s ../../synced/templates.json" makes it.
    ASSERT_EQ(symlink("../../synced/templates.json", GetBusTemplatesPath().c_str()), 0);
    // A relative link counts from the folder that holds the link, not from the working directory;
    // two levels up from there is user.root().
    LoadBusTemplates();
    EXPECT_FALSE(gBusTemplateStoreDamaged);
    SaveBusTemplateAs("New", TrackLayout());
    // Writing a new file and renaming it over the link's path would leave a plain file here and
    // the old text in the synced folder, so the save has to follow the link first.
    EXPECT_TRUE(std::filesystem::is_symlink(GetBusTemplatesPath())) << "the link stays a link";
    EXPECT_NE(ReadTextFile(real).find("\"New\""), std::string::npos);
}

TEST_F(BusTemplatesTest, MissingAndEmptyStores) {
    LoadBusTemplates();
    // The version tells the cases apart: -1 when there is no store, 0 for a readable store without
    // a version key.
    EXPECT_EQ(gBusTemplateStoreVersion, -1);
    WriteStore("");
    LoadBusTemplates();
    EXPECT_FALSE(gBusTemplateStoreDamaged) << "an empty store has nothing to lose";
    WriteStore(R"({"templates": []})");
    LoadBusTemplates();
    EXPECT_EQ(gBusTemplateStoreVersion, 0);
}

TEST(BusTemplateSectionsTest, MapsSectionsToBusses) {
    // Shortens a result to "name:slot count", so that a whole mapping compares as a list of
    // strings.
    auto names = [](const std::vector<LegacyBus>& busses) {
        std::vector<std::string> out;
        for (const LegacyBus& b : busses) out.push_back(b.name + ":" + std::to_string(b.slots.size()));
        return out;
    };
    const std::vector<std::string> five = {"a", "b", "", "d", "e"};
    // Every section has count 2. The formats 9 and -1 lie outside 0..3 and are checked below as 3
    // and 0.
    const std::vector<int32_t> counts(5, 2), formats = {0, 1, 2, 9, -1};
    // A bus takes the sections from its own start up to the next start: Dlg gets 0 to 2 and FX
    // gets 3 and 4.
    EXPECT_EQ(names(BusTemplateSections(five, counts, formats, {"Dlg", "FX"}, {0, 3})),
              (std::vector<std::string>{"Dlg:3", "FX:2"}));
    // Zed takes sections 1 to 4. Section 0 lies before the first start and becomes a bus of its
    // own, under its own name.
    EXPECT_EQ(names(BusTemplateSections(five, counts, formats, {"Zed", "Amb"}, {1, 1})),
              (std::vector<std::string>{"Zed:4", "a:1"}))
        << "two entries at one section: only the last by name makes a bus";
    // Without a map each section becomes its own bus; the unnamed third one is named by its
    // position counted from 1.
    EXPECT_EQ(names(BusTemplateSections(five, counts, formats, {}, {})),
              (std::vector<std::string>{"a:1", "b:1", "Section 3:1", "d:1", "e:1"}));
    const auto clamped = BusTemplateSections(five, counts, formats, {}, {});
    EXPECT_EQ(clamped[3].slots[0].fmt, 3);
    EXPECT_EQ(clamped[4].slots[0].fmt, 0);
    const std::vector<std::string> ten(10, "s");
    // All ten sections fall to Big, but a bus holds eight slots, so the last two become busses of
    // their own.
    EXPECT_EQ(names(BusTemplateSections(ten, std::vector<int32_t>(10, 1), std::vector<int32_t>(10, 0), {"Big"}, {0})),
              (std::vector<std::string>{"Big:8", "s:1", "s:1"}));
    // Seventeen busses exceed the limit of 16, and the answer is an empty list, not the first
    // sixteen. MigrationMessagesAndOneTimeRun shows the message for such a template.
    EXPECT_EQ(BusTemplateSections(std::vector<std::string>(17), std::vector<int32_t>(17, 1), std::vector<int32_t>(17, 0), {}, {}).size(), 0u);
    EXPECT_EQ(BusTemplateSections(std::vector<std::string>(16), std::vector<int32_t>(16, 1), std::vector<int32_t>(16, 0), {}, {}).size(), 16u);
}

TEST_F(BusTemplatesTest, MigrationMessagesAndOneTimeRun) {
    // A store without a version key loads as version 0, which still lets the migration run.
    WriteStore(R"({"templates": [{"name": "Existing"}]})");
    std::string sections17;
    // The comma goes before every entry but the first, so the list stays valid JSON.
    for (int i = 0; i < 17; ++i) sections17 += std::string(i ? "," : "") + "{\"n\": 1}";
    // "Existing" is already in the store, the second has no name, and "Empty" keeps no section,
    // since 0, -2 and the string "3" are no counts. These three are passed over without a message;
    // "Huge" gets one, and only "Film" migrates.
    WriteLegacy(R"({"templates": [
        {"name": "Existing", "sections": [{"n": 2}]},
        {"name": "", "sections": [{"n": 2}]},
        {"name": "Empty", "sections": [{"n": 0}, {"n": -2}, {"n": "3"}]},
        {"name": "Huge", "sections": [)" + sections17 + R"(]},
        {"name": "Film", "sections": [{"name": "L", "n": 0}, {"name": "Dlg", "n": 2, "fmt": 1}, {"n": 6, "fmt": 2}],
         "busMap": [{"bus": "Dialog", "section": 0}, {"bus": "Bad", "section": 5}]}
    ]})");
    testing::internal::CaptureStdout();
    LoadBusTemplates();
    MigrateDeliveryTemplates();
    const std::string out = testing::internal::GetCapturedStdout();
    // The last literal is split because a hex escape takes every hex digit that follows: joined,
    // the 4b would become part of \xa7.
    EXPECT_EQ(out,
              "[Layout] delivery template \"Huge\" needs 17 busses (max 16) - NOT migrated. It remains in "
              "qf_delivery_templates.json.\n"
              "[Layout] migrated 1 delivery template into bus layouts (\xc2\xa7" "4b)\n");
    ASSERT_EQ(gBusTemplates.size(), 2u);
    const BusTemplate& film = gBusTemplates[1];
    EXPECT_EQ(film.name, "Film");
    // Section "L" of n 0 is dropped first, so "Dlg" is now section 0 and Dialog takes both
    // remaining sections. "Bad" points at section 5, which does not exist, and makes no bus.
    EXPECT_EQ(film.busCount, 1);
    EXPECT_EQ(FixedText(film.buses[0].name), "Dialog");
    EXPECT_EQ(film.buses[0].slotCount, 2) << "indices count only the retained sections";
    EXPECT_EQ(film.buses[0].slots[1].n, 6);
    EXPECT_EQ(gBusTemplateStoreVersion, 1);
    EXPECT_NE(ReadTextFile(GetBusTemplatesPath()).find("\"qf_bus_templates_version\": 1"), std::string::npos);

    // Never again once the store has version 1.
    testing::internal::CaptureStdout();
    LoadBusTemplates();
    MigrateDeliveryTemplates();
    // Silence also means that "Huge" is not reported again at every start, although it was never
    // migrated.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gBusTemplates.size(), 2u);
}

// A legacy file that cannot be parsed gives no templates and no message. Version 1 is still
// recorded and the store written, so later starts do not try the file again.
TEST_F(BusTemplatesTest, BrokenLegacyFileStillMarksTheMigrationDone) {
    WriteLegacy("not json");
    testing::internal::CaptureStdout();
    LoadBusTemplates();
    MigrateDeliveryTemplates();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gBusTemplateStoreVersion, 1);
    EXPECT_TRUE(std::filesystem::exists(GetBusTemplatesPath()));
}

} // namespace
