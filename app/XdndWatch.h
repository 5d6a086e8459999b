// Drag-over on X11. GLFW 3.3 answers the XDND messages a drag source sends
// the window (XdndEnter, XdndPosition, XdndLeave, XdndDrop) and reports only
// the drop. The watch looks at the same messages before GLFW handles them,
// asks the source for the dragged paths (text/uri-list) once per drag, and
// keeps the drag state of UIState (fileDragOver, folderDragOver,
// videoDragOver, dragAltHeld, dragOverWindow, dragX/dragY) that the video
// area, the side tabs and the scenes lane highlight their drop zones by.
// The drop itself still arrives through GLFW's drop callback.
//
// How it looks without taking: the frame loop waits for the X connection
// itself (WaitWindowEvents), then walks Xlib's event queue with a predicate
// that records the XDND messages and answers "no" to every event, so the
// queue is left whole for GLFW's poll right after. A source sends its next
// XdndPosition only after GLFW's XdndStatus reply, so each one is in the
// queue when the watch looks. Off X11 (or before StartXdndWatch) waiting is
// GLFW's own and no drag state is kept.
#pragma once

struct GLFWwindow;

// Starts the watch on the program's main window (after the window exists).
void StartXdndWatch(GLFWwindow* window);

// Waits up to timeoutSeconds for window events (0: does not wait) or a
// WakeFrameLoop from another thread, notes the XDND messages among the
// events, then lets GLFW handle every event.
void WaitWindowEvents(double timeoutSeconds);

// Whether WakeFrameLoop ends a wait (the watch waits itself): only then may
// an idle loop wait long.
bool WindowWaitWakes();

// A drag is over the window: the frame loop keeps drawing.
bool XdndDragOver();
