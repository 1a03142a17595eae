/*
 * Checks the launcher's HTTP client against a fake network, with each test run once per transport.
 * A test first starts the network with the options of its transport, then sets up files, redirects
 * or faults on it, and only then sends requests through a client from client(). What comes back is
 * compared with the expected reply, error kind or message, and often also with the network's own
 * record of requests and connections. That second look matters where the point is that something
 * was not sent, or that a connection was reused.
 */
#include "util/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_network.h"
#include "transports.h"

namespace {

using testing_support::FakeNetwork;
using testing_support::Transport;
using util::NetError;

const std::string base = "https://duskmere.net";
const std::string redirect_message = "Сервер переадресував на стороннє джерело — завантаження відхилено.";
// Three different failures are expected to give this one text: a port where nothing listens, a
// name that does not resolve and a certificate that is not trusted.
const std::string connect_message = "Немає з'єднання з сервером Duskmere. Перевірте інтернет.";

// Throws instead of using ASSERT_TRUE, which needs a function returning void; GoogleTest reports
// the exception as a failure of the running test. The timeout test passes 1 second so as not to
// wait out the default.
util::HttpClient client(std::uint64_t seconds = 20) {
    auto c = util::http_client(base, seconds);
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

// Gives the text the user would see. A request that succeeds also yields a string, one that
// matches no expected message, so the caller's EXPECT_EQ fails and shows the status.
std::string get_error(const util::HttpClient& c, const std::string& url) {
    auto r = c.send({.url = url});
    if (r) return "no error, status " + std::to_string(r->status);
    return util::net_error(r.error());
}

// The fixture has the same name as the class under test, and inside the test bodies the plain name
// means the fixture. The client is therefore written util::HttpClient throughout. The base class
// supplies net_options() and protocol().
struct HttpClient : testing_support::OverTransports {};

TEST_P(HttpClient, SendsTheLauncherUserAgentAndReadsTheBody) {
    FakeNetwork net(net_options());
    net.file("cdn.duskmere.net", "/a.bin", "hello");
    auto r = client().send({.url = FakeNetwork::url("cdn.duskmere.net", "/a.bin")});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->final_url, "https://cdn.duskmere.net/a.bin");
    auto seen = net.requests("cdn.duskmere.net", "/a.bin");
    ASSERT_EQ(seen.size(), 1u);
    // Compared as a whole, version included, so a change to the version the client sends must be
    // made here too.
    EXPECT_EQ(seen[0].header("user-agent"), "Duskmere-Launcher/0.6.2");
    // The protocol as the network saw it: shows that this run really went over its own transport
    // and did not fall back to another.
    EXPECT_EQ(seen[0].protocol, protocol());
}

TEST_P(HttpClient, FollowsFiveRedirectsAndRefusesTheSixth) {
    FakeNetwork net(net_options());
    net.file("cdn.duskmere.net", "/end", "done");
    auto c = client();
    // The limit is inclusive. Five redirects mean six requests, the last of which brings the body.
    const std::string five =
        net.redirect_chain("api.duskmere.net", "/five", 5, FakeNetwork::url("cdn.duskmere.net", "/end"));
    auto r = c.send({.url = five});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "done");
    // After redirects final_url is the address that answered, not the one that was asked for.
    EXPECT_EQ(r->final_url, "https://cdn.duskmere.net/end");

    const std::string six =
        net.redirect_chain("api.duskmere.net", "/six", 6, FakeNetwork::url("cdn.duskmere.net", "/end"));
    // Running past the limit reads the same to the user as a redirect to a refused host.
    EXPECT_EQ(get_error(c, six), redirect_message);
}

