// Starting the game: the Java process in the instance folder with its output in the instance's
// log, and the argument file through which the game's list reaches Java, so that the ticket in it
// never stands on the process's command line where every local user can read it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace launch {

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

// Removes the argument files left behind by a launcher that ended while its game still ran, and
// those of earlier games of this one (Java reads the file only as it starts).
void remove_stale_arg_files();

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Process = std::unique_ptr<GSubprocess, GObjectUnref>;

struct StartedGame {
    Process process;
    std::uint32_t pid = 0;
    std::optional<ArgFile> arg_file;  // to be dropped once the game has ended
};

// logs/launcher-game.log in the instance folder.
std::filesystem::path game_log(const std::filesystem::path& instance_dir);

// Begins the game's log afresh and starts `java` with `args` in the instance folder, standard output
// and standard error into the log, standard input and environment inherited. The list goes through
// an argument file unless the runtime's major is below 9 (Java 8 reports 1), which cannot read one.
[[nodiscard]] Result<StartedGame> start_game(const std::filesystem::path& java, const std::vector<std::string>& args,
                                             std::optional<std::uint32_t> java_major,
                                             const std::filesystem::path& instance_dir);

}  // namespace launch
