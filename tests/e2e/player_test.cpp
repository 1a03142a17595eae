// A player's evenings with the launcher, on the demo network: the shipped program, a real keyring,
// the page driven through the window, the fake game on real Java joining real ping peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "constants.h"
#include "demo_network.h"
#include "desktop.h"
#include "fake_game.h"
#include "keyring_probe.h"
#include "page_map.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DemoNetwork;
using testing_support::Launcher;
using testing_support::read_file;
using testing_support::wait_until;
namespace page = testing_support::page;

namespace {

struct Player : ::testing::Test {
    DemoNetwork demo{{testing_support::fake_game_jar(), testing_support::fake_game_class}};
    // Where the launcher keeps its data when nothing says otherwise.
    fs::path data = fs::path(std::getenv("HOME")) / ".duskmere";

    json settings() const {
        const json value = json::parse(read_file(data / "settings.json"), nullptr, false);
        return value.is_discarded() ? json::object() : value;
    }

    std::vector<testing_support::KeyringItem> stored_sessions() const {
        return testing_support::keyring_items("application", "duskmere-launcher");
    }

    static void wait_for_login_screen(Launcher& launcher) {
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::login_button_edge, page::accent); }, 30s))
            << "no login screen\n" << launcher.output();
    }

    // The main screen once the servers have loaded, with the one of the rail at `selected` chosen.
    static void wait_for_main_screen(Launcher& launcher, int selected = 0) {
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::server_ring(selected), page::accent); }, 30s))
            << "no main screen with server " << selected << " selected\n" << launcher.output();
    }

    // Keys that follow a click can reach the page before the click has moved the focus, so
    // typing waits until the field clicked shows the focus ring.
    static void focus(Launcher& launcher, testing_support::Point field, testing_support::Point edge) {
        launcher.click(field);
        ASSERT_TRUE(wait_until([&] { return launcher.shows(edge, page::accent); }, 10s)) << "the field took no focus";
    }

    static void log_in(Launcher& launcher) {
        ASSERT_NO_FATAL_FAILURE(wait_for_login_screen(launcher));
        launcher.screenshot("login");
        ASSERT_NO_FATAL_FAILURE(focus(launcher, page::login_name, page::login_name_edge));
        launcher.type(DemoNetwork::login);
        ASSERT_NO_FATAL_FAILURE(focus(launcher, page::login_password, page::login_password_edge));
        launcher.type(DemoNetwork::password);
        launcher.key("Return");
        ASSERT_NO_FATAL_FAILURE(wait_for_main_screen(launcher));
    }

    static void open_settings(Launcher& launcher) {
        launcher.click(page::settings_button);
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::save_settings_edge, page::accent); }, 10s))
            << "no settings dialog";
    }

    static void close(Launcher& launcher) {
        launcher.click(page::close_window);
        EXPECT_EQ(launcher.wait_exit(10s), std::optional<int>(0)) << launcher.output();
    }
};

TEST_F(Player, LogsInOnceAndComesBackToTheSameServer) {
    {
        Launcher launcher;
        ASSERT_NO_FATAL_FAILURE(log_in(launcher));
        launcher.screenshot("servers");

        const auto logins = demo.api().requests("/auth/login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(json::parse(logins[0].body).value("login", ""), DemoNetwork::login);
        // The refresh token lives in the keyring, and nowhere in the data folder.
        const auto items = stored_sessions();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].secret, demo.api().issued_refresh_tokens().back());
        EXPECT_FALSE(fs::exists(data / "session.bin"));

        launcher.click(page::server_row(1));
        ASSERT_TRUE(wait_until([&] { return settings().value("last_server", "") == DemoNetwork::asleep; }, 10s))
            << settings().dump();
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::server_ring(1), page::accent); }, 10s));
        launcher.screenshot("asleep-server-picked");
        close(launcher);
    }

    // Started again: the stored session opens the main screen without the password.
    Launcher launcher;
    ASSERT_NO_FATAL_FAILURE(wait_for_main_screen(launcher, 1));
    launcher.screenshot("restored");
    EXPECT_EQ(demo.api().count("/auth/login"), 1u);
    EXPECT_EQ(demo.api().count("/auth/refresh"), 1u);
    EXPECT_EQ(stored_sessions().at(0).secret, demo.api().issued_refresh_tokens().back());
    EXPECT_EQ(settings().value("last_server", ""), DemoNetwork::asleep);
    close(launcher);
}

