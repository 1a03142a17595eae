// Reading a body into memory (`HttpClient::send` under a cap, as the API client and the document
// fetch do) against the same client streaming the same body into nothing, side by side in one
// run: the ratio is the cost of holding the body. Three shapes: a document that announces its
// length, many small replies, and a body without a length cut at a 16 MiB cap. Only ratios mean
// anything; the endless-body test's table measures the memory of such reads. Run by hand inside
// the sandbox:
//
//   tests/support/sandbox build/bench/body_bench [--mib 16] [--small 400] [--rounds 5]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fake_network.h"
#include "util/http.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string host = "cdn.duskmere.net";

double seconds_of(const std::function<void()>& body) {
    const auto start = clock_type::now();
    body();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct Pair {
    double ours = std::numeric_limits<double>::max();
    double ref = std::numeric_limits<double>::max();
};

// The best of `rounds` timings of each, taken in turn, so that whatever one leaves behind on the
// server (a transfer it broke off still ending) weighs on both alike.
Pair best(std::size_t rounds, const std::function<void()>& ours, const std::function<void()>& ref) {
    Pair p;
    for (std::size_t i = 0; i < rounds; ++i) {
        p.ref = std::min(p.ref, seconds_of(ref));
        p.ours = std::min(p.ours, seconds_of(ours));
    }
    return p;
}

std::size_t arg(int argc, char** argv, std::string_view name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::stoul(argv[i + 1]);
    return fallback;
}

void check(bool ok, std::string_view what) {
    if (!ok) throw std::runtime_error(fmt::format("{} failed", what));
}

}  // namespace

int main(int argc, char** argv) try {
    const std::size_t mib = arg(argc, argv, "--mib", 16);
    const std::size_t small_count = arg(argc, argv, "--small", 400);
    const std::size_t rounds = arg(argc, argv, "--rounds", 5);

    testing_support::FakeNetwork net;
    net.file(host, "/document", std::string(mib << 20, 'd'));
    net.file(host, "/small", std::string(2000, 's'));
    const std::string block(64 * 1024, 'e');
    net.file(host, "/endless", block);
    net.fault(host, "/endless", {.body = block, .endless = true});
    auto made = util::http_client("https://duskmere.net", 900);
    check(made.has_value(), "http_client");
    const util::HttpClient& client = *made;

    const std::size_t document_cap = 64 << 20, reply_cap = 16 << 20;
    auto request = [](const char* path) { return util::HttpRequest{.url = testing_support::FakeNetwork::url(host, path)}; };
    // The same transfer with the body dropped as it comes, up to `limit` bytes.
    auto streamed = [&](const char* path, std::size_t limit) {
        std::size_t seen = 0;
        auto r = client.stream(
            request(path), [](const util::HttpResponse&) { return true; },
            [&](std::string_view b) {
                seen += b.size();
                return seen <= limit;
            });
        check(r.has_value() || seen > limit, path);
    };

    const Pair doc = best(
        rounds, [&] { check(client.send(request("/document"), document_cap).has_value(), "document"); },
        [&] { streamed("/document", document_cap); });
    const Pair many = best(
        rounds,
        [&] {
            for (std::size_t i = 0; i < small_count; ++i)
                check(client.send(request("/small"), reply_cap).has_value(), "small");
        },
        [&] {
            for (std::size_t i = 0; i < small_count; ++i) streamed("/small", reply_cap);
        });
    const Pair cut = best(
        rounds,
        [&] {
            auto r = client.send(request("/endless"), reply_cap);
            check(!r && r.error().kind == util::NetError::Kind::too_large, "endless");
        },
        [&] { streamed("/endless", reply_cap); });

    auto line = [](std::string_view what, const Pair& p) {
        fmt::print("{}: send {:.4f} s, stream into nothing {:.4f} s, ratio {:.2f}\n", what, p.ours, p.ref,
                   p.ours / p.ref);
    };
    fmt::print("best of {}\n", rounds);
    line(fmt::format("a {} MiB document with its length, 64 MiB cap", mib), doc);
    line(fmt::format("{} replies of 2000 bytes, 16 MiB cap", small_count), many);
    line("a body without a length, cut at its 16 MiB cap", cut);
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "body_bench: {}\n", e.what());
    return 1;
}