TEST_P(HttpClient, RedirectPolicyJudgesEveryHop) {
    FakeNetwork net(net_options());
    net.file("piston-data.mojang.com", "/v1/c.jar", "jar");
    net.file("duskmere.net", "/landed", "ok");
    // All cases start from cdn.duskmere.net. Being under duskmere.net is not enough to be
    // followed: curseforge.duskmere.net is refused, while the vendor's host piston-data.mojang.com
    // is accepted.
    struct Case {
        std::string target;
        bool followed;
    } cases[] = {
        {"https://piston-data.mojang.com/v1/c.jar", true},
        {"https://duskmere.net/landed", true},
        {"https://curseforge.duskmere.net/x.jar", false},
        {"https://cdn.modrinth.com/x.jar", false},
        {"https://foreign.example/x.jar", false},
        // Down from https to plain http would expose what the request carries.
        {"http://duskmere.net/landed", false},
    };
    auto c = client();
    int n = 0;
    for (const auto& cs : cases) {
        // A path of its own for each case (/r0, /r1 and so on) keeps one case's redirect from
        // replacing another's.
        const std::string path = "/r" + std::to_string(n++);
        net.redirect("cdn.duskmere.net", path, cs.target);
        auto r = c.send({.url = FakeNetwork::url("cdn.duskmere.net", path)});
        if (cs.followed) {
            ASSERT_TRUE(r) << cs.target << ": " << r.error().text;
            EXPECT_EQ(r->status, 200) << cs.target;
        } else {
            ASSERT_FALSE(r) << cs.target;
            // The refused foreign hosts are not set up on the network, so an attempt to reach them
            // would fail as well. The kind is what tells a refusal by the policy from a failed
            // connection.
            EXPECT_EQ(r.error().kind, NetError::Kind::redirect) << cs.target;
            EXPECT_EQ(util::net_error(r.error()), redirect_message);
        }
    }
}

// Each refusal names what was refused: every one reads the same to the user, and its own text
// is what tells a log's reader why.
TEST_P(HttpClient, ARefusedRedirectNamesWhatWasRefused) {
    FakeNetwork net(net_options());
    net.file("duskmere.net", "/landed", "ok");
    struct Case {
        std::string from, target, text;
    } cases[] = {
        {"https", "ftp://duskmere.net/landed", "redirect to unsupported scheme ftp rejected"},
        {"https", "gopher://duskmere.net/landed", "redirect to unsupported scheme gopher rejected"},
        {"https", "FTP://duskmere.net/landed", "redirect to unsupported scheme ftp rejected"},
        {"https", "file:///etc/passwd", "redirect to unsupported scheme file rejected"},
        {"https", "ftp://foreign.example/x", "redirect to unsupported scheme ftp rejected"},
        {"http", "ftp://duskmere.net/landed", "redirect to unsupported scheme ftp rejected"},
        {"http", "file:///etc/passwd", "redirect to unsupported scheme file rejected"},
        {"https", "http://duskmere.net/landed", "redirect from https to plain http rejected"},
        {"https", "https://foreign.example/x", "redirect to foreign host foreign.example rejected"},
        {"https", "https://cdn.modrinth.com/x", "redirect to forbidden host cdn.modrinth.com rejected"},
    };
    auto c = client();
    int n = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.from + " to " + cs.target);
        const std::string path = "/refused" + std::to_string(n++);
        net.redirect("cdn.duskmere.net", path, cs.target);
        // The redirect is registered by host and path alone, so the same entry answers whether the
        // case starts from http or https.
        auto r = c.send({.url = cs.from + "://cdn.duskmere.net" + path});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, NetError::Kind::redirect);
        EXPECT_EQ(r.error().text, cs.text);
        EXPECT_EQ(util::net_error(r.error()), redirect_message);
    }
    // The target exists and would have been counted, so zero shows that the refusal comes before
    // the request and not after it.
    EXPECT_EQ(net.count("duskmere.net", "/landed"), 0u);
}

