// The game's watcher: waits for the game to end, looks for the crash report of the run and tells
// the page in one "game-exit" event; with the log tail and the scrub that every text taken from
// the game's files passes through before it is shown or sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launch/game_process.h"

namespace launch {

inline constexpr std::string_view game_exit_event = "game-exit";

// Everything the watcher owns for its whole life.
struct GameWatch {
    Process process;
    std::filesystem::path instance_dir;
    std::string slug;
    std::filesystem::path log;               // the instance's logs/launcher-game.log
    std::uint64_t started_at = 0;            // Unix seconds, as the last game run records it
    std::optional<ArgFile> arg_file;         // removed as soon as the game has ended
};

using GameExitFn = std::function<void(nlohmann::json payload)>;

// The body of the watcher thread: returns after the game has ended and the event has been handed
// to `emit_game_exit` (whose failure is dropped).
void watch_game(GameWatch watch, const GameExitFn& emit_game_exit);

// The crash report written during the run that started at `started_at` (up to 2 s before it
// counts), the newest by whole-second modification time, the one listed last among equals.
std::optional<std::filesystem::path> newest_crash_report(const std::filesystem::path& instance_dir,
                                                         std::uint64_t started_at);

// The last `bytes` bytes of a file already open as UTF-8 text (invalid sequences as U+FFFD), read
// from where `bytes` before its end lies; the file is not closed.
std::string tail(int fd, std::uint64_t bytes);
// The same of the file at `file`, but only of a regular file that lies inside `folder` by its
// path's components (no "..") and, links resolved, inside the folder's real path; "" otherwise,
// or when it cannot be opened. A link planted in the data folder never sends a file from
// elsewhere to the page or the network.
std::string tail_inside(const std::filesystem::path& file, std::uint64_t bytes, const std::filesystem::path& folder);

// The user's folders (HOME, USERPROFILE, APPDATA, LOCALAPPDATA) become %NAME%, the account name
// (USERNAME, USER) becomes "<user>".
std::string scrub(std::string_view text);

}  // namespace launch
