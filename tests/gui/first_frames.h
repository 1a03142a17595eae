// What the screen shows of a window from the moment the X server maps it, frame by frame, looked
// at from outside the program that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct Frame {
    std::chrono::milliseconds after_map{};
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Runs `start` (which starts the window's program) while watching the screen for a top-level
// window titled `title` to be mapped; from that moment on grabs the window's area every `every`
// for `span` and hands each grab to `look`. The number of grabs: 0 when no such window was mapped
// within `limit`.
int watch_after_map(const std::string& title, const std::function<void()>& start, std::chrono::milliseconds span,
                    std::chrono::milliseconds every, const std::function<void(const Frame&)>& look,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testing_support
