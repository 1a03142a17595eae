// The game commands through the real bridge of the real view: a whole launch pressed in the page
// against the fake web API, CDN and vendor, the npm minecraft-protocol server and the fake game on
// real Java, its exit and crash report reaching the page, and the report sent to the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "launch_fixture.h"
#include "page_window.h"
#include "ping_peer.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::FakeBuild;
using testing_support::PageWindow;

class GameCommands : public testing_support::LaunchFixture {};

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

}  // namespace

TEST_F(GameCommands, ThePageLaunchesWatchesTheCrashAndSendsTheReport) {
    const std::string home = std::getenv("HOME");
    env.set("FAKE_GAME_CRASH", fmt::format("---- Minecraft Crash Report ----\nat {}/.duskmere by tester\n", home))
        .set("FAKE_GAME_EXIT", "3");
    testing_support::PingPeer peer(R"({"motds": ["Ласкаво просимо"]})");
    PageWindow page;
    page.eval(R"js(
        window.got = { progress: [], exit: [] };
        await window.quellan.listen('launch-progress', (e) => window.got.progress.push(e.payload));
        await window.quellan.listen('game-exit', (e) => window.got.exit.push(e.payload));
    )js");
    EXPECT_EQ(page.call("game_status"), app::Reply(nullptr));
    EXPECT_EQ(page.call("read_game_log"), app::Reply(""));
    ASSERT_TRUE(page.call("auth_login", {{"login", login}, {"password", password}}));

    // Play pressed twice at once: one press launches, the other is refused at once.
    const json presses = page.eval(fmt::format(R"js(
        const press = () => window.quellan.invoke('launch_game', {{req: {}}});
        return await Promise.allSettled([press(), press()]);
    )js", request(peer.port()).dump()), 120s);
    ASSERT_TRUE(presses.is_array() && presses.size() == 2) << presses;
    const int launched = presses[0]["status"] == "fulfilled" ? 0 : 1;
    EXPECT_EQ(presses[1 - launched], json({{"status", "rejected"}, {"reason", "Запуск уже триває."}}));
    const json result = presses[launched]["value"];
    EXPECT_EQ(result["version"], "1.21.1");
    EXPECT_EQ(result["log"], game_log().string());

    std::vector<std::string> stages;
    for (const auto& report : page.eval("return window.got.progress;"))
        if (stages.empty() || stages.back() != report["stage"]) stages.push_back(report["stage"]);
    EXPECT_EQ(stages, (std::vector<std::string>{"auth", "manifest", "java", "game", "files", "server", "launch"}));

    const json status = *page.call("game_status");
    EXPECT_EQ(status["pid"], result["pid"]);
    EXPECT_EQ(status["slug"], "main");
    ASSERT_TRUE(game_recorded());
    EXPECT_EQ(game_record().props.at("brevant.ticket"), FakeBuild::ticket);

    release_game();
    ASSERT_TRUE(page.pump_until([&] { return page.eval("return window.got.exit.length;") == 1; }, 90s));
    const json exit = page.eval("return window.got.exit[0];");
    const std::string report_path = (instance() / "crash-reports/crash-fake-client.txt").string();
    EXPECT_EQ(exit["slug"], "main");
    EXPECT_EQ(exit["code"], 3);
    EXPECT_EQ(exit["crashed"], true);
    EXPECT_EQ(exit["crashReport"], report_path);
    EXPECT_THAT(exit["logTail"].get<std::string>(), HasSubstr("[FakeGame] home %HOME%\n"));
    // The last game stays known after it has ended.
    EXPECT_EQ(page.call("game_status"), app::Reply(status));
    EXPECT_EQ(page.call("read_game_log"), app::Reply(exit["logTail"]));

    const std::string note = repeat("ї", 1500);
    EXPECT_EQ(page.call("send_crash_report", {{"code", 3}, {"crashReport", report_path}, {"note", note}}, 60s),
              app::Reply(json({{"sent", true}})));
    // A path outside the data folder is not read, and the report still goes.
    EXPECT_EQ(page.call("send_crash_report", {{"code", 3}, {"crashReport", (tmp / "record").string()}, {"note", nullptr}}, 60s),
              app::Reply(json({{"sent", true}})));
    const auto sent = build.telemetry();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], json({{"type", "game-crash"},
                             {"launcherVersion", "0.6.2"},
                             {"os", "linux"},
                             {"arch", "x86_64"},
                             {"server", "main"},
                             {"exitCode", 3},
                             {"crashReport", "---- Minecraft Crash Report ----\nat %HOME%/.duskmere by <user>\n"},
                             {"logTail", exit["logTail"]},
                             {"note", repeat("ї", 1000)},
                             {"player", player}}));
    EXPECT_EQ(sent[1]["crashReport"], "");
    EXPECT_EQ(sent[1]["note"], "");
}

TEST_F(GameCommands, AnUnreadableRequestIsRefusedWithTheReadersMessage) {
    PageWindow page;
    json no_slug = request(25565);
    no_slug.erase("slug");
    no_slug.erase("host");
    EXPECT_EQ(page.call("launch_game", {{"req", no_slug}}),
              app::Reply(fail("Команда «launch_game»: аргумент «req» не прочитано: missing field `slug`")));
    EXPECT_EQ(page.call("launch_game", {{"req", json::array({"main", nullptr, "Main", "h", 1})}}),
              app::Reply(fail("Команда «launch_game»: аргумент «req» не прочитано: invalid length 5, expected struct "
                              "LaunchRequest with 9 elements")));
    EXPECT_EQ(page.call("launch_game"), app::Reply(fail("Команда «launch_game»: немає аргументу «req».")));
    EXPECT_FALSE(page.state.launch_running.load());
    EXPECT_EQ(api.count("/game/auth/ticket"), 0u);
}
