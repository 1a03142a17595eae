// Text helpers shared by every module: UTF-8 validation and lossy decoding, path to text,
// trimming of white space and ASCII case folding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

bool is_utf8(std::string_view bytes);
// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The one way a path becomes text.
std::string path_text(const std::filesystem::path& path);

// Removes Unicode white space at both ends (ASCII blanks, tabs, line breaks, NBSP and the like).
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);

// An environment variable that is set, valid UTF-8 and not blank; its value untrimmed.
std::optional<std::string> env_present(const char* name);

}  // namespace util
