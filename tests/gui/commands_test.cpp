// Every command of the page's account, content, settings and window groups, called through the
// real bridge of the real view against the fake web API, a real Secret Service and a stand-in
// for the desktop's opener.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include <fmt/format.h>

#include "api.h"
#include "constants.h"
#include "fake_api.h"
#include "fake_network.h"
#include "page_window.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::FakeNetwork;
using testing_support::Fault;
using testing_support::PageWindow;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const json steve = {{"username", "Steve"}, {"rankName", "Гравець"}};

class Commands : public ::testing::Test {
protected:
    Commands() {
        env.set("DUSKMERE_HOME", (dir / "data").string()).unset("DUSKMERE_API").unset("APPIMAGE");
        api.add_account("steve", "correct horse", steve);
    }

    TempDir dir;
    ScopedEnv env;
    FakeNetwork net;
    FakeApi api{net};
};

app::Reply error(std::string text) { return fail(std::move(text)); }

}  // namespace

TEST_F(Commands, AccountLoginRestoreAndLogoutThroughTheKeyring) {
    {
        PageWindow page;
        EXPECT_EQ(page.call("auth_me"), error("SESSION_EXPIRED"));
        EXPECT_EQ(page.call("auth_restore"), app::Reply(nullptr));
        EXPECT_EQ(page.call("auth_login", {{"login", "steve"}, {"password", ""}}), error("Введіть логін і пароль."));
        EXPECT_EQ(page.call("auth_login", {{"login", "steve"}, {"password", 5}}),
                  error("Команда «auth_login»: аргумент «password» має бути рядком."));
        EXPECT_EQ(api.count("/auth/login") + api.count("/auth/refresh") + api.count("/auth/me"), 0u);

        EXPECT_EQ(page.call("auth_login", {{"login", " steve "}, {"password", "correct horse"}}), app::Reply(steve));
        EXPECT_EQ(page.call("auth_me"), app::Reply(steve));
    }
    {
        // A new start: the session comes back from the keyring.
        PageWindow page;
        EXPECT_EQ(page.call("auth_restore"), app::Reply(steve));
        EXPECT_EQ(page.call("auth_me"), app::Reply(steve));
        // Logging out works with the web API unreachable too.
        net.fault(constants::domain, "/api/auth/logout", Fault{.times = 1, .drop_after = 0});
        EXPECT_EQ(page.call("auth_logout"), app::Reply(nullptr));
        EXPECT_EQ(page.call("auth_me"), error("SESSION_EXPIRED"));
        const auto refreshes = api.count("/auth/refresh");
        EXPECT_EQ(page.call("auth_restore"), app::Reply(nullptr));
        EXPECT_EQ(api.count("/auth/refresh"), refreshes) << "no token left, nothing to send";
    }
}

TEST_F(Commands, RestoreGivesNothingForARefusedTokenAndTheMessageForAFailedConnection) {
    PageWindow page;
    ASSERT_EQ(page.call("auth_login", {{"login", "steve"}, {"password", "correct horse"}}), app::Reply(steve));

    net.fault(constants::domain, "/api/auth/refresh", Fault{.times = 1, .drop_after = 0});
    auto lost = page.call("auth_restore");
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error(), "SESSION_EXPIRED");
    EXPECT_TRUE(page.state.api.has_stored_session()) << "kept for a later attempt";

    api.revoke_refresh_tokens();
    EXPECT_EQ(page.call("auth_restore"), app::Reply(nullptr));
    EXPECT_FALSE(page.state.api.has_stored_session());
}

TEST_F(Commands, ContentComesFromTheWebApiWithSafePaths) {
    const json servers = {{{"slug", "survival"}, {"name", "Виживання"}, {"status", "online"}}};
    const json news = {{{"title", "Оновлення"}, {"category", "a_b"}}, {{"title", "Інше"}, {"category", "events"}}};
    api.publish_servers(servers);
    api.publish_news(news);
    api.publish_manifest("a_b", {{"buildId", "a_b"}, {"files", json::array()}});
    PageWindow page;

    EXPECT_EQ(page.call("api_servers"), app::Reply(servers));
    EXPECT_EQ(page.call("api_news", {{"category", nullptr}}), app::Reply(news));
    EXPECT_EQ(page.call("api_news", {{"category", ""}}), app::Reply(news));
    EXPECT_EQ(page.call("api_news", {{"category", "a b"}}), app::Reply(json::array({news[0]})));
    EXPECT_EQ(page.call("api_manifest", {{"buildId", "a/b"}}), app::Reply(json({{"buildId", "a_b"}, {"files", json::array()}})));
    EXPECT_EQ(page.call("api_manifest", {{"buildId", "unpublished"}}), error(api::http_error(404, "", "manifest")));

    std::vector<std::string> paths;
    for (const auto& r : net.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/launcher/servers?locale=uk", "/api/cms/news?locale=uk",
                                               "/api/cms/news?locale=uk", "/api/cms/news?locale=uk&category=a_b",
                                               "/api/launcher/manifest/a_b?locale=uk",
                                               "/api/launcher/manifest/unpublished?locale=uk"}));
    for (const auto& r : net.requests()) EXPECT_FALSE(r.header("authorization")) << r.path;
}