TEST_F(Player, ChangesSettingsThatStayAndLogsOut) {
    {
        Launcher launcher;
        ASSERT_NO_FATAL_FAILURE(log_in(launcher));
        ASSERT_NO_FATAL_FAILURE(open_settings(launcher));
        // 6 GB to 8 GB: a click on the slider's track moves the knob there.
        launcher.click(page::ram_8gb);
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::ram_8gb, page::knob); }, 10s));
        launcher.click(page::close_on_launch);
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::close_on_launch_ticked, page::accent); }, 10s));
        launcher.screenshot("settings-changed");
        launcher.click(page::save_settings);
        ASSERT_TRUE(wait_until([&] { return settings().value("ram_mb", 0) == 8192; }, 10s)) << settings().dump();
        EXPECT_EQ(settings().value("close_on_launch", false), true);
        close(launcher);
    }

    // The next start shows them as they were saved.
    Launcher launcher;
    ASSERT_NO_FATAL_FAILURE(wait_for_main_screen(launcher));
    ASSERT_NO_FATAL_FAILURE(open_settings(launcher));
    launcher.screenshot("settings-kept");
    EXPECT_TRUE(launcher.shows(page::ram_8gb, page::knob));
    EXPECT_TRUE(launcher.shows(page::close_on_launch_ticked, page::accent));

    launcher.click(page::logout);
    ASSERT_NO_FATAL_FAILURE(wait_for_login_screen(launcher));
    launcher.screenshot("logged-out");
    EXPECT_EQ(demo.api().count("/auth/logout"), 1u);
    EXPECT_TRUE(stored_sessions().empty());
    EXPECT_EQ(settings().value("ram_mb", 0), 8192);
    close(launcher);

    // Nothing left to restore: the next start asks for the password again.
    Launcher again;
    ASSERT_NO_FATAL_FAILURE(wait_for_login_screen(again));
    EXPECT_EQ(demo.api().count("/auth/refresh"), 1u);
    close(again);
}

