#include "app/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/settings.h"
#include "app/shell.h"
#include "app/state.h"
#include "constants.h"
#include "launch/game_process.h"
#include "util/files.h"
#include "util/paths.h"
#include "update.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The application context carries the whole asset table; it is built where a deep stack is sure.
void on_big_stack(std::function<void()> work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            (*static_cast<std::function<void()>*>(data))();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start the context thread: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
}

[[noreturn]] void stop(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

void clean_up_after_earlier_runs() {
    // Argument files of games started by a launcher that has since ended; each holds a ticket.
    launch::remove_stale_arg_files();
    // Every folder the launcher writes whole files into: the settings in the data folder, the
    // server list, the first-run files and the configuration backups of each instance, the
    // version descriptions and the processors' marker of each version, and the asset indexes.
    const fs::path data = util::app_dir();
    util::remove_stale_temp_files(data);
    util::remove_stale_temp_files(data, "assets/indexes");
    for (const std::string& version : util::folders_in(data, "versions"))
        util::remove_stale_temp_files(data, fs::path("versions") / version);
    for (const std::string& instance : util::folders_in(data, "instances")) {
        util::remove_stale_temp_files(data, fs::path("instances") / instance);
        util::remove_stale_temp_files(data, fs::path("instances") / instance / "config-backup", true);
    }
}

void run() {
    update::cleanup_old();
    clean_up_after_earlier_runs();
    const nlohmann::json settings = load_settings();
    // Lives until the process ends: blocking commands and the game's watcher may still hold it
    // when the window closes.
    auto* state = new AppState(settings_api_base(settings));
    auto* dispatcher = new Dispatcher(command_table());

    Result<ShellConfig> config = fail("not built");
    try {
        on_big_stack([&] { config = shell_config(page_assets(), icon_assets()); });
    } catch (const std::exception& e) {
        stop(e.what());
    }
    if (!config) stop(fmt::format("failed to build the application context: {}", config.error()));

    // The toolkit sees the program's name alone, never the command line.
    int argc = 1;
    char name[] = "quellan_launcher";
    char* args[] = {name, nullptr};
    char** argv = args;
    g_set_prgname(config->app_id.c_str());
    if (!gtk_init_check(&argc, &argv)) stop(fmt::format("error while running {} launcher: cannot open the display", constants::brand));

    auto* shell = new Shell(std::move(*config), *state, *dispatcher);
    shell->open();
    shell->run();
    // Whatever still runs (a blocking command, a game's watcher) ends with the process.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace app
