// Which key releases wait for the frame: a key released in the frame of its
// press, and a modifier let go before the key it was held for. Mouse presses
// that come faster than frames: each is still shown as a click of its own.
#include "app/KeyLatch.h"

#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KeyLatchTest, ReleasesWaitForTheFrameThatSawThePress) {
    struct Row {
        const char* name;
        std::vector<KeyLatch::Pressed> pressed;  // this frame, in order
        int released;
        bool held;
    };
    const Row rows[] = {
        {"S pressed and released", {{GLFW_KEY_S, 0}}, GLFW_KEY_S, true},
        {"Ctrl let go before S", {{GLFW_KEY_LEFT_CONTROL, 0}, {GLFW_KEY_S, GLFW_MOD_CONTROL}}, GLFW_KEY_LEFT_CONTROL, true},
        {"Ctrl held since an earlier frame, let go with S", {{GLFW_KEY_S, GLFW_MOD_CONTROL}}, GLFW_KEY_LEFT_CONTROL, true},
        {"right Ctrl for a left-Ctrl chord", {{GLFW_KEY_Z, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT}}, GLFW_KEY_RIGHT_SHIFT, true},
        {"Ctrl alone", {}, GLFW_KEY_LEFT_CONTROL, false},
        {"Shift not held for S", {{GLFW_KEY_S, GLFW_MOD_CONTROL}}, GLFW_KEY_LEFT_SHIFT, false},
        {"a key pressed in an earlier frame", {{GLFW_KEY_A, 0}}, GLFW_KEY_S, false},
        {"an unknown key", {{GLFW_KEY_S, 0}}, GLFW_KEY_UNKNOWN, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KeyLatch latch;
        for (const KeyLatch::Pressed& p : row.pressed)
            NoteKeyPress(latch, p.key, p.mods);
        EXPECT_EQ(HoldKeyRelease(latch, row.released), row.held);
    }
    EXPECT_EQ(ModifierBit(GLFW_KEY_RIGHT_ALT), GLFW_MOD_ALT);
    EXPECT_EQ(ModifierBit(GLFW_KEY_S), 0);
}

// Mouse presses between frames, as the window system gives them (P a
// press, R a release, F a frame), through the latch and a back-end that
// keeps one press per button between frames as Dear ImGui 1.86's does: what
// each frame shows, and so the clicks a widget sees.
TEST(KeyLatchTest, EveryMousePressIsAClickOfItsOwnHoweverSlowTheFrames) {
    struct Row {
        const char* name;
        const char* events;
        const char* frames;  // 1 the button shown down, 0 up
    };
    const Row rows[] = {
        {"a click within one frame", "PRFF", "10"},
        {"a click across frames", "PFRF", "10"},
        {"held over frames", "PFFRF", "110"},
        {"a double-click at frame speed", "PFRFPFRF", "1010"},
        {"a double-click within one slow frame", "PRPRFFFF", "1010"},
        {"a double-click whose second press follows a frame showing the first", "PFRPRFFF", "1010"},
        {"a triple click within one frame", "PRPRPRFFFFFF", "101010"},
        {"a double-click held down on the second press (a drag)", "PRPFFFFF", "10111"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ButtonLatch latch;
        bool justPressed = false, physical = false;
        std::string shown;
        for (const char* e = row.events; *e; ++e) {
            if (*e == 'P') {
                physical = true;
                if (!HoldButtonPress(latch, GLFW_MOUSE_BUTTON_LEFT))
                    justPressed = true;
            } else if (*e == 'R') {
                physical = false;
            } else {
                shown += ShowButtonInFrame(latch, GLFW_MOUSE_BUTTON_LEFT, justPressed || physical) ? '1' : '0';
                justPressed = false;
            }
        }
        EXPECT_EQ(shown, row.frames);
        EXPECT_FALSE(ButtonPressesWaiting(latch));
    }
    // Each button keeps its own count.
    ButtonLatch latch;
    EXPECT_FALSE(HoldButtonPress(latch, GLFW_MOUSE_BUTTON_LEFT));
    EXPECT_FALSE(HoldButtonPress(latch, GLFW_MOUSE_BUTTON_RIGHT));
    EXPECT_TRUE(HoldButtonPress(latch, GLFW_MOUSE_BUTTON_LEFT));
    EXPECT_TRUE(ButtonPressesWaiting(latch));
    EXPECT_FALSE(HoldButtonPress(latch, 99));
}

} // namespace
