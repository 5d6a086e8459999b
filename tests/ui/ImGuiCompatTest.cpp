/*
 * Checks the key helpers against ImGui 1.86, where key tests take back-end codes, and then polices
 * the sources for the mistake the helpers prevent. The first two tests run headless frames: a
 * press goes in before a frame and is read inside it, or held input is set by hand and cleared.
 * The last opens no window and reads source files line by line.
 */
#include "ui/ImGuiCompat.h"

#include "support/ImGuiHeadless.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(QfKeys, EscapeIsReadByItsBackEndCode) {
    HeadlessImGui imgui;
    imgui.PressKey(QfKey_Escape);
    imgui.Frame([] {
        EXPECT_TRUE(QfKeyPressed(QfKey_Escape));
        EXPECT_TRUE(QfKeyDown(QfKey_Escape));
        // The 1.86 trap this header exists for: the named key is an index
        // into the key map, not a key.
        EXPECT_FALSE(ImGui::IsKeyPressed(ImGuiKey_Escape));
    });
    // A press counts for one frame only, so the next frame must not report it again.
    imgui.Frame([] { EXPECT_FALSE(QfKeyPressed(QfKey_Escape)); });
    EXPECT_EQ(QfLetter('d'), 'D');
    EXPECT_EQ(QfLetter('7'), '7');
}

TEST(QfClearHeldInput, ReleasesKeysButtonsAndModifiers) {
    HeadlessImGui imgui;
    imgui.Frame([] {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[QfLetter('S')] = true;
        io.KeyCtrl = true;
        io.MouseDown[0] = io.MouseDown[1] = true;
        QfClearHeldInput();
        EXPECT_FALSE(io.KeysDown[QfLetter('S')]);
        EXPECT_FALSE(io.KeyCtrl);
        EXPECT_FALSE(io.MouseDown[0]);
        EXPECT_FALSE(io.MouseDown[1]);
    });
}

// No source file tests a key through ImGuiKey_ with IsKeyPressed/IsKeyDown:
// in 1.86 that compiles and silently reads the wrong key.
TEST(QfKeys, NoSourceUsesNamedKeysWithKeyTests) {
    // The variable names the source root; without it the test skips instead of failing.
    const char* root = std::getenv("QF_SOURCE_DIR");
    if (!root)
        GTEST_SKIP() << "QF_SOURCE_DIR is not set";
    const std::regex trap(R"(IsKey(Pressed|Down|Released)\s*\(\s*ImGuiKey_)");
    for (const char* folder : {"app", "ui"}) {
        const fs::path dir = fs::path(root) / folder;
        // The directory iterator throws on a missing folder, so absent ones are passed over.
        if (!fs::exists(dir))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const size_t code = line.find_first_not_of(" \t");
                // The npos test comes first because compare throws when its start lies past the
                // end of the line.
                if (code != std::string::npos && line.compare(code, 2, "//") == 0)
                    continue; // comments may name the trap
                EXPECT_FALSE(std::regex_search(line, trap))
                    << entry.path() << ":" << number << ": use QfKeyPressed/QfKeyDown";
            }
        }
    }
}

} // namespace
