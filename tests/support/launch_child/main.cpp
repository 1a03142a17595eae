// One launch in a process of its own, for tests of two launchers on one data folder. Usage:
//   launch_child API_BASE LOGIN PASSWORD REQUEST_JSON
// It logs in, runs "launch_game" with the request and prints a line "progress STAGE MESSAGE" for
// every "launch-progress" event, then "ok PID" or "error TEXT"; after a game started it waits for
// the game's "game-exit" before it ends. The data folder and the fake game's switches come from
// the environment it is started in. It first clears what earlier launchers left, as a launcher's
// start does.
//
// LAUNCH_CHILD_HOLD="STAGE MESSAGE": the first report of that stage whose message begins with
// MESSAGE is printed, then a line "held", and the thread that reported it stops there for good,
// so that a kill lands exactly at that point of the road.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "command_host.h"

using nlohmann::json;
using testing_support::CommandHost;
using testing_support::Event;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: launch_child API_BASE LOGIN PASSWORD REQUEST_JSON\n");
        return 2;
    }
    app::clean_up_after_earlier_runs();
    const char* hold_text = std::getenv("LAUNCH_CHILD_HOLD");
    const std::string hold = hold_text != nullptr ? hold_text : "";
    CommandHost host(argv[1]);
    if (auto session = host.state().api.login(argv[2], argv[3]); !session) {
        std::printf("error %s\n", session.error().c_str());
        return 1;
    }
    host.on_event([&hold](const Event& event) {
        if (event.name != "launch-progress") return;
        const std::string line =
            event.payload["stage"].get<std::string>() + " " + event.payload["message"].get<std::string>();
        std::printf("progress %s\n", line.c_str());
        std::fflush(stdout);
        if (!hold.empty() && line.starts_with(hold)) {
            std::printf("held\n");
            std::fflush(stdout);
            for (;;) ::pause();
        }
    });
    auto reply = host.call("launch_game", {{"req", json::parse(argv[4])}});
    if (!reply) {
        std::printf("error %s\n", reply.error().c_str());
        return 1;
    }
    std::printf("ok %u\n", (*reply)["pid"].get<unsigned>());
    std::fflush(stdout);
    return host.wait_for("game-exit") ? 0 : 1;
}
