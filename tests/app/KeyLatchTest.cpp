// Which key releases wait for the frame: a key released in the frame of its
// press, and a modifier let go before the key it was held for.
#include "app/KeyLatch.h"

#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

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

} // namespace
