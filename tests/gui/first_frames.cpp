// Apart from the tests: X11's headers define macros (None, Status) that clash with GoogleTest's.
#include "first_frames.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

bool titled(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return false;
    const bool same = title == name;
    XFree(name);
    return same;
}

// The next event within `limit`, if any.
bool next_event(Display* display, XEvent& event, Clock::time_point deadline) {
    while (!XPending(display)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
    XNextEvent(display, &event);
    return true;
}

// What the screen shows in the window's area now, with the pixel just left of it.
bool grab(Display* d, Window window, Frame& frame) {
    XWindowAttributes attributes;
    Window child = 0;
    int x = 0;
    int y = 0;
    if (!XGetWindowAttributes(d, window, &attributes) || !XTranslateCoordinates(d, window, attributes.root, 0, 0, &x, &y, &child))
        return false;
    // The root shows what the player sees: a compositor paints the windows it redirects there.
    XImage* image = XGetImage(d, attributes.root, x - 1, y, attributes.width + 1, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    frame.width = attributes.width;
    frame.height = attributes.height;
    frame.depth = attributes.depth;
    frame.beside = XGetPixel(image, 0, 0) & 0xFFFFFF;
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height);
    for (int row = 0; row < frame.height; ++row)
        for (int column = 0; column < frame.width; ++column)
            frame.pixels[static_cast<std::size_t>(row) * frame.width + column] = XGetPixel(image, column + 1, row) & 0xFFFFFF;
    XDestroyImage(image);
    return true;
}

}  // namespace

std::optional<Frame> screen_at(unsigned long window) {
    std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
    Frame frame;
    if (!display || !grab(display.get(), window, frame)) return std::nullopt;
    return frame;
}

bool compositor_running(std::chrono::milliseconds limit) {
    std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return false;
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display.get()));
    const Atom owned = XInternAtom(display.get(), selection.c_str(), False);
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (XGetSelectionOwner(display.get(), owned)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int watch_after_map(const std::string& title, const std::function<void()>& start, std::chrono::milliseconds span,
                    std::chrono::milliseconds every, const std::function<void(const Frame&)>& look,
                    std::chrono::milliseconds limit) {
    std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return 0;
    Display* d = display.get();
    // Without a window manager a top-level window is the root's child, and its mapping is one of
    // the root's substructure events.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    start();

    const auto deadline = Clock::now() + limit;
    Window window = 0;
    XEvent event;
    while (!window && next_event(d, event, deadline)) {
        if (event.type == MapNotify && titled(d, event.xmap.window, title)) window = event.xmap.window;
    }
    if (!window) return 0;

    const auto mapped = Clock::now();
    int grabs = 0;
    Frame frame;
    for (auto at = mapped; at < mapped + span; at += every) {
        std::this_thread::sleep_until(at);
        if (!grab(d, window, frame)) break;
        frame.after_map = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mapped);
        look(frame);
        ++grabs;
    }
    return grabs;
}

}  // namespace testing_support
