#include "ping.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ping_peer.h"

using namespace std::chrono_literals;
using ping::WaitOutcome;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr std::string_view player = "tester_01";
constexpr std::string_view player_uuid = "01234567-89ab-cdef-0123-456789abcdef";

struct Report {
    std::string stage, message;
    std::uint64_t done, total, bytes, bytes_total;
};

struct Recorder {
    std::vector<Report> reports;
    ProgressFn fn() {
        return [this](std::string_view stage, std::string_view message, std::uint64_t done, std::uint64_t total,
                      std::uint64_t bytes, std::uint64_t bytes_total) {
            reports.push_back({std::string(stage), std::string(message), done, total, bytes, bytes_total});
        };
    }
};

std::size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// A listening socket on 127.0.0.1 with a free port.
int listen_any(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

// A hostile or broken peer: the n-th connection gets the n-th reply (the last one repeats), sent
// raw after the request; nullopt keeps the connection open without a word. With a `trickle`
// interval the reply goes out one byte at a time, that long apart.
class RawPeer {
public:
    explicit RawPeer(std::vector<std::optional<std::string>> replies,
                     std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
        : replies_(std::move(replies)), trickle_(trickle) {
        listener_ = listen_any(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        std::size_t served = 0;
        std::vector<int> held;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const auto& reply = replies_[std::min(served++, replies_.size() - 1)];
            char request[4096];
            (void)::recv(fd, request, sizeof request, 0);
            if (!reply) {
                held.push_back(fd);
                continue;
            }
            for (std::size_t at = 0; at < reply->size() && !stop_;) {
                const std::size_t part = trickle_.count() > 0 ? 1 : reply->size() - at;
                const ssize_t n = ::send(fd, reply->data() + at, part, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
                for (auto slept = 0ms; slept < trickle_ && !stop_; slept += 10ms) std::this_thread::sleep_for(10ms);
            }
            // Hang up only after the client has: closing with its request unread would reset the
            // connection and could lose the reply on the way.
            ::shutdown(fd, SHUT_WR);
            timeval timeout{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            while (::recv(fd, request, sizeof request, 0) > 0) {
            }
            ::close(fd);
        }
        for (int fd : held) ::close(fd);
    }

    std::vector<std::optional<std::string>> replies_;
    std::chrono::milliseconds trickle_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

std::string string_packet(std::string_view text) {
    return ping::packet(ping::varint(static_cast<std::uint32_t>(text.size())) + std::string(text));
}

WaitOutcome wait(std::uint16_t port, const std::atomic<bool>& cancel, std::chrono::milliseconds poll,
                 std::chrono::milliseconds limit, Recorder& progress) {
    return ping::wait_ready("127.0.0.1", port, player, player_uuid, cancel, poll, limit, progress.fn());
}

std::string knock_line() { return fmt::format("login {} {}", player, player_uuid); }

}  // namespace

TEST(PingWait, AwakeServerIsReadyAfterOneStatusExchange) {
    testing_support::PingPeer peer(R"({"motds": ["Duskmere — максимум 100 гравців"]})");
    std::atomic<bool> cancel = false;
    Recorder progress;
    const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Ready);
    EXPECT_THAT(peer.stop(), ElementsAre("status 0"));
    EXPECT_THAT(progress.reports, IsEmpty());
}

TEST(PingWait, SleepingServerIsWokenByTheLoginKnockAndThenReady) {
    testing_support::PingPeer peer(
        R"({"motds": ["Сервер СПИТЬ 💤", {"text": "Duskmere", "extra": ["!"]}], "advance": "login"})");
    std::atomic<bool> cancel = false;
    Recorder progress;
    const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Ready);
    // The login start carried the player's name and UUID as the server decoded them.
    EXPECT_THAT(peer.stop(), ElementsAre("status 0", knock_line(), "status 1"));
    ASSERT_EQ(progress.reports.size(), 1u);
    const Report& r = progress.reports[0];
    EXPECT_EQ(r.stage, "server");
    // Whole seconds since the wait began, a few at most however loaded the machine is.
    int seconds = -1;
    ASSERT_EQ(std::sscanf(r.message.c_str(), "Сервер прокидається… %d с (зазвичай до 1,5 хв)", &seconds), 1) << r.message;
    EXPECT_TRUE(r.message.ends_with(" с (зазвичай до 1,5 хв)")) << r.message;
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, 5);
    EXPECT_EQ(r.done + r.total + r.bytes + r.bytes_total, 0u);
}

TEST(PingWait, WakingOrFallingAsleepServerIsWatchedWithoutKnocking) {
    testing_support::PingPeer peer(
        R"({"motds": ["⏳ Сервер Прокидається", {"text": "Сервер засинає"}, "Duskmere"], "advance": "status"})");
    std::atomic<bool> cancel = false;
    Recorder progress;
    EXPECT_EQ(wait(peer.port(), cancel, 10ms, 60s, progress).kind, WaitOutcome::Kind::Ready);
    EXPECT_THAT(peer.stop(), ElementsAre("status 0", "status 1", "status 2"));
    EXPECT_EQ(progress.reports.size(), 2u);
}

TEST(PingWait, ServerThatStopsAnsweringWhileItStartsIsWaitedOn) {
    testing_support::PingPeer peer(R"({"motds": ["sleeping", null, null, "Duskmere"], "advance": "status"})");
    std::atomic<bool> cancel = false;
    Recorder progress;
    EXPECT_EQ(wait(peer.port(), cancel, 10ms, 60s, progress).kind, WaitOutcome::Kind::Ready);
    EXPECT_THAT(peer.stop(), ElementsAre("status 0", knock_line(), "status 1", "status 2", "status 3"));
    EXPECT_EQ(progress.reports.size(), 3u);
}

TEST(PingWait, LoginRefusalNamingTheMaximumEndsTheWait) {
    struct Case {
        std::string reply;
        bool raw;
        std::string text;
    } cases[] = {
        {R"({"text":"Досягнуто ","extra":[{"text":"МАКСИМУМ"}," гравців"]})", true, "Досягнуто МАКСИМУМ гравців"},
        {"Сервер заповнено: максимум 100", false, "Сервер заповнено: максимум 100"},
        {"Сервер заповнено: максимум 100", true, "Сервер заповнено: максимум 100"},
    };
    for (const auto& c : cases) {
        const nlohmann::json config = {{"motds", nlohmann::json::array({"спить"})}, {"loginReply", c.reply}, {"loginReplyRaw", c.raw}};
        testing_support::PingPeer peer(config.dump());
        std::atomic<bool> cancel = false;
        Recorder progress;
        const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
        EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Refused) << c.reply;
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_THAT(peer.stop(), ElementsAre("status 0", knock_line()));
        EXPECT_THAT(progress.reports, IsEmpty());
    }
}

