// Which key releases wait for the next frame (see KeyLatch.h).
#include "app/KeyLatch.h"

#include <GLFW/glfw3.h>

// Decides which input events wait, so that quick presses are still seen by a frame. Key presses
// noted by NoteKeyPress are looked up by HoldKeyRelease; mouse presses are counted by
// HoldButtonPress and paid out by ShowButtonInFrame, which runs once per button and frame.
int ModifierBit(int key) {
    switch (key) {
    case GLFW_KEY_LEFT_CONTROL: case GLFW_KEY_RIGHT_CONTROL: return GLFW_MOD_CONTROL;
    case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT: return GLFW_MOD_SHIFT;
    case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT: return GLFW_MOD_ALT;
    case GLFW_KEY_LEFT_SUPER: case GLFW_KEY_RIGHT_SUPER: return GLFW_MOD_SUPER;
    default: return 0;
    }
}

// Negative codes are dropped: GLFW reports keys it does not know as -1.
void NoteKeyPress(KeyLatch& latch, int key, int mods) {
    if (key >= 0)
        latch.pressedThisFrame.push_back({key, mods});
}

bool HoldButtonPress(ButtonLatch& latch, int button) {
    if (button < 0 || button >= ButtonLatch::kButtons)
        return false;
    // A press also waits while earlier ones do, so none overtakes another.
    if (latch.pressesThisFrame[button] > 0 || latch.waiting[button] > 0 || latch.shownDown[button]) {
        ++latch.waiting[button];
        return true;
    }
    ++latch.pressesThisFrame[button];
    return false;
}

// Two presses before one frame leave one forwarded and one waiting. That frame shows the button
// down, the next shows it up, and the third shows it down and takes waiting to 0.
bool ShowButtonInFrame(ButtonLatch& latch, int button, bool down) {
    if (button < 0 || button >= ButtonLatch::kButtons)
        return down;
    const bool forwarded = latch.pressesThisFrame[button] > 0;  // this frame shows that press
    latch.pressesThisFrame[button] = 0;
    bool shown = down;
    if (!forwarded && latch.waiting[button] > 0) {
        // Up between two presses, then the press that waited.
        shown = !latch.shownDown[button];
        if (shown)
            --latch.waiting[button];
    }
    latch.shownDown[button] = shown;
    return shown;
}

bool ButtonPressesWaiting(const ButtonLatch& latch) {
    for (int waiting : latch.waiting)
        if (waiting > 0)
            return true;
    return false;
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
