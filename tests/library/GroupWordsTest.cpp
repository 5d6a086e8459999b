// Group word lists as tables: the words of one event from its keywords, its
// pinned files or its layers, and the all/shared lists of a selection.
#include "library/GroupWords.h"

#include "model/FixedText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Builds small in-memory documents and checks the exact words, in order, that CollectEventWords
// and CollectGroupWords give for them. Event and Layer fill in just the fields these tests vary.
// The first test hands its event over separately and leaves doc.events empty, so layers are
// matched by index alone; the second stores events in the document and selects them by index.
TimelineEvent Event(ShapeType shape, const char* keywords, std::vector<std::string> pins = {}, const char* pinned = "") {
    TimelineEvent event;
    event.shape = shape;
    SetFixedText(event.keywords, keywords);
    event.pinnedFiles = std::move(pins);
    SetFixedText(event.pinnedFile, pinned);
    return event;
}

Result Layer(int32_t event, const char* name, const char* path, bool muted = false) {
    Result layer;
    layer.eventIdx = event;
    layer.name = name;
    layer.filepath = path;
    layer.muted = muted;
    return layer;
}

TEST(GroupWordsTest, EventWordsTable) {
    Document doc;
    // For index 0, the empty name falls back to the file path, giving "glass" and "shard". "x"
    // takes the third of four slots without adding a word, so "Wood_Knock" is the last layer read
    // and "Fifth Layer" is cut off.
    doc.results = {Layer(0, "Metal_Hit_03", "/x/a.wav"), Layer(0, "", "/lib/Glass Shard.wav"),
                   Layer(0, "Muted Thing", "", true),     Layer(1, "Other Event", ""),
                   Layer(0, "x", ""),                       Layer(0, "Wood_Knock", ""),
                   Layer(0, "Fifth Layer", "")};
    // In the first row "-wood" is dropped, "+slam" loses its sign and "Door" repeats "door" once
    // lowercased. Keywords holding only "-wood" yield no words, so those rows test the fallback
    // sources, and the exclusion doesn't filter them: "wood" still arrives from a layer.
    const struct {
        TimelineEvent event;
        int32_t index;
        std::vector<std::string> words;
    } cases[] = {
        {Event(ShapeType::Spot, "door, -wood +slam Door"), 0, {"door", "slam"}},
        {Event(ShapeType::Bed, "", {"/a/Rain_Roof_01.wav", "C:\\b\\Rain_Window.wav"}), 0,
         {"rain", "roof", "01", "window"}},
        {Event(ShapeType::Bed, "-wood"), 0, {}}, // a Bed never uses its layers
        {Event(ShapeType::Clip, "-wood", {}, "/src/Car_Pass-By.aif"), 0, {"car", "pass", "by"}},
        // Layers: at most four unmuted ones, counting one that adds nothing.
        {Event(ShapeType::Spot, "-wood"), 0, {"metal", "hit", "03", "glass", "shard", "wood", "knock"}},
        {Event(ShapeType::Spot, ""), -1, {}},
        {Event(ShapeType::Spot, ""), 5, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CollectEventWords(doc, c.event, c.index), c.words) << c.event.keywords << " #" << c.index;
    }
}

TEST(GroupWordsTest, SharedWordsAndHeroes) {
    Document doc;
    doc.events = {Event(ShapeType::Spot, "door slam"), Event(ShapeType::Spot, "door creak"),
                  Event(ShapeType::Spot, "glass")};
    // The old entry shows that output lists are replaced, not appended to.
    std::vector<std::string> all, shared{"stale"};
    // 99 and -1 match no event and are skipped; counted as wordless members, they would leave
    // nothing shared.
    CollectGroupWords(doc, {0, 1, 99, -1}, all, shared);
    EXPECT_THAT(all, ElementsAre("door", "slam", "creak"));
    EXPECT_THAT(shared, ElementsAre("door"));

    // With one event selected, both lists are equal.
    CollectGroupWords(doc, {1}, all, shared);
    EXPECT_THAT(all, ElementsAre("door", "creak"));
    EXPECT_THAT(shared, ElementsAre("door", "creak"));

    // A selected hero supplies the words alone, so "door" disappears although two selected events
    // have it.
    doc.events[2].hero = true;
    CollectGroupWords(doc, {0, 1, 2}, all, shared);
    EXPECT_THAT(all, ElementsAre("glass"));
    EXPECT_THAT(shared, ElementsAre("glass"));

    // Both lists still hold "glass" here, so an empty selection must clear them.
    CollectGroupWords(doc, {}, all, shared);
    EXPECT_THAT(all, IsEmpty());
    EXPECT_THAT(shared, IsEmpty());
}

} // namespace