TEST_P(HttpClient, OnlyTheHostIsComparedSoPortAndSchemeMayChangeUpwards) {
    FakeNetwork net(net_options());
    net.file("duskmere.net", "/landed", "ok");
    net.redirect("duskmere.net", "/plain", "https://duskmere.net/landed");
    // The step goes from http to https on one host, which also changes the default port from 80 to
    // 443. The opposite step is refused in the policy test above.
    auto r = client().send({.url = "http://duskmere.net/plain"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
}

TEST_P(HttpClient, CredentialsAndBodiesStayWithTheirOrigin) {
    FakeNetwork net(net_options());
    net.file("piston-data.mojang.com", "/x", "vendor");
    net.file("api.duskmere.net", "/same", "same");
    net.redirect("api.duskmere.net", "/away", "https://piston-data.mojang.com/x");
    // A relative target: it is resolved against api.duskmere.net and so stays within the origin.
    net.redirect("api.duskmere.net", "/near", "/same");
    net.redirect("api.duskmere.net", "/post-away", "https://piston-data.mojang.com/x", 307);
    net.redirect("api.duskmere.net", "/post-302", "/same", 302);
    auto c = client();
    const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer secret"},
                                                                   {"Cookie", "sid=1"}};

    ASSERT_TRUE(c.send({.url = FakeNetwork::url("api.duskmere.net", "/away"), .headers = auth}));
    auto away = net.requests("piston-data.mojang.com", "/x");
    ASSERT_EQ(away.size(), 1u);
    // The redirect itself is followed and the file is fetched; only the headers that carry
    // credentials are left out.
    EXPECT_FALSE(away[0].header("authorization"));
    EXPECT_FALSE(away[0].header("cookie"));

    ASSERT_TRUE(c.send({.url = FakeNetwork::url("api.duskmere.net", "/near"), .headers = auth}));
    auto near = net.requests("api.duskmere.net", "/same");
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].header("authorization"), "Bearer secret");

    // The same host under another scheme and port is another origin too.
    net.redirect("api.duskmere.net", "/upgrade", FakeNetwork::url("api.duskmere.net", "/same"));
    ASSERT_TRUE(c.send({.url = "http://api.duskmere.net/upgrade", .headers = auth}));
    auto upgraded = net.requests("api.duskmere.net", "/same");
    // The record adds up over the whole test: entry 0 is the request that came by /near, entry 1
    // the one that came by /upgrade.
    ASSERT_EQ(upgraded.size(), 2u);
    EXPECT_FALSE(upgraded[1].header("authorization"));
    EXPECT_FALSE(upgraded[1].header("cookie"));

    // A 307 would resend a login's password to the other host: refused.
    auto post = c.send({.method = "POST",
                        .url = FakeNetwork::url("api.duskmere.net", "/post-away"),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"({"password":"hunter2"})"});
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().kind, NetError::Kind::redirect);
    // The one request counted is the GET that came by /away, so the POST never got to this host.
    EXPECT_EQ(net.count("piston-data.mojang.com", "/x"), 1u);

    // A 302 of a POST becomes a GET without the body.
    ASSERT_TRUE(c.send({.method = "POST", .url = FakeNetwork::url("api.duskmere.net", "/post-302"), .body = "b"}));
    auto after = net.requests("api.duskmere.net", "/same");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].method, "GET");
    EXPECT_EQ(after[2].body, "");
}

TEST_P(HttpClient, TransportFailuresBecomeTheUsersMessages) {
    FakeNetwork net(net_options());
    testing_support::Fault stall;
    // Ten of the hundred bytes arrive, then four seconds of silence: longer than client(1) waits,
    // yet well within the default 20 seconds. The timeout thus strikes in the middle of a body,
    // after the reply has begun.
    stall.stall_after = 10;
    stall.stall = std::chrono::milliseconds(4000);
    net.file("cdn.duskmere.net", "/slow", std::string(100, 'x'));
    net.fault("cdn.duskmere.net", "/slow", stall);

    EXPECT_EQ(get_error(client(1), FakeNetwork::url("cdn.duskmere.net", "/slow")),
              "Сервер не відповідає (тайм-аут). Спробуйте пізніше.");
    EXPECT_EQ(get_error(client(), "https://cdn.duskmere.net:8443/nothing-listens"), connect_message);
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, while
    // the case before it fails at the connection.
    EXPECT_EQ(get_error(client(), "https://nowhere.invalid/x"), connect_message);
}

