// The game commands: a launch and its cancellation, what the last started game is and what its
// log says, and a crash report of it to the network's telemetry.
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/crash_report.h"
#include "app/launch_request.h"
#include "app/run_launch.h"
#include "app/state.h"
#include "launch/watcher.h"
#include "util/paths.h"

namespace app {

using nlohmann::json;

namespace {

constexpr std::uint64_t log_tail_bytes = 65536;

// Clears the launch-running guard however the road ends, a broken invariant thrown through it
// included.
class LaunchGuard {
public:
    explicit LaunchGuard(std::atomic<bool>& running) : running_(running) {}
    ~LaunchGuard() { running_.store(false); }
    LaunchGuard(const LaunchGuard&) = delete;
    LaunchGuard& operator=(const LaunchGuard&) = delete;

private:
    std::atomic<bool>& running_;
};

Reply launch_game(Host& host, const json& req) {
    // A request that cannot be read touches neither the guard nor the cancellation flag.
    auto request = read_launch_request(req);
    if (!request) return fail(fmt::format("Команда «launch_game»: аргумент «req» не прочитано: {}", request.error()));
    AppState& state = host.state();
    if (state.launch_running.exchange(true)) return fail("Запуск уже триває.");
    const LaunchGuard guard(state.launch_running);
    state.cancel->store(false);
    return run_launch(host, std::move(*request));
}

Reply game_status(AppState& state) {
    std::scoped_lock lock(state.last_game_lock);
    if (!state.last_game) return nullptr;
    return json{{"pid", state.last_game->pid}, {"slug", state.last_game->slug}, {"startedAt", state.last_game->started_at}};
}

Reply read_game_log(AppState& state) {
    std::scoped_lock lock(state.last_game_lock);
    if (!state.last_game) return "";
    return launch::scrub(launch::tail_inside(state.last_game->log, log_tail_bytes, util::app_dir()));
}

Reply send_crash_report(AppState& state, const Args& args) {
    // The record is copied out; the files and the network are reached without the lock.
    const auto game = state.last_game_copy();
    CrashReport report;
    if (game) {
        report.server = game->slug;
        report.log = game->log;
    }
    report.code = args.int32("code");
    report.crash_report = args.maybe_text("crashReport");
    report.note = args.maybe_text("note");
    report.player = state.api.username();
    return post_crash_report(state.api.base(), crash_report_body(report));
}

}  // namespace

std::vector<Command> game_commands() {
    return {
        {"launch_game", Runs::blocking, {{"req", Arg::value}},
         [](Host& host, const Args& args) { return launch_game(host, args.value("req")); }},
        {"cancel_launch", Runs::direct, {},
         [](Host& host, const Args&) -> Reply {
             host.state().cancel->store(true);
             return nullptr;
         }},
        {"game_status", Runs::direct, {}, [](Host& host, const Args&) { return game_status(host.state()); }},
        {"read_game_log", Runs::direct, {}, [](Host& host, const Args&) { return read_game_log(host.state()); }},
        {"send_crash_report", Runs::blocking,
         {{"code", Arg::int32}, {"crashReport", Arg::maybe_text}, {"note", Arg::maybe_text}},
         [](Host& host, const Args& args) { return send_crash_report(host.state(), args); }},
    };
}

}  // namespace app
