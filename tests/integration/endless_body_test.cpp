// Every read of a network body into memory against a server whose 200 body never ends: each stops
// at the limit of its kind, with that read's own failure text, and memory stays bounded.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "app/crash_report.h"
#include "download.h"
#include "fake_api.h"
#include "fake_network.h"
#include "install/java.h"
#include "install_run.h"
#include "json_shapes.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "update.h"

namespace {

using nlohmann::json;
using testing_support::FakeApi;
using testing_support::FakeNetwork;
using testing_support::InstallRun;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::flat_list;

const std::string cdn = "cdn.duskmere.net";

// A kernel counter of this process, in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    throw std::runtime_error("no " + name + " in /proc/self/status");
}

// How far the resident memory rose above where it stood while `body` ran.
std::uint64_t peak_growth(const std::function<void()>& body) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::uint64_t idle = status_bytes("VmRSS");
    body();
    return status_bytes("VmHWM") - idle;
}

// Sanitizers keep freed memory aside and shadow what is used, so only a plain build is measured
// against the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plain_build = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool plain_build = false;
#else
constexpr bool plain_build = true;
#endif
#else
constexpr bool plain_build = true;
#endif

class EndlessBody : public testing::Test {
protected:
    EndlessBody() {
        env.set("DUSKMERE_HOME", data.path().string()).unset("DUSKMERE_CDN").unset("JAVA_HOME");
        env.unset("DUSKMERE_UPDATE_URL");
    }

    // Blocks of 64 KiB over and over, in place of whatever the path holds.
    void endless(const std::string& host, const std::string& path) {
        const std::string block(64 * 1024, '[');
        net.file(host, path, block);
        net.fault(host, path, {.body = block, .endless = true});
    }

    TempDir data;
    ScopedEnv env;
    FakeNetwork net;
    FakeApi api{net};
};

}  // namespace

TEST_F(EndlessBody, EveryReadIntoMemoryStopsAtItsLimit) {
    const std::string document = FakeNetwork::url(cdn, "/v1/packages/client.json");
    // Each read's own request meets the endless body; a read that asked nothing, or asked
    // elsewhere, would fail with the same text.
    struct Case {
        const char* what;
        std::string host, path;             // where the endless body is served
        std::function<std::string()> read;  // the read's failure text
        std::string error;
    } cases[] = {
        {"an API reply", FakeApi::default_host(), "/api/launcher/servers",
         [&] { return api::Api(api.base()).get("/launcher/servers", "servers").error(); },
         "Сервер повернув некоректну відповідь."},
        {"the update feed", cdn, "/launcher/latest.json", [&] { return update::check(api.base()).error(); },
         "Некоректний latest.json"},
        {"the runtime index", cdn, "/launcher/runtime/java-99/index.json",
         [&] {
             InstallRun run;
             return install::ensure_java(run.ctx, {{"javaVersion", "99"}}, "default").error();
         },
         "Java 99 не знайдено, а сервер Duskmere зараз недоступний. Перевірте інтернет або вкажіть шлях до Java 99 у "
         "налаштуваннях."},
        {"a version description", cdn, "/v1/packages/client.json",
         [&] {
             auto client = util::http_client(api.base(), 900);
             return download::fetch_verified_bytes(*client, document, util::Expected::sha1(std::string(40, 'a')))
                 .error();
         },
         "хеш не збігається для " + document},
        {"a crash report's answer", FakeApi::default_host(), "/api/launcher/telemetry",
         [&] { return app::post_crash_report(api.base(), {{"crash", "x"}}).error(); }, "Сервер повернув некоректну відповідь."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        endless(c.host, c.path);
        std::string error;
        const std::uint64_t growth = peak_growth([&] { error = c.read(); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(net.count(c.host, c.path), 1u);
        RecordProperty(c.what, std::to_string(growth >> 20) + " MiB");
        if (plain_build) {
            EXPECT_LT(growth, std::uint64_t{100} << 20);
        }
    }
}

namespace {

// The fake network in a process of its own, serving each body at "/api/launcher/<name>" on the
// API's host: a server in this process would hold its copy of each reply while the launcher reads
// it, and that would be measured as the launcher's.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::pair<std::string, std::string>>& bodies) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            try {
                FakeNetwork net;
                for (const auto& [name, body] : bodies) net.file(FakeApi::default_host(), "/api/launcher/" + name, body);
                (void)!::write(ready[1], "y", 1);
                for (;;) ::pause();  // until killed
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(ready[1]);
        char answer = 0;
        const bool up = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        if (!up) throw std::runtime_error("the server process did not start");
    }
    ~ServerProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace

// A reply inside its limit may still hold millions of tiny values, each far larger once read than
// the few bytes of text that spell it. Whatever it holds, it is either taken or refused as an
// invalid reply, and reading it never grows the process past the bound.
TEST(FullReply, NoShapeGrowsTheProcessPastTheBound) {
    const std::size_t limit = api::max_reply_bytes;
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"one text", '"' + std::string(limit - 2, 'a') + '"'},
        {"empty texts", flat_list(R"("")", limit)},
        {"texts just past the short ones", flat_list(R"("0123456789abcdef")", limit)},
        {"texts of twenty characters", flat_list(R"("01234567890123456789")", limit)},
        {"as many texts of 32 characters as may be taken",
         flat_list(R"("0123456789abcdef0123456789abcdef")", limit)},
        {"numbers", flat_list("0", limit)},
        {"empty lists", flat_list("[]", limit)},
        {"empty objects", flat_list("{}", limit)},
        {"objects of one member", flat_list(R"({"0123456789abcdef":"0123456789abcdef"})", limit)},
    };
    std::vector<std::pair<std::string, std::string>> served = {{"small", "[]"}};
    for (const auto& [what, body] : shapes) served.emplace_back(std::to_string(served.size()), body);
    const ServerProcess server(served);
    const std::string base = "https://" + FakeApi::default_host();
    // The first request sets up what every later one shares (the TLS library, its trusted roots).
    ASSERT_TRUE(api::Api(base).get("/launcher/small", "listing"));

    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const std::string& what = shapes[i].first;
        SCOPED_TRACE(what);
        Result<json> reply = json();
        ::malloc_trim(0);  // what earlier rows freed must not be taken for this one's idle
        const std::uint64_t growth =
            peak_growth([&] { reply = api::Api(base).get("/launcher/" + served[i + 1].first, "listing"); });
        if (!reply) {
            EXPECT_EQ(reply.error(), api::invalid_reply);
        }
        testing::Test::RecordProperty(what, std::to_string(growth >> 20) + " MiB" + (reply ? "" : ", refused"));
        if (plain_build) {
            EXPECT_LT(growth, std::uint64_t{100} << 20);
        }
    }
}
