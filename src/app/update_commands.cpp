// The self-update commands: the check the page runs at boot, and the installation that downloads
// the new launcher, puts it in place and ends this process so the new one takes over.
#include <glib.h>

#include "app/commands.h"
#include "app/state.h"
#include "update.h"
#include "util/data_lock.h"

namespace app {

namespace {

Reply install_update(Host& host) {
    AppState& state = host.state();
    state.cancel->store(false);
    // Two launchers updating at once would resume each other's partial file while it is still
    // being written, and both would put a launcher in place: the later one waits here, as a launch
    // does, and may be cancelled meanwhile.
    const util::DataLock lock = TRY(util::DataLock::take(*state.cancel, {}));
    const auto file = TRY(update::download(state.api.base(), *state.cancel,
                                 [&host](std::uint64_t done, std::uint64_t total, std::uint64_t bytes, std::uint64_t bytes_total) {
                                     host.emit("update-progress",
                                               {{"done", done}, {"total", total}, {"bytes", bytes}, {"bytesTotal", bytes_total}});
                                 }));
    TRY(update::apply(file));
    // The new launcher is already starting; closing the window ends this one with status 0.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            static_cast<Host*>(data)->close();
            return G_SOURCE_REMOVE;
        },
        &host);
    return nullptr;
}

}  // namespace

std::vector<Command> update_commands() {
    return {
        {"check_update", Runs::blocking, {}, [](Host& host, const Args&) { return update::check(host.state().api.base()); }},
        {"install_update", Runs::blocking, {}, [](Host& host, const Args&) { return install_update(host); }},
    };
}

}  // namespace app
