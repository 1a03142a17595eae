/*
 * Runs app::fetch_image against an in-process FakeNetwork and checks the data URL or the error
 * message it returns. Each test first sets up routes or faults on its own network, then fetches,
 * since the answers must be in place before the request. Successful fetches are compared with a
 * data URL built here independently, failures with the message text.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <fmt/format.h>

#include "app/commands.h"
#include "fake_network.h"
#include "util/hosts.h"
#include "util/http.h"

namespace {

using testing_support::Fault;
using testing_support::FakeNetwork;
using testing_support::Reply;

const std::string base = "https://duskmere.net";
const std::string img = "img.duskmere.net";

// The body's length is passed along, so zero bytes in it are encoded too. GLib allocates the
// encoded text, which must be freed once it is copied into the result. For example, "RIFF" as
// image/webp gives "data:image/webp;base64,UklGRg==".
std::string data_url(std::string_view type, std::string_view body) {
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
    std::string out = fmt::format("data:{};base64,{}", type, b64);
    g_free(b64);
    return out;
}

void serve(FakeNetwork& net, const std::string& path, std::string body, std::string type) {
    // The handler owns its body and type, because it runs after this function has returned.
    net.route(img, "GET", path, [body = std::move(body), type = std::move(type)](const testing_support::Request&) {
        return Reply{.status = 200, .body = body, .content_type = type};
    });
}

}  // namespace

// The type is kept, parameters included, when it starts with lowercase "image/". A bare "image/"
// passes, while "image" without the slash and "Image/PNG" both fall back to image/png.
TEST(FetchImage, KeepsAPictureTypeAndTakesAnythingElseForPng) {
    FakeNetwork net;
    struct Case {
        std::string sent, used;
    } cases[] = {
        {"image/webp", "image/webp"},
        {"image/svg+xml; charset=utf-8", "image/svg+xml; charset=utf-8"},
        {"image/", "image/"},
        {"application/octet-stream", "image/png"},
        {"Image/PNG", "image/png"},
        {"text/html", "image/png"},
        {"image", "image/png"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own path, /p0.img to /p6.img, so none depends on a route set earlier.
        const std::string path = fmt::format("/p{}.img", n++);
        serve(net, path, "\x89PNG bytes", c.sent);
        EXPECT_EQ(app::fetch_image(FakeNetwork::url(img, path), base), data_url(c.used, "\x89PNG bytes")) << c.sent;
    }
}

TEST(FetchImage, AnswerWithoutContentTypeIsAPng) {
    FakeNetwork net;
    net.route(img, "GET", "/bare", [](const testing_support::Request&) {
        Reply r{.status = 200, .body = "GIF89a"};
        // Empties the type whatever default Reply gives it.
        r.content_type.clear();
        return r;
    });
    auto got = app::fetch_image(FakeNetwork::url(img, "/bare"), base);
    ASSERT_TRUE(got) << got.error();
    // The GIF signature does not matter: the type is not worked out from the bytes.
    EXPECT_EQ(*got, data_url("image/png", "GIF89a"));
}

TEST(FetchImage, TakesEightMebibytesAndNotOneByteMore) {
    FakeNetwork net;
    const std::string limit(8 * 1024 * 1024, 'x');
    serve(net, "/limit.webp", limit, "image/webp");
    serve(net, "/over.webp", limit + "x", "image/webp");
    auto got = app::fetch_image(FakeNetwork::url(img, "/limit.webp"), base);
    ASSERT_TRUE(got) << got.error();
    // Base64 writes 4 characters for every 3 bytes begun: 8388608 bytes make 2796203 groups, so
    // 11184812 characters after the 23 of the prefix.
    EXPECT_EQ(got->size(), std::string("data:image/webp;base64,").size() + 4 * ((limit.size() + 2) / 3));
    EXPECT_EQ(app::fetch_image(FakeNetwork::url(img, "/over.webp"), base), Result<std::string>(fail("Зображення завелике")));
}

TEST(FetchImage, StopsReadingAHugeBodyAtTheLimit) {
    FakeNetwork net;
    // The server would send 64 MiB, slowly after the first 9: only a reader that stops at the
    // limit finishes in time.
    serve(net, "/huge.webp", std::string(64 * 1024 * 1024, 'x'), "image/webp");
    net.fault(img, "/huge.webp", Fault{.stall_after = 9 * 1024 * 1024, .stall = std::chrono::seconds(30)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app::fetch_image(FakeNetwork::url(img, "/huge.webp"), base), Result<std::string>(fail("Зображення завелике")));
    // The bound is well under the 30 second stall, so a reader that sat through it fails here even
    // with the right message.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FetchImage, RefusesTheVendorsHostsBeforeAnyRequest) {
    FakeNetwork net;
    for (const char* host : {"resources.download.minecraft.net", "piston-data.mojang.com"})
        EXPECT_EQ(app::fetch_image(FakeNetwork::url(host, "/a.png"), base),
                  Result<std::string>(fail("Зображення дозволено лише з нашого сервера")));
    // The message alone would not show that the refusal came before the network was touched.
    EXPECT_TRUE(net.requests().empty());
}

TEST(FetchImage, PassesOnTheMessagesOfTheAddressAndTheTransfer) {
    FakeNetwork net;
    net.redirect(img, "/away.png", "https://foreign.example/a.png");
    net.fault(img, "/missing.png", Fault{.status = 404});
    serve(net, "/cut.png", std::string(100000, 'x'), "image/png");
    net.fault(img, "/cut.png", Fault{.drop_after = 1000});
    // A success becomes "no error", so it shows up as a plain mismatch and error() is read only on
    // a failure.
    auto message = [](std::string_view address) {
        auto got = app::fetch_image(address, base);
        return got ? "no error" : got.error();
    };
    // The expected text comes from resolve_url itself, so rewording it there does not break these
    // checks.
    EXPECT_EQ(message("https://foreign.example/a.png"), util::resolve_url("https://foreign.example/a.png", base).error());
    EXPECT_EQ(message("https://modrinth.com/a.png"), util::resolve_url("https://modrinth.com/a.png", base).error());
    EXPECT_EQ(message("  "), util::resolve_url("  ", base).error());
    EXPECT_EQ(message(FakeNetwork::url(img, "/missing.png")), "HTTP 404");
    EXPECT_EQ(message(FakeNetwork::url(img, "/away.png")), util::net_error({util::NetError::Kind::redirect, ""}));
    EXPECT_EQ(message("https://play.duskmere.net:9/a.png"), util::net_error({util::NetError::Kind::connect, ""}));
    // Broken off after the head: the client's own words, not a connection message.
    const std::string cut = message(FakeNetwork::url(img, "/cut.png"));
    // Needed before the next check, which "no error" would also pass.
    EXPECT_NE(cut, "no error");
    EXPECT_FALSE(cut.starts_with("Немає з'єднання")) << cut;
}

TEST(FetchImage, APathIsTakenFromTheApi) {
    FakeNetwork net;
    net.route("duskmere.net", "GET", "/api/uploads/a.webp", [](const testing_support::Request&) {
        return Reply{.status = 200, .body = "RIFF", .content_type = "image/webp"};
    });
    EXPECT_EQ(app::fetch_image("/uploads/a.webp", base), data_url("image/webp", "RIFF"));
}
