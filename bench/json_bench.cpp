// Reading outside JSON through util::parse_json against the library's plain reader
// (nlohmann::json::parse, no callback) on the same text, side by side in one run; only the ratio
// means anything, and each time includes freeing the value. Documents of 16 MiB, the API's body
// limit: a flat list of news items and a mixed document of servers (texts, numbers, booleans,
// nulls, nested objects and lists, their builds' files), both of which the reader takes whole;
// then a build manifest, denser in values, as large as the reader still takes; last, how soon it
// gives up a list of empty objects that it refuses. Run by hand from the build folder:
//
//   bench/json_bench [--rounds 5]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_shapes.h"
#include "util/json.h"

namespace {

using testing_support::build_file;

using clock_type = std::chrono::steady_clock;

constexpr std::size_t document_bytes = 16 * 1024 * 1024;

// Some Ukrainian prose, two bytes a letter as in the network's own news.
constexpr std::string_view prose =
    "Сервер оновлено до нової версії: додано нові біоми, виправлено помилки з'єднання, "
    "а також змінено правила для гравців. Дякуємо, що граєте з нами!";

std::string news_item(std::size_t i) {
    return fmt::format(R"({{"id":{0},"slug":"news-{0:06}","title":"Новина {0}: оновлення сервера",)"
                       R"("body":"{1} {1}","published":"2026-12-{2:02}T12:00:00Z","pinned":{3}}})",
                       i, prose, 1 + i % 28, i % 50 == 0 ? "true" : "false");
}

std::string server(std::size_t i) {
    std::string files;
    for (std::size_t f = 0; f < 2; ++f) files += (f ? "," : "") + build_file(i * 2 + f);
    return fmt::format(R"({{"slug":"server-{0}","name":"Сервер {0}","online":{1},"players":[{2},{3},null],)"
                       R"("tps":19.{4},"motd":"{5}","description":"{5} {5} {5} {5}","tags":["survival","pvp"],)"
                       R"("build":{{"minecraft":"1.21.1","loader":{{"type":"neoforge","version":"21.1.{4}"}},)"
                       R"("files":[{6}]}}}})",
                       i, i % 3 ? "true" : "false", i, i + 1, i % 10, prose, files);
}

// Items from `make` joined into "[…]" until the next would pass `bytes`.
std::string list_of(const std::function<std::string(std::size_t)>& make, std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0;; ++i) {
        std::string item = make(i);
        if (text.size() + item.size() + 2 > bytes) break;
        if (i) text += ',';
        text += item;
    }
    return text + "]";
}

// The largest build manifest the reader still takes, found by halving.
std::string largest_manifest() {
    std::size_t low = 1, high = document_bytes;
    while (high - low > 4096) {
        const std::size_t mid = (low + high) / 2;
        (util::parse_json(list_of(build_file, mid)) ? low : high) = mid;
    }
    return list_of(build_file, low);
}

double seconds(const std::function<void()>& body) {
    const auto start = clock_type::now();
    body();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::size_t arg(int argc, char** argv, std::string_view name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::stoul(argv[i + 1]);
    return fallback;
}

// The best of `rounds` reads by each reader, taken in turns so both see the same machine.
void measure(std::string_view what, const std::string& text, std::size_t rounds) {
    double ours = std::numeric_limits<double>::infinity(), plain = ours;
    bool taken = false, taken_plain = false;
    for (std::size_t i = 0; i < rounds; ++i) {
        ours = std::min(ours, seconds([&] { taken = util::parse_json(text).has_value(); }));
        plain = std::min(plain, seconds([&] { taken_plain = !nlohmann::json::parse(text).empty(); }));
    }
    if (!taken_plain) throw std::runtime_error(fmt::format("{}: the plain reader read nothing", what));
    fmt::print("{:<44} {:6.2f} MiB  parse_json {:7.4f} s  plain {:7.4f} s  ratio {:5.2f}  {}\n", what,
               static_cast<double>(text.size()) / (1 << 20), ours, plain, ours / plain, taken ? "taken" : "refused");
}

}  // namespace

int main(int argc, char** argv) try {
    const std::size_t rounds = arg(argc, argv, "--rounds", 5);
    measure("flat: news items", list_of(news_item, document_bytes), rounds);
    measure("mixed: servers with their builds", list_of(server, document_bytes), rounds);
    measure("dense: the largest build manifest taken", largest_manifest(), rounds);
    measure("refused: empty objects", testing_support::flat_list("{}", document_bytes), rounds);
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "json_bench: {}\n", e.what());
    return 1;
}
