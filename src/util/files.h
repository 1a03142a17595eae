// Files the launcher writes in its data folder, where anyone who can write there may have planted
// a link: each is opened as the file it is, never through a link standing at its name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace util {

// A new, empty file at `path`, open for writing: whatever stood there (a link among them) is
// removed first, never written through.
[[nodiscard]] Result<int> create_replacing(const std::filesystem::path& path, mode_t mode = 0666);

// The plain file at `path`, open for reading and appending; refused when a link, a folder or
// anything else stands at its name.
[[nodiscard]] Result<int> open_to_append(const std::filesystem::path& path);

// The process id that `digits` spells out whole, as a file name made with getpid() carries it;
// nothing for anything else.
std::optional<pid_t> pid_in(std::string_view digits);

// Whether no process has the id `pid` any more.
bool process_gone(pid_t pid);

// Removes, from `folder` alone (not below it), the temporary files that whole-file writes make
// beside their target ("NAME.tmp-PID-N") whose writing process is gone: a write cut off by a kill
// leaves one, and nothing else would ever remove it.
void remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace util
