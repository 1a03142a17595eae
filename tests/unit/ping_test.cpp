#include "ping.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bytes.h"

namespace {

using testing_support::hex_bytes;

// A stream whose peer has sent `bytes` and hung up; a writer thread feeds it, so any size fits.
class Fed {
public:
    explicit Fed(std::string bytes) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        stream_.emplace(fds[0]);
        writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;  // the reader gave up early
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~Fed() {
        stream_.reset();
        writer_.join();
    }
    ping::Stream& stream() { return *stream_; }

private:
    std::optional<ping::Stream> stream_;
    std::thread writer_;
};

}  // namespace

TEST(Ping, VarIntBytesAndTheirReading) {
    struct Case {
        std::uint32_t value;
        std::string bytes;
        std::int32_t read;
    } cases[] = {
        {0, "00", 0},
        {1, "01", 1},
        {127, "7f", 127},
        {128, "80 01", 128},
        {300, "ac 02", 300},
        {767, "ff 05", 767},
        {2097151, "ff ff 7f", 2097151},
        {2147483647, "ff ff ff ff 07", 2147483647},
        {0x80000000u, "80 80 80 80 08", INT32_MIN},
        {0xFFFFFFFFu, "ff ff ff ff 0f", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ping::varint(c.value), hex_bytes(c.bytes)) << c.value;
        Fed fed(hex_bytes(c.bytes));
        EXPECT_EQ(ping::read_varint(fed.stream()), c.read) << c.bytes;
    }
}

TEST(Ping, VarIntReadingRefusesOverlongAndReportsEarlyEnd) {
    {
        // Bits of the fifth byte beyond the 32nd are dropped.
        Fed fed(hex_bytes("ff ff ff ff 7f"));
        EXPECT_EQ(ping::read_varint(fed.stream()), -1);
    }
    {
        Fed fed(hex_bytes("ff ff ff ff ff 01"));
        EXPECT_EQ(ping::read_varint(fed.stream()).error(), "некоректна відповідь сервера");
    }
    {
        Fed fed(hex_bytes("80"));
        auto r = ping::read_varint(fed.stream());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error(), "некоректна відповідь сервера");
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(Ping, PacketBytes) {
    // A status check of host "a" on port 300, as written in one go.
    EXPECT_EQ(ping::handshake("a", 300, 1) + ping::status_request(), hex_bytes("08 00 ff 05 01 61 01 2c 01 01 00"));
    EXPECT_EQ(ping::handshake("play.duskmere.net", 25565, 2),
              hex_bytes("18 00 ff 05 11") + "play.duskmere.net" + hex_bytes("63 dd 02"));
    const std::string big(200, 'x');
    EXPECT_EQ(ping::packet(big), hex_bytes("c9 01 00") + big);
}

TEST(Ping, LoginStartCarriesTheUuidBytesOrZeros) {
    const std::string uuid = hex_bytes("01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef");
    const std::string zeros(16, '\0');
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"01234567-89ab-cdef-0123-456789abcdef", uuid},
        {"0123456789abcdef0123456789abcdef", uuid},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", uuid},
        {"01234567-89ab-cdef-0123-456789abcde", zeros},    // 31 digits
        {"01234567-89ab-cdef-0123-456789abcdef0", zeros},  // 33 digits
        {"01234567-89ab-cdef-0123-456789abcdef01", zeros}, // 17 bytes
        {"", zeros},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ping::login_start("Steve", c.text), hex_bytes("17 00 05") + "Steve" + c.bytes) << c.text;
    // The name goes out whole, however long.
    const std::string name(40, 'n');
    EXPECT_EQ(ping::login_start(name, ""), hex_bytes("3a 00 28") + name + zeros);
}

