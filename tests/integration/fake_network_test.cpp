// The fake network seen through plain libcurl, as the sandbox's hosts file and CA bundle present
// it: the proof that later tests of the launcher talk to what they think they talk to.
#include "fake_network.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transports.h"

namespace {

using testing_support::Fault;
using testing_support::Transport;

constexpr const char* cdn = "cdn.duskmere.net";
constexpr const char* api = "api.duskmere.net";

struct Transfer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string final_url;
    long redirects = 0;
    std::string head;  // the raw header lines of every response, redirects included

    // The value of the last header of that name, "" when there is none.
    std::string header(std::string_view name) const {
        std::string value;
        std::size_t at = 0;
        while ((at = head.find('\n', at)) != std::string::npos) {
            ++at;
            if (head.size() - at > name.size() && curl_strnequal(head.c_str() + at, name.data(), name.size()) &&
                head[at + name.size()] == ':') {
                auto start = head.find_first_not_of(' ', at + name.size() + 1);
                value = head.substr(start, head.find('\r', start) - start);
            }
        }
        return value;
    }
};

struct Call {
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> post;
    bool follow = false;
};

// One easy handle: its requests share connections, as one client of the launcher would.
class Curl {
public:
    Curl() : handle_(curl_easy_init()) {}
    ~Curl() { curl_easy_cleanup(handle_); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    Transfer perform(const Call& call) {
        Transfer t;
        curl_slist* headers = nullptr;
        for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(handle_, CURLOPT_URL, call.url.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, call.follow ? 1L : 0L);
        if (call.post) {
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, call.post->c_str());
        } else {
            curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        }
        auto append = +[](char* data, size_t, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, n);
            return n;
        };
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &t.body);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &t.head);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, append);
        t.code = curl_easy_perform(handle_);
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &t.status);
        curl_easy_getinfo(handle_, CURLINFO_REDIRECT_COUNT, &t.redirects);
        char* final_url = nullptr;
        curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &final_url);
        if (final_url) t.final_url = final_url;
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        return t;
    }

private:
    CURL* handle_;
};

Transfer get(const std::string& url, std::vector<std::string> headers = {}) {
    return Curl().perform({.url = url, .headers = std::move(headers)});
}

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
}

struct FakeNetwork : testing_support::OverTransports {};

TEST_P(FakeNetwork, ServesAFileOverHttpsTrustedByTheSystemBundle) {
    testing_support::FakeNetwork net(net_options());
    auto bytes = pattern(300'000);
    net.file(cdn, "/builds/mod.jar", bytes);

    auto t = get("https://cdn.duskmere.net/builds/mod.jar");
    ASSERT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body, bytes);

    // Every mapped name reaches the same server; one that is not served answers 404.
    EXPECT_EQ(get("https://piston-data.mojang.com/builds/mod.jar").status, 404);
    EXPECT_EQ(get("https://cdn.duskmere.net/builds/other.jar").status, 404);
}

TEST_P(FakeNetwork, AnswersRangesAndRangeFaults) {
    const std::string bytes = "0123456789";
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        const char* range;
        long status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {"open range", {}, "bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"closed range", {}, "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"end past the size", {}, "bytes=8-20", 206, "89", "bytes 8-9/10"},
        {"start at the size", {}, "bytes=10-", 416, "", "bytes */10"},
        {"no range", {}, nullptr, 200, bytes, ""},
        {"range ignored", Fault{.ignore_range = true}, "bytes=4-", 200, bytes, ""},
        {"range refused", Fault{.refuse_range = true}, "bytes=4-", 416, "", ""},
        {"range of a wrong body", Fault{.body = "ABCDEFGHIJKL"}, "bytes=8-", 206, "IJKL", "bytes 8-11/12"},
    };
    testing_support::FakeNetwork net(net_options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/") + c.name;
        for (char& ch : path) ch = ch == ' ' ? '-' : ch;
        net.file(cdn, path, bytes);
        if (c.fault) net.fault(cdn, path, *c.fault);

        std::vector<std::string> headers;
        if (c.range) headers.push_back(std::string("Range: ") + c.range);
        auto t = get(testing_support::FakeNetwork::url(cdn, path), headers);
        ASSERT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.body, c.body);
        EXPECT_EQ(t.header("content-range"), c.content_range);
    }
}

