// Whole-file reads and writes of the installer steps and the settings, failing with the operating
// system's own error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace install {

// Written beside the path under a temporary name (0666 before the umask), flushed to the disk and
// renamed over it, so a torn write never replaces what was there.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace install