TEST(Ping, StringPacketReading) {
    const std::string ok = "{\"description\":\"hi\"}";
    struct Case {
        std::string bytes;
        std::optional<std::string> text;  // nullopt: "некоректна відповідь сервера"
    } cases[] = {
        {ping::packet(ping::varint(static_cast<std::uint32_t>(ok.size())) + ok), ok},
        // The packet length is not checked: a huge claim with a small string is read as the string.
        {hex_bytes("ff ff ff ff 07 00 02") + "ok", "ok"},
        {hex_bytes("05 01 03") + "abc", std::nullopt},                  // packet id 1
        {hex_bytes("05 00 ff ff ff ff 07") + "abc", std::nullopt},      // a 2 GiB string
        {hex_bytes("05 00 ff ff ff ff 0f") + "abc", std::nullopt},      // -1 taken as unsigned
        {hex_bytes("05 00 81 80 40"), std::nullopt},                    // 1 MiB + 1
        {hex_bytes("05 00 03 61 ff 62"), "a\uFFFDb"},
        {hex_bytes("05 00 ff ff ff ff ff"), std::nullopt},
    };
    for (const auto& c : cases) {
        Fed fed(c.bytes);
        auto r = ping::read_string_packet(fed.stream());
        if (c.text) {
            EXPECT_EQ(r, *c.text);
        } else {
            EXPECT_EQ(r.error(), "некоректна відповідь сервера");
        }
    }
}

TEST(Ping, StringPacketOfTheLargestSizeAndATruncatedOne) {
    const std::string body(1048576, 'z');
    {
        Fed fed(hex_bytes("84 80 40 00 80 80 40") + body);
        EXPECT_EQ(ping::read_string_packet(fed.stream()), body);
    }
    {
        Fed fed(hex_bytes("84 80 40 00 80 80 40") + body.substr(0, 1000));
        auto r = ping::read_string_packet(fed.stream());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error(), "некоректна відповідь сервера");
    }
}

TEST(Ping, ComponentText) {
    struct Case {
        std::string json, text;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"(["a", {"text": "b"}, ["c", 1]])", "abc"},
        {R"([])", ""},
        {R"({"text": "a", "extra": ["b", {"text": "c"}]})", "abc"},
        {R"({"text": 5, "extra": ["b"]})", "b"},
        {R"({"extra": "not a list", "text": "a"})", "a"},
        {R"({"translate": "x"})", ""},
        {R"({"text": "a", "extra": [{"text": "b", "extra": [{"text": "c"}, "d"]}, "e"]})", "abcde"},
        {R"(null)", ""},
        {R"(true)", ""},
        {R"(42)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ping::component_text(nlohmann::json::parse(c.json)), c.text) << c.json;
}

TEST(Ping, ComponentTextOfADeeplyNestedReply) {
    const int depth = 200000;
    std::string json;
    for (int i = 0; i < depth; ++i) json += "{\"text\":\"x\",\"extra\":[";
    for (int i = 0; i < depth; ++i) json += "]}";
    const auto value = nlohmann::json::parse(json);
    EXPECT_EQ(ping::component_text(value), std::string(depth, 'x'));
}

TEST(Ping, StatusMessageOfTheDay) {
    struct Case {
        std::string response, motd;
    } cases[] = {
        {R"({"description": {"text": "a", "extra": ["b", {"text": "c"}]}})", "abc"},
        {R"({"description": "Привіт"})", "Привіт"},
        {R"({"version": {"protocol": 767}})", ""},
        {R"(["description"])", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ping::Status::parse(c.response)->motd, c.motd) << c.response;
    EXPECT_EQ(ping::Status::parse("not json").error(), "некоректна відповідь сервера");
}

TEST(Ping, SleepingSigns) {
    struct Case {
        std::string motd;
        bool sleeping;
    } cases[] = {
        {"Сервер СПИТЬ", true},
        {"Сервер спить, зайдіть, щоб розбудити", true},
        {"\U0001F4A4", true},
        {"Server is SLEEPING", true},
        {"Duskmere: максимум 100 гравців", false},
        {"⏳ прокидається", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ping::Status::sleeping(c.motd), c.sleeping) << c.motd;
}
