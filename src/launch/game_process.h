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

// The folder for the game's argument file, chosen before the long steps of a launch: the
// launcher's own folder under XDG_RUNTIME_DIR when it can be made there and is ours alone, else a
// fresh private folder of its own in the temporary folder, named after the launcher's process and
// removed with the object.
class ArgFolder {
public:
    [[nodiscard]] static Result<ArgFolder> prepare();

    ArgFolder(ArgFolder&& other) noexcept;
    ArgFolder& operator=(ArgFolder&& other) noexcept;
    ArgFolder(const ArgFolder&) = delete;
    ArgFolder& operator=(const ArgFolder&) = delete;
    ~ArgFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    ArgFolder(std::filesystem::path path, bool fresh) : path_(std::move(path)), fresh_(fresh) {}
    std::filesystem::path path_;
    bool fresh_ = false;  // made for this launch alone
};

// The game's whole argument list in a file that Java reads with "@file", readable by its owner
// only, named after the launcher's process. The file is removed when the object goes, and with it
// a folder made for it alone.
class ArgFile {
public:
    [[nodiscard]] static Result<ArgFile> create(ArgFolder folder, const std::vector<std::string>& args);

    ArgFile(ArgFile&& other) noexcept;
    ArgFile& operator=(ArgFile&& other) noexcept;
    ArgFile(const ArgFile&) = delete;
    ArgFile& operator=(const ArgFile&) = delete;
    ~ArgFile();

    const std::filesystem::path& path() const { return path_; }

private:
    ArgFile(ArgFolder folder, std::filesystem::path path) : folder_(std::move(folder)), path_(std::move(path)) {}
    ArgFolder folder_;  // outlives the file in it
    std::filesystem::path path_;
};

// Removes the argument files of launches that have ended: those of a launcher that is gone, and
// any older than a minute (Java reads its file only as it starts); and the temporary folders of
// launchers that are gone, whatever they hold. The file of a game that another running launcher
// is just starting stays.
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
// an argument file in `arg_folder` unless the runtime's major is below 9 (Java 8 reports 1), which
// cannot read one.
[[nodiscard]] Result<StartedGame> start_game(const std::filesystem::path& java, const std::vector<std::string>& args,
                                             std::optional<std::uint32_t> java_major,
                                             const std::filesystem::path& instance_dir, ArgFolder arg_folder);

}  // namespace launch
