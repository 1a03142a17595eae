#include "download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bytes.h"
#include "canceller.h"
#include "fake_network.h"
#include "temp_dir.h"
#include "transports.h"

namespace {

namespace fs = std::filesystem;
using download::DownloadStats;
using download::Job;
using testing_support::Fault;
using testing_support::FakeNetwork;
using testing_support::read_file;
using testing_support::sha1_hex;
using testing_support::sha256_hex;
using testing_support::TempDir;

const std::string cdn = "cdn.duskmere.net";
const std::string vendor = "piston-data.mojang.com";
const std::string cancelled = "Скасовано";

// Bytes that differ at every offset from one seed to the next, so a misplaced block shows.
std::string bytes_of(std::size_t n, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

using Call = std::array<std::uint64_t, 4>;  // done, total, bytes, bytes total

// Records the progress calls, which come from several workers at once.
class Calls {
public:
    download::Progress fn() {
        return [this](std::uint64_t done, std::uint64_t total, std::uint64_t bytes, std::uint64_t bytes_total) {
            std::lock_guard lock(mutex_);
            list_.push_back({done, total, bytes, bytes_total});
            if (on_call_) on_call_(list_.back());
        };
    }
    std::vector<Call> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    void on_call(std::function<void(const Call&)> f) { on_call_ = std::move(f); }

private:
    mutable std::mutex mutex_;
    std::vector<Call> list_;
    std::function<void(const Call&)> on_call_;
};

util::HttpClient client(std::uint64_t seconds) {
    auto c = util::http_client("https://api.duskmere.net", seconds);
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

// A fake network, a folder for the targets and a batch's inputs.
struct World {
    explicit World(FakeNetwork::Options options) : net(options) {}

    FakeNetwork net;
    TempDir dir;
    std::atomic<bool> cancel{false};
    Calls calls;
    util::HttpClient http = client(20);

    // Serves `content` as /name on `host` and returns the job that puts it at dir/name.
    Job serve(const std::string& name, const std::string& content, const std::string& host = cdn) {
        net.file(host, "/" + name, content);
        return Job{.url = FakeNetwork::url(host, "/" + name),
                   .target = dir / name,
                   .expected = util::Expected::sha1(sha1_hex(content)),
                   .size = content.size(),
                   .source = std::nullopt,
                   .vendor = host == vendor};
    }

    Result<DownloadStats> run(std::vector<Job> jobs, std::size_t workers = 8) {
        return download::run(http, std::move(jobs), workers, cancel, calls.fn());
    }

    std::size_t requests(const std::string& name, const std::string& host = cdn) const {
        return net.count(host, "/" + name);
    }
    std::vector<std::optional<std::string>> ranges(const std::string& name) const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : net.requests(cdn, "/" + name)) out.push_back(r.header("range"));
        return out;
    }
};

fs::path partial_of(const fs::path& target) { return fs::path(target) += ".part"; }

std::string failed(std::string_view name, std::string_view message) {
    return fmt::format("Не вдалося завантажити файл {}: {}", name, message);
}

const std::string sha1_mismatch = "хеш не збігається (SHA-1), файл видалено";

struct Download : testing_support::OverTransports {};
struct FetchVerifiedBytes : testing_support::OverTransports {};

TEST_P(Download, EmptyBatchReportsOnceAndStartsNothing) {
    World w(net_options());
    auto stats = w.run({});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, DownloadStats{});
    EXPECT_EQ(w.calls.list(), (std::vector<Call>{{0, 0, 0, 0}}));
    EXPECT_TRUE(w.net.requests().empty());
}

TEST_P(Download, FilesInPlaceAndGoodSourcesNeedNoRequest) {
    World w(net_options());
    const std::string a = bytes_of(5000, 1), b = bytes_of(7000, 2);
    Job in_place = w.serve("a.bin", a);
    w.dir.write("a.bin", a);
    Job copied = w.serve("b.bin", b);
    copied.target = w.dir / "deeper/still/b.bin";
    copied.source = w.dir.write("elsewhere/b.bin", b);

    auto stats = w.run({in_place, copied});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, (DownloadStats{.total = 2, .verified = 2, .downloaded = 0, .bytes = 0}));
    EXPECT_EQ(w.calls.list(), (std::vector<Call>{{2, 2, 0, 0}}));
    EXPECT_EQ(read_file(copied.target), b);
    EXPECT_TRUE(w.net.requests().empty());
}

