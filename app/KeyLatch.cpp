// Which key releases wait for the next frame (see KeyLatch.h).
#include "app/KeyLatch.h"

#include <GLFW/glfw3.h>

int ModifierBit(int key) {
    switch (key) {
    case GLFW_KEY_LEFT_CONTROL: case GLFW_KEY_RIGHT_CONTROL: return GLFW_MOD_CONTROL;
    case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT: return GLFW_MOD_SHIFT;
    case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT: return GLFW_MOD_ALT;
    case GLFW_KEY_LEFT_SUPER: case GLFW_KEY_RIGHT_SUPER: return GLFW_MOD_SUPER;
    default: return 0;
    }
}

void NoteKeyPress(KeyLatch& latch, int key, int mods) {
    if (key >= 0)
        latch.pressedThisFrame.push_back({key, mods});
}

bool HoldKeyRelease(const KeyLatch& latch, int key) {
    if (key < 0)
        return false;
    const int bit = ModifierBit(key);
    for (const KeyLatch::Pressed& pressed : latch.pressedThisFrame)
        if (pressed.key == key || (bit != 0 && (pressed.mods & bit) != 0))
            return true;
    return false;
}
