// Files the launcher writes in its data folder, where anyone who can write there may have planted
// a link: each is opened as the file it is, never through a link standing at its name.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;

// The folder `name` in the open folder `at` (or AT_FDCWD) as the folder it is: nothing when a
// link, or anything but a folder, stands at the name.
Folder open_folder(int at, const char* name);

// Removes the temporary files that whole-file writes make beside their target ("NAME.tmp-PID-N")
// whose writing process is gone: a write cut off by a kill leaves one, and nothing else would
// ever remove it. They are looked for in the folder `rel` below `base` alone, or with `tree` in
// every folder under it as well. `base` is taken as it is named; below it each folder is entered
// as the folder it is, never through a link, so whatever a link there leads to stays untouched.
void remove_stale_temp_files(const std::filesystem::path& base, const std::filesystem::path& rel = {},
                             bool tree = false);

// The names of the folders (links are none) in the folder `rel` below `base`, reached as above.
std::vector<std::string> folders_in(const std::filesystem::path& base, const std::filesystem::path& rel);

}  // namespace util