TEST_P(Download, SourceWithTheWrongDigestLeavesNoTargetAndIsFetched) {
    World w(net_options());
    const std::string content = bytes_of(9000);
    Job job = w.serve("c.bin", content);
    job.source = w.dir.write("cache/c.bin", "stale copy");

    auto stats = w.run({job});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, (DownloadStats{.total = 1, .verified = 0, .downloaded = 1, .bytes = content.size()}));
    EXPECT_EQ(read_file(job.target), content);

    // Without the network's copy the bad local one must not stay behind as the target.
    fs::remove(job.target);
    job.url = FakeNetwork::url(cdn, "/missing.bin");
    auto missing = w.run({job}, 1);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(fs::exists(job.target));
}

// Half the files are present, some of them stale; the rest are fetched by eight workers that
// keep their connections.
TEST_P(Download, FetchesABatchOverReusedConnections) {
    World w(net_options());
    std::vector<Job> jobs;
    std::vector<std::string> contents;
    std::uint64_t to_fetch = 0, bytes_total = 0;
    for (unsigned i = 0; i < 80; ++i) {
        contents.push_back(bytes_of(1 + (i * 7919) % 150'000, i));
        const std::string name = fmt::format("objects/{:02x}/{}.bin", i % 7, i);
        jobs.push_back(w.serve(name, contents.back()));
        if (i % 2 == 0) {
            w.dir.write(name, contents.back());
        } else {
            if (i % 3 == 0) w.dir.write(name, "stale");
            ++to_fetch;
            bytes_total += contents.back().size();
        }
    }

    auto stats = w.run(jobs);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, (DownloadStats{.total = 80, .verified = 40, .downloaded = to_fetch, .bytes = bytes_total}));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_EQ(read_file(jobs[i].target), contents[i]) << jobs[i].target;
        EXPECT_FALSE(fs::exists(partial_of(jobs[i].target)));
    }
    EXPECT_EQ(w.net.requests().size(), to_fetch);
    EXPECT_LE(w.net.max_in_flight(), 8u);
    EXPECT_LE(w.net.connections(), 8u);

    const auto calls = w.calls.list();
    EXPECT_EQ(calls.size(), to_fetch);  // files of less than half a megabyte: one call each
    std::uint64_t most = 0;
    for (const Call& c : calls) {
        EXPECT_GT(c[0], 40u);
        EXPECT_EQ(c[1], 80u);
        EXPECT_EQ(c[3], bytes_total);
        most = std::max(most, c[0]);
    }
    EXPECT_EQ(most, 80u);
}

// A CDN's edge ends connections on its own schedule, mid-batch (HTTP/2 GOAWAY, HTTP/1.1
// "Connection: close"): the workers go on over new connections without a failed attempt.
TEST_P(Download, ABatchOutlastsConnectionsTheServerEnds) {
    World w(net_options({.requests_per_connection = 3}));
    std::vector<Job> jobs;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 40; ++i) {
        contents.push_back(bytes_of(20'000 + i * 1000, i));
        jobs.push_back(w.serve(fmt::format("o/{}.bin", i), contents.back()));
    }
    auto stats = w.run(jobs);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->downloaded, 40u);
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(read_file(jobs[i].target), contents[i]);
    EXPECT_EQ(w.net.requests().size(), 40u);
    EXPECT_GE(w.net.connections(), 40u / 3);
}

