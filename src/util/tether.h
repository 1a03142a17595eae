// Programs the launcher runs for its own work (the installer's processors, a Java's version
// check) must not outlive it: a launcher whose window was closed mid-way would leave them writing
// into a data folder that the next launcher is already working in. The game is not one of them.
#pragma once

#include <sys/types.h>

namespace util {

// To be called in a freshly forked child, before it runs its program: the child is killed when
// the thread that forked it ends, and ends at once when its parent `parent` (the pid taken before
// the fork) has already gone. Only async-signal-safe calls, as a child of a threaded process needs.
void end_with_parent(pid_t parent) noexcept;

}  // namespace util
