#include "util/tether.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace util {

void end_with_parent(pid_t parent) noexcept {
    // The signal is tied to the forking thread, so that thread has to live until the child has
    // ended: every caller waits for its child on the thread that started it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
    // A parent that died before the line above was never noticed: the child now has another one.
    if (::getppid() != parent) ::_exit(127);
}

}  // namespace util