TEST_P(Download, WorkerCountIsClampedAndNeverAboveTheJobs) {
    struct Case {
        std::size_t wanted, jobs, running;
    } cases[] = {{0, 3, 1}, {100, 20, 16}, {8, 3, 3}};
    for (const Case& c : cases) {
        World w(net_options());
        // Each request is held until as many as should run at once have arrived, so the count
        // seen in flight does not depend on how fast the workers start.
        struct Gate {
            std::mutex mutex;
            std::condition_variable arrived;
            std::size_t count = 0;
        };
        auto gate = std::make_shared<Gate>();
        std::vector<Job> jobs;
        for (std::size_t i = 0; i < c.jobs; ++i) {
            const std::string name = fmt::format("f{}.bin", i);
            const std::string content = bytes_of(1000, static_cast<unsigned>(i));
            jobs.push_back(w.serve(name, content));
            w.net.route(cdn, "GET", "/" + name, [gate, content, need = c.running](const testing_support::Request&) {
                std::unique_lock lock(gate->mutex);
                ++gate->count;
                gate->arrived.notify_all();
                gate->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return gate->count >= need; });
                return testing_support::Reply{.body = content};
            });
        }
        auto stats = w.run(jobs, c.wanted);
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(stats->downloaded, c.jobs);
        EXPECT_EQ(w.net.max_in_flight(), c.running) << "wanted " << c.wanted;
    }
}

