/*
 * Checks the strings built from outside values, namely content paths and site addresses, and the
 * start-up configuration object. The configuration test also changes the environment and the API
 * base between calls, to show what is read afresh.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/state.h"
#include "constants.h"
#include "scoped_env.h"
#include "temp_dir.h"

using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {
const std::string site = fmt::format("https://{}/", constants::domain);
}

// Separators become underscores and leading dots go, so "../../auth/me" ends as "_.._auth_me". If
// nothing is left, as with "...", the segment is server. A missing or empty news category drops
// the parameter instead.
TEST(ContentPaths, OutsideValuesAreMadeSafeSegments) {
    EXPECT_EQ(app::news_path(std::nullopt), "/cms/news?locale=uk");
    EXPECT_EQ(app::news_path(""), "/cms/news?locale=uk");
    EXPECT_EQ(app::news_path("a b"), "/cms/news?locale=uk&category=a_b");
    EXPECT_EQ(app::news_path("..."), "/cms/news?locale=uk&category=server");
    EXPECT_EQ(app::news_path("x&locale=en"), "/cms/news?locale=uk&category=x_locale_en");
    EXPECT_EQ(app::manifest_path(""), "/launcher/manifest/server?locale=uk");
    EXPECT_EQ(app::manifest_path("a/b"), "/launcher/manifest/a_b?locale=uk");
    EXPECT_EQ(app::manifest_path("../../auth/me"), "/launcher/manifest/_.._auth_me?locale=uk");
}

// Unwanted characters are dropped here, not replaced, and leading slashes go because site already
// ends in one. A full address loses its colon and dots and stays a path below site.
TEST(SiteAddress, KeepsOnlyAPlainPathOnTheNetworksSite) {
    struct Case {
        std::string path, address;
    } cases[] = {
        {"/legal/rules", site + "legal/rules"},
        {"/", site},
        {"", site},
        {"//news", site + "news"},
        {"news?id=5", site + "newsid5"},
        {"Правила", site},
        {"/a b#c&d=e.f", site + "abcdef"},
        {"https://evil.example/x", site + "https//evilexample/x"},
        {"/-_/", site + "-_/"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::site_address(c.path), c.address) << c.path;
}

TEST(StartupConfiguration, ReportsTheCurrentAddressAndHowTheLauncherRuns) {
    TempDir dir;
    ScopedEnv env;
    env.set("DUSKMERE_HOME", (dir / "data").string()).set("DUSKMERE_API", "https://env.duskmere.net").unset("APPIMAGE");
    // This base differs from DUSKMERE_API on purpose: apiBase must report the one the state was
    // given.
    app::AppState state("https://test.duskmere.net");
    const json expected = {
        {"brand", "Duskmere"},
        {"domain", constants::domain},
        {"version", "0.6.2"},
        {"apiBase", "https://test.duskmere.net"},
        {"defaultApiBase", site.substr(0, site.size() - 1)},
        {"devApiBase", constants::dev_api_base},
        {"appDir", (dir / "data").string()},
        {"platform", "linux"},
        {"debug", false},
        {"portable", false},
        {"installKind", "linux-x64-deb"},
        {"autoplay", nullptr},
    };
    EXPECT_EQ(app::config_object(state), expected);
    // Presence counts, not content: an empty APPIMAGE still changes the install kind, with the
    // same state object.
    env.set("APPIMAGE", "");
    EXPECT_EQ(app::config_object(state)["installKind"], "linux-x64-appimage");
    state.api.set_base("https://other.duskmere.net");
    EXPECT_EQ(app::config_object(state)["apiBase"], "https://other.duskmere.net");
}
