// Server wake-up and readiness: just enough of the Minecraft Java protocol over TCP to read a
// server's message of the day and to knock on a sleeping server with a login attempt, and the
// wait that repeats both until the server is awake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "progress.h"
#include "util/result.h"

namespace ping {

// What bounds one exchange beyond the 5 seconds that each step may wait: a deadline for the
// whole of it and a flag that gives it up, looked at every 250 ms while the socket waits.
struct Bounds {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* cancel = nullptr;
};

// A connected TCP stream whose reads and writes each give up after 5 seconds without progress,
// or at its bounds; closed when dropped.
class Stream {
public:
    explicit Stream(int fd, Bounds bounds = {}) : fd_(fd), bounds_(bounds) {}
    ~Stream();
    Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)), bounds_(other.bounds_) {}
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Everything or an error; a peer that takes nothing more is an error too.
    [[nodiscard]] Result<void> write_all(std::string_view bytes);
    // Exactly `size` bytes into `into`, or an error (an early end of stream included).
    [[nodiscard]] Result<void> read_exact(char* into, std::size_t size);

private:
    // 0 once the socket is ready for `events`, else why not (ETIMEDOUT, ECANCELED, …).
    int await(short events) const;

    int fd_;
    Bounds bounds_;
};

// Resolves the host, within the bounds alone, and connects to its first address within 5 seconds
// (or the bounds).
[[nodiscard]] Result<Stream> connect(const std::string& host, std::uint16_t port, Bounds bounds = {});

// Wire encoding; every packet here has id 0x00.
std::string varint(std::uint32_t value);
std::string packet(std::string_view payload);
// next_state: 1 for status, 2 for login.
std::string handshake(std::string_view host, std::uint16_t port, std::uint8_t next_state);
std::string status_request();
// The player's UUID goes out as its 16 bytes, or 16 zero bytes when the text does not hold
// exactly 32 hexadecimal digits.
std::string login_start(std::string_view player_name, std::string_view player_uuid);

[[nodiscard]] Result<std::int32_t> read_varint(Stream& stream);
// The one string of a packet of id 0x00, at most 1 MiB, decoded as UTF-8 with U+FFFD.
[[nodiscard]] Result<std::string> read_string_packet(Stream& stream);

// A chat component (text, array or object with "text" and "extra") flattened to plain text.
std::string component_text(const nlohmann::json& value);

struct Status {
    std::string motd;

    // The status response document; not JSON is an error.
    [[nodiscard]] static Result<Status> parse(std::string_view response);
    static bool sleeping(std::string_view motd);
};

// One status exchange on a fresh connection, within 10 seconds in all; given up with
// "Скасовано" once `cancel` is set.
[[nodiscard]] Result<Status> status(const std::string& host, std::uint16_t port,
                                    const std::atomic<bool>* cancel = nullptr);

struct WaitOutcome {
    enum class Kind { Ready, PingFailed, StillStarting, Refused, Cancelled };
    Kind kind = Kind::Ready;
    // PingFailed: why; Refused: the server's own text; Cancelled: "Скасовано".
    std::string text;
};

// Waits until the server answers awake, knocking on it with a login attempt while it sleeps.
// Reports stage "server" through `progress` between rounds and looks at `cancel` every 250 ms,
// while it waits between rounds and while an exchange waits for the server.
WaitOutcome wait_ready(const std::string& host, std::uint16_t port, std::string_view player_name,
                       std::string_view player_uuid, const std::atomic<bool>& cancel,
                       std::chrono::milliseconds poll_interval, std::chrono::milliseconds limit,
                       const ProgressFn& progress);

}  // namespace ping
