/*
 * Checks the small shared widgets and their text helpers: shortening a label to a pixel width,
 * making initials from a name, filtering timecode input, and two interactive rows. The initials
 * and the character filter are plain calls on local buffers. The rest need a current font or a
 * window, so their checks run inside, or after, frames of a headless ImGui context that each test
 * creates for itself.
 */
#include "ui/Widgets.h"

#include "support/ImGuiHeadless.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The buffer is prefilled so that a result left unwritten or unterminated would show up as z
// characters. outSize must not exceed the 8 bytes of out.
std::string Initials(const char* name, size_t outSize = 8) {
    char out[8] = "zzzzzzz";
    BusInitials(name, out, outSize);
    return out;
}

// The built-in font is monospaced, 7 pixels a character, "…" included (it
// draws the fallback glyph), so widths below count characters.
TEST(ShortenToWidth, CutsWithAnEllipsisAtAWordOrACharacter) {
    // The ellipsis takes one character of the width. At 20, Anywhere keeps 19 characters, "120
    // files, bright, ", while ListItem goes back to the last comma that fits. A single long word
    // has no such place and is cut inside. "Café" counts as 4 characters although it is 5 bytes,
    // and width 0 still gives the ellipsis.
    HeadlessImGui imgui;
    const std::string dots = "\xE2\x80\xA6";
    struct Case {
        const char* text;
        int chars; // the width, in characters
        CutAt at;
        std::string expected;
    } cases[] = {
        {"Rain, Wind", 10, CutAt::ListItem, "Rain, Wind"},
        {"120 files, bright, Whoosh, Metal", 20, CutAt::ListItem, "120 files, bright" + dots},
        {"120 files, bright, Whoosh, Metal", 20, CutAt::Anywhere, "120 files, bright, " + dots},
        {"120 files, bright, Whoosh, Metal", 11, CutAt::ListItem, "120 files" + dots},
        {"24 files, mostly transient, Wind", 22, CutAt::ListItem, "24 files" + dots},
        {"Door creak heavy", 12, CutAt::ListItem, "Door creak" + dots},
        {"Supercalifragilistic", 8, CutAt::ListItem, "Superca" + dots},
        {"Caf\xC3\xA9s au lait", 5, CutAt::Anywhere, "Caf\xC3\xA9" + dots},
        {"Caf\xC3\xA9s au lait", 4, CutAt::Anywhere, "Caf" + dots},
        {"Thunder", 0, CutAt::Anywhere, dots},
        // Prose (a project's description) is cut after its last whole word
        // that fits, never inside one, and not back at an earlier comma.
        {"Door, whoosh and boom: press Space to play", 33, CutAt::Word, "Door, whoosh and boom: press" + dots},
        {"Door, whoosh and boom: press Space to play", 33, CutAt::Anywhere, "Door, whoosh and boom: press Spa" + dots},
        {"Door, whoosh and boom: press Space to play", 33, CutAt::ListItem, "Door" + dots},
        {"Supercalifragilistic", 8, CutAt::Word, "Superca" + dots},
    };
    imgui.Frame([&] {
        const float w = ImGui::CalcTextSize("x").x;
        // The expected strings count the ellipsis as one character, so they hold only if it is as
        // wide as an x.
        ASSERT_EQ(ImGui::CalcTextSize(dots.c_str()).x, w);
        for (const Case& c : cases) {
            const std::string shown = ShortenToWidth(c.text, w * static_cast<float>(c.chars), c.at);
            EXPECT_EQ(shown, c.expected) << c.text << " in " << c.chars;
        }
    });
}

// A single word gives its first three letters with their case kept. Several words give capitals
// from the first, the second and the last, so "a-b-c-d" is ABD. Only eight words are counted: with
// nine, the third letter comes from "eighth", not "ninth". A name of separators alone, or an empty
// one, gives "?".
TEST(BusInitials, Table) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"FX A", "FA"},
        {"dialogue_main_left", "DML"},
        {"Ambience", "Amb"},
        {"a-b-c-d", "ABD"},
        {" _- ", "?"},
        {"", "?"},
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9", "WWW"},
        {"one two three four five six seven eighth ninth", "OTE"},
        {"\tab", "ab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Initials(c.name), c.expected) << c.name;
}

// The size includes the terminator, so 2 leaves room for one letter. A null name gives an empty
// string, and the last call only has to return without writing through the null buffer.
TEST(BusInitials, SmallOrMissingBuffers) {
    EXPECT_EQ(Initials("Ambience", 2), "A");
    EXPECT_EQ(Initials(nullptr), "");
    char out[2] = "x";
    BusInitials("FX", out, 0);
    EXPECT_STREQ(out, "x") << "size 0 writes nothing";
    BusInitials("FX", nullptr, 4);
}

TEST(TimecodeCharFilter, KeepsDigitsAndColons) {
    ImGuiInputTextCallbackData data{};
    auto keep = [&](ImWchar c) {
        // An ImGui character filter returns 0 to keep the character and nonzero to drop it.
        data.EventChar = c;
        return TimecodeCharFilter(&data) == 0;
    };
    for (char c : std::string("0123456789:"))
        EXPECT_TRUE(keep(static_cast<ImWchar>(c))) << c;
    for (ImWchar c : {ImWchar(';'), ImWchar('.'), ImWchar(' '), ImWchar('a'), ImWchar('Z'), ImWchar(0x100),
                      ImWchar(0x0660) /* Arabic-Indic zero */})
        EXPECT_FALSE(keep(c)) << c;
}

TEST(RecentRow, LabelIsCutAt127Bytes) {
    HeadlessImGui imgui;
    const std::string text(200, 'a');
    imgui.Frame([&] {
        ImGui::Begin("w");
        EXPECT_FALSE(RecentRow(text.c_str(), "detail", 7));
        // The hidden id and the cut leave at most 127 visible bytes of label.
        const float row = ImGui::GetItemRectSize().x;
        // The bounds only bracket the cut: at 7 pixels a character, the row must be wider than 700
        // and narrower than the full 1400.
        const float full = ImGui::CalcTextSize(text.c_str()).x;
        EXPECT_LT(row, full);
        EXPECT_GT(row, ImGui::CalcTextSize(text.substr(0, 100).c_str()).x);
        ImGui::End();
    });
}

// Types text into the focused field over a few frames, then presses Enter.
TEST(RenameInPlaceRow, EnterConfirmsOnlyANonEmptyName) {
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty);
        HeadlessImGui imgui;
        char buf[64] = {};
        if (!empty)
            std::strcpy(buf, "Template");
        bool focus = true;
        // Gathered with |= over the frames, since the row reports the confirmation only in the
        // frame where it happens.
        bool confirmed = false;
        auto row = [&] {
            ImGui::Begin("w");
            confirmed |= RenameInPlaceRow("tmpl", buf, sizeof(buf), "Save", 150.0f, &focus);
            ImGui::End();
        };
        imgui.Frame(row);
        EXPECT_FALSE(focus) << "the focus request is taken once";
        // Enter is pressed only after a second frame, when the field has had time to take the
        // focus it was given.
        imgui.Frame(row);
        imgui.PressKey(257); // Enter
        imgui.Frame(row);
        imgui.Frame(row);
        EXPECT_EQ(confirmed, !empty);
    }
}

} // namespace
