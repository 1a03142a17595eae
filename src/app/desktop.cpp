// The commands of the page's frame and its outward links: the start-up configuration, the data
// or log folder in the file manager, a page of the network's site in the browser, and the
// frameless window's minimise and close.
#include <glib.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/state.h"
#include "constants.h"
#include "update.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Started and left to itself: its exit status means nothing to us.
Reply xdg_open(const std::string& target) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, nullptr, &error)) {
        std::string text = error->message;
        g_error_free(error);
        return fail(std::move(text));
    }
    return nullptr;
}

Reply open_folder(AppState& state, std::string_view kind) {
    fs::path folder = util::app_dir();
    if (kind == "logs") {
        if (auto game = state.last_game_copy(); game && game->log.has_parent_path()) folder = game->log.parent_path();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return xdg_open(folder.string());
}

}  // namespace

json config_object(AppState& state) {
    return {
        {"brand", constants::brand},
        {"domain", constants::domain},
        {"version", constants::version},
        {"apiBase", state.api.base()},
        {"defaultApiBase", fmt::format("https://{}", constants::domain)},
        {"devApiBase", constants::dev_api_base},
        {"appDir", util::path_text(util::app_dir())},
        {"platform", "linux"},
        {"debug", false},
        {"portable", util::portable_dir().has_value()},
        {"installKind", update::platform_key()},
        {"autoplay", nullptr},
    };
}

std::string site_address(std::string_view path) {
    std::string kept;
    for (char c : path)
        if (g_ascii_isalnum(c) || c == '/' || c == '-' || c == '_') kept += c;
    std::string_view rest = kept;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return fmt::format("https://{}/{}", constants::domain, rest);
}

std::vector<Command> desktop_commands() {
    return {
        {"get_config", Runs::direct, {}, [](Host& host, const Args&) -> Reply { return config_object(host.state()); }},
        {"open_folder", Runs::direct, {{"kind", Arg::text}},
         [](Host& host, const Args& args) { return open_folder(host.state(), args.text("kind")); }},
        {"open_site", Runs::direct, {{"path", Arg::text}},
         [](Host&, const Args& args) { return xdg_open(site_address(args.text("path"))); }},
        {"app_minimize", Runs::direct, {},
         [](Host& host, const Args&) -> Reply {
             host.minimize();
             return nullptr;
         }},
        {"app_close", Runs::direct, {},
         [](Host& host, const Args&) -> Reply {
             host.close();
             return nullptr;
         }},
    };
}

}  // namespace app
