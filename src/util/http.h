// The one HTTP client of the launcher: user agent, time-outs, HTTP/2 over TLS, redirects followed
// by hand with every hop checked against the host policy, streamed bodies, and connection reuse
// across the requests of one client from any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Extra request headers, e.g. {"Authorization", "Bearer …"}, {"Range", "bytes=10-"}.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent as is; set a Content-Type header with it
    // When given, the transfer is given up within about a second of the flag being set, even
    // while the peer sends nothing, and fails with Kind::cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    long status = 0;
    std::string final_url;  // the address that answered, after every redirect
    // Headers of the final response, names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // filled by send(); stream() hands the body to its callback instead

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

struct NetError {
    // too_large: send() met a body longer than its caller allows.
    enum class Kind { timeout, connect, redirect, aborted, cancelled, too_large, other };
    Kind kind = Kind::other;
    std::string text;  // the client library's own text
};

// The user's message for a transport failure.
std::string net_error(const NetError& error);

// Whether a text may stand in a request's header line: CR or LF would end the line and start one
// the text chose, NUL would cut it short. The client refuses a request with any other.
bool fits_header_line(std::string_view text);

class HttpClient {
public:
    // Called once with the final response's status and headers, before any byte of its body;
    // returning false ends the transfer with Kind::aborted.
    using OnHead = std::function<bool(const HttpResponse&)>;
    // Called for every block of the body as it arrives; returning false ends the transfer with
    // Kind::aborted.
    using OnBody = std::function<bool(std::string_view)>;

    // The whole body into memory; past `max_body` bytes the transfer stops with Kind::too_large.
    // `on_head`, when given, sees the final response's head first and may refuse its body, as
    // with stream(). Memory follows the body as it arrives, never the cap.
    std::expected<HttpResponse, NetError> send(const HttpRequest& request,
                                               std::size_t max_body = std::numeric_limits<std::size_t>::max(),
                                               const OnHead& on_head = {}) const;
    std::expected<HttpResponse, NetError> stream(const HttpRequest& request, const OnHead& on_head,
                                                 const OnBody& on_body) const;

    struct State;

private:
    friend Result<HttpClient> http_client(std::string_view base, std::uint64_t seconds);
    explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A client whose redirect policy admits the network's hosts (with `base`, the API base) and the
// game vendor's; `seconds` is the total time-out of one request, redirects included.
[[nodiscard]] Result<HttpClient> http_client(std::string_view base, std::uint64_t seconds);

}  // namespace util
