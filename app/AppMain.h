// Start-up and shutdown of the program: brings the window, the interface
// and the workers up in a fixed order, runs the frame loop, and tears them
// down in the reverse order so users of an object go before the object.
#pragma once

// The whole run. Options: "--capture-frame <png>" writes the frame after
// start-up ("--capture-after <n>" frames, default 5) and quits; a path
// ending ".qfproj" is opened on the first frame. Returns the exit code: 0
// after a normal run, 1 when no window can be opened (no display, no
// OpenGL 3.3), a frame capture fails or the options are wrong, 128 + the
// signal after SIGTERM or SIGINT. A display that goes away ends the process
// from inside Xlib with 1, after the same orderly end (app/DisplayLoss.h).
int RunApp(int argc, char** argv);
