// The fake internet of the integration tests: one HTTPS server on 127.0.0.1:443 and one plain
// HTTP server on 127.0.0.1:80, inside the test process, playing every host of the sandbox by the
// Host header (the API, the CDN, the game vendor, forbidden and foreign hosts), with faults. The
// HTTPS port speaks HTTP/1.1 itself, or HTTP/2 through a real front (h2_front.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// How the HTTPS port is served.
enum class Transport {
    http1,  // cpp-httplib's own TLS: HTTP/1.1 only
    http2,  // nghttpx in front of cpp-httplib: h2 and http/1.1 by ALPN, as a CDN's edge
};

// One request as it arrived.
struct Request {
    std::string scheme;  // "https" or "http", from the listener that took it
    std::string method;
    std::string host;  // the Host header, lower-cased, port stripped
    std::string path;  // as sent, query included
    // Names lower-cased, ordered by name (the server does not keep arrival order).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // "HTTP/1.1" or "HTTP/2", as the client spoke it (to the front, over Transport::http2).
    std::string protocol;
    // The client's TCP connection it came on: 1 for the first connection the network accepted,
    // 2 for the next, and so on; equal numbers prove that a connection was reused.
    int connection = 0;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

// What a route handler answers.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(const nlohmann::json& value, int status = 200);

// A fault spoils the answers for one host and path. Its fields combine: a fault may ignore the
// range, stall after 1000 bytes and drop the connection after 2000.
struct Fault {
    // It applies to this many requests and then is used up; 0 keeps it for every request.
    int times = 0;
    // Answer this status with an empty body instead of the content.
    int status = 0;
    // Close the connection after this many bytes of the body, while the head announces the whole.
    std::optional<std::uint64_t> drop_after;
    // Pause for `stall` after this many bytes of the body (0: right after the head; a reply
    // without a body pauses before its head).
    std::optional<std::uint64_t> stall_after;
    std::chrono::milliseconds stall{0};
    // Answer 200 with the whole body whatever the Range header asks.
    bool ignore_range = false;
    // Answer 416 to every request that carries a Range header.
    bool refuse_range = false;
    // Serve these bytes in place of the content (a wrong body, or one longer than the file).
    std::optional<std::string> body;
    // Answer 200 with a body that never ends: the content (or `body`) over and over, chunked,
    // until the client hangs up.
    bool endless = false;
};

class FakeNetwork {
public:
    struct Options {
        // Serve the certificate of a CA nobody trusts, to prove that clients refuse it.
        bool rogue_cert = false;
        Transport transport = Transport::http1;
        // Requests one HTTPS connection may carry before the server ends it ("Connection: close"
        // over HTTP/1.1, GOAWAY over HTTP/2, where the front may allow a few more); 0: no limit.
        int requests_per_connection = 0;
    };

    using Handler = std::function<Reply(const Request&)>;

    // Listening when the constructor returns; throws outside the sandbox or when a port is taken.
    FakeNetwork();
    explicit FakeNetwork(Options options);
    // Ends stalls and hangs up the connections still open; waits only for route handlers that
    // are still running.
    ~FakeNetwork();
    FakeNetwork(const FakeNetwork&) = delete;
    FakeNetwork& operator=(const FakeNetwork&) = delete;

    // Content, for any method; registering a host and path again replaces what it served.
    // A path is matched against the request with its query, and without the query when nothing
    // is registered for the full text ("/api/servers" answers "/api/servers?locale=uk").
    //
    // A static body answering 200, honouring "Range: bytes=N-" and "bytes=N-M" with 206 and
    // Content-Range (416 when N is not below the size).
    void file(std::string_view host, std::string_view path, std::string bytes);
    void json(std::string_view host, std::string_view path, const nlohmann::json& value,
              int status = 200);
    void redirect(std::string_view host, std::string_view path, std::string location,
                  int status = 302);
    // `path` on `host` and `hops - 1` further stops on the same host redirect one after the other,
    // the last one to `target`: a request to the address returned meets `hops` redirects.
    std::string redirect_chain(std::string_view host, std::string_view path, int hops,
                               std::string_view target);
    // A handler for one method; it runs on the server's threads, several at once, so it must
    // guard what it shares. It takes precedence over the content registered for any method.
    void route(std::string_view host, std::string_view method, std::string_view path,
               Handler handler);

    // Faults of a host and path queue up in the order given; each request takes the first one
    // still in place. {times = 1, drop_after = 100} then {times = 1, status = 500} makes the
    // first request break off, the second fail, and the third succeed.
    void fault(std::string_view host, std::string_view path, Fault fault);

    // Every request received so far, in order of arrival, unknown ones (answered 404) included;
    // only a Range header that httplib cannot parse is answered (416) before it is recorded.
    std::vector<Request> requests() const;
    // Those for one host and path: the path as sent, or with any query when `path` has none.
    std::vector<Request> requests(std::string_view host, std::string_view path) const;
    std::size_t count(std::string_view host, std::string_view path) const;
    // TCP connections accepted on both ports, those that never sent a request included; behind
    // the front, the HTTPS port counts only client connections that carried a request.
    std::size_t connections() const;
    // Stalls that have begun so far, those under way included: a test's sign that the peer has
    // gone silent.
    std::size_t stalls() const;
    // Whether every byte the HTTPS port (or the front on it) has sent so far has been read by
    // the client it went to, as the kernel's socket queues tell: with a stall begun, what the
    // peer said before it went silent has reached the code under test.
    static bool clients_have_read_all();
    // The largest number of requests that were being answered at the same moment.
    std::size_t max_in_flight() const;

    // "https://" + host + path.
    static std::string url(std::string_view host, std::string_view path);

    // The protocols of the HTTPS requests that any network of this process answered since the
    // last call: how a suite run over both transports proves that each test used its own.
    static std::set<std::string> take_https_protocols();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace testing_support
