#include "install/configs.h"

#include <gtest/gtest.h>

#include <string>

#include "bytes.h"
#include "temp_dir.h"

using testing_support::TempDir;

namespace {

const std::string first_run_tail =
    "lang:uk_ua\nonboardAccessibility:false\nskipMultiplayerWarning:true\njoinedFirstServer:true\ntutorialStep:none\n";

TEST(FirstRunOptions, ReplacesTheLaunchersKeysAndKeepsEveryOtherLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "version:3955\n" + first_run_tail},
        {"lang:en_us\nfov:0.5\n\n", "version:3955\nfov:0.5\n" + first_run_tail},
        // The key is everything before the first colon, compared exactly.
        {"lang\n lang:x\nLang:y\ntutorialStep:movement\njoinedFirstServer:false\n",
         "version:3955\n lang:x\nLang:y\n" + first_run_tail},
        {"fov:1\nversion:3700\n", "fov:1\nversion:3700\n" + first_run_tail},
        // Blank lines go, carriage returns stay with their line, a missing final newline is added.
        {"  \n\t\ngamma:0.5\r\nversion:1", "gamma:0.5\r\nversion:1\n" + first_run_tail},
        {"a:b:c\nskipMultiplayerWarning:false", "version:3955\na:b:c\n" + first_run_tail},
    };
    for (const auto& c : cases) EXPECT_EQ(install::first_run_options(c.in), c.out) << c.in;
}

TEST(ConfigTracking, AnythingButOneObjectOfTextsReadsAsEmpty) {
    const std::string nested = "{\"options.txt\": " + testing_support::nested_arrays(1'000'000) + "}";
    struct Case {
        const char* content;  // nullptr: no file
        install::TrackingMap map;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"{}", {}},
        {R"({"config/b.toml":"bb","options.txt":"aa"})", {{"config/b.toml", "bb"}, {"options.txt", "aa"}}},
        {"{\"a\":\"b\"} \n", {{"a", "b"}}},
        {"{\"a\":\"b\"", {}},
        {"{\"a\":\"b\"}x", {}},
        {"{\"a\":\"b\",\"c\":1}", {}},
        {"[\"a\"]", {}},
        {"\"a\"", {}},
        {nested.c_str(), {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) dir.write(install::tracking_file_name, c.content);
        EXPECT_EQ(install::read_tracking(dir.path()), c.map) << (c.content ? c.content : "(no file)");
    }
}

TEST(ConfigTracking, ConfigurationPathsAreTheOptionsFileAndTheConfigFolder) {
    EXPECT_TRUE(install::is_config_path("options.txt"));
    EXPECT_TRUE(install::is_config_path("config/a.toml"));
    EXPECT_TRUE(install::is_config_path("config/sub/b.json"));
    EXPECT_FALSE(install::is_config_path("Options.txt"));
    EXPECT_FALSE(install::is_config_path("CONFIG/a.toml"));
    EXPECT_FALSE(install::is_config_path("config"));
    EXPECT_FALSE(install::is_config_path("defaultconfigs/a.toml"));
    EXPECT_FALSE(install::is_config_path("mods/options.txt"));
}

}  // namespace