TEST_P(HttpClient, RefusesACertificateFromAnUntrustedAuthority) {
    FakeNetwork net(net_options({.rogue_cert = true}));
    net.file("cdn.duskmere.net", "/a", "a");
    auto r = client().send({.url = FakeNetwork::url("cdn.duskmere.net", "/a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(util::net_error(r.error()), connect_message);
    // The handshake fails before the request is written, so neither its path nor its headers reach
    // the other side.
    EXPECT_EQ(net.count("cdn.duskmere.net", "/a"), 0u);
}

TEST_P(HttpClient, StreamsTheBodyAndStopsWhenTheReceiverSaysSo) {
    FakeNetwork net(net_options());
    net.file("cdn.duskmere.net", "/big", std::string(1 << 20, 'z'));
    auto c = client();
    size_t got = 0;
    // Set only by the head callback, so finding 206 below also proves that the callback ran.
    long status = 0;
    auto r = c.stream(
        {.url = FakeNetwork::url("cdn.duskmere.net", "/big"), .headers = {{"Range", "bytes=1000-"}}},
        [&](const util::HttpResponse& head) {
            status = head.status;
            return true;
        },
        [&](std::string_view block) {
            got += block.size();
            return true;
        });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(status, 206);
    // The range is open-ended: of 1,048,576 bytes the first 1000 are skipped and 1,047,576 arrive.
    // Sizes are summed because the body may come in several blocks.
    EXPECT_EQ(got, (1u << 20) - 1000);

    auto stopped = c.stream(
        {.url = FakeNetwork::url("cdn.duskmere.net", "/big")}, [](const util::HttpResponse&) { return true; },
        [](std::string_view) { return false; });
    ASSERT_FALSE(stopped);
    // A stop asked for by the receiver has a kind of its own, so callers can tell it from a
    // network failure.
    EXPECT_EQ(stopped.error().kind, NetError::Kind::aborted);
}

// A body read into memory stops at its cap, and takes the room it needs, not the cap's: a small
// reply under a large cap holds little more than itself.
TEST_P(HttpClient, ABodyReadIntoMemoryTakesTheRoomItNeedsUpToItsCap) {
    FakeNetwork net(net_options());
    const std::size_t large_cap = 64 << 20;
    const std::string small(1000, 's'), medium(300'000, 'm'), block(64 * 1024, 'e');
    net.file("cdn.duskmere.net", "/small", small);
    net.file("cdn.duskmere.net", "/medium", medium);
    net.file("cdn.duskmere.net", "/endless", block);
    net.fault("cdn.duskmere.net", "/endless", {.body = block, .endless = true});
    // The cap is inclusive: 300,000 bytes pass under a cap of 300,000 and fail under 299,999. The
    // endless body can end only by its cap, and the last case is ended by the head callback
    // although its size would fit.
    struct Case {
        const char* path;
        std::size_t cap;
        bool refuse_head;
        std::optional<NetError::Kind> error;  // none: read whole
        const std::string* body;
    } cases[] = {
        {"/small", large_cap, false, std::nullopt, &small},
        {"/medium", large_cap, false, std::nullopt, &medium},
        {"/medium", medium.size(), false, std::nullopt, &medium},
        {"/medium", medium.size() - 1, false, NetError::Kind::too_large, nullptr},
        {"/endless", 1 << 20, false, NetError::Kind::too_large, nullptr},
        {"/medium", large_cap, true, NetError::Kind::aborted, nullptr},
    };
    auto c = client();
    for (const auto& cs : cases) {
        SCOPED_TRACE(std::string(cs.path) + " under " + std::to_string(cs.cap));
        long seen_status = 0;
        auto r = c.send({.url = FakeNetwork::url("cdn.duskmere.net", cs.path)}, cs.cap,
                        [&](const util::HttpResponse& head) {
                            seen_status = head.status;
                            return !cs.refuse_head;
                        });
        // Holds for the failing cases too: the head is handed over before the body is read or
        // measured.
        EXPECT_EQ(seen_status, 200);
        if (cs.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *cs.error);
            // There is no reply to look at here, and cs.body is null in these cases.
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, *cs.body);
        // Leaves room for a buffer that doubles as it grows, plus one 64 KiB block. For the small
        // body that is 2 * 1000 + 65,536 = 67,536 bytes, far below the 67,108,864 that reserving
        // the whole cap would take.
        EXPECT_LT(r->body.capacity(), 2 * cs.body->size() + 64 * 1024);
    }
}

TEST_P(HttpClient, ReusesConnectionsAcrossRequestsAndThreads) {
    FakeNetwork net(net_options());
    net.file("cdn.duskmere.net", "/f", std::string(4096, 'f'));
    auto c = client();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.send({.url = FakeNetwork::url("cdn.duskmere.net", "/f")}));
    // Requests made one after another share a single connection.
    EXPECT_EQ(net.connections(), 1u);

    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            // EXPECT and not ASSERT: an ASSERT would only return from this lambda and cut the
            // worker's ten requests short, which would upset the count below as well.
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.send({.url = FakeNetwork::url("cdn.duskmere.net", "/f")}));
        });
    // Joined before the counts are read, and before the client and the network, both used by the
    // workers, go out of scope.
    for (auto& w : workers) w.join();
    EXPECT_EQ(net.count("cdn.duskmere.net", "/f"), 45u);
    // The bound is the connection kept from the loop above plus at most one new one for each of
    // the four threads. The total of 45 requests is 5 + 4 * 10.
    EXPECT_LE(net.connections(), 5u);
}

