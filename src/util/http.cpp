#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "constants.h"
#include "util/hosts.h"
#include "util/text.h"

namespace util {

namespace {

constexpr long connect_timeout_s = 10;
constexpr int max_redirects = 5;
// Idle connections one easy handle keeps: one to each host a download worker meets in a launch
// (the API, the CDN, the library mirror and the vendor's six), where curl's default of five
// would close and reopen them in turn.
constexpr long cached_connections = 16;
// How long a transfer waits for its sockets before it looks at the cancellation flag again.
constexpr int cancel_check_ms = 200;

// libcurl wants one global initialisation before any handle exists, from a single thread.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// An easy handle and the multi handle that drives it. The multi holds the connection cache, so
// the two stay together for as long as the client lives.
struct Transfer {
    Easy easy;
    Multi multi;
};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string url_get(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

Origin origin_of(CURLU* url) {
    char* port = nullptr;
    std::string p;
    if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
        p = port;
        curl_free(port);
    }
    return {ascii_lower(url_get(url, CURLUPART_SCHEME)), ascii_lower(url_get(url, CURLUPART_HOST)), p};
}

NetError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return NetError::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return NetError::Kind::connect;
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return NetError::Kind::aborted;
        case CURLE_TOO_MANY_REDIRECTS:
            return NetError::Kind::redirect;
        default:
            return NetError::Kind::other;
    }
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

bool fits_header_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string net_error(const NetError& error) {
    switch (error.kind) {
        case NetError::Kind::timeout:
            return "Сервер не відповідає (тайм-аут). Спробуйте пізніше.";
        case NetError::Kind::connect:
            return fmt::format("Немає з'єднання з сервером {}. Перевірте інтернет.", constants::brand);
        case NetError::Kind::redirect:
            return "Сервер переадресував на стороннє джерело — завантаження відхилено.";
        case NetError::Kind::cancelled:
            return std::string(cancelled_text);
        default:
            return fmt::format("Помилка мережі: {}", error.text);
    }
}

// Every request of one client takes an idle transfer handle for its whole transfer, or a new one,
// and gives it back after: each handle keeps its own connections, which only one thread at a
// time drives, so a batch on many threads reuses as many connections as it runs transfers at
// once. DNS answers and TLS sessions are shared by all the handles (curl supports sharing those
// between threads; it does not support sharing connections), so a new connection resumes its
// host's TLS session.
struct HttpClient::State {
    std::string base;
    long total_timeout_ms = 0;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex idle_lock;
    std::vector<Transfer> idle;

    State(std::string_view b, std::uint64_t seconds) : base(b) {
        total_timeout_ms = seconds > 0 ? static_cast<long>(std::min<std::uint64_t>(seconds, 86400ull * 365) * 1000) : 0;
    }
    ~State() {
        idle.clear();
        if (share) curl_share_cleanup(share);
    }

    Transfer take() {
        {
            std::lock_guard lock(idle_lock);
            if (!idle.empty()) {
                Transfer t = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(t.easy.get());
                return t;
            }
        }
        Transfer t{Easy(curl_easy_init()), Multi(curl_multi_init())};
        if (!t.easy || !t.multi) throw std::runtime_error("curl_easy_init or curl_multi_init failed");
        // What curl_easy_perform would copy from the easy handle's option.
        curl_multi_setopt(t.multi.get(), CURLMOPT_MAXCONNECTS, cached_connections);
        return t;
    }
    void give_back(Transfer t) {
        std::lock_guard lock(idle_lock);
        idle.push_back(std::move(t));
    }
};

Result<HttpClient> http_client(std::string_view base, std::uint64_t seconds) {
    global_init();
    auto state = std::make_shared<HttpClient::State>(base, seconds);
    state->share = curl_share_init();
    if (!state->share) return fail("curl_share_init failed");
    auto lock = +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<HttpClient::State*>(self)->share_locks[data].lock();
    };
    auto unlock = +[](CURL*, curl_lock_data data, void* self) {
        static_cast<HttpClient::State*>(self)->share_locks[data].unlock();
    };
    for (CURLSHcode rc : {curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, lock),
                          curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, unlock),
                          curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get()),
                          curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                          curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)}) {
        if (rc != CURLSHE_OK) return fail(curl_share_strerror(rc));
    }
    return HttpClient(std::move(state));
}

namespace {

// One hop of a request: what curl's callbacks see.
struct Hop {
    const HttpClient::OnHead* on_head = nullptr;
    const HttpClient::OnBody* on_body = nullptr;
    HttpResponse response;
    bool head_sent = false;
    bool redirect = false;  // this hop's answer is a redirect: its body is dropped
    bool aborted = false;

