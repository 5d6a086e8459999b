// Which key releases wait for the next frame. Dear ImGui 1.86 has no input
// queue: a key pressed and released between two frames would never be seen,
// and the frame reads Ctrl, Shift and Alt as they are while it runs. So a
// release waits until the frame after its press has been drawn, and so does
// the release of a modifier that was held when such a key went down: Ctrl
// let go before S (a quick hand, or xdotool) still makes Ctrl+S.
#pragma once

#include <vector>

struct KeyLatch {
    struct Pressed {
        int key, mods;  // GLFW key code; the GLFW modifier bits held as it went down
    };
    std::vector<Pressed> pressedThisFrame;  // emptied when a frame starts
    long long framePresses = 0;             // presses frames have taken in so far (the window report's)
};

// GLFW's modifier bit for a modifier key, 0 for any other key.
int ModifierBit(int key);

void NoteKeyPress(KeyLatch& latch, int key, int mods);

// Whether the release of key must wait for the frame to be drawn.
bool HoldKeyRelease(const KeyLatch& latch, int key);
