// The game's command line: memory, the player's system properties, the version descriptions'
// arguments with their placeholders filled in, the main class and the join of the target server;
// and the argument file through which that list reaches Java without standing on the process line.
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
#include "util/result.h"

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

// The game's whole argument list in a file that Java reads with "@file", readable by its owner
// only, in the launcher's own folder under XDG_RUNTIME_DIR (else a private temporary folder).
// The file is removed when the object goes.
class ArgFile {
public:
    [[nodiscard]] static Result<ArgFile> create(const std::vector<std::string>& args);

    ArgFile(ArgFile&& other) noexcept;
    ArgFile& operator=(ArgFile&& other) noexcept;
    ArgFile(const ArgFile&) = delete;
    ArgFile& operator=(const ArgFile&) = delete;
    ~ArgFile();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ArgFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// What the Java program is started with: "@file" and the file that it names, or, for a Java 8
// runtime (which reports the major 1 and cannot read argument files), the list itself.
struct JavaArgs {
    std::vector<std::string> argv;
    std::optional<ArgFile> file;
};
[[nodiscard]] Result<JavaArgs> java_args(const std::vector<std::string>& args, std::uint32_t java_major);

// Removes the argument files that a launcher which ended while its game still ran left behind.
void remove_stale_arg_files();

}  // namespace launch
