// Drag-over on X11 (see XdndWatch.h for the protocol and how the watch
// reads GLFW's messages without taking them).
#include "app/XdndWatch.h"

#include "app/MainWindow.h"
#include "model/UIState.h"
#include "platform/DropTarget.h"
#include "platform/LoopWake.h"

#include <GLFW/glfw3.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <poll.h>

// GLFW's X11 native access, declared as glfw3native.h declares it: that
// header also pulls in XRandR's headers for its monitor functions, which the
// watch does not use.
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

// Xlib's hook on turning an event read from the connection into an XEvent,
// declared as Xlibint.h declares it: that header also brings Xlib's internal
// macros, which nothing here wants.
using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
extern "C" WireToEvent XESetWireToEvent(Display* display, int eventNumber, WireToEvent proc);

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

namespace {

// The XDND messages read from the connection since the watch last worked
// them off. Noted by the hook on Xlib's conversion, which may not call Xlib,
// so the notes are worked off after GLFW's poll.
struct XdndNotes {
    bool entered = false, left = false, dropped = false, pathsArrived = false;
    bool moved = false;
    int rootX = 0, rootY = 0;
    Time time = CurrentTime;
};

struct XdndWatch {
    Display* display = nullptr;
    Window window = 0;
    Atom enter = 0, position = 0, leave = 0, drop = 0, selection = 0, uriList = 0, pathsProperty = 0;
    bool dragOver = false;      // between Enter (or a first Position) and Leave or Drop
    bool pathsAsked = false;    // the source was asked for this drag's paths
    bool pathsRead = false;     // and its answer has been read
    bool dragSeen = false;      // a drag entered since the watch started
    bool altHeld = false;       // Alt at the last position of the last drag, as its hint showed it
    XdndNotes notes;            // read since the last pass
    WireToEvent clientMessage = nullptr, selectionNotify = nullptr;  // Xlib's own conversions
};
XdndWatch gXdnd;

void NoteXdnd(const XEvent& event) {
    XdndNotes& notes = gXdnd.notes;
    if (event.type == ClientMessage && event.xclient.window == gXdnd.window) {
        const Atom type = event.xclient.message_type;
        if (type == gXdnd.enter) {
            notes.entered = true;
            notes.left = notes.dropped = false;
        } else if (type == gXdnd.position) {
            notes.moved = true;
            notes.rootX = static_cast<int>((event.xclient.data.l[2] >> 16) & 0xFFFF);
            notes.rootY = static_cast<int>(event.xclient.data.l[2] & 0xFFFF);
            notes.time = static_cast<Time>(event.xclient.data.l[3]);
        } else if (type == gXdnd.leave) {
            notes.left = true;
        } else if (type == gXdnd.drop) {
            notes.dropped = true;
        }
    } else if (event.type == SelectionNotify && event.xselection.requestor == gXdnd.window &&
               event.xselection.property == gXdnd.pathsProperty) {
        notes.pathsArrived = true;
    }
}

// Every ClientMessage and SelectionNotify read from the connection, whoever
// reads it (the watch's wait, GLFW's poll, any Xlib call of the frame), is
// made by Xlib's own conversion, then noted; GLFW gets the event as before.
template <WireToEvent XdndWatch::*own>
Bool ConvertAndNote(Display* display, XEvent* event, xEvent* wire) {
    const WireToEvent convert = gXdnd.*own;
    const Bool made = convert ? convert(display, event, wire) : False;
    if (made)
        NoteXdnd(*event);
    return made;
}

// Puts the hook before Xlib's conversion of one event type (once: a second
// start keeps the conversion found the first time).
template <WireToEvent XdndWatch::*own>
void HookConversion(Display* display, int eventType) {
    const WireToEvent previous = XESetWireToEvent(display, eventType, ConvertAndNote<own>);
    if (previous != ConvertAndNote<own>)
        gXdnd.*own = previous;
}

void ClearDragState(UIState& ui) {
    ui.timeline.fileDragOver = ui.timeline.folderDragOver = ui.timeline.videoDragOver = ui.timeline.dragOverWindow = false;
    ui.timeline.dragAltHeld = false;
}

// The dragged paths, as the source converted them into our property. False
// while the property is not there yet: the answer's SelectionNotify can land
// between our look at the queue and GLFW's poll, which swallows it, so an
// asked drag looks for the property itself on every pass until it is read.
bool ReadOfferedPaths(UIState& ui) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(gXdnd.display, gXdnd.window, gXdnd.pathsProperty, 0, LONG_MAX / 4, True,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
    std::string text;
    if (status == Success && data && format == 8)
        text.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    if (status != Success || type == None)
        return false;
    gXdnd.pathsRead = true;
    if (!gXdnd.dragOver)
        return true;
    DroppedItems kinds;
    ClassifyDrop(PathsFromUriList(text), false, kinds);
    ui.timeline.fileDragOver = !kinds.audioFiles.empty();
    ui.timeline.folderDragOver = !kinds.folders.empty();
    ui.timeline.videoDragOver = !kinds.videoPath.empty();
    return true;
}

void WorkOffNotes(const XdndNotes& notes) {
    UIState& ui = gUIState;
    if (notes.entered && !notes.left && !notes.dropped) {
        gXdnd.dragOver = true;
        gXdnd.pathsAsked = gXdnd.pathsRead = false;
        gXdnd.dragSeen = true;
        gXdnd.altHeld = false;
        ClearDragState(ui);
    }
    if (notes.moved && !notes.left && !notes.dropped) {
        gXdnd.dragOver = true;
        ui.timeline.dragOverWindow = true;
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(gXdnd.display, DefaultRootWindow(gXdnd.display), gXdnd.window, notes.rootX, notes.rootY,
                              &x, &y, &child);
        const float scale = gMainWindow.uiScale > 0.0f ? gMainWindow.uiScale : 1.0f;
        ui.timeline.dragX = static_cast<float>(x) / scale;
        ui.timeline.dragY = static_cast<float>(y) / scale;
        // The source holds the pointer: its buttons and keys are read from
        // the server.
        Window root = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (XQueryPointer(gXdnd.display, gXdnd.window, &root, &child, &rx, &ry, &wx, &wy, &mask))
            ui.timeline.dragAltHeld = (mask & Mod1Mask) != 0;
        gXdnd.dragSeen = true;
        gXdnd.altHeld = ui.timeline.dragAltHeld;
        if (!gXdnd.pathsAsked) {
            gXdnd.pathsAsked = true;
            XConvertSelection(gXdnd.display, gXdnd.selection, gXdnd.uriList, gXdnd.pathsProperty, gXdnd.window,
                              notes.time);
            XFlush(gXdnd.display);
        }
    }
    if (notes.pathsArrived || (gXdnd.dragOver && gXdnd.pathsAsked && !gXdnd.pathsRead))
        ReadOfferedPaths(ui);
    if (notes.left || notes.dropped) {
        gXdnd.dragOver = false;
        gXdnd.pathsAsked = gXdnd.pathsRead = false;
        ClearDragState(ui);
    }
}

// Works off what was read since the last pass. The notes are taken first:
// the Xlib calls of the work may read more, noted for the next pass.
void WorkOffReadMessages() {
    const XdndNotes notes = std::exchange(gXdnd.notes, XdndNotes{});
    WorkOffNotes(notes);
}

} // namespace

