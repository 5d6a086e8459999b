// Suggested names and event labels as tables: labels from keywords, group
// and recipe names made unique, bounce and variations names.
#include "presets/SuggestedNames.h"

#include "model/FixedText.h"
#include "presets/Recipes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Only the shape and the keywords are set; the other fields keep their defaults. The label cases
// lean on that: their document holds one user shape, yet a default event is still labelled by its
// built-in shape, so a case that wants the user shape has to set userShapeIdx itself.
TimelineEvent Event(ShapeType shape, const std::string& keywords) {
    TimelineEvent event;
    event.shape = shape;
    SetFixedText(event.keywords, keywords);
    return event;
}

// The functions under test read the global document and the global list of saved recipes, so both
// are emptied before each test. A recipe left over from another test would turn an expected
// "Contour" into "Contour 2".
struct SuggestedNamesTest : ::testing::Test {
    void SetUp() override {
        gDocument.events.clear();
        gDocument.results.clear();
        gDocument.userShapes.clear();
        gSavedRecipes.clear();
    }
    // Clearing again afterwards keeps this suite's events and recipes from reaching later tests in
    // the same process.
    void TearDown() override { SetUp(); }
    void AddRecipe(const std::string& name) {
        EventPreset recipe;
        SetFixedText(recipe.name, name);
        gSavedRecipes.push_back(recipe);
    }
};

TEST_F(SuggestedNamesTest, LabelsTable) {
    Document doc;
    doc.userShapes.resize(1);
    SetFixedText(doc.userShapes[0].name, "Swell");
    TimelineEvent user = Event(ShapeType::Spot, "+metal");
    user.userShapeIdx = 0;
    const std::string longWord(100, 'x');
    // A label takes up to three keywords, each capitalised, and passes over those marked + or -:
    // "glass, +metal, impact -wood debris" leaves glass, impact and debris. With none left, the
    // name of the user shape or else of the shape stands in. The last two rows fix the cut at 62
    // characters: 100 x's keep 62, and 61 a's followed by " b c" end in the space.
    const struct {
        TimelineEvent event;
        std::string label;
    } cases[] = {
        {Event(ShapeType::Spot, "glass, +metal, impact -wood debris"), "Glass Impact Debris"},
        {Event(ShapeType::Spot, "+metal -wood"), "Spot"},
        {Event(ShapeType::Clip, ""), "Clip"},
        {user, "Swell"},
        {Event(ShapeType::Spot, "a b c d"), "A B C"},
        {Event(ShapeType::Spot, " ,door,,creak"), "Door Creak"},
        {Event(ShapeType::Spot, longWord), "X" + std::string(61, 'x')},
        {Event(ShapeType::Spot, std::string(61, 'a') + " b c"), "A" + std::string(60, 'a') + " "},
    };
    for (const auto& c : cases) EXPECT_EQ(EventDisplayLabel(doc, c.event), c.label) << c.event.keywords;

    // Four labels stay valid together.
    const char* labels[4];
    const char* keywords[4] = {"one", "two", "three", "four"};
    for (int i = 0; i < 4; ++i) labels[i] = EventDisplayLabel(doc, Event(ShapeType::Spot, keywords[i]));
    // Each label comes from a temporary event that is gone by now, so the text cannot live in the
    // event. If the calls shared one buffer, labels[0] would read "Four" here.
    EXPECT_STREQ(labels[0], "One");
    EXPECT_STREQ(labels[3], "Four");
}

TEST_F(SuggestedNamesTest, GroupNamesAreUniqueAmongTheGroupsInUse) {
    gDocument.events = {Event(ShapeType::Spot, "glass break"), Event(ShapeType::Spot, "glass shatter"),
                        Event(ShapeType::Spot, "")};
    const std::string base = SuggestGroupName({0, 1}, {});
    ASSERT_FALSE(base.empty());
    EXPECT_NE(base, "Group");
    // The base and its " 2" are both taken, so the count goes on to the first free number, 3.
    EXPECT_EQ(SuggestGroupName({0, 1}, {base, base + " 2"}), base + " 3");

    EXPECT_EQ(SuggestGroupName({2}, {}), "Group");
    EXPECT_EQ(SuggestGroupName({2}, {"Group"}), "Group 2");
    // With "Group" and every number from 2 to 999 taken, the search ends and hands back the plain
    // name, although it is in use.
    std::set<std::string> all{"Group"};
    for (int k = 2; k <= 999; ++k) all.insert("Group " + std::to_string(k));
    EXPECT_EQ(SuggestGroupName({2}, all), "Group");
}

TEST_F(SuggestedNamesTest, RecipeNamesAreUniqueAmongTheSavedRecipesAndCut) {
    gDocument.events = {Event(ShapeType::Spot, "whoosh")};
    char out[96];
    SuggestName(gDocument.events[0], out, sizeof out, 0);
    const std::string base = out;
    ASSERT_FALSE(base.empty());
    AddRecipe(base);
    AddRecipe(base + " 2");
    SuggestName(gDocument.events[0], out, sizeof out, 0);
    EXPECT_EQ(std::string(out), base + " 3");
    // Room for three characters and the terminator. The number is added before the cut, so a short
    // buffer can lose it.
    char small[4];
    SuggestName(gDocument.events[0], small, sizeof small, 0);
    EXPECT_EQ(std::string(small), (base + " 3").substr(0, 3));
    // The filler would show even a lone terminator written into a buffer of size 0.
    std::memset(small, 'z', sizeof small);
    SuggestName(gDocument.events[0], small, 0, 0); // nothing written
    EXPECT_EQ(small[0], 'z');

    // No words: the shape's name.
    TimelineEvent bare = Event(ShapeType::Bloom, "");
    SuggestName(bare, out, sizeof out, -1);
    EXPECT_STREQ(out, "Bloom");
}

TEST_F(SuggestedNamesTest, BounceAndVariationsNames) {
    gDocument.events = {Event(ShapeType::Contour, ""), Event(ShapeType::Fill, ""),
                        Event(ShapeType::Spot, "door slam")};
    char out[64];
    // The Fill at index 1 is listed first, yet the Contour at index 0 gives the name, so the order
    // of the list does not decide.
    SuggestNameForBounce({1, 0}, out, sizeof out);
    EXPECT_STREQ(out, "Contour");
    AddRecipe("Contour");
    SuggestNameForBounce({1, 0}, out, sizeof out);
    EXPECT_STREQ(out, "Contour 2");
    SuggestNameForBounce({}, out, sizeof out);
    EXPECT_STREQ(out, "");
    SuggestNameForBounce({7}, out, sizeof out); // never reads outside the events
    EXPECT_STREQ(out, "");

    // The category name never comes back empty: "dsgn" when nothing matched.
    SuggestNameForMenu({1, 0}, out, sizeof out);
    EXPECT_STREQ(out, "dsgn");
    SuggestNameForMenu({2}, out, sizeof out);
    EXPECT_GT(std::strlen(out), 0u);
    EXPECT_STRNE(out, "dsgn");
    // A size of 3 leaves two characters beside the terminator.
    SuggestNameForMenu({2}, out, 3);
    EXPECT_EQ(std::strlen(out), 2u);
}

} // namespace
