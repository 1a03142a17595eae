// Two launchers on one data folder: a launch in a second process waits while the first installs,
// and never writes the same files at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bytes.h"
#include "app/launch_request.h"
#include "app/run_launch.h"
#include "command_host.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "util/data_lock.h"
#include "java_fixture.h"
#include "launch_child.h"
#include "launch_fixture.h"
#include "ping_peer.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ChildEvent;
using testing_support::CommandHost;
using testing_support::LaunchChild;
using testing_support::PingPeer;

namespace {

constexpr const char* awake = R"({"motds": ["Ласкаво просимо"]})";
const std::string waiting = "Інший лаунчер уже встановлює гру в цю теку — чекаємо, поки він закінчить";
const std::string cdn = "cdn.duskmere.net";
const std::string runtime_path = "/files/jdk-small.tar.gz";

// The first event of the child's that `wanted` accepts, or nothing once its reports end or
// `limit` passes.
std::optional<ChildEvent> first_of(LaunchChild& child, const std::function<bool(const ChildEvent&)>& wanted,
                                   std::chrono::seconds limit) {
    const auto until = LaunchChild::Clock::now() + limit;
    while (auto event = child.next(until))
        if (wanted(*event)) return event;
    return std::nullopt;
}

bool is_reply(const ChildEvent& event) { return event.name == "reply"; }
bool is_waiting(const ChildEvent& event) {
    return event.name == "launch-progress" && event.payload["stage"] == "java" && event.payload["message"] == waiting;
}

class TwoLaunchers : public testing_support::LaunchFixture {
protected:
    TwoLaunchers() {
        EXPECT_TRUE(host.state().api.login(login, password));
        // The first request for the runtime is held until the test lets it go, keeping the first
        // launch inside its install; later ones are answered at once.
        const std::string runtime = testing_support::read_file(
            testing_support::small_runtime_archive(testing_support::Packing::tar_gz));
        net.route(cdn, "GET", runtime_path, [this, runtime](const testing_support::Request&) {
            if (held_.exchange(false))
                for (int i = 0; i < 3000 && !go_; ++i) std::this_thread::sleep_for(20ms);
            return testing_support::Reply{.body = runtime};
        });
    }

    // A held request never keeps the network from closing, whatever became of the test.
    ~TwoLaunchers() override { go_ = true; }

    CommandHost host{api.base()};
    std::atomic<bool> held_{true};
    std::atomic<bool> go_{false};
};

}  // namespace

TEST_F(TwoLaunchers, TheSecondWaitsForTheFirstsInstallAndThenFindsEveryFileInPlace) {
    PingPeer peer(awake);
    std::optional<app::Reply> first;
    host.start("launch_game", {{"req", request(peer.port())}}, first);
    ASSERT_TRUE(host.pump_until([&] { return net.count(cdn, runtime_path) == 1; }));

    LaunchChild second(api.base(), login, password, request(peer.port()), {});
    auto said = first_of(second, [](const ChildEvent& e) { return is_waiting(e) || is_reply(e); }, 90s);
    ASSERT_TRUE(said);
    EXPECT_TRUE(is_waiting(*said)) << said->payload;
    // Nothing of the install was asked for twice while the first launcher held it.
    EXPECT_EQ(net.count(cdn, runtime_path), 1u);

    go_ = true;
    ASSERT_TRUE(host.pump_until([&] { return first.has_value(); }));
    ASSERT_TRUE(*first) << first->error();
    auto ended = first_of(second, is_reply, 120s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->payload.contains("pid")) << ended->payload;

    // The second launch found every file the first had fetched in place.
    EXPECT_EQ(net.count(cdn, runtime_path), 1u);
    for (const auto& request : net.requests()) {
        if (request.host == "duskmere.net") continue;
        EXPECT_EQ(net.count(request.host, request.path), 1u) << request.host << request.path;
    }

    release_game();
    EXPECT_TRUE(host.wait_for("game-exit"));
    EXPECT_EQ(second.wait(), 0);
}

