#include "ping.h"

#include <glib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/text.h"

namespace ping {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t protocol_version = 767;
constexpr auto io_timeout = std::chrono::seconds(5);
// A whole exchange, connecting included: a peer that trickles its reply a byte at a time, each
// within the 5 seconds, must not hold a check for longer.
constexpr auto exchange_limit = std::chrono::seconds(10);
// Larger than any real status document (a favicon included), small enough to hold in memory.
constexpr std::uint32_t max_string_bytes = 1048576;
constexpr auto cancel_check_interval = std::chrono::milliseconds(250);

constexpr std::string_view bad_reply = "некоректна відповідь сервера";

std::string os_error(int error) {
    if (error == ECANCELED) return std::string(cancelled_text);
    return g_strerror(error);
}

// Polls in slices of 250 ms so that the cancellation flag is seen while the peer is silent.
// 0 once ready, ETIMEDOUT at `until`, ECANCELED once the flag is set, else the error.
int await_socket(int fd, short events, Clock::time_point until, const std::atomic<bool>* cancel) {
    for (;;) {
        if (cancel != nullptr && cancel->load()) return ECANCELED;
        const auto now = Clock::now();
        if (now >= until) return ETIMEDOUT;
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(until - now, cancel_check_interval));
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready > 0) return 0;
    }
}

Clock::time_point step_deadline(const Bounds& bounds) { return std::min(Clock::now() + io_timeout, bounds.deadline); }

void put_string(std::string& out, std::string_view text) {
    out += varint(static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// For searching only: a NUL, which would end the folded copy early, becomes a space.
std::string lower(std::string_view text) {
    std::string plain(text);
    std::replace(plain.begin(), plain.end(), '\0', ' ');
    gchar* folded = g_utf8_strdown(plain.data(), static_cast<gssize>(plain.size()));
    std::string out(folded);
    g_free(folded);
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::array<char, 16> uuid_bytes(std::string_view text) {
    std::vector<int> digits;
    for (char c : text)
        if (int v = hex_value(c); v >= 0) digits.push_back(v);
    std::array<char, 16> bytes{};
    if (digits.size() != 32) return bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(digits[2 * i] << 4 | digits[2 * i + 1]);
    return bytes;
}

// The answer of one lookup, shared by the lookup's thread and the one waiting for it: whichever
// lets go last frees it.
struct Lookup {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int rc = 0;
    int error = 0;
    addrinfo* list = nullptr;
    ~Lookup() {
        if (list) ::freeaddrinfo(list);
    }
};

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// getaddrinfo can be neither bounded nor interrupted, and a name server that never answers holds
// it for as long as the resolver's own retries last. So it runs on a thread of its own that the
// caller leaves behind at the bounds; the thread ends by itself when the resolver gives up.
Result<AddressList> resolve(const std::string& host, std::uint16_t port, const Bounds& bounds) {
    auto job = std::make_shared<Lookup>();
    try {
        std::thread([job, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            const int error = errno;
            std::lock_guard hold(job->lock);
            job->rc = rc;
            job->error = error;
            job->list = list;
            job->done = true;
            job->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("адресу {} не знайдено: {}", host, util::utf8_lossy(e.what())));
    }

    std::unique_lock hold(job->lock);
    while (!job->done) {
        if (bounds.cancel != nullptr && bounds.cancel->load()) return fail_cancelled();
        const auto now = Clock::now();
        // What the resolver itself says when its servers do not answer in time.
        if (now >= bounds.deadline)
            return fail(fmt::format("адресу {} не знайдено: {}", host, util::utf8_lossy(gai_strerror(EAI_AGAIN))));
        job->finished.wait_until(hold, std::min<Clock::time_point>(now + cancel_check_interval, bounds.deadline));
    }
    if (job->rc != 0) {
        const std::string why = job->rc == EAI_SYSTEM ? g_strerror(job->error) : util::utf8_lossy(gai_strerror(job->rc));
        return fail(fmt::format("адресу {} не знайдено: {}", host, why));
    }
    return AddressList(std::exchange(job->list, nullptr), &::freeaddrinfo);
}

// Waits for a non-blocking connect to finish; the error number, 0 on success.
int finish_connect(int fd, const Bounds& bounds) {
    if (const int error = await_socket(fd, POLLOUT, step_deadline(bounds), bounds.cancel)) return error;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// One request and its one string reply on a fresh connection.
Result<std::string> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                             const std::atomic<bool>* cancel) {
    Stream stream = TRY(connect(host, port, {Clock::now() + exchange_limit, cancel}));
    TRY(stream.write_all(request));
    return read_string_packet(stream);
}

// The reply's text when the server refused the login because it is full.
std::optional<std::string> knock(const std::string& host, std::uint16_t port, std::string_view player_name,
                                 std::string_view player_uuid, const std::atomic<bool>& cancel) {
    auto reply = exchange(host, port, handshake(host, port, 2) + login_start(player_name, player_uuid), &cancel);
    if (!reply) return std::nullopt;
    const auto document = nlohmann::json::parse(*reply, nullptr, false);
    std::string text = document.is_discarded() ? *reply : component_text(document);
    if (!contains(lower(text), "максимум")) return std::nullopt;
    return text;
}

}  // namespace

Stream::~Stream() {
    if (fd_ >= 0) ::close(fd_);
}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        bounds_ = other.bounds_;
    }
    return *this;
}

int Stream::await(short events) const { return await_socket(fd_, events, step_deadline(bounds_), bounds_.cancel); }

Result<void> Stream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone away is an error here, not a SIGPIPE for the process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int error = await(POLLOUT)) return fail(os_error(error));
            continue;
        }
        if (sent < 0) return fail(os_error(errno));
        if (sent == 0) return fail("сервер не приймає даних");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<void> Stream::read_exact(char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd_, into, size, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int error = await(POLLIN)) return fail(os_error(error));
            continue;
        }
        if (got < 0) return fail(os_error(errno));
        if (got == 0) return fail("сервер закрив з'єднання до кінця відповіді");
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

