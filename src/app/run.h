// Start-up: settings, the API base they choose, the one application state, the command table,
// the application context built on a thread of its own, then the window's event loop.
#pragma once

namespace app {

// Ends the process: status 0 when the window closes, 101 when the shell cannot start.
[[noreturn]] void run();

}  // namespace app
