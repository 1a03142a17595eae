// A name server that never answers, on the HTTP client and on the server ping: the lookup may
// stall, but not past a cancel or the bounds of the request or exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "fake_network.h"
#include "ping.h"
#include "silent_resolver.h"
#include "transports.h"
#include "util/http.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing_support::FakeNetwork;
using testing_support::SilentResolver;
using util::NetError;

const std::string base = "https://duskmere.net";

util::HttpClient client(std::uint64_t seconds) {
    auto c = util::http_client(base, seconds);
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

long long millis(clock_type::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Sets `cancel` once the call's lookup has reached the resolver, so the cancel surely meets a
// stalled lookup; gives how long the call took after that.
clock_type::duration cancelled_mid_lookup(SilentResolver& resolver, std::atomic<bool>& cancel,
                                          const std::function<void()>& call) {
    clock_type::time_point cancelled_at{};
    const std::size_t before = resolver.queries();
    std::thread canceller([&] {
        const auto give_up = clock_type::now() + 30s;
        while (resolver.queries() == before && clock_type::now() < give_up) std::this_thread::sleep_for(20ms);
        cancelled_at = clock_type::now();
        cancel = true;
    });
    call();
    const auto done = clock_type::now();
    canceller.join();
    return done - cancelled_at;
}

struct HttpLookup : testing_support::OverTransports {};

// Straight to the stalled name, its body in memory or streamed, and through a redirect from a
// host that answers, so the stall is met on a later hop after a connection was made.
TEST_P(HttpLookup, CancelEndsARequestWhoseLookupStalls) {
    FakeNetwork net(net_options());
    SilentResolver resolver;
    const std::string stalled = "https://" + SilentResolver::stalled_name() + "/files/a.bin";
    net.redirect("cdn.duskmere.net", "/moved", stalled);

    struct Case {
        const char* what;
        std::string url;
        bool streamed;
    } cases[] = {
        {"send", stalled, false},
        {"stream", stalled, true},
        {"redirect", FakeNetwork::url("cdn.duskmere.net", "/moved"), false},
    };
    const util::HttpClient c = client(900);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<bool> cancel = false;
        std::expected<util::HttpResponse, NetError> result;
        const auto delay = cancelled_mid_lookup(resolver, cancel, [&] {
            const util::HttpRequest request{.url = k.url, .cancel = &cancel};
            result = k.streamed ? c.stream(
                                      request, [](const util::HttpResponse&) { return true; },
                                      [](std::string_view) { return true; })
                                : c.send(request);
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, NetError::Kind::cancelled) << result.error().text;
        EXPECT_EQ(util::net_error(result.error()), "Скасовано");
        // About a second in principle; the slack is for a loaded machine under a sanitizer.
        EXPECT_LE(delay, 3s);
        std::printf("%s: cancel took %lld ms\n", k.what, millis(delay));
    }
    EXPECT_GT(resolver.queries(), 0u);
    EXPECT_EQ(net.count("cdn.duskmere.net", "/moved"), 1u);
}

INSTANTIATE_TEST_SUITE_P(, HttpLookup, testing_support::each_transport(), testing_support::transport_name);

// Without a cancel, the connect time-out bounds the lookup, not the resolver's own patience.
TEST(HttpLookupStall, RequestEndsAtTheConnectTimeout) {
    SilentResolver resolver;
    const auto started = clock_type::now();
    const auto result = client(900).send({.url = "https://" + SilentResolver::stalled_name() + "/files/a.bin"});
    const auto took = clock_type::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(util::net_error(result.error()), "Сервер не відповідає (тайм-аут). Спробуйте пізніше.")
        << result.error().text;
    EXPECT_GE(took, 9s);
    EXPECT_LE(took, 20s);
    EXPECT_GT(resolver.queries(), 0u);
}

TEST(PingWaitLookup, StatusCountsTheLookupInItsExchangeLimit) {
    SilentResolver resolver;
    const std::string host = SilentResolver::stalled_name();
    const auto started = clock_type::now();
    const auto status = ping::status(host, 25565);
    const auto took = clock_type::now() - started;
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), testing::StartsWith("адресу " + host + " не знайдено: "));
    EXPECT_THAT(status.error(), testing::Not(testing::EndsWith(": ")));
    EXPECT_GE(took, 9s);
    EXPECT_LE(took, 15s);
    EXPECT_GT(resolver.queries(), 0u);
}

// The server wait's cancel is looked at every quarter second, a stalled lookup included.
TEST(PingWaitLookup, CancelEndsAWaitWhoseLookupStalls) {
    SilentResolver resolver;
    std::atomic<bool> cancel = false;
    ping::WaitOutcome outcome;
    const auto delay = cancelled_mid_lookup(resolver, cancel, [&] {
        outcome = ping::wait_ready(SilentResolver::stalled_name(), 25565, "tester_01",
                                   "01234567-89ab-cdef-0123-456789abcdef", cancel, 15s, 180s, {});
    });
    EXPECT_EQ(outcome.kind, ping::WaitOutcome::Kind::Cancelled);
    EXPECT_EQ(outcome.text, "Скасовано");
    EXPECT_LE(delay, 3s);
    std::printf("server wait: cancel took %lld ms\n", millis(delay));
}

}  // namespace
