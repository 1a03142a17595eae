// What the screen shows of a window, now or frame by frame from the moment the X server maps it,
// looked at from outside the program that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Frame {
    std::chrono::milliseconds after_map{};  // when it was grabbed, for a window watched from its mapping
    int width = 0;
    int height = 0;
    int depth = 0;                      // of the window's visual: 32 where it can be transparent
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row, as the screen shows them
    std::uint32_t beside = 0;           // the screen just left of the window's top-left corner

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Whether a compositing manager has taken the screen within `limit`; toolkits look for one when
// they open a window.
bool compositor_running(std::chrono::milliseconds limit);

// What the screen shows in the area of the X window `window` now.
std::optional<Frame> screen_at(unsigned long window);

// Runs `start` (which starts the window's program) while watching the screen for a top-level
// window titled `title` to be mapped; from that moment on grabs the screen in the window's area
// every `every` for `span` and hands each grab to `look`. The number of grabs: 0 when no such
// window was mapped within `limit`.
int watch_after_map(const std::string& title, const std::function<void()>& start, std::chrono::milliseconds span,
                    std::chrono::milliseconds every, const std::function<void(const Frame&)>& look,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testing_support