// Servers end kept connections on their own schedule (HTTP/1.1 "Connection: close", HTTP/2
// GOAWAY, as CDN edges do): the next request goes on a new connection.
TEST_P(HttpClient, AConnectionTheServerEndsIsReplacedByANewOne) {
    FakeNetwork net(net_options({.requests_per_connection = 2}));
    net.file("cdn.duskmere.net", "/f", "f");
    auto c = client();
    for (int i = 0; i < 6; ++i) {
        auto r = c.send({.url = FakeNetwork::url("cdn.duskmere.net", "/f")});
        ASSERT_TRUE(r) << i << ": " << r.error().text;
        EXPECT_EQ(r->body, "f");
    }
    EXPECT_EQ(net.count("cdn.duskmere.net", "/f"), 6u);
    // Six requests at two per connection make exactly three: a connection is used up to its limit
    // and not dropped early.
    EXPECT_EQ(net.connections(), 3u);
}

// A body broken off in the middle fails its request, and the next one is answered: over HTTP/2
// the front resets that stream only and the connection carries on, over HTTP/1.1 the
// connection is gone with it.
TEST_P(HttpClient, ABrokenBodyFailsOnlyItsOwnRequest) {
    FakeNetwork net(net_options());
    const std::string content(300'000, 'b');
    net.file("cdn.duskmere.net", "/big", content);
    // The fault applies once: the first reply breaks off after 100,000 of its 300,000 bytes, the
    // second is served whole.
    net.fault("cdn.duskmere.net", "/big", {.times = 1, .drop_after = 100'000});
    auto c = client();
    auto broken = c.send({.url = FakeNetwork::url("cdn.duskmere.net", "/big")});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, NetError::Kind::other) << broken.error().text;
    auto whole = c.send({.url = FakeNetwork::url("cdn.duskmere.net", "/big")});
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->body, content);
    auto seen = net.requests("cdn.duskmere.net", "/big");
    // One request seen for each send: the client reports the broken body and does not quietly ask
    // again.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection == seen[1].connection, GetParam() == Transport::http2);
}

// A header line holding CR or LF would end early and start one the text chose; NUL would cut it
// short. Such a request is refused before anything is sent, whoever makes it.
TEST_P(HttpClient, RefusesAHeaderThatCouldEndItsLine) {
    FakeNetwork net(net_options());
    net.file("cdn.duskmere.net", "/a", "a");
    auto c = client();
    // The error names the header when its value is bad, but does not repeat a bad name. The NUL
    // case gives an explicit length, since a string made from the bare literal would stop at
    // "Bearer t" and hold nothing to refuse.
    struct Case {
        std::string name, value, error;
    } cases[] = {
        {"Authorization", "Bearer t\r\nX-Injected: yes", "the value of header Authorization holds CR, LF or NUL"},
        {"Authorization", "Bearer t\nX-Injected: yes", "the value of header Authorization holds CR, LF or NUL"},
        {"Authorization", "Bearer t\rX-Injected: yes", "the value of header Authorization holds CR, LF or NUL"},
        {"Authorization", std::string("Bearer t\0X-Injected: yes", 25),
         "the value of header Authorization holds CR, LF or NUL"},
        {"X-Injected: yes\r\nAccept", "*/*", "a header name holds CR, LF or NUL"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.value);
        // The bad header comes second, after a good one, so a check of the first header alone
        // would not be enough.
        const util::HttpRequest request{.method = "POST",
                                        .url = FakeNetwork::url("cdn.duskmere.net", "/a"),
                                        .headers = {{"Accept", "*/*"}, {cs.name, cs.value}},
                                        .body = "b"};
        auto sent = c.send(request);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, NetError::Kind::other);
        EXPECT_EQ(util::net_error(sent.error()), "Помилка мережі: " + cs.error);
        // Streaming is a separate way in and must refuse the same request with the same text.
        auto streamed = c.stream(
            request, [](const util::HttpResponse&) { return true; }, [](std::string_view) { return true; });
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().text, cs.error);
    }
    EXPECT_TRUE(net.requests().empty());
    // Not even a connection was opened. This has to be checked before the valid request below,
    // which opens one.
    EXPECT_EQ(net.connections(), 0u);
    // A tab is a control character too but cannot end a line, so it passes unchanged. The same
    // client still works after all the refusals.
    ASSERT_TRUE(c.send({.url = FakeNetwork::url("cdn.duskmere.net", "/a"), .headers = {{"X-Fine", "a\tb"}}}));
    EXPECT_EQ(net.requests("cdn.duskmere.net", "/a").at(0).header("x-fine"), "a\tb");
}

// Without this the TEST_P bodies above would not run. The first argument is left empty, so the
// test names carry no prefix, only the transport's name at the end.
INSTANTIATE_TEST_SUITE_P(, HttpClient, testing_support::each_transport(), testing_support::transport_name);

}  // namespace
