// One launch in a process of its own, for tests of two launchers on one data folder. Usage:
//   launch_child API_BASE LOGIN PASSWORD REQUEST_JSON
// It logs in, runs "launch_game" with the request and prints a line "progress STAGE MESSAGE" for
// every "launch-progress" event, then "ok PID" or "error TEXT"; after a game started it waits for
// the game's "game-exit" before it ends. The data folder and the fake game's switches come from
// the environment it is started in.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "command_host.h"

using nlohmann::json;
using testing_support::CommandHost;
using testing_support::Event;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: launch_child API_BASE LOGIN PASSWORD REQUEST_JSON\n");
        return 2;
    }
    CommandHost host(argv[1]);
    if (auto session = host.state().api.login(argv[2], argv[3]); !session) {
        std::printf("error %s\n", session.error().c_str());
        return 1;
    }
    host.on_event([](const Event& event) {
        if (event.name != "launch-progress") return;
        std::printf("progress %s %s\n", event.payload["stage"].get<std::string>().c_str(),
                    event.payload["message"].get<std::string>().c_str());
        std::fflush(stdout);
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
