// Drag-over on X11. GLFW 3.3 answers the XDND messages a drag source sends
// the window (XdndEnter, XdndPosition, XdndLeave, XdndDrop) and reports only
// the drop. The watch sees the same messages as they are read, asks the
// source for the dragged paths (text/uri-list) once per drag, and keeps the
// drag state of UIState (fileDragOver, folderDragOver, videoDragOver,
// dragAltHeld, dragOverWindow, dragX/dragY) that the video area, the side
// tabs and the scenes lane highlight their drop zones by.
// The drop itself still arrives through GLFW's drop callback.
//
// How it sees without taking: the watch hooks Xlib's conversion of the
// ClientMessage and SelectionNotify events read from the connection, so it
// notes every XDND message whoever reads it (its own wait, GLFW's poll, an
// Xlib call of the frame); GLFW still gets and answers each one. The frame
// loop waits for the X connection itself (WaitWindowEvents), lets GLFW poll,
// then works off what was noted. No message is lost to GLFW's poll, not
// even an XdndLeave, which a source sends at any moment. Off X11 (or before
// StartXdndWatch) waiting is GLFW's own and no drag state is kept.
#pragma once

struct GLFWwindow;

// Starts the watch on the program's main window (after the window exists).
void StartXdndWatch(GLFWwindow* window);

// Waits up to timeoutSeconds for window events (0: does not wait) or a
// WakeFrameLoop from another thread, lets GLFW handle every event, then
// works off the XDND messages read meanwhile.
void WaitWindowEvents(double timeoutSeconds);

// Whether WakeFrameLoop ends a wait (the watch waits itself): only then may
// an idle loop wait long.
bool WindowWaitWakes();

// A drag is over the window: the frame loop keeps drawing.
bool XdndDragOver();

// Whether Alt was held at the drop, as the drag's hint showed it (the
// source holds the keyboard during a drag, so the window's own key state
// never sees it): false when no drag was watched, and then the window's
// keys tell.
bool XdndDropAltHeld(bool& altHeld);