    // Location is looked at only for redirect statuses.
    bool is_redirect() const {
        return is_redirect_status(response.status) && response.header("location").has_value();
    }

    // Decides, once per final response, whether the body goes to the caller.
    bool deliver_head() {
        if (head_sent) return true;
        head_sent = true;
        if (!(*on_head)(response)) {
            aborted = true;
            return false;
        }
        return true;
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* userdata) {
    auto* hop = static_cast<Hop*>(userdata);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (an interim 1xx may come first): start over.
        hop->response.headers.clear();
        auto sp = line.find(' ');
        hop->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    hop->response.headers.emplace_back(std::move(name), std::move(value));
    return size * count;
}

// libcurl calls this while a transfer waits as well (about once a second when nothing arrives),
// so a silent peer cannot hold a cancellation until the time-out.
int on_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// The length a head announces for its body, when it is within `max`; 0 otherwise.
std::size_t announced_length(const HttpResponse& head, std::size_t max) {
    const auto header = head.header("content-length");
    if (!header) return 0;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
    if (error != std::errc() || end != header->data() + header->size() || length > max) return 0;
    return length;
}

// A body without a length grows by doubling up to this; past it the rest of its cap is taken at
// once, whose pages cost nothing until written, so a large body is never copied on its way in
// and the blocks it outgrew do not stay behind beside it.
constexpr std::size_t doubling_limit = std::size_t{1} << 20;

// Room in `body` for `more` bytes: the length the head announced, when it did, else as above.
// Reserving the cap for every reply would let each small one hold the cap's worth of address
// space for as long as its text lives.
void make_room(std::string& body, std::size_t more, std::size_t announced, std::size_t max) {
    const std::size_t needed = body.size() + more;
    if (needed <= body.capacity()) return;
    if (announced >= needed) {
        body.reserve(announced);
    } else if (needed <= doubling_limit) {
        body.reserve(std::bit_ceil(needed));
    } else {
        body.reserve(max == std::numeric_limits<std::size_t>::max() ? needed : max);
    }
}

size_t on_body_block(char* data, size_t size, size_t count, void* userdata) {
    auto* hop = static_cast<Hop*>(userdata);
    const size_t n = size * count;
    // The header callback cannot tell the last header line; the first body byte can.
    if (!hop->head_sent && hop->is_redirect()) hop->redirect = true;
    if (hop->redirect) return n;
    if (!hop->deliver_head()) return 0;
    if (!(*hop->on_body)(std::string_view(data, n))) {
        hop->aborted = true;
        return 0;
    }
    return n;
}

// The loop of curl_easy_perform, with the cancellation flag looked at between waits. curl calls
// the progress callback only once a connection is under way: while the name is resolved nothing
// of ours runs, so a name server that never answers held a cancel until the connect time-out.
// `cancelled` is set when the flag ended the transfer here.
CURLcode perform(Transfer& t, const std::atomic<bool>* cancel, bool& cancelled) {
    CURL* c = t.easy.get();
    CURLM* m = t.multi.get();
    if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        // Returns early once a socket is ready or curl's own next time-out is due.
        if (curl_multi_poll(m, nullptr, 0, cancel_check_ms, nullptr) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    // With CURLOPT_QUICK_EXIT set this does not wait for a lookup still under way: its thread is
    // left to finish on its own.
    curl_multi_remove_handle(m, c);
    return rc;
}

}  // namespace

std::expected<HttpResponse, NetError> HttpClient::send(const HttpRequest& request, std::size_t max_body,
                                                       const OnHead& on_head) const {
    std::string body;
    std::size_t announced = 0;
    bool too_large = false;
    auto result = stream(
        request,
        [&](const HttpResponse& head) {
            announced = announced_length(head, max_body);
            return !on_head || on_head(head);
        },
        [&](std::string_view block) {
            if (block.size() > max_body - body.size()) {
                too_large = true;
                return false;
            }
            make_room(body, block.size(), announced, max_body);
            body.append(block);
            return true;
        });
    if (too_large) return std::unexpected(NetError{NetError::Kind::too_large, "body too large"});
    if (!result) return result;
    result->body = std::move(body);
    return result;
}

std::expected<HttpResponse, NetError> HttpClient::stream(const HttpRequest& request, const OnHead& on_head,
                                                         const OnBody& on_body) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(state_->total_timeout_ms);
    const std::string user_agent = fmt::format("{}-Launcher/{}", constants::brand, constants::version);

