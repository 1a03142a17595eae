// Where the launcher keeps its files: the data folder (environment override, portable folder,
// home folder with the move of the older folder name), the launcher's own file, the members
// other modules share, and the path operations that keep outside names inside their folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Looked up afresh at every call; never creates the folder.
std::filesystem::path app_dir();
// The AppImage file when the launcher runs from one, else the running executable.
std::optional<std::filesystem::path> launcher_file();
// "Duskmere-data" beside the launcher file when a "portable.flag" file lies there.
std::optional<std::filesystem::path> portable_dir();

// HOME when set and not empty, else the account's home directory; nothing when neither gives one.
std::optional<std::filesystem::path> home_folder();

std::filesystem::path instance_dir(std::string_view name);
std::filesystem::path versions_dir();
std::filesystem::path assets_dir();

// One path segment made of ASCII letters, digits, "-", "." and "_": every other character (and
// every byte that is not valid UTF-8) becomes one "_", dots at both ends go, "" becomes "server".
std::string sanitize_segment(std::string_view text);

// `base` joined with a relative path from a manifest ("\" read as "/"), refused when it is empty,
// absolute, holds "..", starts with "." or holds a NUL byte.
[[nodiscard]] Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_secs(std::chrono::system_clock::time_point time);
std::uint64_t now_secs();

}  // namespace util
