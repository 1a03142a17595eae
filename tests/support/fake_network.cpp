#include "fake_network.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "h2_front.h"
#include "sandbox.h"
#include "util/text.h"

namespace testing_support {

namespace {

// Every connection runs on a thread of its own (see ConnectionQueue), so the thread knows which
// connection a request came on.
thread_local int current_connection = 0;

// Shared by every network of the process, since a suite's fixture may not see the network a
// test made.
std::mutex https_protocols_mutex;
std::set<std::string> https_protocols;

struct Content {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ranges = false;  // files answer Range requests, documents and redirects do not
};

struct Entry {
    std::optional<Content> content;
    std::map<std::string, FakeNetwork::Handler, std::less<>> handlers;  // by method
    std::deque<Fault> faults;
};

std::string without_query(std::string_view path) {
    return std::string(path.substr(0, path.find('?')));
}

std::string host_of(const httplib::Request& request) {
    std::string host = request.get_header_value("Host");
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    return util::ascii_lower(host);
}

bool matches(const Request& request, std::string_view host, std::string_view path) {
    if (request.host != util::ascii_lower(host)) return false;
    return request.path == path ||
           (path.find('?') == std::string_view::npos && without_query(request.path) == path);
}

// "bytes=N-" or "bytes=N-M" as [first, last]; nullopt for anything else, which servers ignore.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value) {
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return n;
    };
    auto first = number(value.substr(0, dash));
    if (!first) return std::nullopt;
    std::string_view rest = value.substr(dash + 1);
    if (rest.empty()) return std::pair{*first, UINT64_MAX};
    auto last = number(rest);
    if (!last || *last < *first) return std::nullopt;
    return std::pair{*first, *last};
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

Reply json_reply(const nlohmann::json& value, int status) {
    return Reply{.status = status, .body = value.dump(), .content_type = "application/json"};
}

struct FakeNetwork::State {
    FakeNetwork::Options options;
    mutable std::mutex mutex;
    std::condition_variable stop_signal;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Entry> entries;  // by (host, path)
    std::vector<Request> log;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::size_t stalls = 0;  // begun so far
    std::atomic<int> connections{0};
    std::map<std::string, int> front_connections;  // the front's token of a client connection

    // cpp-httplib's TLS server on 443, or, behind the front, its plain backend.
    std::unique_ptr<httplib::Server> https;
    int https_port = 443;
    std::unique_ptr<H2Front> front;
    std::unique_ptr<httplib::Server> http;
    std::thread https_thread;
    std::thread http_thread;

    Entry& entry(std::string_view host, std::string_view path) {
        return entries[{util::ascii_lower(host), std::string(path)}];
    }

    Entry* find(const std::string& host, const std::string& path) {
        if (auto it = entries.find({host, path}); it != entries.end()) return &it->second;
        if (auto it = entries.find({host, without_query(path)}); it != entries.end()) return &it->second;
        return nullptr;
    }

    // Until `done` holds, asked every millisecond, for ten seconds at most; a shutdown ends it
    // too.
    void wait_until(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopping && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            if (done()) return;
            lock.lock();
            stop_signal.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping; });
        }
    }

    // A stall ends early when the network shuts down, so a test never waits for it.
    void stall(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        ++stalls;
        stop_signal.wait_for(lock, duration, [&] { return stopping; });
    }
};

namespace {

using State = FakeNetwork::State;

// Counts a request as in flight for as long as the response object lives: httplib streams a body
// after the handler has returned, so the handler's own duration would say too little.
class InFlight {
public:
    explicit InFlight(State& state) : state_(state) {
        std::lock_guard lock(state_.mutex);
        state_.max_in_flight = std::max(state_.max_in_flight, ++state_.in_flight);
    }
    ~InFlight() {
        std::lock_guard lock(state_.mutex);
        --state_.in_flight;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    State& state_;
};

// httplib's queue hands connections to a fixed pool, where kept-alive connections would make
// later ones wait; a thread per connection lets any number run at once and numbers them.
class ConnectionQueue : public httplib::TaskQueue {
public:
    // Behind the front, connections are the front's own and are not counted as the client's.
    ConnectionQueue(State& state, bool counted) : state_(state), counted_(counted) {}

    void enqueue(std::function<void()> fn) override {
        std::erase_if(workers_, [](Worker& w) {
            if (!*w.done) return false;
            w.thread.join();
            return true;
        });
        int id = counted_ ? ++state_.connections : 0;
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([fn = std::move(fn), id, done] {
                                current_connection = id;
                                fn();
                                *done = true;
                            }),
                            done});
    }

