#include "app/launch_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using app::LaunchRequest;
using app::ServerRef;
using nlohmann::json;

namespace {

json page_request() {
    return json::parse(R"({
        "slug": "main", "buildId": null, "serverName": " Головний ", "host": "play.duskmere.net",
        "port": 25565, "ramMb": 6144, "javaPath": "", "optionalMods": ["jei", "map"],
        "servers": [{"name": "Main", "host": "play.duskmere.net", "port": 25565}, ["Alt", "alt.duskmere.net", 0]]
    })");
}

// The page's request with some members replaced.
json with(const json& changes) {
    json request = page_request();
    request.update(changes);
    return request;
}

LaunchRequest expected_request() {
    return {"main", std::nullopt, " Головний ", "play.duskmere.net", 25565, 6144, "", {"jei", "map"},
            {{"Main", "play.duskmere.net", 25565}, {"Alt", "alt.duskmere.net", 0}}};
}

}  // namespace

TEST(LaunchRequest, ReadsTheObjectAndTheArrayForm) {
    auto object = app::read_launch_request(page_request());
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, expected_request());

    json array = json::array({"main", "b-7", " Головний ", "play.duskmere.net", 25565, 6144, "", json::array({"jei", "map"}),
                              page_request()["servers"]});
    auto from_array = app::read_launch_request(array);
    ASSERT_TRUE(from_array) << from_array.error();
    auto expected = expected_request();
    expected.build_id = "b-7";
    EXPECT_EQ(*from_array, expected);

    array[1] = nullptr;
    EXPECT_EQ(app::read_launch_request(array)->build_id, std::nullopt);
}

TEST(LaunchRequest, AcceptsWhatThePageMaySend) {
    struct Case {
        const char* key;
        json value;  // null: the member removed
    } cases[] = {
        {"buildId", nullptr}, {"buildId", ""}, {"port", 0}, {"port", 65535}, {"ramMb", 0},
        {"ramMb", 4294967295u}, {"servers", json::array()}, {"optionalMods", json::array()},
        {"serverId", 7}, {"RamMb", "ignored"},
    };
    for (const auto& c : cases) {
        json request = page_request();
        if (c.value.is_null())
            request.erase(c.key);
        else
            request[c.key] = c.value;
        auto read = app::read_launch_request(request);
        EXPECT_TRUE(read) << c.key << " " << c.value.dump() << ": " << read.error();
    }
    EXPECT_EQ(app::read_launch_request(with({{"buildId", ""}}))->build_id, "");
}

TEST(LaunchRequest, RefusesWithTheReadersMessage) {
    struct Case {
        json request;
        const char* error;
    } cases[] = {
        {with({{"port", 70000}}), "invalid value: integer `70000`, expected u16"},
        {with({{"port", -1}}), "invalid value: integer `-1`, expected u16"},
        {with({{"port", 1.5}}), "invalid type: floating point `1.5`, expected u16"},
        {with({{"port", 80.0}}), "invalid type: floating point `80.0`, expected u16"},
        {with({{"port", "80"}}), "invalid type: string \"80\", expected u16"},
        {with({{"ramMb", 4294967296u}}), "invalid value: integer `4294967296`, expected u32"},
        {with({{"javaPath", nullptr}}), "invalid type: null, expected a string"},
        {with({{"buildId", 5}}), "invalid type: integer `5`, expected a string"},
        {with({{"optionalMods", {"a", true}}}), "invalid type: boolean `true`, expected a string"},
        {with({{"optionalMods", "a"}}), "invalid type: string \"a\", expected a sequence"},
        {with({{"servers", json::array({json::array({"A", "h"})})}}),
         "invalid length 2, expected struct ServerRef with 3 elements"},
        {with({{"servers", json::array({json::array({"A", "h", 1, 2})})}}),
         "invalid length 4, expected fewer elements in array"},
        {with({{"servers", json::array({{{"name", "A"}, {"host", "h"}}})}}), "missing field `port`"},
        {with({{"servers", json::array({7})}}), "invalid type: integer `7`, expected struct ServerRef"},
        {json::parse(R"({"serverName": "x"})"), "missing field `slug`"},
        {json::parse(R"({"slug": "x", "RamMb": 1, "serverName": "", "host": "", "port": 1,
                          "javaPath": "", "optionalMods": [], "servers": []})"),
         "missing field `ramMb`"},
        // Members are judged in sorted key order: "host" before "port".
        {with({{"port", "x"}, {"host", 1}}), "invalid type: integer `1`, expected a string"},
        {json::array({"main"}), "invalid length 1, expected struct LaunchRequest with 9 elements"},
        {json::array({"main", nullptr, "S", "h", "x"}), "invalid type: string \"x\", expected u16"},
        {json::array({"m", nullptr, "S", "h", 1, 2, "", json::array(), json::array(), 1}),
         "invalid length 10, expected fewer elements in array"},
        {"main", "invalid type: string \"main\", expected struct LaunchRequest"},
        {nullptr, "invalid type: null, expected struct LaunchRequest"},
    };
    for (const auto& c : cases) {
        auto read = app::read_launch_request(c.request);
        ASSERT_FALSE(read) << c.request.dump();
        EXPECT_EQ(read.error(), c.error) << c.request.dump();
    }
}
