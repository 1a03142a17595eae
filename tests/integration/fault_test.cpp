// Faults of the machine rather than of the network: a disk that fills up, a folder that cannot
// be written, a game that the system kills. Each must end with a clear error or result and leave
// every good file as it was.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bytes.h"
#include "command_host.h"
#include "download.h"
#include "fake_network.h"
#include "launch_fixture.h"
#include "ping_peer.h"
#include "temp_dir.h"
#include "util/digest.h"
#include "util/http.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeNetwork;
using testing_support::read_file;
using testing_support::sha1_hex;
using testing_support::TempDir;

// A folder of the test's own, replaced by a mount for the time of the test.
class Mounted {
public:
    Mounted(const fs::path& dir, const char* type, const char* options, unsigned long flags = 0) : dir_(dir) {
        fs::create_directories(dir);
        if (mount(type, dir.c_str(), type, flags, options) != 0) throw std::runtime_error("mount failed");
    }
    ~Mounted() { umount2(dir_.c_str(), MNT_DETACH); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

private:
    fs::path dir_;
};

Result<download::DownloadStats> fetch(const std::vector<download::Job>& jobs) {
    auto client = util::http_client("https://duskmere.net", 60);
    if (!client) return fail(client.error());
    std::atomic<bool> cancel = false;
    return download::run(*client, jobs, 4, cancel, [](auto...) {});
}

}  // namespace

TEST(FaultSurvival, DiskFillingUpDuringADownloadKeepsTheOldFiles) {
    FakeNetwork net;
    TempDir temp;
    const Mounted disk(temp / "disk", "tmpfs", "size=1m");
    const std::string small = "config that fits";
    const std::string big(3 << 20, 'x');
    net.file("cdn.duskmere.net", "/small", small);
    net.file("cdn.duskmere.net", "/big", big);
    // An older build's copy of the big file, which no failed update may destroy.
    const fs::path old_big = temp.write("disk/mods/big.jar", "older build");

    auto result = fetch({{.url = "https://cdn.duskmere.net/small", .target = temp / "disk/small.txt",
                               .expected = util::Expected::sha1(sha1_hex(small))},
                              {.url = "https://cdn.duskmere.net/big", .target = old_big,
                               .expected = util::Expected::sha1(sha1_hex(big))}});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Не вдалося завантажити файл"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("No space left on device"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(old_big), "older build");
}

TEST(FaultSurvival, ReadOnlyDataFolderFailsClearlyAndChangesNothing) {
    FakeNetwork net;
    TempDir temp;
    const std::string body = "asset";
    net.file("cdn.duskmere.net", "/asset", body);
    const fs::path kept = temp.write("data/assets/kept", "kept");
    const std::string data = (temp / "data").string();
    ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    auto result = fetch({{.url = "https://cdn.duskmere.net/asset", .target = temp / "data/assets/new",
                               .expected = util::Expected::sha1(sha1_hex(body))},
                              {.url = "https://cdn.duskmere.net/asset", .target = kept,
                               .expected = util::Expected::sha1(sha1_hex(body))}});
    umount2(data.c_str(), MNT_DETACH);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Read-only file system"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_FALSE(fs::exists(temp / "data/assets/new"));
}

namespace {

class GameFault : public testing_support::LaunchFixture {
protected:
    GameFault() { EXPECT_TRUE(host.state().api.login(login, password)); }

    // Requests that went anywhere but the web API: downloads.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& request : net.requests()) n += request.host != testing_support::FakeApi::default_host();
        return n;
    }

    testing_support::CommandHost host{api.base()};
};

}  // namespace

TEST_F(GameFault, AGameKilledByASignalGivesAClearExitAndLosesNothing) {
    testing_support::PingPeer peer(R"({"motds": ["Ласкаво просимо"]})");
    auto first = host.call("launch_game", {{"req", request(peer.port())}});
    ASSERT_TRUE(first) << first.error();
    const auto pid = (*first)["pid"].get<std::uint32_t>();
    ASSERT_TRUE(game_recorded());
    const fs::path arg_file = testing_support::proc_cmdline(pid).at(1).substr(1);
    const std::string mod = read_file(instance() / "mods" / testing_support::FakeBuild::mod_name);
    const std::string servers = read_file(instance() / "servers.dat");

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    auto exit = host.wait_for("game-exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["code"], -1);
    EXPECT_EQ((*exit)["crashed"], true);
    EXPECT_EQ((*exit)["crashReport"], nullptr);
    // What the game wrote before it was killed is in the log and in the event, scrubbed.
    const std::string tail = (*exit)["logTail"];
    EXPECT_NE(tail.find("[FakeGame] home %HOME%"), std::string::npos) << tail;
    EXPECT_EQ(host.call("read_game_log"), app::Reply(tail));
    EXPECT_EQ((*host.call("game_status"))["pid"], pid);
    EXPECT_FALSE(fs::exists(arg_file));

    // The installation is whole: the next launch fetches nothing and starts the game again.
    EXPECT_EQ(read_file(instance() / "mods" / testing_support::FakeBuild::mod_name), mod);
    EXPECT_EQ(read_file(instance() / "servers.dat"), servers);
    const std::size_t fetched = downloads();
    fs::remove(tmp / "record");
    auto second = host.call("launch_game", {{"req", request(peer.port())}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(downloads(), fetched);
    EXPECT_NE((*second)["pid"], pid);
    ASSERT_TRUE(game_recorded());
    release_game();
    ASSERT_TRUE(host.pump_until([&] {
        std::size_t exits = 0;
        for (const auto& e : host.events()) exits += e.name == "game-exit";
        return exits == 2;
    }));
}
