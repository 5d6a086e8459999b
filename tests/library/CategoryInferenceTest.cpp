/*
 * Checks how the words of a sound's file name are turned into a UCS category and then into menu,
 * group and export names. The tests climb in layers: the compiled-in row table, the functions that
 * split, compare and score words, the inference that sums those scores, and the names built from
 * its result. Helpers at the top look up rows, split synonym lists and repeat the inference the
 * slow way, so that the indexed one has something to be compared with. Expected scores, margins
 * and ties follow from the table's contents, so a regenerated table can move them without any
 * change in the code. The tests share no changing state and can run in any order.
 */
#include "library/CategoryInference.h"

#include "support/SharedData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using Words = std::vector<std::string>;

// Throws rather than returning null, so a mistyped CatID in a case table fails its test with the
// id in the message instead of dereferencing null. The reference points into the table itself.
const UcsCategoryRow& RowById(std::string_view catId) {
    const UcsCategoryRow* row = FindUcsCatIdRow(catId);
    if (!row)
        throw std::runtime_error("no row " + std::string(catId));
    return *row;
}

// Splits a framed list such as "|air|blow|" into views on the row's own text. Starting at 1 skips
// the opening bar: "air" is cut at 1 to 4, "blow" at 5 to 9, and position 10 is the end. The
// closing bar is a precondition: without it find gives npos, end + 1 wraps to 0 and the loop
// starts over.
std::vector<std::string_view> SynonymWords(const UcsCategoryRow& row) {
    std::vector<std::string_view> out;
    std::string_view s = row.synonyms;
    size_t pos = 1;
    while (pos < s.size()) {
        size_t end = s.find('|', pos);
        out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Binary mode keeps line endings as they are, so two files can be compared byte for byte. A file
// that can't be opened reads as an empty string, which the caller has to rule out.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The inference written the slow, obvious way: every row scored by
// ScoreTokenSimilarity for every word. The indexed version must agree.
UcsInference ReferenceInfer(const Words& words) {
    // Repeated words stay in this list on purpose: each occurrence adds to a row's sum again.
    Words used;
    for (const std::string& raw : words) {
        std::string w;
        for (char c : raw)
            w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        // One digit anywhere drops the whole word, so "02" and "a1" both go, while a word of a
        // single letter falls to the length test below.
        bool digit = w.find_first_of("0123456789") != std::string::npos;
        bool noise = std::find(FileNameNoiseWords.begin(), FileNameNoiseWords.end(), w) != FileNameNoiseWords.end();
        if (w.size() >= 2 && !digit && !noise)
            used.push_back(w);
    }
    if (used.empty())
        return {};
    // Best and second-best row sums among the rows that share one short code. The second is kept
    // because the margin is measured inside the winning code, not against other codes.
    struct Tally {
        int best = 0, second = 0, bestRow = -1;
    };
    std::vector<std::pair<std::string_view, Tally>> tallies;
    for (size_t r = 0; r < kUcsCategoryRowCount; ++r) {
        int sum = 0;
        for (const std::string& w : used)
            sum += ScoreTokenSimilarity(w, kUcsCategoryRows[r]);
        // Rows without a hit open no tally, so when nothing scores the list stays empty and no
        // winner is found below.
        if (sum < 1)
            continue;
        auto it = std::find_if(tallies.begin(), tallies.end(),
                               [&](const auto& t) { return t.first == kUcsCategoryRows[r].catShort; });
        if (it == tallies.end())
            it = tallies.insert(tallies.end(), {kUcsCategoryRows[r].catShort, Tally{}});
        Tally& t = it->second;
        // Strictly greater, so the first of several equal rows stays the best. The equal one then
        // falls to the branch below and becomes the second: sums of 6 and 6 leave best 6, second 6
        // and a margin of 0.
        if (sum > t.best) {
            // The old best has to move down before it is overwritten, or a later, better row would
            // make the margin too large.
            t.second = t.best;
            t.best = sum;
            t.bestRow = static_cast<int>(r);
        } else if (sum > t.second) {
            t.second = sum;
        }
    }
    int top = 0;
    for (const auto& t : tallies)
        top = std::max(top, t.second.best);
    // Counts the short codes that reach the top sum. Ties between rows of one code were settled
    // above; a tie between codes has no winner.
    int atTop = 0;
    const Tally* win = nullptr;
    for (const auto& t : tallies)
        if (t.second.best == top) {
            ++atTop;
            win = &t.second;
        }
    // A null winner means that no row scored. A top below 3 is too weak: one synonym gives 1 and
    // two give 2, while a single subcategory word gives 3 and is enough.
    if (!win || atTop > 1 || top < 3)
        return {};
    const UcsCategoryRow& row = kUcsCategoryRows[win->bestRow];
    UcsInference out;
    out.catId = row.catId;
    out.catShort = row.catShort;
    out.category = row.category;
    out.subCategory = row.subCategory;
    out.score = top;
    // With "user", "interface" and "click" the best UI row gets 6 + 6 + 3 = 15 and the next UI row
    // 12, so the margin is 3. If only one row of the code scored, second is still 0 and the margin
    // equals the score.
    out.margin = top - win->second;
    out.matched = true;
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// The compiled-in table
// ---------------------------------------------------------------------------

TEST(UcsTable, HasTheListsShape) {
    // Sets drop repeats, so their sizes at the end count distinct categories, short codes and
    // CatIDs.
    std::set<std::string_view> categories, shorts, ids;
    size_t longest = 0;
    std::string_view longestId;
    for (const UcsCategoryRow& row : kUcsCategoryRows) {
        categories.insert(row.category);
        shorts.insert(row.catShort);
        ids.insert(row.catId);
        EXPECT_TRUE(row.catId.starts_with(row.catShort)) << row.catId;
        for (std::string_view text : {row.category, row.subCategory})
            for (char c : text)
                EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.catId;

        // Framed words, each a lower-case alnum run of 2+, each once, starting
        // with the category's words and then the subcategory's.
        ASSERT_TRUE(row.synonyms.starts_with("|") && row.synonyms.ends_with("|")) << row.catId;
        // Splitting relies on the bars at both ends, which the assertion above has just
        // established.
        auto words = SynonymWords(row);
        std::set<std::string_view> unique(words.begin(), words.end());
        EXPECT_EQ(unique.size(), words.size()) << row.catId;
        for (std::string_view w : words) {
            EXPECT_GE(w.size(), 2u) << row.catId;
            for (char c : w)
                EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << row.catId << " " << w;
        }
        // The words the synonym list must begin with, made by the same tokenizer that scoring is
        // tested with, so signs such as "&" vanish here too.
        Words lead;
        TokenizeLowerAlnum(row.category, lead);
        TokenizeLowerAlnum(row.subCategory, lead);
        Words leadUnique;
        // A word found in both category and subcategory is listed once in the synonyms, so repeats
        // are removed here with the order kept; a set would sort them and break the comparison by
        // index.
        for (const std::string& w : lead)
            if (std::find(leadUnique.begin(), leadUnique.end(), w) == leadUnique.end())
                leadUnique.push_back(w);
        // Fatal, because the loop below indexes words up to this size.
        ASSERT_LE(leadUnique.size(), words.size());
        for (size_t i = 0; i < leadUnique.size(); ++i)
            EXPECT_EQ(words[i], leadUnique[i]) << row.catId;

        // Strictly longer, so the first of equally long lists is the one reported. The size
        // includes the bars.
        if (row.synonyms.size() > longest) {
            longest = row.synonyms.size();
            longestId = row.catId;
        }
    }
    // Fewer categories than short codes: one category can have several codes, as "weather" has
    // HAIL, STORM, THUN and WTHR. That is why the inference groups by code and can find a tie
    // within one category.
    EXPECT_EQ(categories.size(), 82u);
    EXPECT_EQ(shorts.size(), 100u);
    // As many distinct ids as rows means that no CatID occurs twice, so a lookup by CatID has one
    // answer.
    EXPECT_EQ(ids.size(), kUcsCategoryRowCount);
    EXPECT_EQ(longest, 1040u);
    EXPECT_EQ(longestId, "CREADino");

    const UcsCategoryRow& first = kUcsCategoryRows[0];
    EXPECT_EQ(first.catId, "AIRBlow");
    EXPECT_TRUE(first.synonyms.starts_with("|air|blow|aerate|aerosol|"));
    EXPECT_TRUE(first.synonyms.ends_with("|whiff|"));
    EXPECT_EQ(RowById("DIRTCrsh").category, "dirt & sand");
    EXPECT_EQ(RowById("THUN").category, "weather");
}

// Runs the generator on the shared data and compares its output with the checked-in source byte
// for byte, so an edit by hand fails as much as a forgotten run. The data file, the source
// directory and python3 come from the environment; the test is skipped if one is absent.
TEST(UcsTable, CheckedInTableMatchesGenerator) {
    if (auto why = SharedDataMissing("data/ucs-8.2.1.json")) GTEST_SKIP() << *why;
    const char* source = std::getenv("QF_SOURCE_DIR");
    if (!source) GTEST_SKIP() << "QF_SOURCE_DIR is not set";
    const std::string json = SharedDataPath("data/ucs-8.2.1.json").string();
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";

    // The generator writes into a temporary directory, so the test leaves the source tree as it
    // was.
    ScopedTempDir dir("qf-ucs");
    const std::string out = dir / "UcsTable.cpp";
    const std::string cmd = "python3 '" + std::string(source) + "/tools/gen_ucs_table.py' '" + json + "' -o '" +
                            out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string generated = ReadWholeFile(out);
    // Two unreadable files would both read as empty and compare equal; this stops that from
    // passing.
    ASSERT_FALSE(generated.empty());
    // The comparison is wrapped in EXPECT_TRUE, so a mismatch prints the hint below and not two
    // whole source files.
    EXPECT_TRUE(generated == ReadWholeFile(std::string(source) + "/library/UcsTable.cpp"))
        << "library/UcsTable.cpp is stale: run tools/gen_ucs_table.py";
}

// ---------------------------------------------------------------------------
// Word functions
// ---------------------------------------------------------------------------

TEST(CategoryInference, TokenizeLowerAlnum) {
    struct Case {
        std::string text;
        Words expect;
    };
    // Single characters are dropped, but numbers stay: "01" is still a word here, and it is the
    // inference that throws it out later.
    const Case cases[] = {
        {"Door_Creak-01 b.wav", {"door", "creak", "01", "wav"}},
        {"", {}},
        {"a b c", {}},
        {"GLASS", {"glass"}},
        {"caf\xc3\xa9 au lait", {"caf", "au", "lait"}}, // bytes 0x80+ end a word
        {"  x1|air|blow|", {"x1", "air", "blow"}},
    };
    for (const Case& c : cases) {
        // The word already in the list must survive: the function appends and doesn't clear, which
        // lets callers gather category and subcategory words in one list.
        Words out{"kept"};
        TokenizeLowerAlnum(c.text, out);
        Words expect{"kept"};
        expect.insert(expect.end(), c.expect.begin(), c.expect.end());
        EXPECT_EQ(out, expect) << c.text;
    }
}

TEST(CategoryInference, WordsMatchPlural) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // Either side may be the plural, and both "s" and "es" count as endings, so "boxs" passes as
    // well as "boxes". Two-letter words match only themselves ("by" but not "bys"), and case is
    // not folded: callers lower-case first.
    const Case cases[] = {
        {"", "", true},           {"by", "by", true},         {"animal", "animals", true},
        {"animals", "animal", true}, {"box", "boxes", true},  {"hit", "hits", true},
        {"by", "bys", false},     {"box", "boxs", true},      {"box", "boxen", false},
        {"cat", "dog", false},    {"glass", "glasses", true}, {"Animal", "animals", false},
        {"car", "cars", true},    {"car", "carts", false},    {"abc", "abd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WordsMatchPlural(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(CategoryInference, ScoreTokenSimilarity) {
    struct Case {
        const char* word;
        const char* catId;
        int32_t score;
    };
    // A category word gives 6, a subcategory word 3 and a synonym 1. Only the highest applies:
    // "air" is also a synonym of AIRBlow, yet it scores 6 and not 7. Plurals count for category
    // and subcategory but not for synonyms, so "blows" scores 3 and "whiffs" 0.
    const Case cases[] = {
        {"air", "AIRBlow", 6},     {"airs", "AIRBlow", 6},   {"blow", "AIRBlow", 3},
        {"blows", "AIRBlow", 3},   {"whiff", "AIRBlow", 1},  {"whiffs", "AIRBlow", 0},
        {"animal", "ANMLAqua", 6}, {"by", "BLLTBy", 3},      {"bys", "BLLTBy", 0},
        {"sand", "DIRTCrsh", 6},   {"aerosol", "AIRBrst", 0}, {"", "AIRBlow", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScoreTokenSimilarity(c.word, RowById(c.catId)), c.score) << c.word << " / " << c.catId;

    // A row built elsewhere: its category and subcategory are tokenised
    // (lower-cased), its synonyms matched exactly between bars.
    const UcsCategoryRow row{"XXTest", "XX", "Big Animals", "Fast-Cars", "|zebra|air|blow|"};
    EXPECT_EQ(ScoreTokenSimilarity("animal", row), 6);
    EXPECT_EQ(ScoreTokenSimilarity("car", row), 3);
    EXPECT_EQ(ScoreTokenSimilarity("zebra", row), 1);
    // A word that holds a bar can cover two neighbouring synonyms, since "|air|blow|" occurs in
    // the list as it stands. The indexed inference has to give the same answer, so its test has
    // this word among the odd ones.
    EXPECT_EQ(ScoreTokenSimilarity("air|blow", row), 1);
    // The bars on both sides keep part of a synonym from matching.
    EXPECT_EQ(ScoreTokenSimilarity("zebr", row), 0);
}

// ---------------------------------------------------------------------------
// Inference
// ---------------------------------------------------------------------------

TEST(CategoryInference, InferExamples) {
    struct Case {
        Words words;
        const char* catId; // nullptr: the unmatched default
        int32_t score;
        int32_t margin;
    };
    // The margin shows how close the runner-up of the same short code came: glass, break and
    // bottle give 9 with margin 2, so another GLAS row reached 7. A margin of 0, as for animals
    // and lion, means another row did equally well and the earlier one was kept.
    const Case cases[] = {
        {{"metal", "hits", "02"}, "METLBrk", 6, 0},  // every METL row ties on "metal": first stays
        {{"user", "interface", "click"}, "UIClick", 15, 3},
        {{"Glass", "BREAK", "bottle"}, "GLASBrk", 9, 2},
        {{"door", "creak", "wood", "old", "barn"}, "DOORCreak", 11, 1},
        {{"braam"}, "DSGNBram", 3, 3},
        {{"animals", "lion"}, "ANMLAqua", 7, 0},
        {{"final", "mix", "01"}, nullptr, 0, 0},     // noise and numbers only
        {{}, nullptr, 0, 0},
        {{"a", "x"}, nullptr, 0, 0},
        {{"aerosol", "blowgun"}, nullptr, 0, 0},     // best sum 2, one short code
        {{"weather"}, nullptr, 0, 0},                // HAIL, STORM, THUN, WTHR share the best
        {{"swooshes"}, nullptr, 0, 0},               // SWSH and WHSH share the best
        {{"stinger"}, nullptr, 0, 0},
        {{"zzzz", "qqqq"}, nullptr, 0, 0},           // nothing scores
    };
    for (const Case& c : cases) {
        UcsInference got = InferUcsCategory(c.words);
        std::string label = ::testing::PrintToString(c.words);
        if (!c.catId) {
            // Compares the whole result, so a failed inference may not leave a partial score or a
            // half-filled category behind.
            EXPECT_EQ(got, UcsInference{}) << label;
            continue;
        }
        EXPECT_TRUE(got.matched) << label;
        EXPECT_EQ(got.catId, c.catId) << label;
        EXPECT_EQ(got.score, c.score) << label;
        EXPECT_EQ(got.margin, c.margin) << label;
        // The inference copies these fields from the row it chose; checking them against the table
        // catches a result mixed from two rows.
        const UcsCategoryRow& row = RowById(c.catId);
        EXPECT_EQ(got.catShort, row.catShort);
        EXPECT_EQ(got.category, row.category);
        EXPECT_EQ(got.subCategory, row.subCategory);
    }
}

// The default already names a real category, DSGNMisc, so the CatID can't tell a failure from a
// genuine match among the designed sounds. Only the matched flag does.
TEST(CategoryInference, DefaultInferenceFields) {
    UcsInference d;
    EXPECT_EQ(d.catId, "DSGNMisc");
    EXPECT_EQ(d.catShort, "DSGN");
    EXPECT_EQ(d.category, "designed");
    EXPECT_EQ(d.subCategory, "misc");
    EXPECT_EQ(d.score, 0);
    EXPECT_EQ(d.margin, 0);
    EXPECT_FALSE(d.matched);
}

TEST(CategoryInference, RepeatedWordsCountEachTime) {
    // One synonym hit is too weak; three of the same word reach the threshold.
    EXPECT_FALSE(InferUcsCategory({"blowgun"}).matched);
    // Three times 1 makes 3, the lowest sum that counts. Removing repeated words before scoring
    // would turn this into no match.
    UcsInference three = InferUcsCategory({"blowgun", "blowgun", "blowgun"});
    EXPECT_TRUE(three.matched);
    EXPECT_EQ(three.catId, "AIRBlow");
    EXPECT_EQ(three.score, 3);
}

TEST(CategoryInference, IndexedInferenceAgreesWithRowByRowScoring) {
    // Words from the table itself, their plural and singular spellings, case
    // variants and odd inputs, alone and in deterministic mixtures.
    Words pool;
    // Counts across all rows without being reset, so every 37th synonym of the whole table is
    // taken. This spreads the sample while keeping the slow row-by-row scoring affordable.
    size_t n = 0;
    for (const UcsCategoryRow& row : kUcsCategoryRows) {
        for (std::string_view w : SynonymWords(row)) {
            if (n++ % 37 != 0)
                continue;
            std::string word(w);
            pool.push_back(word);
            pool.push_back(word + "s");
            // Cutting the last letter makes a singular out of a plural and a near miss out of
            // other words. The length test leaves at least three letters.
            if (word.size() > 3)
                pool.push_back(word.substr(0, word.size() - 1));
        }
    }
    Words odd = {"Animals", "BOXES", "by", "air|blow", "|whiff", "whiff|", "glasses", "sand-dirt", "mono"};
    pool.insert(pool.end(), odd.begin(), odd.end());

    // Single words come first, so a disagreement is reported with the one word that causes it
    // before mixtures can blur it.
    for (const std::string& w : pool)
        ASSERT_EQ(InferUcsCategory({w}), ReferenceInfer({w})) << w;

    // A fixed seed and plain unsigned arithmetic, which wraps by definition, give the same
    // mixtures on every run and platform, so a failure can be repeated.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after a few steps, and the small remainders
        // taken below would depend on them; the shift drops them.
        return state >> 8;
    };
    for (int i = 0; i < 150; ++i) {
        Words words;
        // Two to five words. The same pool word can be drawn twice, so repeated words are covered
        // too.
        size_t count = 2 + next() % 4;
        for (size_t k = 0; k < count; ++k)
            words.push_back(pool[next() % pool.size()]);
        ASSERT_EQ(InferUcsCategory(words), ReferenceInfer(words)) << ::testing::PrintToString(words);
    }
}

TEST(CategoryInference, NormalizeCategoryTokens) {
    // A real inference rather than a made-up one: it matches UIClick, so the category words are
    // "user" and "interface" and the subcategory word is "click".
    UcsInference ui = InferUcsCategory({"user", "interface", "click"});
    struct Case {
        Words words;
        // True means that the subcategory's words are removed as well: "click" goes in the first
        // case and stays in the second.
        bool includeSub;
        int32_t maxCount;
        Words expect;
    };
    // Words are lower-cased before repeats are dropped, so "Beep" and "beep" become one, but
    // "beeps" stays because repeats must be equal. Category words go in the plural too ("users").
    // The maximum counts what is left: in the fourth case five words fall out before "ping" and
    // "pong" fill the two places.
    const Case cases[] = {
        {{"user", "interface", "click", "soft", "beep"}, true, 5, {"beep"}},
        {{"user", "interface", "click", "soft", "beep"}, false, 5, {"click", "beep"}},
        {{"Beep", "beep", "BEEPS", "tone"}, false, 5, {"beep", "beeps", "tone"}},
        {{"users", "x", "a1", "wav", "heavy", "ping", "pong", "tick"}, false, 2, {"ping", "pong"}},
        {{"ping", "pong"}, false, 0, {"ping"}},  // a maximum of 1 or less still takes one
        {{"ping", "pong"}, false, -3, {"ping"}},
        {{}, false, 2, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeCategoryTokens(c.words, ui, c.includeSub, c.maxCount), c.expect)
            << ::testing::PrintToString(c.words);
}

TEST(CategoryInference, TitleCaseWords) {
    struct Case {
        const char* text;
        bool singular;
        const char* expect;
    };
    // Singular form drops "es" from boxes, crashes and buzzes but only "s" from bikes and the
    // short axes. Words such as glass, iris, bus and yes end in "s" without being plurals and must
    // come through whole. Signs and single letters vanish, so "a - b" leaves nothing.
    const Case cases[] = {
        {"dirt & sand", false, "Dirt Sand"}, {"animals", true, "Animal"},  {"animals", false, "Animals"},
        {"boxes", true, "Box"},             {"crashes", true, "Crash"},   {"buzzes", true, "Buzz"},
        {"hits", true, "Hit"},              {"bikes", true, "Bike"},      {"glass", true, "Glass"},
        {"iris", true, "Iris"},             {"bus", true, "Bus"},         {"axes", true, "Axe"},
        {"yes", true, "Yes"},               {"USER INTERFACE", true, "User Interface"},
        {"", true, ""},                     {"a - b", false, ""},         {"food & drinks", true, "Food Drink"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TitleCaseWords(c.text, c.singular), c.expect) << c.text;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(CategoryInference, NamesFromOneWordList) {
    // The callers pass one list as both the category and the description words.
    struct Case {
        Words words;
        const char* menu;
        const char* group;
        const char* exportStem; // maximum 4 words, no CatID given
    };
    // The menu name starts with the lower-case CatID when the margin is 3, as for uiclick, and
    // with the short code when it is close: metal ties at 0 and gives metl. At most two
    // descriptive words follow it. The export stem drops category words but keeps the
    // subcategory's, hence DOORCreak_Creak. Without a match the menu falls back to dsgn and the
    // stem to DSGNMisc, still followed by any descriptive words.
    const Case cases[] = {
        {{"metal", "hits", "02"}, "metl_hits", "Metal Hits", "METLBrk_Hits"},
        {{"user", "interface", "click"}, "uiclick", "User Interface Click", "UIClick_Click"},
        {{"glass", "break", "bottle"}, "glas_break_bottle", "Glass Break Bottle", "GLASBrk_Break_Bottle"},
        {{"door", "creak", "wood", "old", "barn"}, "door_creak_wood", "Door Creak Wood",
         "DOORCreak_Creak_Wood_Old_Barn"},
        {{"final", "mix", "01"}, "dsgn", "", "DSGNMisc"},
        {{}, "dsgn", "", "DSGNMisc"},
        {{"braam"}, "dsgnbram", "Braam", "DSGNBram_Braam"}, // "designed" never leads a group name
        {{"braam", "dark", "pulse"}, "dsgn_braam_pulse", "Braam Pulse", "DSGNBram_Braam_Pulse"},
        {{"zzzz", "qqqq"}, "dsgn_zzzz_qqqq", "Zzzz Qqqq", "DSGNMisc_Zzzz_Qqqq"},
    };
    for (const Case& c : cases) {
        std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(InferUcsCategoryForName(c.words, c.words), c.menu) << label;
        EXPECT_EQ(InferGroupName(c.words, c.words), c.group) << label;
        EXPECT_EQ(InferUcsCategoryForExport(c.words, c.words, "", 4), c.exportStem) << label;
    }
}

TEST(CategoryInference, NamesFromSeparateLists) {
    Words category = {"glass", "break"};
    Words description = {"Bottle", "heavy", "SMASH", "window", "extra"};
    // Without "bottle" among the category words GLASBrk wins by 3, so the menu
    // name carries the whole CatID.
    EXPECT_EQ(InferUcsCategoryForName(category, description), "glasbrk_bottle_smash");
    EXPECT_EQ(InferGroupName(category, description), "Glass Bottle Smash");
    // "heavy" is dropped before the limit is applied, so four words still follow. A limit counted
    // on the raw list would lose "extra".
    EXPECT_EQ(InferUcsCategoryForExport(category, description, "", 4), "GLASBrk_Bottle_Smash_Window_Extra");
    EXPECT_EQ(InferUcsCategoryForExport(category, description, "", 2), "GLASBrk_Bottle_Smash");
}

TEST(CategoryInference, GroupNameOfDesignedAlone) {
    // Matched inside "designed" with no descriptive words left: the category
    // itself is the name; unmatched gives nothing.
    EXPECT_EQ(InferGroupName({"braam"}, {}), "Designed");
    // Neither "dark" nor "01" counts as descriptive, so this behaves like the empty list above.
    EXPECT_EQ(InferGroupName({"braam"}, {"dark", "01"}), "Designed");
    EXPECT_EQ(InferGroupName({"zzzz"}, {}), "");
    // With no description the category stands alone, in its singular form: "animals" becomes
    // "Animal".
    EXPECT_EQ(InferGroupName({"animals", "lion"}, {}), "Animal");
}

TEST(CategoryInference, ExportWithGivenCatId) {
    Words words = {"door", "creak", "wood", "old", "barn"};
    // A known CatID in any case takes over, spelled as the table spells it,
    // and its category's words leave the description.
    EXPECT_EQ(InferUcsCategoryForExport(words, words, "woodcrsh", 4), "WOODCrsh_Door_Creak_Old_Barn");
    // The limit applies to the descriptive words only; the CatID in front doesn't use up the one
    // place.
    EXPECT_EQ(InferUcsCategoryForExport(words, words, "AIRBLOW", 1), "AIRBlow_Door");
    // Unknown or too short: the inferred CatID stays.
    EXPECT_EQ(InferUcsCategoryForExport(words, words, "NOPEZZ", 4), "DOORCreak_Creak_Wood_Old_Barn");
    EXPECT_EQ(InferUcsCategoryForExport(words, words, "AI", 4), "DOORCreak_Creak_Wood_Old_Barn");
    Words noise = {"final", "01"};
    // These words match nothing by themselves, yet the given CatID is still used. No descriptive
    // word is left, so no underscore is added.
    EXPECT_EQ(InferUcsCategoryForExport(noise, noise, "THUN", 4), "THUN");
}

// ---------------------------------------------------------------------------
// Fallback category and CatID lookup
// ---------------------------------------------------------------------------

TEST(CategoryInference, FindUcsCategory) {
    struct Case {
        std::vector<KeywordTerm> terms;
        const char* code;
    };
    // The kind of a term matters as well as its text: "wood crack" finds WOOD as a plain or
    // required term but not as an excluded one. Making "kick" required breaks its tie with
    // "glass", which the earlier row would otherwise win.
    const Case cases[] = {
        {{}, "DSGNMisc"},
        {{{"wood crack", KeywordPlain}}, "WOOD"},
        {{{"wood crack", KeywordRequired}}, "WOOD"},
        {{{"wood crack", KeywordExcluded}}, "DSGNMisc"},
        {{{"zzzz", KeywordPlain}}, "DSGNMisc"},
        {{{"KICK", KeywordPlain}}, "HIT"},
        {{{"sci-fi", KeywordPlain}}, "SCI"},
        {{{"glass", KeywordPlain}, {"kick", KeywordPlain}}, "CRASH"},   // tie: the earlier row
        {{{"glass", KeywordPlain}, {"kick", KeywordRequired}}, "HIT"},  // required weighs more
        {{{"", KeywordPlain}}, "AMBExt"}, // "" is in every keyword; AMBExt and HIT tie on 10
        {{{"rain", KeywordPlain}, {"splash", KeywordExcluded}, {"drip", KeywordPlain}}, "WATR"},
    };
    for (const Case& c : cases) {
        std::string label;
        // The kind goes into the label because some cases differ in nothing else, and a failure
        // has to show which one it was.
        for (const KeywordTerm& t : c.terms)
            label += std::to_string(t.kind) + t.text + " ";
        EXPECT_EQ(FindUcsCategory(c.terms), c.code) << label;
    }
}

TEST(CategoryInference, FindUcsCatIdRow) {
    struct Case {
        const char* text;
        const char* catId; // nullptr: none
    };
    // Case is ignored, but the whole id must match: a prefix, an extra letter or a trailing blank
    // finds nothing. Bytes outside ASCII are not folded to a letter, so an accented A is no match
    // for AIRBlow.
    const Case cases[] = {
        {"airblow", "AIRBlow"}, {"AIRBLOW", "AIRBlow"}, {"AIRBlow", "AIRBlow"}, {"thun", "THUN"},
        {"ai", nullptr},        {"", nullptr},          {"AIRBlowX", nullptr},  {"AIR", nullptr},
        {"airblow ", nullptr},  {"\xc3\x80IRBlow", nullptr},
    };
    for (const Case& c : cases) {
        const UcsCategoryRow* row = FindUcsCatIdRow(c.text);
        if (!c.catId) {
            EXPECT_EQ(row, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.text;
        EXPECT_EQ(row->catId, c.catId);
        // The pointer must lie inside the table and not refer to a copy, so callers can keep it,
        // or a reference made from it, after the lookup returns.
        EXPECT_GE(row, &kUcsCategoryRows[0]);
        EXPECT_LT(row, &kUcsCategoryRows[0] + kUcsCategoryRowCount);
    }
}
