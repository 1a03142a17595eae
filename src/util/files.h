// Files the launcher writes in its data folder, where anyone who can write there may have planted
// a link: each is opened as the file it is, never through a link standing at its name.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include "util/result.h"

namespace util {

// A new, empty file at `path`, open for writing: whatever stood there (a link among them) is
// removed first, never written through.
[[nodiscard]] Result<int> create_replacing(const std::filesystem::path& path, mode_t mode = 0666);

// The plain file at `path`, open for reading and appending; refused when a link, a folder or
// anything else stands at its name.
[[nodiscard]] Result<int> open_to_append(const std::filesystem::path& path);

}  // namespace util