Result<Stream> connect(const std::string& host, std::uint16_t port, Bounds bounds) {
    const AddressList found = TRY(resolve(host, port, bounds));
    if (!found) return fail(fmt::format("адресу {} не знайдено", host));

    auto unreachable = [&](int error) {
        if (error == ECANCELED) return fail_cancelled();
        return fail(fmt::format("сервер {}:{} недоступний: {}", host, port, os_error(error)));
    };
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) return unreachable(errno);
    Stream stream(fd, bounds);
    // The socket stays non-blocking: every wait on it is a poll that can be given up.
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        const int error = errno == EINPROGRESS || errno == EINTR ? finish_connect(fd, bounds) : errno;
        if (error != 0) return unreachable(error);
    }
    return stream;
}

std::string varint(std::uint32_t value) {
    std::string out;
    do {
        auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        if (value != 0) group |= 0x80;
        out.push_back(static_cast<char>(group));
    } while (value != 0);
    return out;
}

std::string packet(std::string_view payload) {
    std::string out = varint(static_cast<std::uint32_t>(payload.size() + 1));
    out.push_back(0x00);
    out.append(payload);
    return out;
}

std::string handshake(std::string_view host, std::uint16_t port, std::uint8_t next_state) {
    std::string payload = varint(static_cast<std::uint32_t>(protocol_version));
    put_string(payload, host);
    payload.push_back(static_cast<char>(port >> 8));
    payload.push_back(static_cast<char>(port & 0xFF));
    payload.push_back(static_cast<char>(next_state));
    return packet(payload);
}

std::string status_request() { return packet(""); }

std::string login_start(std::string_view player_name, std::string_view player_uuid) {
    std::string payload;
    put_string(payload, player_name);
    const auto uuid = uuid_bytes(player_uuid);
    payload.append(uuid.data(), uuid.size());
    return packet(payload);
}

Result<std::int32_t> read_varint(Stream& stream) {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        char byte = 0;
        TRY(stream.read_exact(&byte, 1));
        const auto b = static_cast<std::uint8_t>(byte);
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return static_cast<std::int32_t>(value);
    }
    return fail(std::string(bad_reply));
}

