// The demo network as a program of its own, for scripts/demo: run it inside tests/support/sandbox,
// wait for its "ready" line, then start the launcher in the same sandbox. It serves until its
// standard input closes or it is sent SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "demo_network.h"
#include "fake_game.h"

using testing_support::DemoNetwork;

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        DemoNetwork demo({testing_support::fake_game_jar(), testing_support::fake_game_class});
        for (const auto& server : demo.servers())
            std::printf("server %s \"%s\" %s, ping peer on port %d\n", server["slug"].get<std::string>().c_str(),
                        server["name"].get<std::string>().c_str(), server["status"].get<std::string>().c_str(),
                        server["port"].get<int>());
        std::printf("ready: log in as \"%s\" with the password \"%s\"\n", DemoNetwork::login.data(),
                    DemoNetwork::password.data());
        std::fflush(stdout);

        std::thread([] {
            char buffer[256];
            while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
        int signal = 0;
        sigwait(&stop, &signal);

        for (const auto& ticket : demo.tickets())
            std::printf("ticket for %s: %s\n", ticket.server_slug.c_str(), ticket.username.c_str());
        std::printf("crash reports received: %zu\n", demo.crash_reports().size());
        std::fflush(stdout);
        // Whatever still serves ends with the process.
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo_network: %s\n", e.what());
        return 1;
    }
}
