// The launcher program as a player meets it: started with no arguments in this test's session
// (the sandbox's HOME, the private session bus with its keyring, the X server of xvfb-run), its
// window found on the screen and worked from outside with xdotool, looked at with ImageMagick.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// A place in the window, in pixels from its top left corner.
struct Point {
    int x = 0;
    int y = 0;
};

struct Colour {
    int r = 0, g = 0, b = 0;
    // Each channel within `tolerance` of the other's.
    bool near(const Colour& other, int tolerance = 24) const;
};

// Polls `done` every 100 ms until it holds or `limit` passes; false on time-out.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

class Launcher {
public:
    // Starts the program and waits until its window is on the screen. `env` adds to (or
    // replaces in) the test's environment; the program's output goes to "<shots>/launcher-N.log".
    explicit Launcher(std::vector<std::pair<std::string, std::string>> env = {});
    // Ends the program when it still runs.
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    pid_t pid() const { return pid_; }

    // A left click at a place of the window; the pointer then rests in a corner of the screen,
    // so no hover effect or tooltip stays in the picture.
    void click(Point at);
    // Typing and keys go to the window that has the keyboard focus: the launcher's.
    void type(std::string_view text);
    void key(std::string_view keys);

    // The colour at a place of the window, as the screen shows it now.
    Colour colour_at(Point at) const;
    bool shows(Point at, const Colour& colour, int tolerance = 24) const {
        return colour_at(at).near(colour, tolerance);
    }
    // The whole screen as "<shots>/NN-name.png", numbered in the order taken.
    std::filesystem::path screenshot(std::string_view name) const;

    // The program's exit status once it has ended within `limit`, else nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // What the program wrote to its standard output and standard error so far.
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string window_;
    Point origin_;
    std::filesystem::path log_;
};

// The folder of this test's screenshots and logs: e2e-shots/<suite>.<test> of the build folder.
std::filesystem::path shots_dir();

}  // namespace testing_support
