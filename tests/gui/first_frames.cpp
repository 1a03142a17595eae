// Apart from the tests: X11's headers define macros (None, Status) that clash with GoogleTest's.
#include "first_frames.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <memory>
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

}  // namespace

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
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, window, &attributes)) break;
        XImage* image = XGetImage(d, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) break;
        frame.after_map = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mapped);
        frame.width = attributes.width;
        frame.height = attributes.height;
        frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x)
                frame.pixels[static_cast<std::size_t>(y) * frame.width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
        XDestroyImage(image);
        look(frame);
        ++grabs;
    }
    return grabs;
}

}  // namespace testing_support