    Url url(curl_url());
    if (!url) throw std::runtime_error("curl_url failed");
    if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(NetError{NetError::Kind::other, "URL using bad/illegal format or missing URL"});
    // Refused before anything is sent. The value is not repeated: it may be a token.
    for (const auto& [name, value] : request.headers) {
        if (!fits_header_line(name))
            return std::unexpected(NetError{NetError::Kind::other, "a header name holds CR, LF or NUL"});
        if (!fits_header_line(value))
            return std::unexpected(
                NetError{NetError::Kind::other, fmt::format("the value of header {} holds CR, LF or NUL", name)});
    }

    std::string method = request.method;
    std::string body = request.body;
    auto headers = request.headers;
    int visited = 1;

    Transfer transfer = state_->take();
    struct GiveBack {
        const std::shared_ptr<State>& state;
        Transfer& transfer;
        ~GiveBack() {
            if (transfer.easy) state->give_back(std::move(transfer));
        }
    } give_back{state_, transfer};

    for (;;) {
        CURL* c = transfer.easy.get();
        curl_easy_reset(c);
        const std::string current = url_get(url.get(), CURLUPART_URL);
        Hop hop;
        hop.on_head = &on_head;
        hop.on_body = &on_body;
        hop.response.final_url = current;

        Slist list;
        for (const auto& [k, v] : headers) {
            curl_slist* next = curl_slist_append(list.get(), fmt::format("{}: {}", k, v).c_str());
            if (!next) throw std::runtime_error("curl_slist_append failed");
            list.release();
            list.reset(next);
        }
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_SHARE, state_->share);
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
        if (state_->total_timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return std::unexpected(NetError{NetError::Kind::timeout, "Operation timed out"});
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        }
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A lookup that a cancel or a time-out gives up is left to its thread, not waited for.
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, cached_connections);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body_block);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        if (request.cancel) {
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        }
        if (method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        bool cancelled = false;
        const CURLcode rc = perform(transfer, request.cancel, cancelled);
        if (cancelled) return std::unexpected(NetError{NetError::Kind::cancelled, "cancelled"});
        if (hop.aborted) return std::unexpected(NetError{NetError::Kind::aborted, "aborted by the receiver"});
        // Only the progress callback, and so only the cancellation flag, gives this code.
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            return std::unexpected(NetError{NetError::Kind::cancelled, "cancelled"});
        if (rc != CURLE_OK) {
            std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
            return std::unexpected(NetError{kind_of(rc), std::move(text)});
        }

        if (!hop.is_redirect()) {
            if (!hop.deliver_head()) return std::unexpected(NetError{NetError::Kind::aborted, "aborted by the receiver"});
            return std::move(hop.response);
        }

        // The redirect policy: at most five hops, only over http or https, only to the network's
        // or the vendor's hosts, never to a forbidden one, never from https down to http.
        auto redirect_error = [](std::string text) {
            return std::unexpected(NetError{NetError::Kind::redirect, std::move(text)});
        };
        if (visited > max_redirects) return redirect_error("too many redirects");
        Url next(curl_url_dup(url.get()));
        const std::string location = *hop.response.header("location");
        if (!next || curl_url_set(next.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return redirect_error(fmt::format("redirect to unparsable address {} rejected", location));
        const Origin from = origin_of(url.get());
        const Origin to = origin_of(next.get());
        // Judged first: an address of another scheme may have no host at all (file:///).
        if (to.scheme != "http" && to.scheme != "https")
            return redirect_error(fmt::format("redirect to unsupported scheme {} rejected", to.scheme));
        if (is_forbidden_host(to.host)) return redirect_error(fmt::format("redirect to forbidden host {} rejected", to.host));
        if (!is_our_host(to.host, state_->base) && !is_mojang_host(to.host))
            return redirect_error(fmt::format("redirect to foreign host {} rejected", to.host));
        if (from.scheme == "https" && to.scheme != "https")
            return redirect_error("redirect from https to plain http rejected");

        const long status = hop.response.status;
        if (status == 301 || status == 302 || status == 303) {
            if (method != "HEAD") method = "GET";
            body.clear();
        }
        if (!(from == to)) {
            // Credentials and a request body belong to the origin they were meant for.
            std::erase_if(headers, [](const auto& h) {
                const std::string name = ascii_lower(h.first);
                return name == "authorization" || name == "cookie" || name == "proxy-authorization";
            });
            if (!body.empty()) return redirect_error("redirect of a request body to another origin rejected");
        }
        if (body.empty()) {
            std::erase_if(headers, [](const auto& h) {
                const std::string name = ascii_lower(h.first);
                return name == "content-type" || name == "content-length";
            });
        }
        url = std::move(next);
        ++visited;
    }
}

}  // namespace util