void StartXdndWatch(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    if (!display || !window)
        return;
    gXdnd.display = display;
    gXdnd.window = glfwGetX11Window(window);
    gXdnd.enter = XInternAtom(display, "XdndEnter", False);
    gXdnd.position = XInternAtom(display, "XdndPosition", False);
    gXdnd.leave = XInternAtom(display, "XdndLeave", False);
    gXdnd.drop = XInternAtom(display, "XdndDrop", False);
    gXdnd.selection = XInternAtom(display, "XdndSelection", False);
    gXdnd.uriList = XInternAtom(display, "text/uri-list", False);
    gXdnd.pathsProperty = XInternAtom(display, "QUILLFEN_DRAGGED_PATHS", False);
    HookConversion<&XdndWatch::clientMessage>(display, ClientMessage);
    HookConversion<&XdndWatch::selectionNotify>(display, SelectionNotify);
}

void WaitWindowEvents(double timeoutSeconds) {
    if (!gXdnd.display) {
        if (timeoutSeconds > 0.0)
            glfwWaitEventsTimeout(timeoutSeconds);
        else
            glfwPollEvents();
        return;
    }
    if (timeoutSeconds > 0.0 && XPending(gXdnd.display) == 0) {
        // Input or a wake from another thread ends the wait.
        pollfd p[2] = {{ConnectionNumber(gXdnd.display), POLLIN, 0}, {FrameLoopWakeFd(), POLLIN, 0}};
        ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(std::ceil(timeoutSeconds * 1000.0)));
    }
    DrainFrameLoopWake();
    glfwPollEvents();
    WorkOffReadMessages();
}

bool XdndDragOver() { return gXdnd.dragOver; }

bool XdndDropAltHeld(bool& altHeld) {
    if (!gXdnd.display || !gXdnd.dragSeen)
        return false;
    altHeld = gXdnd.altHeld;
    return true;
}

bool WindowWaitWakes() { return gXdnd.display && FrameLoopWakeFd() >= 0; }
