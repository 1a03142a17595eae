// One launch of the real command layer in a process of its own, for tests that kill a launcher
// mid-road (launch_child.h starts it): logs in, runs "launch_game" with the given request and
// reports every event it sees, then the reply, as one JSON line each on its standard output.
// After a started game it waits for that game's "game-exit" event before it exits.
//
//   launch_child API_BASE LOGIN PASSWORD REQUEST_JSON
//
// Lines: {"event": NAME, "payload": …} for each event, then {"event": "reply", "payload":
// {"value": …}} or {"event": "reply", "payload": {"error": TEXT}}. Exit status 0 once a game has
// run, 1 when the launch failed, 2 on bad arguments.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "command_host.h"

using nlohmann::json;

namespace {

int report_fd = -1;
std::mutex report_lock;

// Whole lines, so the reader never sees a torn one.
void report(std::string_view event, const json& payload) {
    std::string line = json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    std::scoped_lock lock(report_lock);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(report_fd, rest.data(), rest.size());
        if (n <= 0) return;  // the reader has gone; the launch goes on as a closed window's would
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s API_BASE LOGIN PASSWORD REQUEST_JSON\n", argv[0]);
        return 2;
    }
    // A test that dies does not leave its launcher running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The reports keep standard output to themselves: anything else printed there goes to
    // standard error.
    report_fd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);

    const json request = json::parse(argv[4], nullptr, false);
    if (request.is_discarded()) {
        std::fprintf(stderr, "the request is not JSON\n");
        return 2;
    }
    testing_support::CommandHost host(argv[1]);
    if (auto session = host.state().api.login(argv[2], argv[3]); !session) {
        report("reply", {{"error", session.error()}});
        return 1;
    }
    host.on_event([](const testing_support::Event& e) { report(e.name, e.payload); });
    const app::Reply reply = host.call("launch_game", {{"req", request}});
    if (!reply) {
        report("reply", {{"error", reply.error()}});
        return 1;
    }
    report("reply", {{"value", *reply}});
    return host.wait_for("game-exit") ? 0 : 1;
}
