// The keyword field driven headless: the word under the cursor, the list
// opening at the second character, Enter, keypad Enter and Tab accepting the
// highlighted word without reaching the field (it stays active and returns
// nothing), Escape keeping the text and the focus, the arrows stopping at
// the ends, a click on a row accepting it in the next frame with the focus
// kept, and the trailing blank that is added only where none follows.
#include "ui/panels/KeywordField.h"

#include "support/ImGuiHeadless.h"
#include "ui/ImGuiCompat.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct SpanCase {
    const char* text;
    int cursor;
    int start, prefixEnd, end;
};

TEST(KeywordWordTest, TheCurrentWordIsFoundAroundTheCursor) {
    const SpanCase cases[] = {
        {"foo+ba", 6, 4, 6, 6},  {"foo bar", 2, 0, 2, 3}, {"foo bar", 7, 4, 7, 7},
        {"a-bc d", 4, 2, 4, 4},  {"", 0, 0, 0, 0},        {"rain", 99, 0, 4, 4},
        {"wind ", 5, 5, 5, 5},
    };
    for (const SpanCase& c : cases) {
        const KeywordSpan w = FindCurrentWord(c.text, static_cast<int>(std::strlen(c.text)), c.cursor);
        EXPECT_EQ(w.start, c.start) << c.text << " @" << c.cursor;
        EXPECT_EQ(w.prefixEnd, c.prefixEnd) << c.text << " @" << c.cursor;
        EXPECT_EQ(w.end, c.end) << c.text << " @" << c.cursor;
    }
}

std::vector<VocabularyEntry> Vocabulary() {
    // Sorted by word, as the library builds it.
    return {{"rain", "rain", 50}, {"rainfall", "Rainfall", 9}, {"rainstorm", "rainstorm", 20},
            {"ramp", "ramp", 3},  {"wind", "wind", 40},        {"windy", "windy", 2}};
}

class KeywordFieldTest : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    std::vector<VocabularyEntry> vocabulary = Vocabulary();
    char buf[64] = {};
    ImGuiInputTextFlags flags = 0;
    bool lastResult = false;
    ImVec2 fieldAt{60, 20};

    void SetUp() override { State() = AutocompleteState{}; }

    // As the frame loop does: a frame after the field asked for it starts
    // with keyboard navigation off.
    void Frame(ImVec2 mouse = ImVec2(-100, -100), bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        if (TakeKeyboardNavSuppression())
            io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
        else
            io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        imgui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 300));
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::SetCursorPos(ImVec2(10, 10));
            lastResult = KeywordInputAutocomplete("##kw", "keywords", buf, sizeof buf, &vocabulary, 200, flags);
            ImGui::End();
        });
    }
    void Click(ImVec2 at) {
        Frame(at);
        Frame(at, true);
        Frame(at);
    }
    void TypeText(const char* text) {
        for (const char* p = text; *p; ++p) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(*p));
            Frame(fieldAt);
        }
        Frame(fieldAt);
    }
    // Presses key for one frame; returns the field's result of that frame.
    bool Press(int key) {
        imgui.PressKey(key);
        Frame(fieldAt);
        return lastResult;
    }
    AutocompleteState& State() {
        AutocompleteState* s = nullptr;
        imgui.Frame([&] {
            ImGui::Begin("##host");
            s = &AutocompleteStateFor("##kw");
            ImGui::End();
        });
        return *s;
    }
};

TEST_F(KeywordFieldTest, TheListOpensAtTheSecondCharacterAndLeavesOutTheExactWord) {
    Click(fieldAt);
    TypeText("r");
    EXPECT_EQ(State().count, 0);
    TypeText("a");
    EXPECT_EQ(State().count, 4);
    EXPECT_EQ(State().completions.front(), "rain"); // the most used first
    Click(ImVec2(300, 250)); // away: the field lets go
    std::memset(buf, 0, sizeof buf);
    Click(fieldAt);
    TypeText("rain");
    for (const std::string& c : State().completions)
        EXPECT_NE(c, "rain");
    EXPECT_EQ(State().count, 2);
}

struct AcceptCase {
    const char* name;
    int key;
};

class KeywordAcceptTest : public KeywordFieldTest, public ::testing::WithParamInterface<AcceptCase> {};

// The key is taken by the list: the field neither returns true (with
// EnterReturnsTrue, as the batch field uses) nor lets go of the focus.
TEST_P(KeywordAcceptTest, TheKeyAcceptsTheHighlightedWordAndNeverReachesTheField) {
    flags = ImGuiInputTextFlags_EnterReturnsTrue;
    Click(fieldAt);
    TypeText("wi");
    ASSERT_EQ(State().count, 2);
    EXPECT_FALSE(Press(GetParam().key));
    EXPECT_STREQ(buf, "wind ");
    EXPECT_TRUE(State().fieldActive);
    EXPECT_EQ(State().count, 0) << "after the insertion the prefix is empty";
    // With the list closed, Enter reaches the field again.
    EXPECT_TRUE(Press(QfKey_Enter));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeywordAcceptTest,
                         ::testing::Values(AcceptCase{"Enter", QfKey_Enter}, AcceptCase{"KeypadEnter", QfKey_KeypadEnter},
                                           AcceptCase{"Tab", QfKey_Tab}),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

TEST_F(KeywordFieldTest, EscapeKeepsTheTextAndTheFocus) {
    Click(fieldAt);
    TypeText("ra");
    ASSERT_GT(State().count, 0);
    Press(QfKey_Down);
    EXPECT_EQ(State().highlighted, 1);
    Press(QfKey_Escape);
    EXPECT_STREQ(buf, "ra");
    EXPECT_TRUE(State().fieldActive);
    EXPECT_EQ(State().highlighted, 0) << "the list is built again with the first row highlighted";
}

TEST_F(KeywordFieldTest, TheArrowsStopAtTheEnds) {
    Click(fieldAt);
    TypeText("wi");
    ASSERT_EQ(State().count, 2);
    Press(QfKey_Up);
    EXPECT_EQ(State().highlighted, 0);
    Press(QfKey_Down);
    Press(QfKey_Down);
    Press(QfKey_Down);
    EXPECT_EQ(State().highlighted, 1);
    Press(QfKey_Enter);
    EXPECT_STREQ(buf, "windy ");
}

TEST_F(KeywordFieldTest, AClickOnARowAcceptsItAndTheFieldKeepsItsFocus) {
    Click(fieldAt);
    TypeText("ra");
    ASSERT_GE(State().count, 2);
    const AutocompleteState& s = State();
    const float rowHeight = ImGui::GetFontSize() + 1.0f;
    // The second row of the list.
    const ImVec2 row(s.listRect[0] + 20, s.listRect[1] + 4 + rowHeight * 1.5f);
    const std::string second = s.completions[1];
    Click(row);
    Frame(fieldAt);
    EXPECT_EQ(std::string(buf), second + " ");
    EXPECT_TRUE(State().fieldActive);
}

TEST_F(KeywordFieldTest, NoBlankIsAddedWhereOneFollowsTheWord) {
    std::strcpy(buf, "ra storm");
    // A click just behind "ra" puts the cursor there.
    float x = 0.0f;
    imgui.Frame([&] { x = 10.0f + ImGui::GetStyle().FramePadding.x + ImGui::CalcTextSize("ra").x + 1.0f; });
    Click(ImVec2(x, fieldAt.y));
    Frame(ImVec2(x, fieldAt.y));
    ASSERT_GT(State().count, 0) << buf << " cursor " << State().cursorPos;
    Press(QfKey_Enter);
    EXPECT_STREQ(buf, "rain storm");
}

} // namespace