    void shutdown() override {
        for (auto& w : workers_) w.thread.join();
        workers_.clear();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    State& state_;
    bool counted_;
    std::list<Worker> workers_;
};

// A request that came through the HTTP/2 front, to its backend.
bool through_front(const State& state, std::string_view scheme) {
    return scheme == "https" && state.options.transport == Transport::http2;
}

Request record(State& state, std::string_view scheme, const httplib::Request& in) {
    Request out{.scheme = std::string(scheme),
                .method = in.method,
                .host = host_of(in),
                .path = in.target,
                .headers = {},
                .body = in.body,
                .protocol = in.version,
                .connection = current_connection};
    const bool fronted = through_front(state, scheme);
    for (const auto& [name, value] : in.headers) {
        // httplib files the peer's and its own address among the headers; no client sent them.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        std::string lower = util::ascii_lower(name);
        if (fronted && H2Front::added_header(lower)) continue;
        out.headers.emplace_back(std::move(lower), value);
    }
    if (fronted) {
        auto header = [&](const char* name) -> std::optional<std::string> {
            if (!in.has_header(name)) return std::nullopt;
            return in.get_header_value(name);
        };
        auto note = H2Front::note(header("Forwarded"), header("Via"));
        if (!note) throw std::runtime_error("fake network: a request reached the backend without the front's note");
        out.protocol = note->protocol;
        std::lock_guard lock(state.mutex);
        auto [it, fresh] = state.front_connections.try_emplace(note->connection, 0);
        if (fresh) it->second = ++state.connections;
        out.connection = it->second;
    }
    if (scheme == "https") {
        std::lock_guard lock(https_protocols_mutex);
        https_protocols.insert(out.protocol);
    }
    return out;
}

// Cuts a file's reply down to the range asked for, or answers 416.
void apply_range(Reply& reply, std::string_view range) {
    auto asked = parse_range(range);
    if (!asked) return;
    std::uint64_t size = reply.body.size();
    if (asked->first >= size) {
        reply = Reply{.status = 416, .body = {}, .content_type = "text/plain",
                      .headers = {{"Content-Range", fmt::format("bytes */{}", size)}}};
        return;
    }
    std::uint64_t last = std::min(asked->second, size - 1);
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", asked->first, last, size));
    reply.body = reply.body.substr(asked->first, last - asked->first + 1);
}

// The send and receive queues of the loopback TCP sockets of this network namespace, by their
// (local port, remote port), as the kernel lists them.
struct SocketQueues {
    unsigned long unacknowledged = 0;  // sent but not yet in the peer's receive queue
    unsigned long unread = 0;          // received but not yet read by its owner
};
std::map<std::pair<int, int>, SocketQueues> loopback_sockets() {
    std::map<std::pair<int, int>, SocketQueues> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
        SocketQueues q;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %lX:%lX", &local_ip, &local_port, &remote_ip,
                        &remote_port, &state, &q.unacknowledged, &q.unread) == 7)
            sockets[{static_cast<int>(local_port), static_cast<int>(remote_port)}] = q;
    }
    return sockets;
}

// Whether the front has read every byte the backend sent it on the connection between the two
// ports: nothing is left unacknowledged on the backend's side nor unread on the front's. A
// connection that is gone has nothing left to read either.
bool front_has_read_all(int backend_port, int front_port) {
    const auto sockets = loopback_sockets();
    const auto ours = sockets.find({backend_port, front_port});
    const auto theirs = sockets.find({front_port, backend_port});
    if (ours == sockets.end() || theirs == sockets.end()) return true;
    return ours->second.unacknowledged == 0 && theirs->second.unread == 0;
}

