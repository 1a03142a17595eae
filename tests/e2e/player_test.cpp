// A player's evenings with the launcher, on the demo network: the shipped program, a real keyring,
// the page driven through the window, the fake game on real Java joining real ping peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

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

    static void wait_for_main_screen(Launcher& launcher) {
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::play_edge, page::accent); }, 30s))
            << "no main screen with a server to play\n" << launcher.output();
    }

    static void log_in(Launcher& launcher) {
        wait_for_login_screen(launcher);
        launcher.screenshot("login");
        launcher.click(page::login_name);
        launcher.type(DemoNetwork::login);
        launcher.click(page::login_password);
        launcher.type(DemoNetwork::password);
        launcher.key("Return");
        wait_for_main_screen(launcher);
    }

    static void close(Launcher& launcher) {
        launcher.click(page::close_window);
        EXPECT_EQ(launcher.wait_exit(10s), std::optional<int>(0)) << launcher.output();
    }
};

TEST_F(Player, LogsInOnceAndComesBackToTheSameServer) {
    {
        Launcher launcher;
        log_in(launcher);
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
        launcher.screenshot("asleep-server-picked");
        close(launcher);
    }

    // Started again: the stored session opens the main screen without the password.
    Launcher launcher;
    wait_for_main_screen(launcher);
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
        log_in(launcher);
        launcher.click(page::settings_button);
        ASSERT_TRUE(wait_until([&] { return launcher.shows(page::save_settings_edge, page::accent); }, 10s));
        // 6 GB to 8 GB with the keyboard, as the slider's keys do it.
        launcher.click(page::ram_knob_6gb);
        launcher.key("Right");
        launcher.key("Right");
        launcher.click(page::close_on_launch);
        launcher.screenshot("settings-changed");
        launcher.click(page::save_settings);
        ASSERT_TRUE(wait_until([&] { return settings().value("ram_mb", 0) == 8192; }, 10s)) << settings().dump();
        EXPECT_EQ(settings().value("close_on_launch", false), true);
        close(launcher);
    }

    Launcher launcher;
    wait_for_main_screen(launcher);
    EXPECT_EQ(settings().value("ram_mb", 0), 8192);
    EXPECT_EQ(settings().value("close_on_launch", false), true);
    launcher.click(page::settings_button);
    ASSERT_TRUE(wait_until([&] { return launcher.shows(page::save_settings_edge, page::accent); }, 10s));
    launcher.screenshot("settings-kept");

    launcher.click(page::logout);
    wait_for_login_screen(launcher);
    launcher.screenshot("logged-out");
    EXPECT_EQ(demo.api().count("/auth/logout"), 1u);
    EXPECT_TRUE(stored_sessions().empty());
    close(launcher);

    // Nothing left to restore: the next start asks for the password again.
    Launcher again;
    wait_for_login_screen(again);
    EXPECT_EQ(demo.api().count("/auth/refresh"), 1u);
    close(again);
}

}  // namespace
