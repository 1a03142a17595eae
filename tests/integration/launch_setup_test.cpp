// The launch road on machines set up in unusual but legal ways: a relative data folder and Java
// path, no usable runtime folder, a taken name in the shared temporary folder.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_host.h"
#include "demo_network.h"
#include "fake_game.h"
#include "java_fixture.h"
#include "launch_fixture.h"
#include "ping_peer.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing::StartsWith;
using testing_support::CommandHost;
using testing_support::DemoNetwork;
using testing_support::PingPeer;
using testing_support::TempDir;

namespace {

// A folder that belongs to someone else. In the sandbox only our own user is mapped, so a folder
// owned by any other user of the machine shows an owner that is not ours; none may exist.
std::optional<fs::path> foreign_folder() {
    for (const char* parent : {"/var/cache", "/var/lib", "/var", "/etc", "/usr/share"}) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != ::geteuid())
                return it->path();
        }
    }
    return std::nullopt;
}

void bind(const fs::path& source, const fs::path& target, bool read_only) {
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
    if (read_only) {
        ASSERT_EQ(::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << target;
    }
}

}  // namespace

// The game and the NeoForge processors run in other working folders than the launcher's: the
// relative paths the player gave must still name the data folder and the Java program.
TEST(LaunchSetup, ARelativeDataFolderAndJavaPathStartTheNeoForgeGame) {
    DemoNetwork demo({testing_support::fake_game_jar(), testing_support::fake_game_class});
    TempDir tmp;
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    fs::create_directory_symlink(testing_support::small_runtime(), work / "jdk");
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    testing_support::ScopedEnv env;
    env.set("DUSKMERE_HOME", "data").unset("DUSKMERE_API").unset("DUSKMERE_CDN").unset("JAVA_HOME");
    env.set("LC_ALL", testing_support::utf8_locale);
    env.set("FAKE_GAME_RECORD", (tmp / "record").string()).set("FAKE_GAME_HOLD", (tmp / "release").string());

    CommandHost host(demo.api().base());
    ASSERT_TRUE(host.state().api.login(DemoNetwork::login, DemoNetwork::password));
    auto result = host.call("launch_game", {{"req", demo.launch_request(DemoNetwork::awake, "jdk/bin/java")}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(host.stages(), testing::Contains("loader"));
    EXPECT_THAT((*result)["log"].get<std::string>(), StartsWith((work / "data/instances/").string()));

    // The game found its classes: it started and recorded what it was given.
    for (int i = 0; i < 3000 && !fs::exists(tmp / "record"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(tmp / "record")) << testing_support::read_file((*result)["log"].get<std::string>());
    const auto record = testing_support::read_fake_game_record(tmp / "record");
    EXPECT_THAT(record.args, testing::Contains(StartsWith((work / "data/instances/").string())));
    tmp.write("release", "");
    const auto exit = host.wait_for("game-exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["code"], 0);
    fs::current_path(previous);
}

class ArgumentFolder : public testing_support::LaunchFixture {
protected:
    ArgumentFolder() {
        EXPECT_TRUE(host.state().api.login(login, password));
        env.set("XDG_RUNTIME_DIR", (tmp / "nowhere").string());
    }

    CommandHost host{api.base()};
};

// Without a runtime folder the argument file gets a fresh private folder of its own, whatever
// someone else put at the name older versions used.
TEST_F(ArgumentFolder, NoRuntimeFolderAndATakenOldNameStillStartTheGame) {
    const fs::path temp = fs::temp_directory_path();
    const fs::path old_name = temp / fmt::format("duskmere-{}", ::geteuid());
    fs::create_directory(old_name);
    if (auto foreign = foreign_folder()) {
        bind(*foreign, old_name, true);
    } else {
        // No other user's folder on this machine: one that everyone may enter and write.
        fs::permissions(old_name, fs::perms::all);
    }

    PingPeer peer(R"({"motds": ["Ласкаво просимо"]})");
    auto result = host.call("launch_game", {{"req", request(peer.port())}});
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(game_recorded());
    const auto argv = testing_support::proc_cmdline((*result)["pid"].get<std::uint32_t>());
    ASSERT_EQ(argv.size(), 2u);
    const fs::path arg_file = argv[1].substr(1);
    EXPECT_EQ(arg_file.parent_path().parent_path(), temp);
    EXPECT_NE(arg_file.parent_path(), old_name);
    struct stat st {};
    ASSERT_EQ(::lstat(arg_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));

    release_game();
    ASSERT_TRUE(host.wait_for("game-exit"));
    // The file goes with the game, and its folder with it.
    EXPECT_FALSE(fs::exists(arg_file));
    EXPECT_FALSE(fs::exists(arg_file.parent_path()));
    ::umount(old_name.c_str());
}

// A launch that could not write its argument file ends before the installation and the server
// wait, not after them.
TEST_F(ArgumentFolder, NoFolderAtAllStopsTheLaunchBeforeTheInstallation) {
    const fs::path temp = tmp / "read-only-temp";
    fs::create_directories(temp);
    bind(temp, temp, true);
    env.set("TMPDIR", temp.string());

    PingPeer peer(R"({"motds": ["Ласкаво просимо"]})");
    auto result = host.call("launch_game", {{"req", request(peer.port())}});
    ::umount(temp.c_str());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("Не вдалося створити теку {}/duskmere-{}-XXXXXX: Read-only file system",
                                          temp.string(), ::getpid()));
    EXPECT_EQ(host.stages(), (std::vector<std::string>{"auth", "manifest"}));
    EXPECT_FALSE(fs::exists(data / "versions"));
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
}