void answer(State& state, std::string_view scheme, const httplib::Request& in, httplib::Response& res) {
    // httplib would cut the body by the Range header once more on its way out and so undo the
    // range faults; the request object is httplib's own non-const one, lent to the handler.
    const_cast<httplib::Request&>(in).ranges.clear();

    auto flight = std::make_shared<InFlight>(state);
    Request request = record(state, scheme, in);
    std::optional<Fault> fault;
    FakeNetwork::Handler handler;
    std::optional<Content> content;
    {
        std::lock_guard lock(state.mutex);
        state.log.push_back(request);
        if (Entry* entry = state.find(request.host, request.path)) {
            if (!entry->faults.empty()) {
                Fault& front = entry->faults.front();
                fault = front;
                if (front.times > 0 && --front.times == 0) entry->faults.pop_front();
            }
            if (auto it = entry->handlers.find(request.method); it != entry->handlers.end())
                handler = it->second;
            content = entry->content;
        }
    }
    Fault f = fault.value_or(Fault{});
    auto range = request.header("range");

    Reply reply;
    if (f.status != 0) {
        reply = Reply{.status = f.status, .body = {}, .content_type = "text/plain"};
    } else if (f.refuse_range && range) {
        reply = Reply{.status = 416, .body = {}, .content_type = "text/plain"};
    } else if (handler || content) {
        if (handler) {
            reply = handler(request);  // outside the lock: the handler may look at the record
        } else {
            reply = Reply{.status = content->status,
                          .body = content->body,
                          .content_type = content->content_type,
                          .headers = content->headers};
        }
        if (f.body) reply.body = *f.body;
        if (!handler && content->ranges && range && !f.ignore_range) apply_range(reply, *range);
    } else {
        reply = Reply{.status = 404, .body = "not found", .content_type = "text/plain"};
    }

    if (f.endless) {
        auto block = std::make_shared<const std::string>(reply.body.empty() ? std::string(64 * 1024, 'x')
                                                                             : std::move(reply.body));
        res.status = 200;
        res.set_chunked_content_provider(
            reply.content_type, [block, flight](std::size_t, httplib::DataSink& sink) {
                return sink.write(block->data(), block->size());  // false once the client is gone
            });
        return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.body.empty()) {
        if (f.stall_after) state.stall(f.stall);
        res.set_content("", reply.content_type);
        return;
    }
    // A provider with a length keeps httplib from compressing the body, so Content-Length and
    // ranges mean bytes of the file; it also lets a fault stop or pause at any byte.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    const bool fronted = through_front(state, scheme);
    const int backend_port = in.local_port, front_port = in.remote_port;
    res.set_content_provider(
        body->size(), reply.content_type,
        [&state, body, f, flight, fronted, backend_port, front_port](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
            if (f.stall_after && offset == *f.stall_after) state.stall(f.stall);
            if (f.drop_after && offset >= *f.drop_after) {
                // The front resets the client's stream as soon as it reads the close, dropping
                // the head and body it still holds; the close waits until the front has read
                // everything sent before it, so the client sees the break where the fault put it.
                if (fronted) state.wait_until([&] { return front_has_read_all(backend_port, front_port); });
                return false;  // closes the connection
            }
            std::size_t n = std::min<std::size_t>(length, 64 * 1024);
            for (auto stop : {f.stall_after, f.drop_after})
                if (stop && *stop > offset) n = std::min<std::size_t>(n, *stop - offset);
            return sink.write(body->data() + offset, n);
        });
}

// Listens on `port` (any free one for 0) and returns it.
int start(State& state, httplib::Server& server, int port, std::string_view scheme, std::thread& thread,
          bool counted = true, int requests_per_connection = 0) {
    auto handler = [&state, scheme](const httplib::Request& in, httplib::Response& res) {
        answer(state, scheme, in, res);
    };
    server.Get(".*", handler);  // HEAD too
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // httplib closes a connection after five requests by default, which would hide reuse.
    server.set_keep_alive_max_count(requests_per_connection > 0 ? requests_per_connection : 1'000'000);
    // A sanitizer build's handshakes can take longer than httplib's five seconds under load.
    server.set_read_timeout(30);
    server.new_task_queue = [&state, counted] { return new ConnectionQueue(state, counted); };
    int listening = -1;
    server.set_socket_options([&listening](int sock) {
        httplib::default_socket_options(sock);
        // Inherited by every accepted connection: without it a reply's head and body, sent
        // apart, meet the client's delayed ACK and each small file costs 40 ms.
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // httplib sets only SO_REUSEPORT, whose connections' TIME_WAIT would keep the front,
        // which binds with SO_REUSEADDR, off the port for a minute after a network of this
        // process closed.
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port < 0) throw std::runtime_error(fmt::format("fake network: cannot listen: {}", std::strerror(errno)));
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error(fmt::format("fake network: cannot listen on 127.0.0.1:{}: {}", port,
                                             std::strerror(errno)));
    }
    // httplib listens with a backlog of five: sixteen clients connecting at once would lose their
    // SYNs and wait a second for TCP to send them again.
    ::listen(listening, SOMAXCONN);
    thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen, so the destructor could hang.
    while (!server.is_running()) std::this_thread::yield();
    return port;
}