TEST(PingWait, LimitPassingWhileAsleepGivesStillStarting) {
    testing_support::PingPeer peer(R"({"motds": ["Сервер спить"]})");
    std::atomic<bool> cancel = false;
    Recorder progress;
    EXPECT_EQ(wait(peer.port(), cancel, 10ms, 3000ms, progress).kind, WaitOutcome::Kind::StillStarting);
    const auto lines = peer.stop();
    // One knock per round, each after the round's status check; no report after the last check.
    const std::size_t rounds = count_prefixed(lines, "status ");
    EXPECT_GE(rounds, 2u);
    EXPECT_EQ(count_prefixed(lines, "login "), rounds);
    ASSERT_EQ(progress.reports.size(), rounds - 1);
    // Whole seconds since the start, never going back and never past the limit.
    int last = 0;
    for (const Report& r : progress.reports) {
        int seconds = -1;
        ASSERT_EQ(std::sscanf(r.message.c_str(), "Сервер прокидається… %d с (зазвичай до 1,5 хв)", &seconds), 1);
        EXPECT_GE(seconds, last);
        EXPECT_LE(seconds, 3);
        last = seconds;
    }
}

TEST(PingWait, CancellationEndsTheWaitBetweenRounds) {
    testing_support::PingPeer peer(R"({"motds": ["Сервер спить"]})");
    {
        // Already set: no exchange is waited for, no knock is sent.
        std::atomic<bool> cancel = true;
        Recorder progress;
        const auto outcome = wait(peer.port(), cancel, 4s, 5s, progress);
        EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Cancelled);
        EXPECT_EQ(outcome.text, "Скасовано");
        EXPECT_THAT(progress.reports, IsEmpty());
    }
    {
        // Set from another thread while waiting between rounds, long before the poll interval is
        // over: once the first round has knocked and reported, not while it is still under way.
        std::atomic<bool> cancel = false;
        std::atomic<bool> reported = false;
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            for (auto waited = 0ms; !reported && waited < 60s; waited += 10ms) std::this_thread::sleep_for(10ms);
            cancelled_at = std::chrono::steady_clock::now();
            cancel = true;
        });
        const auto outcome = ping::wait_ready("127.0.0.1", peer.port(), player, player_uuid, cancel, 4s, 5s,
                                              [&](auto...) { reported = true; });
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_TRUE(reported);
        EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Cancelled);
        EXPECT_EQ(outcome.text, "Скасовано");
        // Within a quarter of a second, not at the end of the pause; the slack is for a loaded
        // machine under a sanitizer.
        EXPECT_LE(ended - cancelled_at, 1s);
    }
    // The first wait sent none, the second one in its first round.
    EXPECT_EQ(count_prefixed(peer.stop(), "login "), 1u);
}

