/*
 * Tests a null-or-text view of strings and two ways of appending a name, directly to a list or to
 * the list inside a record. The appended text must be an independent copy.
 */
#include "model/NameList.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A record shaped like the exports' name holders: something first, the
// list of names second.
struct TrackNames {
    std::vector<int32_t> trackIds;
    std::vector<std::string> names;
};

// Its first member has a different type from that of TrackNames, so the append must work for both
// layouts.
struct LabelledNames {
    std::string label;
    std::vector<std::string> names;
};

TEST(NameList, CStrOrNullTable) {
    const std::string empty;
    const std::string text = "iXML";
    EXPECT_EQ(CStrOrNull(nullptr), nullptr);
    // An empty string is reported as null, just like a missing one.
    EXPECT_EQ(CStrOrNull(&empty), nullptr);
    ASSERT_NE(CStrOrNull(&text), nullptr);
    EXPECT_STREQ(CStrOrNull(&text), "iXML");
}

TEST(NameList, AppendNameToListCopiesAtTheEnd) {
    std::vector<std::string> list = {"a"};
    std::string name = "Door slam";
    AppendNameToList(list, name);
    name[0] = 'X';  // the list holds its own copy
    AppendNameToList(list, "");
    // The explicit length keeps the embedded NUL; built from the bare literal, the view would stop
    // after three characters.
    AppendNameToList(list, std::string_view("nul\0byte", 8));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1], "Door slam");
    EXPECT_EQ(list[2], "");
    EXPECT_EQ(list[3], std::string("nul\0byte", 8));
}

TEST(NameList, AppendNameToList48UsesTheRecordsSecondMember) {
    TrackNames tracks{{7, 8}, {"first"}};
    AppendNameToList48(tracks, "second");
    EXPECT_EQ(tracks.trackIds, (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(tracks.names, (std::vector<std::string>{"first", "second"}));

    LabelledNames labelled{"label", {}};
    std::string name = "FX A";
    AppendNameToList48(labelled, name);
    name.clear();
    EXPECT_EQ(labelled.label, "label");
    EXPECT_EQ(labelled.names, (std::vector<std::string>{"FX A"}));
}

}  // namespace
