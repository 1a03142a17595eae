// The download layer on an installation-sized tree, each time against a reference tool that
// fetches or hashes the same files in the same run. Cold, over HTTP/1.1 (the fake network's own
// TLS), against `curl --http1.1 --parallel` and `aria2c -j8`; cold over HTTP/2 (nghttpx in
// front of it) against `curl --http2 --parallel`, which multiplexes its transfers on one
// connection (aria2c speaks no HTTP/2); warm (everything in place) against `xargs -P8 sha1sum`.
// Only ratios mean anything. Run by hand inside the sandbox, which the fake network needs:
//
//   tests/support/sandbox build/bench/download_bench [--small 2000] [--large 20] [--rounds 3]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "fake_network.h"
#include "temp_dir.h"
#include "util/digest.h"
#include "util/http.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::string host = "cdn.duskmere.net";
constexpr std::size_t workers = 8;

struct File {
    std::string path;  // relative, also the address's path
    std::uint64_t size;
    std::string sha1;
};

std::string random_bytes(std::size_t n, std::mt19937_64& random) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, n - i));
    }
    return out;
}

std::vector<File> serve_tree(testing_support::FakeNetwork& net, std::size_t small, std::size_t large) {
    std::mt19937_64 random(42);
    std::vector<File> files;
    auto add = [&](std::string path, std::size_t size) {
        std::string bytes = random_bytes(size, random);
        util::Hasher hasher(true);
        hasher.update(bytes);
        files.push_back({path, size, hasher.hex()});
        net.file(host, "/" + path, std::move(bytes));
    };
    // Laid out like the vendor's asset objects: a folder per first two digits of the name.
    for (std::size_t i = 0; i < small; ++i)
        add(fmt::format("objects/{:02x}/small-{}", i % 256, i), 4096 + random() % (60 * 1024 + 1));
    for (std::size_t i = 0; i < large; ++i) add(fmt::format("big/large-{}.jar", i), (5 << 20) + random() % (25 << 20));
    return files;
}

std::vector<download::Job> jobs_for(const std::vector<File>& files, const fs::path& dir) {
    std::vector<download::Job> jobs;
    jobs.reserve(files.size());
    for (const File& f : files)
        jobs.push_back({.url = testing_support::FakeNetwork::url(host, "/" + f.path),
                        .target = dir / f.path,
                        .expected = util::Expected::sha1(f.sha1),
                        .size = f.size,
                        .source = std::nullopt,
                        .vendor = false});
    return jobs;
}

// Every file there with its size: a reference tool that skipped one would look fast.
void check_tree(const std::vector<File>& files, const fs::path& dir, std::string_view who) {
    for (const File& f : files) {
        std::error_code ec;
        if (fs::file_size(dir / f.path, ec) != f.size || ec)
            throw std::runtime_error(fmt::format("{} left {} wrong", who, f.path));
    }
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double seconds(const std::function<void()>& body) {
    const auto start = clock_type::now();
    body();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The best of `rounds` timings; each round starts from `prepare`.
double best(std::size_t rounds, const std::function<void()>& prepare, const std::function<void()>& body) {
    double fastest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < rounds; ++i) {
        prepare();
        fastest = std::min(fastest, seconds(body));
    }
    return fastest;
}

std::size_t arg(int argc, char** argv, std::string_view name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::stoul(argv[i + 1]);
    return fallback;
}

struct Sizes {
    std::size_t small, large, rounds;
};

// The cold runs over one transport, then, over HTTP/1.1, the warm ones.
void measure(testing_support::Transport transport, const Sizes& sizes) {
    const bool h2 = transport == testing_support::Transport::http2;
    testing_support::FakeNetwork net({.transport = transport});
    testing_support::TempDir work;
    const std::vector<File> files = serve_tree(net, sizes.small, sizes.large);
    const std::size_t rounds = sizes.rounds;
    std::uint64_t total = 0;
    for (const File& f : files) total += f.size;

    auto http = util::http_client("https://api.duskmere.net", 900);
    if (!http) throw std::runtime_error(http.error());
    const std::atomic<bool> cancel{false};
    const download::Progress quiet;

    const fs::path ours = work / "ours", theirs = work / "theirs";
    {
        std::ofstream curl_config(work / "curl.cfg"), aria_input(work / "aria2.txt");
        for (const File& f : files) {
            const std::string url = testing_support::FakeNetwork::url(host, "/" + f.path);
            curl_config << fmt::format("url = \"{}\"\noutput = \"{}\"\n", url, (theirs / f.path).string());
            aria_input << fmt::format("{}\n  out={}\n", url, f.path);
        }
    }
    auto fresh = [](const fs::path& dir) {
        return [dir] {
            fs::remove_all(dir);
            fs::create_directories(dir);
            shell("sync");
        };
    };
    auto run_ours = [&] {
        auto stats = download::run(*http, jobs_for(files, ours), workers, cancel, quiet);
        if (!stats) throw std::runtime_error(stats.error());
    };

    const double cold = best(rounds, fresh(ours), [&] { run_ours(); });
    check_tree(files, ours, "download::run");
    const double curl = best(rounds, fresh(theirs), [&] {
        shell(fmt::format("curl {} --parallel --parallel-max {} --create-dirs --fail --silent --show-error --no-progress-meter -K '{}'",
                          h2 ? "--http2" : "--http1.1", workers, (work / "curl.cfg").string()));
    });
    check_tree(files, theirs, "curl");
    fmt::print("{} files, {:.1f} MiB, {} workers, {} cores, best of {}\n", files.size(),
               static_cast<double>(total) / (1 << 20), workers, std::thread::hardware_concurrency(), rounds);
    if (h2) {
        fmt::print("cold over HTTP/2: download::run {:.3f} s, curl --http2 --parallel {:.3f} s, ratio {:.2f} (goal <= 1)\n",
                   cold, curl, cold / curl);
        return;
    }
    const double aria = best(rounds, fresh(theirs), [&] {
        shell(fmt::format("aria2c -j{} --async-dns=false --show-console-readout=false --console-log-level=error --summary-interval=0 --download-result=hide --allow-overwrite=true --auto-file-renaming=false -d '{}' -i '{}'",
                          workers, theirs.string(), (work / "aria2.txt").string()));
    });
    check_tree(files, theirs, "aria2c");
    fmt::print("cold over HTTP/1.1: download::run {:.3f} s, curl --http1.1 --parallel {:.3f} s, aria2c {:.3f} s, ratio {:.2f} (goal <= 1)\n",
               cold, curl, aria, cold / std::min(curl, aria));

    // Warm: every file in place and in the page cache for both.
    auto nothing = [] {};
    const double warm = best(rounds, nothing, [&] { run_ours(); });
    // -n keeps xargs from handing the whole tree to one sha1sum.
    const double sha1sum = best(rounds, nothing, [&] {
        shell(fmt::format("cd '{}' && find . -type f -print0 | xargs -0 -P{} -n 32 sha1sum > /dev/null",
                          ours.string(), workers));
    });

    fmt::print("warm: download::run {:.3f} s, xargs sha1sum {:.3f} s, ratio {:.2f} (goal <= 1.3)\n", warm, sha1sum,
               warm / sha1sum);
}

}  // namespace

int main(int argc, char** argv) try {
    const Sizes sizes{.small = arg(argc, argv, "--small", 2000),
                      .large = arg(argc, argv, "--large", 20),
                      .rounds = arg(argc, argv, "--rounds", 3)};
    measure(testing_support::Transport::http1, sizes);
    measure(testing_support::Transport::http2, sizes);
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "download_bench: {}\n", e.what());
    return 1;
}