TEST_P(FakeNetwork, FollowsARedirectChainToItsTarget) {
    testing_support::FakeNetwork net(net_options());
    net.file(cdn, "/real.bin", "payload");
    auto start = net.redirect_chain("www.duskmere.net", "/go", 3, testing_support::FakeNetwork::url(cdn, "/real.bin"));

    Curl curl;
    auto t = curl.perform({.url = start, .follow = true});
    ASSERT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body, "payload");
    EXPECT_EQ(t.redirects, 3);
    EXPECT_EQ(t.final_url, "https://cdn.duskmere.net/real.bin");
    EXPECT_EQ(net.count("www.duskmere.net", "/go"), 3u);  // the start and its two further stops

    auto first = curl.perform({.url = start});
    EXPECT_EQ(first.status, 302);
}

TEST_P(FakeNetwork, QueuedFaultsBreakOffThenFailThenServe) {
    testing_support::FakeNetwork net(net_options());
    auto bytes = pattern(200'000);
    net.file(cdn, "/big.bin", bytes);
    net.fault(cdn, "/big.bin", {.times = 1, .drop_after = 70'000});
    net.fault(cdn, "/big.bin", {.times = 1, .status = 503});

    auto dropped = get(testing_support::FakeNetwork::url(cdn, "/big.bin"));
    EXPECT_EQ(dropped.status, 200);
    // Over HTTP/2 the front turns the closed connection into a reset of the stream.
    EXPECT_EQ(dropped.code, GetParam() == Transport::http1 ? CURLE_PARTIAL_FILE : CURLE_HTTP2_STREAM)
        << curl_easy_strerror(dropped.code);
    EXPECT_EQ(dropped.body, bytes.substr(0, 70'000));

    EXPECT_EQ(get(testing_support::FakeNetwork::url(cdn, "/big.bin")).status, 503);

    auto resumed = get(testing_support::FakeNetwork::url(cdn, "/big.bin"), {"Range: bytes=70000-"});
    ASSERT_EQ(resumed.code, CURLE_OK) << curl_easy_strerror(resumed.code);
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(dropped.body + resumed.body, bytes);
    EXPECT_EQ(net.count(cdn, "/big.bin"), 3u);
}

TEST_P(FakeNetwork, RogueCertificateIsRefused) {
    testing_support::FakeNetwork net(net_options({.rogue_cert = true}));
    net.file(cdn, "/f", "secret");

    auto t = get(testing_support::FakeNetwork::url(cdn, "/f"));
    EXPECT_EQ(t.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.body, "");
    // Behind the front only connections that carried a request are seen.
    EXPECT_EQ(net.connections(), GetParam() == Transport::http1 ? 1u : 0u);
    EXPECT_TRUE(net.requests().empty());
}

TEST_P(FakeNetwork, RecordsRequestsAndTheirConnections) {
    testing_support::FakeNetwork net(net_options());
    net.route(api, "POST", "/api/auth/login", [](const testing_support::Request& r) {
        return testing_support::json_reply({{"echo", r.body}}, 201);
    });
    net.json(api, "/api/servers", {{"servers", nlohmann::json::array()}});

    Curl curl;
    auto login = curl.perform({.url = "https://API.Duskmere.net/api/auth/login",
                               .headers = {"X-Probe: one", "Content-Type: application/json"},
                               .post = R"({"login":"ann"})"});
    ASSERT_EQ(login.code, CURLE_OK) << curl_easy_strerror(login.code);
    EXPECT_EQ(login.status, 201);
    EXPECT_EQ(nlohmann::json::parse(login.body), (nlohmann::json{{"echo", R"({"login":"ann"})"}}));

    // Served without the query, recorded with it; the same handle reuses its connection.
    auto servers = curl.perform({.url = "https://api.duskmere.net/api/servers?locale=uk"});
    EXPECT_EQ(servers.status, 200);
    EXPECT_EQ(nlohmann::json::parse(servers.body)["servers"], nlohmann::json::array());
    // A GET of the login path finds no handler for its method and no content.
    EXPECT_EQ(curl.perform({.url = "https://api.duskmere.net/api/auth/login"}).status, 404);
    auto plain = get("http://api.duskmere.net/api/servers");
    EXPECT_EQ(plain.status, 200);

    auto all = net.requests();
    ASSERT_EQ(all.size(), 4u);
    const auto& r = all[0];
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.host, "api.duskmere.net");
    EXPECT_EQ(r.path, "/api/auth/login");
    EXPECT_EQ(r.body, R"({"login":"ann"})");
    EXPECT_EQ(r.header("x-probe"), "one");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("remote_addr"), std::nullopt);
    EXPECT_EQ(r.header("via"), std::nullopt);
    EXPECT_EQ(r.header("forwarded"), std::nullopt);
    EXPECT_EQ(r.protocol, protocol());
    EXPECT_EQ(all[1].path, "/api/servers?locale=uk");
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].connection, r.connection);
    EXPECT_EQ(all[2].connection, r.connection);
    EXPECT_EQ(all[3].scheme, "http");
    EXPECT_NE(all[3].connection, r.connection);
    EXPECT_EQ(net.connections(), 2u);
    EXPECT_EQ(net.count(api, "/api/servers"), 2u);
    EXPECT_EQ(net.count(api, "/api/servers?locale=uk"), 1u);
    EXPECT_EQ(net.requests(api, "/api/auth/login").size(), 2u);
}

// Each request to `path` waits until `parallel` have arrived, so they are in flight together,
// and answers its own path.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;

    void hold(testing_support::FakeNetwork& net, const std::string& path, int parallel) {
        net.route(cdn, "GET", path, [this, parallel](const testing_support::Request& r) {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == parallel; });
            return testing_support::Reply{.body = r.path};
        });
    }
};