TEST_P(Download, PartialFilesResumeOrStartOver) {
    const std::string content = bytes_of(300'000, 7);
    const std::string prefix = content.substr(0, 100'000);
    struct Case {
        const char* what;
        std::string partial;
        bool sized;
        std::optional<Fault> fault;
        std::vector<std::optional<std::string>> ranges;
        std::uint64_t bytes;
    } cases[] = {
        {"resumed", prefix, true, std::nullopt, {"bytes=100000-"}, content.size()},
        {"resumed without a size", prefix, false, std::nullopt, {"bytes=100000-"}, content.size()},
        {"longer than the size", content + "tail", true, std::nullopt, {std::nullopt}, content.size()},
        {"longer, but no size to tell", content + "tail", false, std::nullopt, {"bytes=300004-", std::nullopt},
         content.size()},
        {"range ignored", prefix, true, Fault{.ignore_range = true}, {"bytes=100000-"}, content.size()},
        // A prefix that is not the file's: appended, the digest fails, the next attempt starts over.
        {"wrong prefix", bytes_of(100'000, 8), true, std::nullopt, {"bytes=100000-", std::nullopt},
         2 * content.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        Job job = w.serve("lib.jar", content);
        if (!c.sized) job.size.reset();
        w.dir.write("lib.jar.part", c.partial);
        if (c.fault) w.net.fault(cdn, "/lib.jar", *c.fault);

        auto stats = w.run({job});
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(read_file(job.target), content);
        EXPECT_FALSE(fs::exists(partial_of(job.target)));
        EXPECT_EQ(w.ranges("lib.jar"), c.ranges);
        EXPECT_EQ(stats->bytes, c.bytes);
    }
}

// A 206 is judged by its Content-Range: appended where the partial file ends, taken whole from
// byte 0, and from anywhere else (or without one) it starts the file over.
TEST_P(Download, A206ContinuesThePartialFileOnlyWhereItEnds) {
    const std::string content = bytes_of(300'000, 11);
    const std::uint64_t size = content.size();
    const std::string prefix = content.substr(0, 100'000);
    using Answer = std::function<testing_support::Reply(std::optional<std::uint64_t> asked)>;
    auto partial_from = [&](std::uint64_t first, bool labelled = true) {
        testing_support::Reply reply{.status = 206, .body = content.substr(first)};
        if (labelled) reply.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", first, size - 1, size)}};
        return reply;
    };
    // A range request meets `wrong`; a request for the whole file is answered sanely.
    auto on_ranges = [&](std::function<testing_support::Reply(std::uint64_t)> wrong) -> Answer {
        return [&, wrong](std::optional<std::uint64_t> asked) {
            return asked ? wrong(*asked) : testing_support::Reply{.body = content};
        };
    };
    struct Case {
        const char* what;
        std::optional<std::string> partial;
        Answer answer;
        std::vector<std::optional<std::string>> ranges;
    } cases[] = {
        {"the whole file as a 206, asked for all of it", std::nullopt,
         [&](std::optional<std::uint64_t>) { return partial_from(0); }, {std::nullopt}},
        {"the whole file as a 206, asked for the rest", prefix,
         [&](std::optional<std::uint64_t>) { return partial_from(0); }, {"bytes=100000-"}},
        {"the rest, from where it was asked", prefix,
         [&](std::optional<std::uint64_t> asked) { return partial_from(asked.value_or(0)); }, {"bytes=100000-"}},
        {"a range past the asked byte", prefix, on_ranges([&](std::uint64_t asked) { return partial_from(asked + 1000); }),
         {"bytes=100000-", std::nullopt}},
        {"a range before the asked byte", prefix,
         on_ranges([&](std::uint64_t asked) { return partial_from(asked - 1000); }), {"bytes=100000-", std::nullopt}},
        {"a 206 without a Content-Range", prefix,
         on_ranges([&](std::uint64_t asked) { return partial_from(asked, false); }), {"bytes=100000-", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        Job job = w.serve("lib.jar", content);
        if (c.partial) w.dir.write("lib.jar.part", *c.partial);
        w.net.route(cdn, "GET", "/lib.jar", [&c](const testing_support::Request& r) {
            std::optional<std::uint64_t> asked;
            if (auto range = r.header("range")) asked = std::stoull(range->substr(std::string_view("bytes=").size()));
            return c.answer(asked);
        });

        auto stats = w.run({job});
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(read_file(job.target), content);
        EXPECT_FALSE(fs::exists(partial_of(job.target)));
        EXPECT_EQ(w.ranges("lib.jar"), c.ranges);
        // Nothing of a refused answer is counted, nor the partial file it did not continue.
        EXPECT_EQ(stats->bytes, size);
    }
}

TEST_P(Download, APartialFileIsNeverWrittenThroughALinkPlantedAtItsName) {
    const std::string content = bytes_of(300'000, 7);
    const std::string theirs = "someone else's file, shorter than the download";
    struct Case {
        const char* what;
        bool sized;
        std::optional<Fault> fault;
    } cases[] = {
        {"a sized job the server continues", true, std::nullopt},
        {"a job without a size the server sends whole", false, Fault{.ignore_range = true}},
        {"a job the server answers with 416", true, Fault{.refuse_range = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        Job job = w.serve("lib.jar", content);
        if (!c.sized) job.size.reset();
        const fs::path outside = w.dir.write("outside/theirs.txt", theirs);
        fs::create_symlink(outside, partial_of(job.target));
        if (c.fault) w.net.fault(cdn, "/lib.jar", *c.fault);

        auto stats = w.run({job});

        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(read_file(job.target), content);
        EXPECT_EQ(read_file(outside), theirs);
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial_of(job.target))));
        // The link's target is not taken for a partial download: no range is asked for.
        EXPECT_EQ(w.ranges("lib.jar"), std::vector<std::optional<std::string>>{std::nullopt});
    }
}

TEST_P(Download, PartialAnswered416IsJudgedWithoutABody) {
    const std::string content = bytes_of(200'000, 3);
    {
        World w(net_options());
        Job job = w.serve("client.jar", content);
        w.dir.write("client.jar.part", content);
        auto stats = w.run({job});
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(read_file(job.target), content);
        EXPECT_EQ(w.ranges("client.jar"), (std::vector<std::optional<std::string>>{"bytes=200000-"}));
        EXPECT_EQ(stats->bytes, 0u);
    }
    {
        World w(net_options());
        Job job = w.serve("client.jar", content);
        w.dir.write("client.jar.part", bytes_of(200'000, 4));
        auto stats = w.run({job});
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(read_file(job.target), content);
        EXPECT_EQ(w.ranges("client.jar"), (std::vector<std::optional<std::string>>{"bytes=200000-", std::nullopt}));
    }
}

TEST_P(Download, DroppedConnectionResumesWithRange) {
    World w(net_options());
    const std::string content = bytes_of(1 << 20, 5);
    Job job = w.serve("assets.bin", content);
    w.net.fault(cdn, "/assets.bin", {.times = 1, .drop_after = 300'000});

    auto stats = w.run({job});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(read_file(job.target), content);
    EXPECT_EQ(w.ranges("assets.bin"), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=300000-"}));
    // What the first attempt brought counts once as it arrived and once more when resumed.
    EXPECT_EQ(stats->bytes, content.size() + 300'000);
}

TEST_P(Download, StalledBodyEndsWithATimeOut) {
    World w(net_options());
    // Long enough that a loaded machine (a sanitizer build beside seven others) still sees each
    // attempt connect and take its first block before the time runs out.
    w.http = client(3);
    const std::string content = bytes_of(300'000);
    Job job = w.serve("slow.bin", content);
    w.net.fault(cdn, "/slow.bin", {.stall_after = 65'536, .stall = std::chrono::seconds(30)});

    auto stats = w.run({job});
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().starts_with(failed("slow.bin", "обрив з'єднання: "))) << stats.error();
    EXPECT_NE(stats.error().find("timed out"), std::string::npos) << stats.error();
    // Each attempt keeps what arrived before its stall, and the next one goes on from there.
    EXPECT_EQ(w.ranges("slow.bin"),
              (std::vector<std::optional<std::string>>{std::nullopt, "bytes=65536-", "bytes=131072-"}));
    EXPECT_EQ(read_file(partial_of(job.target)), content.substr(0, 3 * 65'536));
}

TEST_P(Download, WrongBodyNeverReplacesTheTarget) {
    for (bool sha1 : {true, false}) {
        World w(net_options());
        const std::string content = bytes_of(50'000);
        Job job = w.serve("mod.jar", content);
        if (!sha1) job.expected = util::Expected{sha256_hex(content), false};
        w.dir.write("mod.jar", "the player's older copy");
        w.net.fault(cdn, "/mod.jar", {.body = bytes_of(50'000, 99)});

        auto stats = w.run({job});
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error(),
                  failed("mod.jar", fmt::format("хеш не збігається ({}), файл видалено", sha1 ? "SHA-1" : "SHA-256")));
        EXPECT_EQ(read_file(job.target), "the player's older copy");
        EXPECT_FALSE(fs::exists(partial_of(job.target)));
        EXPECT_EQ(w.requests("mod.jar"), 3u);
    }
}

// A body past the expected size can never match: it is cut there instead of filling the disk.
TEST_P(Download, BodyPastTheSizeIsCutAtOnce) {
    const std::string content = bytes_of(1 << 20);
    struct Case {
        const char* what;
        Fault fault;
        std::uint64_t size;
        std::size_t resumed = 0;
    } cases[] = {
        {"endless", Fault{.endless = true}, content.size()},
        {"size smaller than the file", Fault{}, content.size() - 1},
        {"resumed, the rest runs past the size", Fault{}, content.size() - 1, 300'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        Job job = w.serve("big.bin", content);
        job.size = c.size;
        w.net.fault(cdn, "/big.bin", c.fault);
        // What an earlier run left: the resumed prefix counts towards the size.
        if (c.resumed > 0) w.dir.write("big.bin.part", content.substr(0, c.resumed));

        auto stats = w.run({job});
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error(), failed("big.bin", sha1_mismatch));
        EXPECT_FALSE(fs::exists(partial_of(job.target)));
        EXPECT_FALSE(fs::exists(job.target));
        EXPECT_EQ(w.requests("big.bin"), 3u);
        if (c.resumed > 0) {
            EXPECT_EQ(w.net.requests(cdn, "/big.bin")[0].header("range"), "bytes=300000-");
        }
    }
}

// A job without a size (the launcher's update, a loader installer) still has a ceiling, far above
// any such file: an endless body stops there, fails like one past its size and leaves no partial
// file. The first two attempts fail at once, so only the last one streams up to the ceiling.
TEST_P(Download, AJobWithoutASizeStopsAtTheCeiling) {
    constexpr std::uint64_t ceiling = std::uint64_t{2} << 30;
    World w(net_options());
    w.http = client(900);
    Job job = w.serve("installer.jar", bytes_of(64 * 1024));
    job.size = std::nullopt;
    w.net.fault(cdn, "/installer.jar", {.times = 2, .status = 503});
    w.net.fault(cdn, "/installer.jar", {.endless = true});

    auto stats = w.run({job});
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), failed("installer.jar", sha1_mismatch));
    EXPECT_FALSE(fs::exists(partial_of(job.target)));
    EXPECT_FALSE(fs::exists(job.target));
    EXPECT_EQ(w.requests("installer.jar"), 3u);
    // It ran up to the ceiling, not short of it, and never wrote past it.
    const auto calls = w.calls.list();
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(calls.back()[2], ceiling - (1u << 20));
    EXPECT_LE(calls.back()[2], ceiling);
}

TEST_P(Download, StatusAndSourceFailuresAreRetriedThreeTimes) {
    struct Case {
        const char* what;
        std::string host;
        bool vendor;
        std::optional<Fault> fault;
        std::optional<std::string> redirect_to;
        std::string message;
    } cases[] = {
        {"missing", cdn, false, Fault{.status = 404}, std::nullopt, "файл відсутній на сервері (404)"},
        {"server error", cdn, false, Fault{.status = 503}, std::nullopt, "HTTP 503"},
        {"vendor file from the CDN", vendor, true, std::nullopt, FakeNetwork::url(cdn, "/x.jar"),
         "відхилено джерело cdn.duskmere.net"},
        {"network file from the vendor", vendor, false, std::nullopt, std::nullopt,
         "відхилено джерело piston-data.mojang.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        Job job = w.serve("x.jar", "jar bytes", c.host);
        w.net.file(cdn, "/x.jar", "jar bytes");
        if (c.fault) w.net.fault(c.host, "/x.jar", *c.fault);
        if (c.redirect_to) w.net.redirect(c.host, "/x.jar", *c.redirect_to);
        job.vendor = c.vendor;

        const auto started = std::chrono::steady_clock::now();
        auto stats = w.run({job});
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error(), failed("x.jar", c.message));
        EXPECT_EQ(w.requests("x.jar", c.host), 3u);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
        EXPECT_FALSE(fs::exists(job.target));
    }
}

TEST_P(Download, CancelWhileStreamingKeepsThePartial) {
    World w(net_options());
    const std::string content = bytes_of(4 << 20);
    Job job = w.serve("runtime.tar.gz", content);
    w.calls.on_call([&](const Call&) { w.cancel = true; });

    auto stats = w.run({job}, 1);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), cancelled);
    EXPECT_EQ(w.requests("runtime.tar.gz"), 1u);
    EXPECT_FALSE(fs::exists(job.target));
    const std::string partial = read_file(partial_of(job.target));
    EXPECT_GT(partial.size(), 512u * 1024);
    EXPECT_LT(partial.size(), 1u << 20);
    EXPECT_EQ(partial, content.substr(0, partial.size()));
}

// A peer that goes silent (before its head, right after it, or mid-body) cannot hold a
// cancellation: the transfer is given up within about a second, with the 900-second client of an
// installation.
TEST_P(Download, CancelEndsAStalledTransferWithinASecond) {
    const std::string content = bytes_of(300'000);
    const auto stall = std::chrono::seconds(60);
    struct Case {
        const char* what;
        Fault fault;
        bool whole_batch;                 // download::run, else fetch_verified_bytes
        std::optional<std::size_t> kept;  // bytes of the partial file afterwards
    } cases[] = {
        // A reply without a body pauses before its head.
        {"batch, silent before the head", {.status = 503, .stall_after = 0, .stall = stall}, true, std::nullopt},
        {"batch, silent right after the head", {.stall_after = 0, .stall = stall}, true, 0},
        {"batch, silent mid-body", {.stall_after = 65'536, .stall = stall}, true, 65'536},
        {"document, silent mid-body", {.stall_after = 65'536, .stall = stall}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        w.http = client(900);
        Job job = w.serve("slow.bin", content);
        w.net.fault(cdn, "/slow.bin", c.fault);

        // Once the peer is silent and what it sent before has reached the client.
        testing_support::Canceller canceller([&] { return w.net.stalls() > 0 && FakeNetwork::clients_have_read_all(); },
                                             [&] { w.cancel = true; });
        auto failure = [](const auto& result) { return result ? std::string("succeeded") : result.error(); };
        const std::string error = c.whole_batch
                                      ? failure(w.run({job}))
                                      : failure(download::fetch_verified_bytes(w.http, job.url, job.expected, &w.cancel));
        const auto ended = std::chrono::steady_clock::now();
        const auto cancelled_at = canceller.join();
        ASSERT_TRUE(cancelled_at);
        const auto delay = ended - *cancelled_at;

        EXPECT_EQ(error, cancelled);
        // About a second at most; the slack is for a loaded machine under a sanitizer.
        EXPECT_LE(delay, std::chrono::seconds(3));
        std::printf("%s: cancel took %lld ms\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
        EXPECT_EQ(w.requests("slow.bin"), 1u);
        if (c.kept) {
            // What the client had read when the flag was set: the cancel may still come before
            // the transfer hands the last bytes it read over (HTTP/2 holds them a moment longer),
            // but never leaves a part of them.
            const std::string partial = read_file(partial_of(job.target));
            EXPECT_TRUE(partial.size() == *c.kept || partial.empty()) << partial.size() << " bytes kept";
            EXPECT_TRUE(partial == content.substr(0, partial.size()));
        } else {
            EXPECT_FALSE(fs::exists(partial_of(job.target)));
        }
        EXPECT_FALSE(fs::exists(job.target));
    }
}

// Also before a batch that would be refused: the cancellation wins.
TEST_P(Download, CancelBeforeTheBatchLooksAtNothing) {
    for (const std::string second : {"b.bin", "a.bin.part"}) {
        SCOPED_TRACE(second);
        World w(net_options());
        Job job = w.serve("a.bin", "a");
        w.dir.write("a.bin", "a");
        w.cancel = true;
        auto stats = w.run({job, w.serve(second, "b")});
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error(), cancelled);
        EXPECT_TRUE(w.calls.list().empty());
        EXPECT_TRUE(w.net.requests().empty());
    }
}

TEST_P(Download, FailureLetsRunningTransfersFinishAndTakesNoNewJob) {
    World w(net_options());
    Job slow = w.serve("slow.bin", bytes_of(10'000));
    w.net.fault(cdn, "/slow.bin", {.stall_after = 0, .stall = std::chrono::milliseconds(3500)});
    Job bad = w.serve("bad.bin", "b");
    w.net.fault(cdn, "/bad.bin", {.status = 404});
    // Fails too, later than bad.bin: the first failure recorded is the one named.
    Job late = w.serve("late.bin", "l");
    w.net.fault(cdn, "/late.bin", {.status = 500, .stall_after = 0, .stall = std::chrono::milliseconds(300)});

    auto stats = w.run({slow, bad, w.serve("never.bin", "n")}, 2);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), failed("bad.bin", "файл відсутній на сервері (404)"));
    EXPECT_EQ(read_file(slow.target), bytes_of(10'000));
    EXPECT_EQ(w.requests("never.bin"), 0u);

    auto both = w.run({late, bad}, 2);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), failed("bad.bin", "файл відсутній на сервері (404)"));
}

// The same target twice in one batch (a mod among the files and the optional mods): the later
// job waits for the earlier and then finds the file in place.
TEST_P(Download, JobsForOneTargetRunOneAfterTheOther) {
    World w(net_options());
    const std::string content = bytes_of(2 << 20);
    Job job = w.serve("mods/shared.jar", content);
    w.net.fault(cdn, "/mods/shared.jar", {.stall_after = 0, .stall = std::chrono::milliseconds(200)});

    auto stats = w.run({job, job, job}, 4);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, (DownloadStats{.total = 3, .verified = 0, .downloaded = 3, .bytes = content.size()}));
    EXPECT_EQ(read_file(job.target), content);
    EXPECT_EQ(w.requests("mods/shared.jar"), 1u);
    // The bytes reach their total: the repeats transfer nothing and are not expected to.
    EXPECT_EQ(w.calls.list().back(), (Call{3, 3, content.size(), content.size()}));
}

// Every regular file under `root`, by its path relative to it, with the SHA-1 of its bytes.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), root).native()] = sha1_hex(read_file(entry.path()));
    return out;
}

// A job downloads into its target's name with ".part", so a batch in which that name is another
// job's target would have one job's transfer take, replace or delete the other's file. Such a
// batch is refused before anything is looked at, whatever lies on disk already.
TEST_P(Download, ATargetThatIsAnotherJobsPartialFileRefusesTheBatch) {
    struct Case {
        const char* what;
        std::vector<std::string> names;     // the jobs' targets under the folder, in the batch's order
        std::vector<std::string> in_place;  // of these, the ones already there with their pinned bytes
        std::string named, owner;           // the refused target and the job whose partial file it is
    } cases[] = {
        {"nothing in place", {"mods/x.jar", "mods/x.jar.part"}, {}, "x.jar.part", "x.jar"},
        {"the other's partial name in place and verified", {"mods/x.jar", "mods/x.jar.part"}, {"mods/x.jar.part"},
         "x.jar.part", "x.jar"},
        {"the other order", {"mods/x.jar.part", "mods/x.jar"}, {"mods/x.jar.part"}, "x.jar.part", "x.jar"},
        {"a chain", {"mods/x.jar", "mods/x.jar.part.part", "mods/x.jar.part"}, {"mods/x.jar.part.part"},
         "x.jar.part.part", "x.jar.part"},
        {"spelled another way", {"mods/./x.jar", "mods//x.jar.part"}, {"mods//x.jar.part"}, "x.jar.part", "x.jar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(net_options());
        std::vector<Job> jobs;
        for (const std::string& name : c.names) {
            const std::string content = bytes_of(200'000, static_cast<unsigned>(jobs.size()) + 1);
            jobs.push_back(w.serve(name, content));
            if (std::ranges::count(c.in_place, name)) w.dir.write(name, content);
        }
        const auto before = files_under(w.dir.path());

        auto stats = w.run(jobs);
        ASSERT_FALSE(stats) << testing::PrintToString(files_under(w.dir.path()));
        EXPECT_EQ(stats.error(), failed(c.named, "так само називається тимчасовий файл завантаження " + c.owner));
        EXPECT_EQ(files_under(w.dir.path()), before);
        EXPECT_TRUE(w.net.requests().empty());
        EXPECT_TRUE(w.calls.list().empty());
    }
}

TEST_P(Download, ProgressComesPerHalfMegabyteAndPerFile) {
    World w(net_options());
    const std::string big = bytes_of(3 << 20, 1), small = bytes_of(1000, 2);
    const std::uint64_t total = big.size() + small.size();
    auto stats = w.run({w.serve("big.bin", big), w.serve("small.bin", small)}, 1);
    ASSERT_TRUE(stats) << stats.error();

    const auto calls = w.calls.list();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_LE(calls.size(), big.size() / (512 * 1024) + 2);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i + 2 < calls.size(); ++i) {
        EXPECT_EQ(calls[i][0], 0u);  // inside the first file
        EXPECT_GT(calls[i][2], bytes + 512 * 1024);
        bytes = calls[i][2];
    }
    EXPECT_EQ(calls[calls.size() - 2], (Call{1, 2, big.size(), total}));
    EXPECT_EQ(calls.back(), (Call{2, 2, total, total}));
}

TEST_P(FetchVerifiedBytes, ReturnsTheBodyOnlyWhenItMatches) {
    World w(net_options());
    const std::string doc = R"({"id":"1.21.1"})";
    w.net.file(vendor, "/v1/1.21.1.json", doc);
    const std::string url = FakeNetwork::url(vendor, "/v1/1.21.1.json");
    const auto expected = util::Expected::sha1(sha1_hex(doc));

    auto got = download::fetch_verified_bytes(w.http, url, expected);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, doc);

    auto wrong = download::fetch_verified_bytes(w.http, url, util::Expected::sha1(sha1_hex("other")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "хеш не збігається для " + url);

    for (int status : {304, 500}) {
        w.net.fault(vendor, "/v1/1.21.1.json", {.times = 1, .status = status});
        auto refused = download::fetch_verified_bytes(w.http, url, expected);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), fmt::format("HTTP {} для {}", status, url));
    }
    EXPECT_EQ(w.net.count(vendor, "/v1/1.21.1.json"), 4u);
    EXPECT_TRUE(fs::is_empty(w.dir.path()));
}

INSTANTIATE_TEST_SUITE_P(, Download, testing_support::each_transport(), testing_support::transport_name);
INSTANTIATE_TEST_SUITE_P(, FetchVerifiedBytes, testing_support::each_transport(), testing_support::transport_name);

}  // namespace
