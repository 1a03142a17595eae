// Two launchers on one data folder: a launch in a second process waits while the first installs,
// and never writes the same files at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_host.h"
#include "java_fixture.h"
#include "launch_fixture.h"
#include "ping_peer.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::CommandHost;
using testing_support::PingPeer;

namespace {

constexpr const char* awake = R"({"motds": ["Ласкаво просимо"]})";
const std::string waiting = "progress java Інший лаунчер уже встановлює гру в цю теку — чекаємо, поки він закінчить";
const std::string cdn = "cdn.duskmere.net";
const std::string runtime_path = "/files/jdk-small.tar.gz";

// A launch in another process (launch_child), its output lines collected as they come.
class ChildLaunch {
public:
    explicit ChildLaunch(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        reader_ = std::thread([this, fd = out[0]] {
            FILE* in = ::fdopen(fd, "r");
            char* line = nullptr;
            size_t size = 0;
            ssize_t n;
            while ((n = ::getline(&line, &size, in)) > 0) {
                std::lock_guard guard(lock_);
                lines_.emplace_back(line, static_cast<size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
                changed_.notify_all();
            }
            std::free(line);
            std::fclose(in);
            std::lock_guard guard(lock_);
            closed_ = true;
            changed_.notify_all();
        });
    }
    ~ChildLaunch() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        reader_.join();
    }
    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;

    // The first line that `wanted` accepts, waited for until the output ends or `limit` passes.
    std::optional<std::string> line(const std::function<bool(const std::string&)>& wanted,
                                    std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        std::optional<std::string> found;
        changed_.wait_for(guard, limit, [&] {
            for (const auto& l : lines_)
                if (wanted(l)) return found.emplace(l), true;
            return closed_;
        });
        return found;
    }

    // Its exit status, once it has ended.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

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

    ChildLaunch second({QL_LAUNCH_CHILD, api.base(), login, password, request(peer.port()).dump()});
    auto said = second.line([](const std::string& l) { return l == waiting || !l.starts_with("progress "); }, 90s);
    EXPECT_EQ(said, waiting);
    // Nothing of the install was asked for twice while the first launcher held it.
    EXPECT_EQ(net.count(cdn, runtime_path), 1u);

    go_ = true;
    ASSERT_TRUE(host.pump_until([&] { return first.has_value(); }));
    ASSERT_TRUE(*first) << first->error();
    auto ended = second.line([](const std::string& l) { return !l.starts_with("progress "); }, 120s);
    ASSERT_TRUE(ended);
    EXPECT_THAT(*ended, testing::StartsWith("ok ")) << *ended;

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
    ChildLaunch other({QL_LAUNCH_CHILD, api.base(), login, password, request(peer.port()).dump()});
    for (int i = 0; i < 3000 && net.count(cdn, runtime_path) == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(net.count(cdn, runtime_path), 1u);

    std::optional<app::Reply> reply;
    host.start("launch_game", {{"req", request(peer.port())}}, reply);
    auto told = [&] {
        for (const auto& event : host.events())
            if (event.name == "launch-progress" &&
                "progress java " + event.payload["message"].get<std::string>() == waiting)
                return true;
        return false;
    };
    ASSERT_TRUE(host.pump_until(told, std::chrono::seconds(90)));
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(host.call("cancel_launch"), app::Reply(nullptr));
    ASSERT_TRUE(host.pump_until([&] { return reply.has_value(); }, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    EXPECT_EQ(*reply, app::Reply(fail("Скасовано")));

    go_ = true;
    auto ended = other.line([](const std::string& l) { return !l.starts_with("progress "); }, 120s);
    ASSERT_TRUE(ended);
    EXPECT_THAT(*ended, testing::StartsWith("ok ")) << *ended;
    release_game();
    EXPECT_EQ(other.wait(), 0);
}