// A kept-alive connection waits five seconds for its next request and notices no stop() in the
// meantime; shutting down every socket accepted on our ports makes it end at once, so a client
// that outlives the network costs no wait. Clients' own sockets have other local ports.
void hang_up(std::initializer_list<int> ports) {
    std::error_code ec;
    for (const auto& fd_entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(fd_entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            local.sin_family != AF_INET || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
            std::ranges::find(ports, ntohs(local.sin_port)) == ports.end())
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

FakeNetwork::FakeNetwork() : FakeNetwork(Options{}) {}

FakeNetwork::FakeNetwork(Options options) : state_(std::make_unique<State>()) {
    state_->options = options;
    auto pki = sandbox_pki();
    std::string leaf = options.rogue_cert ? "rogue" : "server";
    auto cert = pki / (leaf + ".crt");
    auto key = pki / (leaf + ".key");
    const bool fronted = options.transport == Transport::http2;
    if (fronted) {
        state_->https = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!tls->is_valid()) throw std::runtime_error("fake network: cannot load " + cert.string());
        state_->https = std::move(tls);
    }
    state_->http = std::make_unique<httplib::Server>();
    // The front limits the requests of its clients' connections; its own to the backend it
    // reopens as it needs.
    state_->https_port = start(*state_, *state_->https, fronted ? 0 : 443, "https", state_->https_thread, !fronted,
                               fronted ? 0 : options.requests_per_connection);
    try {
        start(*state_, *state_->http, 80, "http", state_->http_thread);
        if (fronted)
            state_->front = std::make_unique<H2Front>(H2Front::Options{.key = key,
                                                                      .cert = cert,
                                                                      .backend_port = state_->https_port,
                                                                      .max_requests = options.requests_per_connection});
    } catch (...) {
        for (auto* server : {state_->https.get(), state_->http.get()}) server->stop();
        for (auto* thread : {&state_->https_thread, &state_->http_thread})
            if (thread->joinable()) thread->join();
        throw;
    }
}

FakeNetwork::~FakeNetwork() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stop_signal.notify_all();
    state_->front.reset();
    state_->https->stop();
    state_->http->stop();
    hang_up({state_->https_port, 80});
    state_->https_thread.join();
    state_->http_thread.join();
}

void FakeNetwork::file(std::string_view host, std::string_view path, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->entry(host, path).content =
        Content{.status = 200, .content_type = "application/octet-stream", .body = std::move(bytes),
                .headers = {}, .ranges = true};
}

void FakeNetwork::json(std::string_view host, std::string_view path, const nlohmann::json& value,
                       int status) {
    std::lock_guard lock(state_->mutex);
    state_->entry(host, path).content =
        Content{.status = status, .content_type = "application/json", .body = value.dump()};
}

void FakeNetwork::redirect(std::string_view host, std::string_view path, std::string location,
                           int status) {
    std::lock_guard lock(state_->mutex);
    state_->entry(host, path).content = Content{.status = status,
                                                .content_type = "text/plain",
                                                .body = {},
                                                .headers = {{"Location", std::move(location)}}};
}

std::string FakeNetwork::redirect_chain(std::string_view host, std::string_view path, int hops,
                                        std::string_view target) {
    if (hops < 1) throw std::invalid_argument("redirect_chain needs at least one hop");
    auto stop = [&](int i) {
        if (i == 0) return std::string(path);
        return fmt::format("{}{}hop={}", path, path.find('?') == std::string_view::npos ? '?' : '&', i);
    };
    for (int i = 0; i < hops; ++i)
        redirect(host, stop(i), i + 1 < hops ? url(host, stop(i + 1)) : std::string(target));
    return url(host, path);
}

void FakeNetwork::route(std::string_view host, std::string_view method, std::string_view path,
                        Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->entry(host, path).handlers[std::string(method)] = std::move(handler);
}

void FakeNetwork::fault(std::string_view host, std::string_view path, Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->entry(host, path).faults.push_back(std::move(fault));
}

std::vector<Request> FakeNetwork::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<Request> FakeNetwork::requests(std::string_view host, std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Request> out;
    for (const auto& r : state_->log)
        if (matches(r, host, path)) out.push_back(r);
    return out;
}

std::size_t FakeNetwork::count(std::string_view host, std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->log.begin(), state_->log.end(),
                      [&](const Request& r) { return matches(r, host, path); }));
}

std::size_t FakeNetwork::connections() const {
    return static_cast<std::size_t>(state_->connections.load());
}

bool FakeNetwork::clients_have_read_all() {
    const auto sockets = loopback_sockets();
    for (const auto& [ports, queues] : sockets) {
        const auto [local, remote] = ports;
        if (local != 443 || remote == 0) continue;
        if (queues.unacknowledged != 0) return false;
        if (auto client = sockets.find({remote, local}); client != sockets.end() && client->second.unread != 0)
            return false;
    }
    return true;
}

std::size_t FakeNetwork::stalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->stalls;
}

std::size_t FakeNetwork::max_in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->max_in_flight;
}

std::string FakeNetwork::url(std::string_view host, std::string_view path) {
    return fmt::format("https://{}{}", host, path);
}

std::set<std::string> FakeNetwork::take_https_protocols() {
    std::lock_guard lock(https_protocols_mutex);
    return std::exchange(https_protocols, {});
}

}  // namespace testing_support
