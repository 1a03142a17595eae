// Whole-file reads and writes of the installer steps, failing with the operating system's own
// error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace install {

// Created (0666 before the umask) or truncated, then written in one go.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Nothing when the file cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace install