TEST_P(FakeNetwork, CountsRequestsAnsweredAtTheSameTime) {
    testing_support::FakeNetwork net(net_options());
    constexpr int parallel = 3;
    Gate gate;
    gate.hold(net, "/slow", parallel);

    std::vector<std::thread> clients;
    std::vector<Transfer> results(parallel);
    for (int i = 0; i < parallel; ++i)
        clients.emplace_back([&, i] { results[i] = get(testing_support::FakeNetwork::url(cdn, "/slow")); });
    for (auto& c : clients) c.join();

    for (const auto& t : results) EXPECT_EQ(t.body, "/slow");
    EXPECT_EQ(net.max_in_flight(), static_cast<std::size_t>(parallel));
    EXPECT_EQ(net.connections(), static_cast<std::size_t>(parallel));
}

// Over HTTP/2 the requests of one multi handle share a connection as streams answered at the
// same time; the record still tells them apart, and numbers them by the client's connection.
TEST_P(FakeNetwork, MultiplexedStreamsAreAnsweredTogether) {
    testing_support::FakeNetwork net(net_options());
    constexpr int parallel = 3;
    Gate gate;
    gate.hold(net, "/together", parallel);

    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    std::vector<CURL*> easies;
    std::vector<std::string> bodies(parallel);
    for (int i = 0; i < parallel; ++i) {
        CURL* e = curl_easy_init();
        const std::string url = testing_support::FakeNetwork::url(cdn, "/together?n=" + std::to_string(i));
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // Waits for the first connection to say whether it multiplexes instead of opening more.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[i]);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, n);
            return n;
        });
        curl_multi_add_handle(multi, e);
        easies.push_back(e);
    }
    int running = parallel;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (CURL* e : easies) {
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
    }
    curl_multi_cleanup(multi);

    for (int i = 0; i < parallel; ++i) EXPECT_EQ(bodies[i], "/together?n=" + std::to_string(i));
    EXPECT_EQ(net.max_in_flight(), static_cast<std::size_t>(parallel));
    EXPECT_EQ(net.connections(), GetParam() == Transport::http2 ? 1u : static_cast<std::size_t>(parallel));
}

INSTANTIATE_TEST_SUITE_P(, FakeNetwork, testing_support::each_transport(), testing_support::transport_name);

}  // namespace
