// The game's command line: memory, the player's system properties, the version descriptions'
// arguments with their placeholders filled in, the main class and the join of the target server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/types.h"

namespace launch {

// Placeholder name (without "${" and "}") to its value.
using Vars = std::map<std::string, std::string, std::less<>>;

struct Command {
    std::vector<std::string> args;  // without the Java program itself
    std::string version_name;
};

// Never fails; its only side effect is creating the version's natives folder.
Command build_command(const install::Vanilla& vanilla, const std::filesystem::path& instance_dir,
                      std::string_view player_name, std::string_view player_uuid, std::string_view ticket,
                      std::string_view host, std::string_view server_name,
                      const std::optional<install::Loader>& loader, std::uint32_t memory_mb, std::uint16_t port);

// The arguments of one "/arguments/jvm" or "/arguments/game" array (null when absent), rules judged.
std::vector<std::string> collect_args(const nlohmann::json& value, const Vars& vars);

// Every "${name}" of the table replaced by its value; unknown placeholders stay as they are.
// Substituted values are not scanned again, so a player name that reads like a placeholder stays.
std::string substitute(std::string_view text, const Vars& vars);

}  // namespace launch
