// A display that goes away under the program: the X server ended (a logout,
// a crashed server, a dropped remote display). Xlib's own answer is to print
// "X connection to :N broken" and call exit(), which runs the global
// destructors while the program's threads still run: a joinable thread
// among them takes the process down with SIGABRT, and the unsaved work and
// the project's lock are left as a crash leaves them.
//
// Here the lost connection ends the program as SIGTERM does: `end` runs the
// part of the orderly end that needs no display (the recovery copy, the
// lock, every worker joined), then the process leaves without returning
// into Xlib and without the global destructors, with the code `end` gives.
#pragma once

// Installs the handler (after glfwInit, once). `end` runs on the thread
// whose X call found the connection gone (the UI thread: only it talks to
// the display) and must not touch the display or its GL context.
void InstallDisplayLossHandler(int (*end)());
