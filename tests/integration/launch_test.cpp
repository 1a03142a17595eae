// The launch road through the real game commands of the command layer: the fake web API, CDN and
// vendor on the fake network, the npm minecraft-protocol server as the game server and the fake
// game on real Java.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/launch_request.h"
#include "app/run_launch.h"
#include "canceller.h"
#include "command_host.h"
#include "launch_fixture.h"
#include "nbt_reader.h"
#include "ping_peer.h"
#include "vendor_hosts.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::CommandHost;
using testing_support::Event;
using testing_support::FakeBuild;
using testing_support::PingPeer;

namespace {

constexpr const char* awake = R"({"motds": ["Ласкаво просимо"]})";
constexpr const char* asleep = R"({"motds": ["Сервер спить 💤"]})";

class Launch : public testing_support::LaunchFixture {
protected:
    Launch() { EXPECT_TRUE(host.state().api.login(login, password)); }

    // No game, no log, no record of a run and no argument file left behind.
    void expect_no_game() {
        EXPECT_FALSE(fs::exists(tmp / "record"));
        EXPECT_FALSE(fs::exists(game_log()));
        EXPECT_FALSE(host.state().last_game.has_value());
        EXPECT_TRUE(!fs::exists(arg_files()) || fs::is_empty(arg_files()));
    }

    // Lets the running game end and gives its exit event.
    json end_game() {
        release_game();
        auto exit = host.wait_for("game-exit");
        EXPECT_TRUE(exit.has_value()) << "no game-exit";
        return exit.value_or(json());
    }

    CommandHost host{api.base()};
};

app::Reply error(std::string text) { return fail(std::move(text)); }

}  // namespace

TEST_F(Launch, TheRoadInstallsWaitsForTheServerAndStartsTheGameWithItsTicketOffTheCommandLine) {
    PingPeer peer(awake);
    auto result = host.call("launch_game", {{"req", request(peer.port())}});
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(host.stages(), (std::vector<std::string>{"auth", "manifest", "java", "game", "files", "server", "launch"}));
    auto tickets = api.requests("/game/auth/ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(json::parse(tickets[0].body), json({{"serverSlug", "main"}}));

    const auto pid = (*result)["pid"].get<std::uint32_t>();
    EXPECT_EQ((*result)["version"], "1.21.1");
    EXPECT_EQ((*result)["log"], game_log().string());
    EXPECT_EQ((*result)["files"]["downloaded"], 2);
    EXPECT_EQ(testing_support::read_file(instance() / "mods" / FakeBuild::mod_name), "a server mod");
    const auto run = host.state().last_game_copy();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->slug, "main");
    EXPECT_EQ(run->pid, pid);
    EXPECT_EQ(run->log, game_log());
    EXPECT_EQ(host.call("game_status"), app::Reply(json({{"pid", pid}, {"slug", "main"}, {"startedAt", run->started_at}})));

    // The launched server first under the request's name; its address again is left out.
    const auto servers = testing_support::NbtReader(testing_support::read_file(instance() / "servers.dat")).servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, server_name);
    EXPECT_EQ(servers[0].ip, fmt::format("127.0.0.1:{}", peer.port()));
    EXPECT_EQ(servers[1].name, "Творчий");

    ASSERT_TRUE(game_recorded());
    const auto argv = testing_support::proc_cmdline(pid);
    ASSERT_EQ(argv.size(), 2u);
    for (const auto& arg : argv) EXPECT_THAT(arg, Not(HasSubstr(FakeBuild::ticket)));
    const fs::path arg_file = argv[1].substr(1);
    EXPECT_EQ(arg_file.parent_path(), arg_files());
    // 1024 MB asked for, 2048 given.
    EXPECT_THAT(testing_support::read_file(arg_file), HasSubstr("\"-Xmx2048M\"\n"));

    const auto record = game_record();
    const std::string address = fmt::format("127.0.0.1:{}", peer.port());
    EXPECT_EQ(record.props, (std::map<std::string, std::string>{{"brevant.user", player},
                                                                 {"brevant.ticket", FakeBuild::ticket},
                                                                 {"brevant.address", address},
                                                                 {"brevant.serverName", server_name}}));
    EXPECT_EQ(record.args, (std::vector<std::string>{"--username", player, "--uuid", "01234567-89ab-cdef-0123-456789abcdef",
                                                     "--accessToken", FakeBuild::ticket, "--gameDir",
                                                     instance().string(), "--version", "1.21.1",
                                                     "--quickPlayMultiplayer", address}));

    const json exit = end_game();
    EXPECT_EQ(exit, json({{"slug", "main"}, {"code", 0}, {"crashed", false}, {"crashReport", nullptr},
                          {"logTail", exit["logTail"]}}));
    EXPECT_THAT(exit["logTail"].get<std::string>(), HasSubstr("[FakeGame] player Ann\n"));
    EXPECT_FALSE(fs::exists(arg_file));
    // An awake server is only asked for its status.
    EXPECT_EQ(peer.stop(), std::vector<std::string>{"status 0"});
}

