// Which key releases and mouse presses wait for the next frame. Dear ImGui 1.86 has no input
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

// The same for mouse buttons, whose presses the back-end keeps one per
// button between frames: a second press in the frame of the first (a quick
// double-click while a frame is slow) or right after a frame that showed the
// button down would merge into one click. Such a press waits; the frames
// after show the button up and then down again, one press at a time.
struct ButtonLatch {
    static constexpr int kButtons = 5;
    int pressesThisFrame[kButtons] = {};  // presses handed to the back-end since the frame began
    int waiting[kButtons] = {};           // presses held back for the frames to come
    bool shownDown[kButtons] = {};        // what the last frame showed
};

// A press from the window system: true when it must wait (it is counted
// then), false when the back-end may take it now.
bool HoldButtonPress(ButtonLatch& latch, int button);
// What the frame shows of `button`, given what the back-end made of it
// (`down`): a waiting press after a frame with the button up. Starts the
// latch's next frame.
bool ShowButtonInFrame(ButtonLatch& latch, int button, bool down);
// Whether presses wait for frames to come.
bool ButtonPressesWaiting(const ButtonLatch& latch);
