// The one application state: created by `run`, shared by reference between the window's thread
// and the pool that runs blocking commands, so everything in it that changes is locked or atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api.h"

namespace app {

// The last started game; it stays recorded after the game has exited.
struct GameRun {
    std::string slug;
    std::filesystem::path log;
    std::uint64_t started_at = 0;
    std::uint32_t pid = 0;
};

struct AppState {
    explicit AppState(std::string api_base) : api(std::move(api_base)) {}

    api::Api api;
    // Shared with the installer and the download workers of a launch, which keep it past a command.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex last_game_lock;
    std::optional<GameRun> last_game;
    std::atomic<bool> launch_running{false};

    std::optional<GameRun> last_game_copy() {
        std::scoped_lock lock(last_game_lock);
        return last_game;
    }
};

}  // namespace app
