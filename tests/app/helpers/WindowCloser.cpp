// Asks the windows of one process to close, the way a window manager does when the user clicks
// a window's close button: a WM_DELETE_WINDOW client message to every mapped top-level window
// whose _NET_WM_PID is that process and which takes part in that protocol.
//
//   app_WindowCloser PID      exit status 0 when at least one window was asked, 1 when none
//                             was found, 2 when the display cannot be opened

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long windowPid(Display *display, Window window, Atom pidAtom)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = long(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

bool takesDelete(Display *display, Window window, Atom deleteAtom)
{
    Atom *protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        for (int i = 0; i < count; ++i)
            found = found || protocols[i] == deleteAtom;
        XFree(protocols);
    }
    return found;
}

void collect(Display *display, Window window, std::vector<Window> &all)
{
    Window root = 0, parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i) {
        all.push_back(children[i]);
        collect(display, children[i], all);
    }
    if (children)
        XFree(children);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const long pid = std::strtol(argv[1], nullptr, 10);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("cannot open the display\n", stderr);
        return 2;
    }
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);

    std::vector<Window> windows;
    collect(display, DefaultRootWindow(display), windows);
    int asked = 0;
    for (const Window window : windows) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
            continue;
        if (windowPid(display, window, pidAtom) != pid || !takesDelete(display, window, deleteAtom))
            continue;
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocolsAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(deleteAtom);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        ++asked;
    }
    XFlush(display);
    XCloseDisplay(display);
    std::printf("asked %d\n", asked);
    return asked > 0 ? 0 : 1;
}
