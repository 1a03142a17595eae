#include "app/commands.h"

#include "app/settings.h"

namespace app {

std::vector<Command> command_table() {
    std::vector<Command> table;
    for (auto group : {settings_commands, account_commands, content_commands, desktop_commands, game_commands,
                       update_commands}) {
        auto commands = group();
        table.insert(table.end(), std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
    }
    return table;
}

std::vector<Command> settings_commands() {
    return {
        {"read_settings", Runs::direct, {}, [](Host&, const Args&) -> Reply { return load_settings(); }},
        {"save_settings", Runs::direct, {{"settings", Arg::value}},
         [](Host& host, const Args& args) { return save_settings(host.state(), args.value("settings")); }},
    };
}

}  // namespace app
