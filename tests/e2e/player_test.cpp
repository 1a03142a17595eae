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

}  // namespace
