#include "update.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

using nlohmann::json;
using testing_support::ScopedEnv;

namespace {

const std::string kFeed = "https://cdn.duskmere.net/launcher/latest.json";
const std::string kSha(64, 'a');

json feed_with(const std::string& key, json entry) { return {{"version", "0.7.0"}, {"platforms", {{key, entry}}}}; }

}  // namespace

TEST(UpdateFeed, ReleaseAddressAndDigest) {
    ScopedEnv env;
    env.unset("APPIMAGE");
    struct Case {
        json entry;
        std::string url;
    } cases[] = {
        {{{"file", "/files/x.AppImage"}, {"sha256", kSha}}, "https://cdn.duskmere.net/launcher/files/x.AppImage"},
        {{{"file", "///x.deb"}, {"sha256", kSha}}, "https://cdn.duskmere.net/launcher/x.deb"},
        {{{"file", "https://cdn.duskmere.net/other/x.deb"}, {"sha256", kSha}}, "https://cdn.duskmere.net/other/x.deb"},
        // Only an encrypted address counts as absolute; anything else hangs below the feed's folder.
        {{{"file", "http://cdn.duskmere.net/x.deb"}, {"sha256", kSha}},
         "https://cdn.duskmere.net/launcher/http://cdn.duskmere.net/x.deb"},
        {{{"file", "HTTPS://cdn.duskmere.net/x.deb"}, {"sha256", kSha}},
         "https://cdn.duskmere.net/launcher/HTTPS://cdn.duskmere.net/x.deb"},
    };
    for (const auto& c : cases) {
        auto release = update::parse_feed(kFeed, feed_with("linux-x64-deb", c.entry));
        ASSERT_TRUE(release) << release.error();
        EXPECT_EQ(release->url, c.url);
        EXPECT_EQ(release->version, "0.7.0");
    }
    auto upper = update::parse_feed(kFeed, feed_with("linux-x64-deb", {{"file", "x"}, {"sha256", std::string(64, 'F')}}));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->sha256, std::string(64, 'f'));
}

TEST(UpdateFeed, WhyNoReleaseIsUsable) {
    ScopedEnv env;
    env.unset("APPIMAGE");
    const std::string no_entry =
        "Для цієї системи (linux-x64-deb) автооновлення немає — завантажте нову версію з сайту duskmere.net.";
    struct Case {
        json feed;
        std::string error;
    } cases[] = {
        {json::object(), "latest.json без version"},
        {{{"version", 7}}, "latest.json без version"},
        {json::array(), "latest.json без version"},
        {{{"version", "1"}}, no_entry},
        {{{"version", "1"}, {"platforms", {{"linux-x64-appimage", {{"file", "x"}, {"sha256", kSha}}}}}}, no_entry},
        {feed_with("linux-x64-deb", {{"sha256", kSha}}), "latest.json без file"},
        {feed_with("linux-x64-deb", "x.deb"), "latest.json без file"},
        {feed_with("linux-x64-deb", {{"file", "x"}}), "latest.json без sha256"},
        {feed_with("linux-x64-deb", {{"file", "x"}, {"sha256", std::string(63, 'a')}}), "latest.json без sha256"},
        {feed_with("linux-x64-deb", {{"file", "x"}, {"sha256", std::string(63, 'a') + "g"}}), "latest.json без sha256"},
        {feed_with("linux-x64-deb", {{"file", "../x"}, {"sha256", kSha}}), "Некоректний шлях у latest.json"},
        {feed_with("linux-x64-deb", {{"file", "a\\x"}, {"sha256", kSha}}), "Некоректний шлях у latest.json"},
    };
    for (const auto& c : cases) {
        auto release = update::parse_feed(kFeed, c.feed);
        ASSERT_FALSE(release) << c.feed.dump();
        EXPECT_EQ(release.error(), c.error) << c.feed.dump();
    }
}

TEST(UpdateFeed, PlatformKeyFollowsTheAppImageVariableEvenWhenEmpty) {
    ScopedEnv env;
    env.unset("APPIMAGE");
    EXPECT_EQ(update::platform_key(), "linux-x64-deb");
    env.set("APPIMAGE", "");
    EXPECT_EQ(update::platform_key(), "linux-x64-appimage");
}

TEST(UpdateFeed, FolderOfAnAddressAndTheOldFileName) {
    EXPECT_EQ(update::feed_dir("https://h/launcher/latest.json"), "https://h/launcher/");
    EXPECT_EQ(update::feed_dir("https://h/launcher/"), "https://h/launcher/");
    EXPECT_EQ(update::feed_dir("latest.json"), "latest.json");
    EXPECT_EQ(update::old_path("/opt/x.AppImage"), "/opt/x.old");
    EXPECT_EQ(update::old_path("/opt/launcher"), "/opt/launcher.old");
}