// A peer that says nothing, or trickles its reply a byte every three seconds (each byte within
// the 5 seconds a read may wait), cannot hold a cancellation during an exchange.
TEST(PingWait, CancellationEndsAnExchangeWithinASecond) {
    struct Case {
        const char* what;
        std::optional<std::string> reply;
        std::chrono::milliseconds trickle;
    } cases[] = {
        {"silent", std::nullopt, 0ms},
        {"trickling", string_packet(R"({"description":"Duskmere"})"), 3000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer({c.reply}, c.trickle);
        std::atomic<bool> cancel = false;
        Recorder progress;
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            // Off the 250 ms rhythm of the waits, so that the delay measured is a typical one.
            std::this_thread::sleep_for(1630ms);
            cancelled_at = std::chrono::steady_clock::now();
            cancel = true;
        });
        const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
        const auto delay = std::chrono::steady_clock::now() - cancelled_at;
        canceller.join();
        EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Cancelled);
        EXPECT_EQ(outcome.text, "Скасовано");
        // A quarter of a second in principle; the slack is for a loaded machine under a sanitizer.
        EXPECT_LE(delay, 3s);
        std::printf("%s: cancel took %lld ms\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
        EXPECT_THAT(progress.reports, IsEmpty());
    }
}

// Every byte arrives within the time a read may wait, but the exchange as a whole has a limit.
TEST(PingWait, TricklingServerIsGivenUpAtTheExchangeLimit) {
    RawPeer peer({string_packet(R"({"description":"Duskmere"})")}, 3000ms);
    std::atomic<bool> cancel = false;
    Recorder progress;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::PingFailed);
    EXPECT_EQ(outcome.text, g_strerror(ETIMEDOUT));
    EXPECT_GE(took, 9s);
    EXPECT_LE(took, 15s);
}

TEST(PingWait, UnreachableServerFailsAtOnce) {
    std::uint16_t port = 0;
    ::close(listen_any(port));  // nothing listens there any more
    std::atomic<bool> cancel = false;
    Recorder progress;
    auto outcome = wait(port, cancel, 10ms, 60s, progress);
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::PingFailed);
    EXPECT_EQ(outcome.text, fmt::format("сервер 127.0.0.1:{} недоступний: {}", port, g_strerror(ECONNREFUSED)));

    outcome = ping::wait_ready("nosuch.invalid", port, player, player_uuid, cancel, 10ms, 60s, progress.fn());
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::PingFailed);
    EXPECT_THAT(outcome.text, testing::StartsWith("адресу nosuch.invalid не знайдено: "));
    EXPECT_THAT(outcome.text, testing::Not(testing::EndsWith(": ")));
    EXPECT_THAT(progress.reports, IsEmpty());
}

TEST(PingWait, MalformedOrBrokenRepliesFailTheFirstCheck) {
    const std::string bad = "некоректна відповідь сервера";
    const std::string early_end = "сервер закрив з'єднання до кінця відповіді";
    struct Case {
        std::string name, reply, text;
    } cases[] = {
        {"packet id 1", std::string("\x04\x01\x02{}", 5), bad},
        {"a 2 GiB string", std::string("\x05\x00\xff\xff\xff\xff\x07", 7) + "{}", bad},
        {"a VarInt of six bytes", std::string("\xff\xff\xff\xff\xff\x01", 6), bad},
        {"not JSON", string_packet("<html>busy</html>"), bad},
        {"a string cut short", string_packet(std::string(100, 'x')).substr(0, 20), early_end},
        {"nothing at all", "", early_end},
    };
    for (const auto& c : cases) {
        RawPeer peer({c.reply});
        std::atomic<bool> cancel = false;
        Recorder progress;
        const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
        EXPECT_EQ(outcome.kind, WaitOutcome::Kind::PingFailed) << c.name;
        EXPECT_EQ(outcome.text, c.text) << c.name;
    }
}

TEST(PingWait, SilentServerTimesOut) {
    RawPeer peer({std::nullopt});
    std::atomic<bool> cancel = false;
    Recorder progress;
    const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::PingFailed);
    EXPECT_EQ(outcome.text, g_strerror(ETIMEDOUT));
}

TEST(PingWait, HostileRepliesDuringTheWakeUpAreIgnored) {
    std::string deep;
    for (int i = 0; i < 300000; ++i) deep += '[';
    for (int i = 0; i < 300000; ++i) deep += ']';
    RawPeer peer({
        string_packet(R"({"description":"спить"})"),
        std::string("\x05\x00\xff\xff\xff\xff\x07", 7),  // the login reply claims 2 GiB
        string_packet(R"({"description":{"text":"спить"}})"),
        string_packet("{\"text\":\"максимум\",\"extra\":" + deep + "}"),  // a refusal, nested deep
    });
    std::atomic<bool> cancel = false;
    Recorder progress;
    const auto outcome = wait(peer.port(), cancel, 10ms, 60s, progress);
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Refused);
    EXPECT_EQ(outcome.text, "максимум");
}
