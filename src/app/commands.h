// The page's commands by group, each group in a file of its own, and the pieces of their bodies
// that are worth reaching without a window: request paths, the site address, the image fetch and
// the start-up configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "util/result.h"

namespace app {

struct AppState;

// The whole table the shell dispatches to.
std::vector<Command> command_table();

std::vector<Command> settings_commands();  // read_settings, save_settings
std::vector<Command> account_commands();   // auth_login, auth_logout, auth_restore, auth_me
std::vector<Command> content_commands();   // api_servers, api_news, api_manifest, fetch_image
std::vector<Command> desktop_commands();   // get_config, open_folder, open_site, app_minimize, app_close
std::vector<Command> game_commands();      // launch_game, cancel_launch, game_status, read_game_log, send_crash_report
std::vector<Command> update_commands();    // check_update, install_update

std::string news_path(const std::optional<std::string>& category);
std::string manifest_path(std::string_view build_id);
// A picture from one of the network's hosts as a data address.
[[nodiscard]] Result<std::string> fetch_image(std::string_view address, std::string_view api_base);

nlohmann::json config_object(AppState& state);
// The network's site address for a path the page names; anything but a plain path is dropped.
std::string site_address(std::string_view path);

}  // namespace app
