// A lost display ends the program in order (see DisplayLoss.h).
#include "app/DisplayLoss.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <unistd.h>

namespace {

int (*gEndWithoutDisplay)() = nullptr;

// Xlib calls this once the connection is gone; returning would let Xlib
// call exit(). A second loss during the end (a call that still reached for
// the display) leaves at once: the end has run as far as it could.
int OnDisplayConnectionLost(Display*) {
    static bool ending = false;
    int code = 1;
    if (!ending) {
        ending = true;
        if (gEndWithoutDisplay) code = gEndWithoutDisplay();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

} // namespace

void InstallDisplayLossHandler(int (*end)()) {
    gEndWithoutDisplay = end;
    XSetIOErrorHandler(&OnDisplayConnectionLost);
}