TEST_F(Player, PlaysOnTheServerAndSendsTheCrashReport) {
    // The fake game records what it was given as it starts, holds until the test lets it go, then
    // leaves a crash report and exits with 3.
    const testing_support::TempDir game;
    const fs::path record = game / "record";
    Launcher launcher({{"FAKE_GAME_RECORD", record.string()},
                       {"FAKE_GAME_HOLD", (game / "release").string()},
                       {"FAKE_GAME_CRASH", "---- Minecraft Crash Report ----\nDescription: Rendering overlay\n"},
                       {"FAKE_GAME_EXIT", "3"},
                       {"LC_ALL", testing_support::utf8_locale}});
    ASSERT_NO_FATAL_FAILURE(log_in(launcher));
    launcher.click(page::play);
    ASSERT_TRUE(wait_until([&] { return launcher.shows(page::launch_dialog_edge, page::line); }, 10s))
        << "no launch dialog";
    launcher.screenshot("launching");
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 180s)) << "the game did not start\n" << launcher.output();
    ASSERT_TRUE(wait_until([&] { return launcher.shows(page::last_stage_mark, page::ok); }, 10s));
    launcher.screenshot("launched");

    // Every stage's work, as the network saw it: a ticket for this player and server, the
    // manifest, the Java runtime, the vendor's game files, the loader's installer, the build's
    // files (the optional mod left out) and a ping of the server.
    const auto tickets = demo.tickets();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].server_slug, DemoNetwork::awake);
    EXPECT_EQ(tickets[0].username, DemoNetwork::username);
    const std::string build = demo.server(DemoNetwork::awake)["buildId"];
    const std::string cdn = fmt::format("cdn.{}", constants::domain);
    const auto fetched = [&](const std::string& host, std::string_view path_part) {
        for (const auto& request : demo.net().requests())
            if (request.host == host && request.path.find(path_part) != std::string::npos) return true;
        return false;
    };
    EXPECT_GE(demo.api().count("/launcher/manifest/" + build), 1u);
    EXPECT_TRUE(fetched(cdn, "/launcher/runtime/"));
    EXPECT_TRUE(fetched("piston-data.mojang.com", "/client.jar"));
    EXPECT_TRUE(fetched("libraries.minecraft.net", "/brigadier-"));
    EXPECT_TRUE(fetched(cdn, "-installer.jar"));
    EXPECT_TRUE(fetched(cdn, "/client/mods/duskmere-core-1.0.jar"));
    EXPECT_FALSE(fetched(cdn, "/client/mods/minimap-1.4.jar"));
    const fs::path instance = data / "instances" / DemoNetwork::awake;
    EXPECT_TRUE(fs::exists(instance / "resourcepacks/Duskmere Pack.zip"));
    EXPECT_TRUE(fs::exists(instance / "servers.dat"));

    // The game was told the player, the ticket and the server to join, and runs on NeoForge.
    const auto& server = demo.server(DemoNetwork::awake);
    const std::string address = fmt::format("{}:{}", server["host"].get<std::string>(), server["port"].get<int>());
    const auto given = testing_support::read_fake_game_record(record);
    EXPECT_EQ(given.props, (std::map<std::string, std::string>{{"brevant.address", address},
                                                                {"brevant.serverName", server["name"]},
                                                                {"brevant.ticket", tickets[0].ticket},
                                                                {"brevant.user", std::string(DemoNetwork::username)}}));
    const auto after = [&](std::string_view option) {
        const auto it = std::find(given.args.begin(), given.args.end(), option);
        return it == given.args.end() || it + 1 == given.args.end() ? std::string("(missing)") : *(it + 1);
    };
    EXPECT_EQ(after("--username"), DemoNetwork::username);
    // The ticket reply's stable UUID, in the game's dashed spelling.
    EXPECT_EQ(after("--uuid"), "6f1d2c3b-4a59-48e7-a1b2-c3d4e5f60718");
    EXPECT_EQ(after("--accessToken"), tickets[0].ticket);
    EXPECT_EQ(after("--gameDir"), instance.string());
    EXPECT_EQ(after("--quickPlayMultiplayer"), address);
    EXPECT_EQ(after("--fml.neoForgeVersion"), "21.1.248");
    const auto peer = demo.stop_peer(DemoNetwork::awake);
    EXPECT_THAT(peer, testing::Contains(testing::StartsWith("status ")));

    // The launch dialog has closed itself while the game plays. The game then crashes: the page
    // says so, and the player sends the report with a word of their own.
    ASSERT_TRUE(wait_until([&] { return !launcher.shows(page::launch_dialog_edge, page::line); }, 10s))
        << "the launch dialog stayed open";
    game.write("release", "");
    ASSERT_TRUE(wait_until([&] { return launcher.shows(page::crash_send_edge, page::accent); }, 60s))
        << "no crash dialog\n" << launcher.output();
    ASSERT_NO_FATAL_FAILURE(focus(launcher, page::crash_note, page::crash_note_edge));
    launcher.type("Копав шахту");
    launcher.screenshot("crashed");
    launcher.click(page::crash_send);
    ASSERT_TRUE(wait_until([&] { return demo.crash_reports().size() == 1; }, 30s)) << launcher.output();
    ASSERT_TRUE(wait_until([&] { return launcher.shows(page::crash_result_edge, page::ok_border); }, 10s));
    launcher.screenshot("report-sent");
    const json report = demo.crash_reports()[0];
    EXPECT_EQ(report.value("server", ""), DemoNetwork::awake);
    EXPECT_EQ(report.value("exitCode", 0), 3);
    EXPECT_EQ(report.value("player", ""), DemoNetwork::username);
    EXPECT_EQ(report.value("note", ""), "Копав шахту");
    EXPECT_THAT(report.value("crashReport", ""), testing::HasSubstr("Description: Rendering overlay"));
    EXPECT_THAT(report.value("logTail", ""), testing::HasSubstr("[FakeGame] player Demo"));
    close(launcher);
}

}  // namespace
