// Start-up: settings, the API base they choose, the one application state, the command table,
// the application context built on a thread of its own, then the window's event loop.
#pragma once

namespace app {

// What earlier launchers left when they were closed or killed mid-way: argument files of games
// whose launcher has ended, and the temporary files of whole-file writes cut short. Anything a
// launcher still running is working on stays.
void clean_up_after_earlier_runs();

// Ends the process: status 0 when the window closes, 101 when the shell cannot start.
[[noreturn]] void run();

}  // namespace app