Result<std::string> read_string_packet(Stream& stream) {
    // The packet length is read and dropped: only the string's own count, capped below, decides
    // how much is read and allocated.
    TRY(read_varint(stream));
    const std::int32_t id = TRY(read_varint(stream));
    const auto size = static_cast<std::uint32_t>(TRY(read_varint(stream)));
    if (id != 0 || size > max_string_bytes) return fail(std::string(bad_reply));
    std::string bytes(size, '\0');
    TRY(stream.read_exact(bytes.data(), bytes.size()));
    return util::utf8_lossy(bytes);
}

std::string component_text(const nlohmann::json& value) {
    // Walked with an explicit stack: a reply nested a million levels deep must not overflow ours.
    std::string out;
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* node = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            out += node->get_ref<const std::string&>();
        } else if (node->is_array()) {
            for (auto it = node->rbegin(); it != node->rend(); ++it) pending.push_back(&*it);
        } else if (node->is_object()) {
            if (auto extra = node->find("extra"); extra != node->end() && extra->is_array())
                for (auto it = extra->rbegin(); it != extra->rend(); ++it) pending.push_back(&*it);
            if (auto text = node->find("text"); text != node->end() && text->is_string()) pending.push_back(&*text);
        }
    }
    return out;
}

Result<Status> Status::parse(std::string_view response) {
    const auto document = nlohmann::json::parse(response, nullptr, false);
    if (document.is_discarded()) return fail(std::string(bad_reply));
    Status status;
    if (document.is_object())
        if (auto description = document.find("description"); description != document.end())
            status.motd = component_text(*description);
    return status;
}

bool Status::sleeping(std::string_view motd) {
    const std::string l = lower(motd);
    return contains(l, "спить") || contains(l, "\U0001F4A4") || contains(l, "sleeping");
}

Result<Status> status(const std::string& host, std::uint16_t port, const std::atomic<bool>* cancel) {
    const std::string reply = TRY(exchange(host, port, handshake(host, port, 1) + status_request(), cancel));
    return Status::parse(reply);
}

WaitOutcome wait_ready(const std::string& host, std::uint16_t port, std::string_view player_name,
                       std::string_view player_uuid, const std::atomic<bool>& cancel,
                       std::chrono::milliseconds poll_interval, std::chrono::milliseconds limit,
                       const ProgressFn& progress) {
    const auto start = Clock::now();
    bool waited = false;
    for (;;) {
        if (auto check = status(host, port, &cancel); !check) {
            if (cancel.load()) return {WaitOutcome::Kind::Cancelled, std::string(cancelled_text)};
            // After a wait the server may well be down while it starts: keep waiting.
            if (!waited) return {WaitOutcome::Kind::PingFailed, std::move(check).error()};
        } else if (Status::sleeping(check->motd)) {
            if (auto refusal = knock(host, port, player_name, player_uuid, cancel))
                return {WaitOutcome::Kind::Refused, std::move(*refusal)};
        } else {
            const std::string l = lower(check->motd);
            if (!contains(l, "\u23F3") && !contains(l, "прокида") && !contains(l, "засина"))
                return {WaitOutcome::Kind::Ready, {}};
        }

        // A knock that the cancellation gave up ends the wait here, not at the limit.
        if (cancel.load()) return {WaitOutcome::Kind::Cancelled, std::string(cancelled_text)};
        const auto elapsed = Clock::now() - start;
        if (elapsed >= limit) return {WaitOutcome::Kind::StillStarting, {}};
        if (progress) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            progress("server", fmt::format("Сервер прокидається… {} с (зазвичай до 1,5 хв)", seconds), 0, 0, 0, 0);
        }

        const auto deadline = Clock::now() + poll_interval;
        while (Clock::now() < deadline) {
            if (cancel.load()) return {WaitOutcome::Kind::Cancelled, std::string(cancelled_text)};
            std::this_thread::sleep_for(cancel_check_interval);
        }
        waited = true;
    }
}

}  // namespace ping