TEST_F(Commands, BlockingCommandsRunSideBySide) {
    api.slow("/launcher/servers", 1500ms, 0);
    api.slow("/cms/news", 1500ms, 0);
    PageWindow page;
    const auto start = std::chrono::steady_clock::now();
    const json both = page.eval(R"js(
        return await Promise.all([window.quellan.invoke('api_servers', {}), window.quellan.invoke('api_news', {category: null})]);
    )js");
    EXPECT_EQ(both, json({json::array(), json::array()}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2800ms);
}

TEST_F(Commands, PicturesComeFromTheNetworksHostsAsDataAddresses) {
    const std::string logo = testing_support::read_file(fs::path(QL_UI_DIR) / "art/logo.webp");
    const std::string address = api.publish_picture("/logo.webp", logo, "image/webp");
    PageWindow page;
    auto data = page.call("fetch_image", {{"url", address}});
    ASSERT_TRUE(data) << data.error();
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(logo.data()), logo.size());
    EXPECT_EQ(*data, fmt::format("data:image/webp;base64,{}", b64));
    g_free(b64);
    // It shows under the page's policy, which no remote address passes.
    EXPECT_EQ(page.eval(fmt::format(R"js(
        const img = new Image();
        await new Promise((resolve) => {{ img.onload = img.onerror = resolve; img.src = {}; }});
        return img.naturalWidth;
    )js", data->dump())), 256);
    EXPECT_EQ(page.call("fetch_image", {{"url", "https://resources.download.minecraft.net/a.png"}}),
              error("Зображення дозволено лише з нашого сервера"));
}

TEST_F(Commands, SettingsSavedByThePageMoveTheApiAndDropTheSession) {
    PageWindow page;
    const json defaults = {{"api_url", ""},     {"close_on_launch", false}, {"java_path", ""},
                           {"last_server", ""}, {"optional_mods", json::object()}, {"ram_mb", 6144}};
    EXPECT_EQ(page.call("read_settings"), app::Reply(defaults));
    ASSERT_EQ(page.call("auth_login", {{"login", "steve"}, {"password", "correct horse"}}), app::Reply(steve));

    auto saved = page.call("save_settings", {{"settings", {{"api_url", "https://test.duskmere.net/api/"}, {"_token", "x"}}}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["api_url"], "https://test.duskmere.net/api/");
    EXPECT_FALSE(saved->contains("_token"));
    EXPECT_EQ(page.call("read_settings"), saved);
    const json config = *page.call("get_config");
    EXPECT_EQ(config["apiBase"], "https://test.duskmere.net");
    EXPECT_EQ(config["defaultApiBase"], fmt::format("https://{}", constants::domain));
    EXPECT_EQ(page.call("auth_me"), error("SESSION_EXPIRED"));
    EXPECT_TRUE(page.state.api.has_stored_session()) << "the stored token stays for the new address";
    EXPECT_EQ(page.call("save_settings", {{"settings", "not an object"}}), saved);
}

TEST_F(Commands, StartupConfigurationDescribesThisLauncher) {
    PageWindow page;
    const json config = *page.call("get_config");
    EXPECT_EQ(config["brand"], "Duskmere");
    EXPECT_EQ(config["version"], "0.6.2");
    EXPECT_EQ(config["appDir"], (dir / "data").string());
    EXPECT_EQ(config["installKind"], "linux-x64-deb");
    EXPECT_EQ(config["autoplay"], nullptr);
    EXPECT_EQ(config.size(), 12u);
}

TEST_F(Commands, FoldersAndSiteOpenInTheDesktopsPrograms) {
    const fs::path log = dir / "opened.txt";
    const fs::path opener = dir.write("bin/xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n", log.string()));
    fs::permissions(opener, fs::perms::owner_all);
    env.set("PATH", fmt::format("{}:{}", (dir / "bin").string(), std::getenv("PATH")));
    PageWindow page;
    auto opened = [&](std::size_t lines) {
        EXPECT_TRUE(page.pump_until([&] {
            return fs::exists(log) && static_cast<std::size_t>(std::ranges::count(testing_support::read_file(log), '\n')) >= lines;
        }));
        return testing_support::read_file(log);
    };

    EXPECT_EQ(page.call("open_folder", {{"kind", "logs"}}), app::Reply(nullptr));
    EXPECT_TRUE(fs::is_directory(dir / "data")) << "the folder is made when missing";
    EXPECT_EQ(page.call("open_site", {{"path", "//legal/rules?x=1"}}), app::Reply(nullptr));
    page.state.last_game = app::GameRun{"survival", dir / "data/instances/survival/logs/launcher-game.log", 1, 2};
    EXPECT_EQ(page.call("open_folder", {{"kind", "logs"}}), app::Reply(nullptr));
    EXPECT_EQ(page.call("open_folder", {{"kind", "LOGS"}}), app::Reply(nullptr));
    EXPECT_EQ(opened(4), fmt::format("{0}\nhttps://{1}/legal/rulesx1\n{0}/instances/survival/logs\n{0}\n",
                                     (dir / "data").string(), constants::domain));

    env.set("PATH", (dir / "nothing").string());
    auto missing = page.call("open_site", {{"path", "/"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("xdg-open"), std::string::npos) << missing.error();
}

TEST_F(Commands, TheFramesButtonsMinimiseAndCloseTheWindow) {
    PageWindow page;
    EXPECT_EQ(page.call("app_minimize"), app::Reply(nullptr));
    EXPECT_FALSE(page.shell.closed());
    // The answer races the window's end; the window going away is what counts.
    webkit_web_view_evaluate_javascript(page.shell.view(), "window.quellan.invoke('app_close', {})", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    EXPECT_TRUE(page.pump_until([&] { return page.shell.closed(); }));
    page.shell.run();  // returns at once: the loop has nothing left to show
}