TEST_F(Launch, ACancelAtAnyStageEndsWithSkasovanoAndNoGame) {
    PingPeer up(awake);
    PingPeer sleeping(asleep);
    json neoforge = build.manifest();
    neoforge["loader"] = "neoforge";
    neoforge["loaderVersion"] = "21.1.248";
    neoforge["loaderInstaller"] = {{"sha256", std::string(64, 'a')}};
    build.publish_manifest(neoforge, "neo");

    struct Case {
        const char* stage;
        const char* message;  // the first report of the stage that starts with this
        std::uint16_t port;
        const char* build_id = nullptr;
    } cases[] = {
        {"auth", "", up.port()},
        {"manifest", "", up.port()},
        {"java", "", up.port()},
        {"game", "", up.port()},
        {"loader", "", up.port(), "neo"},
        {"files", "", up.port()},
        // Seen by the check right after the wait of an awake server…
        {"server", "Перевірка сервера", up.port()},
        // …and within the wait of a sleeping one.
        {"server", "Сервер прокидається", sleeping.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.stage, c.message));
        std::atomic<bool> hit = false;
        host.on_event([&](const Event& e) {
            if (e.name != "launch-progress" || e.payload["stage"] != c.stage ||
                !e.payload["message"].get<std::string>().starts_with(c.message))
                return;
            hit = true;
            host.state().cancel->store(true);
        });
        json req = request(c.port);
        if (c.build_id) req["buildId"] = c.build_id;
        EXPECT_EQ(host.call("launch_game", {{"req", req}}), error("Скасовано"));
        EXPECT_TRUE(hit);
        expect_no_game();
    }

    // Once the last check has passed, a cancellation changes nothing.
    host.on_event([&](const Event& e) {
        if (e.name == "launch-progress" && e.payload["stage"] == "launch") host.state().cancel->store(true);
    });
    auto started = host.call("launch_game", {{"req", request(up.port())}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(end_game()["code"], 0);
}

// A server that goes silent anywhere on the road, the web API's requests included, cannot hold a
// cancellation: the launch ends within about a second of it, not at the end of the stall.
TEST_F(Launch, ACancelEndsTheLaunchWithinASecondWhileAServerIsSilent) {
    namespace vendor = testing_support::vendor_hosts;
    using Clock = std::chrono::steady_clock;
    const std::string web = testing_support::FakeApi::default_host();
    struct Case {
        const char* what;
        std::string host, path;
    } cases[] = {
        {"the game ticket", web, "/api/game/auth/ticket"},
        {"the build manifest", web, "/api/launcher/manifest/main"},
        {"the version description", vendor::meta, "/v1/packages/version/1.21.1.json"},
        {"the game's client", vendor::data, "/v1/objects/client/client.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net.fault(c.host, c.path, {.times = 1, .stall_after = 0, .stall = std::chrono::seconds(60)});
        const std::size_t before = net.count(c.host, c.path);
        const std::size_t stalls_before = net.stalls();
        // Once the request has met its silent server.
        testing_support::Canceller canceller(
            [&] { return net.count(c.host, c.path) > before && net.stalls() > stalls_before; },
            [&] { host.state().cancel->store(true); });
        EXPECT_EQ(host.call("launch_game", {{"req", request(1)}}), error("Скасовано"));
        const auto ended = Clock::now();
        const auto cancelled_at = canceller.join();
        ASSERT_TRUE(cancelled_at);
        const auto delay = ended - *cancelled_at;
        // About a second at most; the slack is for a loaded machine under a sanitizer.
        EXPECT_LE(delay, std::chrono::seconds(3));
        std::printf("%s: the launch ended %lld ms after the cancel\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
        expect_no_game();
    }
}

TEST_F(Launch, ASecondLaunchIsRefusedWhileOneRunsAndEveryEndClearsTheWay) {
    PingPeer sleeping(asleep);
    std::optional<app::Reply> first;
    host.start("launch_game", {{"req", request(sleeping.port())}}, first);
    ASSERT_TRUE(host.pump_until([&] { return host.reported("Сервер прокидається"); }));
    EXPECT_EQ(host.call("launch_game", {{"req", request(sleeping.port())}}), error("Запуск уже триває."));
    EXPECT_FALSE(first.has_value()) << "the running launch goes on";
    EXPECT_EQ(host.call("cancel_launch"), app::Reply(nullptr));
    ASSERT_TRUE(host.pump_until([&] { return first.has_value(); }));
    EXPECT_EQ(*first, error("Скасовано"));

    // A request that cannot be read is refused before the guard and the flag are touched, so the
    // cancellation sent meanwhile is still set; the next launch clears it and goes through.
    EXPECT_EQ(host.call("cancel_launch"), app::Reply(nullptr));
    EXPECT_EQ(host.call("launch_game", {{"req", {{"slug", "main"}, {"port", 70000}}}}),
              error("Команда «launch_game»: аргумент «req» не прочитано: invalid value: integer `70000`, expected u16"));
    EXPECT_EQ(host.call("launch_game", {{"req", {{"slug", "main"}}}}),
              error("Команда «launch_game»: аргумент «req» не прочитано: missing field `serverName`"));
    EXPECT_TRUE(host.state().cancel->load());
    EXPECT_FALSE(host.state().launch_running.load());

    PingPeer up(awake);
    auto third = host.call("launch_game", {{"req", request(up.port())}});
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(host.state().launch_running.load());
    end_game();
}

TEST_F(Launch, AnUnknownLoaderIsRefusedOnlyOnceJavaAndTheGameAreInPlace) {
    json fabric = build.manifest();
    fabric["loader"] = "Fabric";
    build.publish_manifest(fabric, "a_b");
    json req = request(1);
    req["buildId"] = "a/b";
    EXPECT_EQ(host.call("launch_game", {{"req", req}}), error("Завантажувач «fabric» поки не підтримується лаунчером."));
    EXPECT_EQ(api.count("/launcher/manifest/a_b"), 1u);
    EXPECT_EQ(host.stages(), (std::vector<std::string>{"auth", "manifest", "java", "game"}));
    EXPECT_TRUE(fs::is_regular_file(data / "versions/1.21.1/1.21.1.jar"));
    EXPECT_FALSE(fs::is_empty(data / "runtime"));
    EXPECT_FALSE(fs::exists(instance()));
}

TEST_F(Launch, TheServersAnswerDecidesWhetherTheGameStarts) {
    // Port 1 of the sandbox's loopback: nobody listens.
    testing::internal::CaptureStderr();
    auto unreachable = host.call("launch_game", {{"req", request(1)}});
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unreachable) << unreachable.error();
    EXPECT_EQ(stderr_text, "server ping: сервер 127.0.0.1:1 недоступний: Connection refused\n");
    end_game();

    // Still asleep when the wait's limit passes: the player is told, and the game starts all the
    // same, to join once the server is up. The road itself waits three minutes for that.
    PingPeer sleeper(asleep);
    const std::size_t before = host.events().size();
    const app::ServerWait short_wait{.poll = std::chrono::milliseconds(10), .limit = std::chrono::milliseconds(300)};
    auto still_starting = app::run_launch(host, app::read_launch_request(request(sleeper.port())).value(), short_wait);
    ASSERT_TRUE(still_starting) << still_starting.error();
    const auto events = host.events();
    std::vector<std::string> reports;
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(before); e != events.end(); ++e)
        if (e->name == "launch-progress")
            reports.push_back(fmt::format("{} {}", e->payload["stage"].get<std::string>(),
                                          e->payload["message"].get<std::string>()));
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(std::vector(reports.end() - 2, reports.end()),
              (std::vector<std::string>{"server Сервер ще запускається — гра підключиться, щойно він буде готовий",
                                        "launch Запуск гри"}));
    // The first game was released, so this one ends at once.
    ASSERT_TRUE(host.pump_until([&] {
        const auto all = host.events();
        return std::count_if(all.begin(), all.end(), [](const Event& e) { return e.name == "game-exit"; }) == 2;
    }));

    PingPeer full(R"({"motds": ["Сервер спить"], "loginReply": "Досягнуто максимум гравців"})");
    EXPECT_EQ(host.call("launch_game", {{"req", request(full.port())}}), error("Досягнуто максимум гравців"));
    const auto lines = full.stop();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], fmt::format("login {} 01234567-89ab-cdef-0123-456789abcdef", player));
}

TEST_F(Launch, AnEndedSessionStopsTheLaunchBeforeAnythingIsFetched) {
    host.state().api.forget();
    EXPECT_EQ(host.call("launch_game", {{"req", request(1)}}), error("SESSION_EXPIRED"));
    EXPECT_EQ(host.stages(), std::vector<std::string>{"auth"});
    EXPECT_EQ(api.count("/launcher/manifest/main"), 0u);
    EXPECT_FALSE(fs::exists(data / "runtime"));
    EXPECT_FALSE(host.state().launch_running.load());
}
