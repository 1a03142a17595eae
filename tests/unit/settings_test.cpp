#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/state.h"
#include "bytes.h"
#include <fmt/format.h>
#include "constants.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const json defaults = {{"api_url", ""},     {"close_on_launch", false}, {"java_path", ""},
                       {"last_server", ""}, {"optional_mods", json::object()}, {"ram_mb", 6144}};

class Settings : public ::testing::Test {
protected:
    Settings() { env.set("DUSKMERE_HOME", dir.path().string()).unset("DUSKMERE_API"); }

    fs::path file() const { return dir / "settings.json"; }
    void store(std::string_view text) const { dir.write("settings.json", text); }

    TempDir dir;
    ScopedEnv env;
};

}  // namespace

TEST_F(Settings, WithoutAFileTheDefaultsStandAndNothingIsWritten) {
    EXPECT_EQ(app::load_settings(), defaults);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Settings, AnythingButAJsonObjectGivesTheDefaultsAndIsLeftAlone) {
    // Nested a million levels deep, a member would overflow the stack when it is merged.
    const std::string deep = "{\"theme\": " + testing_support::nested_arrays(1'000'000) + "}";
    for (std::string_view text : {"[1,2]", "{\"ram_mb\": ", "\"text\"", "{\"java_path\": \"\xff\"}", "", deep.c_str()}) {
        store(text);
        EXPECT_EQ(app::load_settings(), defaults) << text;
        EXPECT_EQ(read_file(file()), text);
    }
}

TEST_F(Settings, StoredValuesAndUnknownKeysComeBackUnchecked) {
    store(R"({"ram_mb": "lots", "theme": {"x": 1}, "last_server": "survival"})");
    json expected = defaults;
    expected["ram_mb"] = "lots";
    expected["theme"] = {{"x", 1}};
    expected["last_server"] = "survival";
    EXPECT_EQ(app::load_settings(), expected);
}

TEST_F(Settings, MemoryInGibibytesBecomesMebibytesOnlyForAPlainCount) {
    struct Case {
        std::string stored;
        json ram_mb;
        json ram_gb;  // null: gone from the result
    } cases[] = {
        {R"({"ram_gb": 8})", 8192, nullptr},
        {R"({"ram_gb": 4, "ram_mb": 2048})", 4096, nullptr},
        {R"({"ram_gb": 0})", 0, nullptr},
        {R"({"ram_gb": -1, "ram_mb": 2048})", 2048, -1},
        {R"({"ram_gb": 2.5})", 6144, 2.5},
        {R"({"ram_gb": 1e1})", 6144, 10.0},
        {R"({"ram_gb": "4"})", 6144, "4"},
    };
    for (const Case& c : cases) {
        store(c.stored);
        const json loaded = app::load_settings();
        EXPECT_EQ(loaded["ram_mb"], c.ram_mb) << c.stored;
        EXPECT_EQ(loaded.contains("ram_gb") ? loaded["ram_gb"] : json(), c.ram_gb) << c.stored;
        // The conversion alone does not rewrite the file.
        EXPECT_EQ(read_file(file()), c.stored);
    }
}

TEST_F(Settings, JavaPathDefaultMeansAutomaticOnlyInThatExactSpelling) {
    store(R"({"java_path": "default"})");
    EXPECT_EQ(app::load_settings()["java_path"], "");
    store(R"({"java_path": "Default"})");
    EXPECT_EQ(app::load_settings()["java_path"], "Default");
}

TEST_F(Settings, LegacySecretsAreDroppedAndTheFileRewrittenAtOnce) {
    for (std::string_view key : {"_token", "_user", "password"}) {
        store(json{{key, "secret"}, {"_other", 1}, {"ram_mb", 1024}, {"name", "Дмитро"}}.dump());
        json expected = defaults;
        expected["ram_mb"] = 1024;
        expected["name"] = "Дмитро";
        EXPECT_EQ(app::load_settings(), expected) << key;
        // Sorted, two spaces, UTF-8 as is, no newline at the end.
        EXPECT_EQ(read_file(file()), expected.dump(2, ' ', false)) << key;
        EXPECT_EQ(read_file(file()).find("secret"), std::string::npos);
    }
    const std::string text = read_file(file());
    EXPECT_TRUE(text.starts_with("{\n  \"api_url\": \"\",\n  \"close_on_launch\": false,")) << text;
    EXPECT_NE(text.find("\"name\": \"Дмитро\""), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

TEST_F(Settings, SaveMergesOneLevelDeepAndSkipsWhatIsNeverKept) {
    store(R"({"optional_mods": {"survival": ["a"], "technica": ["b"]}, "ram_mb": 4096, "ram_gb": 2.5})");
    app::AppState state("https://duskmere.net");
    const json patch = {{"optional_mods", {{"survival", {"c"}}}}, {"_token", "t"}, {"password", "p"}, {"", "empty key"}};
    auto saved = app::save_settings(state, patch);
    ASSERT_TRUE(saved) << saved.error();
    json expected = defaults;
    expected["optional_mods"] = {{"survival", {"c"}}};
    expected["ram_mb"] = 4096;
    expected["ram_gb"] = 2.5;
    expected[""] = "empty key";
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(json::parse(read_file(file())), expected);
    EXPECT_EQ(app::load_settings(), expected);
}

TEST_F(Settings, APatchThatIsNotAnObjectWritesTheLoadedSettingsBack) {
    store(R"({"ram_gb": 8})");
    app::AppState state("https://duskmere.net");
    for (const json& patch : {json("text"), json(nullptr), json::array({1})}) {
        auto saved = app::save_settings(state, patch);
        ASSERT_TRUE(saved) << saved.error();
        json expected = defaults;
        expected["ram_mb"] = 8192;
        EXPECT_EQ(*saved, expected);
        EXPECT_EQ(read_file(file()), expected.dump(2, ' ', false));
    }
}

TEST_F(Settings, AChangedApiAddressTakesEffectAtOnce) {
    app::AppState state(app::settings_api_base(app::load_settings()));
    ASSERT_EQ(state.api.base(), fmt::format("https://{}", constants::domain));

    ASSERT_TRUE(app::save_settings(state, {{"api_url", "https://test.duskmere.net/api/ "}}));
    EXPECT_EQ(state.api.base(), "https://test.duskmere.net");
    ASSERT_TRUE(app::save_settings(state, {{"api_url", "http://10.0.0.5:8080/"}}));
    EXPECT_EQ(state.api.base(), "http://10.0.0.5:8080");
    // Back to empty: the built-in address again.
    ASSERT_TRUE(app::save_settings(state, {{"api_url", ""}}));
    EXPECT_EQ(state.api.base(), fmt::format("https://{}", constants::domain));
}

TEST_F(Settings, OnlyAnExactHttpOrHttpsSchemeChoosesTheApiBase) {
    env.set("DUSKMERE_API", "https://env.duskmere.net/");
    struct Case {
        json api_url;
        std::string base;
    } cases[] = {
        {"https://a.duskmere.net/api/", "https://a.duskmere.net"},
        {"http://a.duskmere.net", "http://a.duskmere.net"},
        {"http://", "http:"},
        {"HTTPS://a.duskmere.net", "https://env.duskmere.net"},
        {"https:/a.duskmere.net", "https://env.duskmere.net"},
        {" https://a.duskmere.net", "https://env.duskmere.net"},
        {"ftp://a.duskmere.net", "https://env.duskmere.net"},
        {42, "https://env.duskmere.net"},
        {nullptr, "https://env.duskmere.net"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::settings_api_base({{"api_url", c.api_url}}), c.base) << c.api_url;
}
