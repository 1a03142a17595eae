/*
 * Sends crash reports through app::post_crash_report, first to a fake API host and then with no
 * network behind the address, and checks both the request the server recorded and the result or
 * message the caller gets.
 */
#include "app/crash_report.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_network.h"

using nlohmann::json;
using testing_support::FakeNetwork;
using testing_support::Reply;

TEST(CrashReportPost, GoesToTheTelemetryPathWithoutTokenAndReadsOnlyTheStatus) {
    FakeNetwork net;
    // Read on a server thread, changed on this one between two requests.
    std::atomic<int> status = 204;
    net.route("api.duskmere.net", "POST", "/api/launcher/telemetry", [&](const auto&) { return Reply{status.load()}; });
    json body = {{"type", "game-crash"}, {"note", "впало"}};

    // The base address ends in two slashes here, yet the request must still arrive at exactly
    // /api/launcher/telemetry.
    auto sent = app::post_crash_report("https://api.duskmere.net//", body);
    ASSERT_TRUE(sent) << sent.error();
    // The 204 carries no body, so this object has to come from the status alone.
    EXPECT_EQ(*sent, json({{"sent", true}}));
    auto seen = net.requests("api.duskmere.net", "/api/launcher/telemetry");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(json::parse(seen[0].body), body);

    status = 500;
    auto refused = app::post_crash_report("https://api.duskmere.net", body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Звіт не прийнято (HTTP 500)");
}

TEST(CrashReportPost, AnUnreachableApiGivesTheNetworkMessage) {
    // Nothing listens: no fake network in this test.
    auto sent = app::post_crash_report("https://api.duskmere.net", json::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Немає з'єднання з сервером Duskmere. Перевірте інтернет.");
}