TEST_F(TwoLaunchers, AWaitingLaunchEndsSoonAfterACancel) {
    PingPeer peer(awake);
    // This time the other process is the first launcher, held inside its install.
    LaunchChild other(api.base(), login, password, request(peer.port()), {});
    for (int i = 0; i < 3000 && net.count(cdn, runtime_path) == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(net.count(cdn, runtime_path), 1u);

    std::optional<app::Reply> reply;
    host.start("launch_game", {{"req", request(peer.port())}}, reply);
    auto told = [&] {
        for (const auto& event : host.events())
            if (is_waiting({event.name, event.payload, {}})) return true;
        return false;
    };
    ASSERT_TRUE(host.pump_until(told, std::chrono::seconds(90)));
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(host.call("cancel_launch"), app::Reply(nullptr));
    ASSERT_TRUE(host.pump_until([&] { return reply.has_value(); }, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    EXPECT_EQ(*reply, app::Reply(fail("Скасовано")));

    go_ = true;
    auto ended = first_of(other, is_reply, 120s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->payload.contains("pid")) << ended->payload;
    release_game();
    EXPECT_EQ(other.wait(), 0);
}

// The lock covers the writes into the data folder, not the wait for a sleeping server, which may
// last minutes: a second launcher meanwhile installs and starts its own game.
TEST_F(TwoLaunchers, TheSecondDoesNotWaitForAFirstThatWaitsForItsServer) {
    go_ = true;
    PingPeer sleeping(R"({"motds": ["Сервер спить 💤"]})");
    PingPeer up(awake);
    std::optional<app::Reply> first;
    host.start("launch_game", {{"req", request(sleeping.port())}}, first);
    ASSERT_TRUE(host.pump_until([&] { return host.reported("Сервер прокидається"); }, 120s));

    LaunchChild second(api.base(), login, password, request(up.port()), {});
    auto said = first_of(second, [](const ChildEvent& e) { return is_waiting(e) || is_reply(e); }, 120s);
    ASSERT_TRUE(said);
    const bool waited = is_waiting(*said);
    EXPECT_FALSE(waited) << "the second launcher waited for the first one's server";
    if (!waited) {
        EXPECT_TRUE(said->payload.contains("pid")) << said->payload;
        const auto stages = host.stages();
        EXPECT_EQ(std::find(stages.begin(), stages.end(), "launch"), stages.end()) << "the first left its wait meanwhile";
    }

    EXPECT_EQ(host.call("cancel_launch"), app::Reply(nullptr));
    ASSERT_TRUE(host.pump_until([&] { return first.has_value(); }));
    EXPECT_EQ(*first, app::Reply(fail("Скасовано")));
    if (waited) {
        ASSERT_TRUE(first_of(second, is_reply, 120s));
    }
    release_game();
    EXPECT_EQ(second.wait(), 0);
}

// While the first launcher waits for its sleeping server, a second one on the same data folder
// brings the instance to another build the server has since published (or starts to, and is
// closed half-way through). The first must not start its game on what it finds then, nor take the
// second's files away from under the second's game. A second launch of the very same build
// leaves the first's verified files as they were, and a runtime that a launcher closed inside its
// swap left aside is found again: in both the first starts.
TEST_F(TwoLaunchers, AGameStartsOnlyOnTheBuildItsLaunchVerifiedWhateverAnotherLauncherDidMeanwhile) {
    go_ = true;
    const std::string changed =
        "Поки лаунчер чекав на сервер, інший лаунчер змінив файли цієї збірки. Натисніть «Грати» ще раз.";
    const fs::path first_mod = instance() / "mods" / testing_support::FakeBuild::mod_name;
    const fs::path next_mod = instance() / "mods/other-mod.jar";
    json published = build.manifest();
    published["buildId"] = "2";
    // Held while `hold_mod` is set, so that the second launcher can be closed while it fetches it.
    auto hold_mod = std::make_shared<std::atomic<bool>>(false);
    net.route(cdn, "GET", "/files/mods/other-mod.jar", [hold_mod](const testing_support::Request&) {
        for (int i = 0; i < 3000 && *hold_mod; ++i) std::this_thread::sleep_for(20ms);
        return testing_support::Reply{.body = "another server mod"};
    });
    published["files"][0] = {{"path", "mods/other-mod.jar"},
                              {"downloadUrl", testing_support::FakeNetwork::url(cdn, "/files/mods/other-mod.jar")},
                              {"sha256", testing_support::sha256_hex("another server mod")}};
    enum class Second {
        next_build,         // brings the build the server has published since and starts its game
        closed_in_sync,     // is closed while it fetches that build's mod
        same_build,         // launches the build the first installed
        closed_in_runtime,  // is closed inside its swap of the runtime, which it has moved aside
    };
    struct Case {
        const char* what;
        Second second;
        bool starts;
    } cases[] = {
        {"the second brings the next build and starts its game", Second::next_build, false},
        {"the second is closed inside its sync of the next build", Second::closed_in_sync, false},
        {"the second launches the same build", Second::same_build, true},
        {"the second is closed inside its swap of the runtime", Second::closed_in_runtime, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::remove(tmp / "release");
        build.publish_manifest(build.manifest());
        CommandHost launcher(api.base());
        ASSERT_TRUE(launcher.state().api.login(login, password));
        // Asleep until the test wakes it: the first launcher knocks every round meanwhile.
        PingPeer sleeping(R"({"motds": ["Сервер спить 💤", "Ласкаво просимо"]})");
        auto first = std::async(std::launch::async, [&] {
            return app::run_launch(launcher, app::read_launch_request(request(sleeping.port())).value(),
                                   {.poll = 200ms, .limit = 300s});
        });
        ASSERT_TRUE(launcher.pump_until([&] { return launcher.reported("Сервер прокидається"); }, 120s));

        std::optional<LaunchChild> second;
        if (c.second == Second::closed_in_runtime) {
            // What a kill between the swap's two renames leaves, under the lock as the swap holds it.
            std::atomic<bool> never = false;
            auto lock = util::DataLock::take(never, {});
            ASSERT_TRUE(lock) << lock.error();
            const fs::path runtime = data / "runtime" / fmt::format("java-{}", testing_support::jdk_major());
            fs::rename(runtime, runtime.string() + ".replaced");
        } else {
            if (c.second != Second::same_build) build.publish_manifest(published);
            PingPeer up(awake);
            *hold_mod = c.second == Second::closed_in_sync;
            const auto fetched = net.count(cdn, "/files/mods/other-mod.jar");
            second.emplace(api.base(), login, password, request(up.port()), std::map<std::string, std::string>{});
            if (*hold_mod) {
                for (int i = 0; i < 6000 && net.count(cdn, "/files/mods/other-mod.jar") == fetched; ++i)
                    std::this_thread::sleep_for(20ms);
                ASSERT_GT(net.count(cdn, "/files/mods/other-mod.jar"), fetched);
                second->kill_group();
                second->wait();
                *hold_mod = false;
            } else {
                auto said = first_of(*second, is_reply, 120s);
                ASSERT_TRUE(said);
                ASSERT_TRUE(said->payload.contains("pid")) << said->payload;
            }
        }

        sleeping.advance();
        ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
        const Result<json> reply = first.get();
        const bool started = launcher.state().last_game_copy().has_value();
        if (!c.starts) {
            EXPECT_EQ(reply, Result<json>(fail(changed)));
            EXPECT_FALSE(started) << "the first started its game";
            // What the second launcher left stays as it was.
            EXPECT_FALSE(fs::exists(first_mod));
            EXPECT_EQ(fs::exists(next_mod), c.second == Second::next_build);
        } else {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_TRUE(started);
            EXPECT_EQ(reply->at("files").at("downloaded"), 2) << *reply;
        }
        release_game();
        if (started) {
            EXPECT_TRUE(launcher.wait_for("game-exit"));
        }
        if (second && c.second != Second::closed_in_sync) {
            EXPECT_EQ(second->wait(), 0);
        }
    }
}

// Only a plain file at the lock's name is locked. A pipe planted there would have held the open
// until some writer came, past any cancel; a link would lock, and make, a file elsewhere.
TEST(DataLock, AnythingButAPlainFileAtItsNameIsRefusedAtOnce) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    const fs::path data = dir / "data";
    env.set("DUSKMERE_HOME", data.string());
    const fs::path lock = data / "install.lock";
    const fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string error;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }, lock.string() + " не є звичайним файлом"},
        {"a device bound over the name",
         [&] {
             dir.write("data/install.lock", "");
             ASSERT_EQ(mount("/dev/null", lock.c_str(), nullptr, MS_BIND, nullptr), 0);
         },
         lock.string() + " не є звичайним файлом"},
        {"a folder", [&] { fs::create_directory(lock); }, "Is a directory"},
        {"a link to a plain file",
         [&] {
             dir.write("elsewhere", "");
             fs::create_symlink(elsewhere, lock);
         },
         "Too many levels of symbolic links"},
        {"a link to nothing", [&] { fs::create_symlink(elsewhere, lock); }, "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::remove(elsewhere);
        fs::create_directories(data);
        c.plant();
        const bool was_elsewhere = fs::exists(elsewhere);
        std::atomic<bool> cancel = false;
        bool waited = false;
        auto taking = std::async(std::launch::async, [&] { return util::DataLock::take(cancel, [&] { waited = true; }); });
        if (taking.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the lock's open still waits";
            // Lets a reader blocked on the pipe go.
            ::close(::open(lock.c_str(), O_WRONLY | O_NONBLOCK));
            cancel = true;
        }
        auto taken = taking.get();
        umount2(lock.c_str(), MNT_DETACH);
        ASSERT_FALSE(taken) << "locked";
        EXPECT_EQ(taken.error(), "Не вдалося зайняти теку даних лаунчера: " + c.error);
        EXPECT_FALSE(waited);
        EXPECT_EQ(fs::exists(elsewhere), was_elsewhere) << "made a file where a link pointed";
    }
    // Once the name is free again, a plain file is made there and locked.
    fs::remove_all(data);
    std::atomic<bool> cancel = false;
    auto taken = util::DataLock::take(cancel, {});
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}
