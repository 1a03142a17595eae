// The game started for real: the command line built from a version description, handed to Debian's
// Java 17 through the argument file (or directly, as for Java 8), run as the fake game, watched.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/crash_report.h"
#include "command_host.h"
#include "fake_game.h"
#include "java_fixture.h"
#include "launch_child.h"
#include "launch_fixture.h"
#include "launch/command.h"
#include "launch/game_process.h"
#include "launch/watcher.h"
#include "ping_peer.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "util/paths.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char* ticket = "tkt-secret-7f3a";

// Arguments that a careless quoting of the argument file would split, join or change.
const std::vector<std::string> awkward = {"", "two words", "quote\"d", "back\\slash\\", "#not a comment",
                                          "tab\there", "line\nbreak", "'single'", "@not-a-file", "Ганна 🙂"};

bool wait_for(const fs::path& path) {
    for (int i = 0; i < 1500 && !fs::exists(path); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(path);
}

class Game : public ::testing::Test {
protected:
    Game() {
        env.set("DUSKMERE_HOME", data.string()).set("LC_ALL", utf8_locale).set("USER", "Ann");
        env.set("FAKE_GAME_RECORD", (tmp / "record").string()).set("FAKE_GAME_HOLD", (tmp / "release").string());
        json game = {"--username", "${auth_player_name}", "--accessToken", "${auth_access_token}"};
        for (const auto& arg : awkward) game.push_back(arg);
        vanilla.json = {{"mainClass", fake_game_class},
                        {"arguments",
                         {{"jvm", {"-Dfixture.natives=${natives_directory}", "-cp", "${classpath}"}}, {"game", game}}}};
        vanilla.id = "1.21.1";
        vanilla.client_jar = fake_game_jar();
        fs::create_directories(instance);
    }

    launch::Command command() const {
        return launch::build_command(vanilla, instance, "Ann", "01234567-89ab-cdef-0123-456789abcdef", ticket,
                                     "play.duskmere.net", "Сервер \"Main\" #1", std::nullopt, 2048, 25565);
    }

    json watch(launch::StartedGame game, std::uint64_t started_at) const {
        json payload;
        launch::watch_game({std::move(game.process), instance, "main", launch::game_log(instance), started_at,
                            std::move(game.arg_file)},
                           [&](json p) { payload = std::move(p); });
        return payload;
    }

    void release() const { tmp.write("release", ""); }
    static launch::ArgFolder arg_folder() { return launch::ArgFolder::prepare().value(); }

    TempDir tmp;
    fs::path data = tmp / "data";
    fs::path instance = data / "instances/main";
    ScopedEnv env;
    install::Vanilla vanilla;
};

}  // namespace

TEST_F(Game, ReceivesTheWholeListThroughAnOwnerOnlyArgumentFileThatGoesWithIt) {
    // A Java whose major could not be read gets the file too: a Java 8 among them fails to start,
    // where the list on its command line would show the ticket to every local user.
    const std::optional<std::uint32_t> majors[] = {17, std::nullopt};
    for (const auto major : majors) {
        SCOPED_TRACE(major ? std::to_string(*major) : "unknown");
        fs::remove(tmp / "record");
        fs::remove(tmp / "release");
        auto cmd = command();
        auto started = launch::start_game("java", cmd.args, major, instance, arg_folder());
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(wait_for(tmp / "record"));

        // Every local user can read a process's command line; the ticket is not on it.
        auto argv = proc_cmdline(started->pid);
        ASSERT_EQ(argv.size(), 2u);
        EXPECT_EQ(argv[0], "java");
        for (const auto& arg : argv) EXPECT_THAT(arg, Not(HasSubstr(ticket)));

        ASSERT_TRUE(started->arg_file);
        fs::path file = started->arg_file->path();
        EXPECT_EQ(argv[1], "@" + file.string());
        EXPECT_EQ(file.parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")) / "duskmere");
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto record = read_fake_game_record(tmp / "record");
        std::vector<std::string> game_args = {"--username", "Ann", "--accessToken", ticket};
        game_args.insert(game_args.end(), awkward.begin(), awkward.end());
        game_args.insert(game_args.end(), {"--quickPlayMultiplayer", "play.duskmere.net:25565"});
        EXPECT_EQ(record.args, game_args);
        std::map<std::string, std::string> props = {
            {"brevant.user", "Ann"},
            {"brevant.ticket", ticket},
            {"brevant.address", "play.duskmere.net:25565"},
            {"brevant.serverName", "Сервер \"Main\" #1"},
            {"fixture.natives", (data / "versions/1.21.1/natives").string()},
        };
        EXPECT_EQ(record.props, props);

        release();
        json payload = watch(std::move(*started), 0);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(payload["slug"], "main");
        EXPECT_EQ(payload["code"], 0);
        EXPECT_EQ(payload["crashed"], false);
        EXPECT_TRUE(payload["crashReport"].is_null());
        // Standard output and standard error both reach the log; the tail is scrubbed.
        EXPECT_THAT(payload["logTail"].get<std::string>(), HasSubstr("[FakeGame] home %HOME%\n"));
        EXPECT_THAT(payload["logTail"].get<std::string>(), HasSubstr("[FakeGame] player <user>\n"));
    }
}

TEST_F(Game, AJava8RuntimeGetsTheSameListOnItsCommandLine) {
    auto cmd = command();
    auto started = launch::start_game("java", cmd.args, 1, instance, arg_folder());
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->arg_file);
    ASSERT_TRUE(wait_for(tmp / "record"));
    auto argv = proc_cmdline(started->pid);
    std::vector<std::string> expected = {"java"};
    expected.insert(expected.end(), cmd.args.begin(), cmd.args.end());
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(read_fake_game_record(tmp / "record").props.at("brevant.ticket"), ticket);
    release();
    EXPECT_EQ(watch(std::move(*started), 0)["code"], 0);
}

TEST_F(Game, ACrashReportOfTheRunAndTheExitCodeReachTheEvent) {
    env.set("FAKE_GAME_CRASH", "---- Minecraft Crash Report ----\n").set("FAKE_GAME_EXIT", "3").unset("FAKE_GAME_HOLD");
    // A report of an earlier run stays out.
    fs::path old = tmp.write("data/instances/main/crash-reports/crash-old.txt", "old");
    fs::last_write_time(old, fs::file_time_type::clock::now() - 1h);
    std::uint64_t started_at = util::now_secs();
    auto started = launch::start_game("java", command().args, 17, instance, arg_folder());
    ASSERT_TRUE(started) << started.error();
    json payload = watch(std::move(*started), started_at);
    EXPECT_EQ(payload["code"], 3);
    EXPECT_EQ(payload["crashed"], true);
    EXPECT_EQ(payload["crashReport"], (instance / "crash-reports/crash-fake-client.txt").string());
}

TEST_F(Game, AGameEndedByASignalGivesCodeMinusOne) {
    auto started = launch::start_game("java", command().args, 17, instance, arg_folder());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for(tmp / "record"));
    ASSERT_EQ(::kill(static_cast<pid_t>(started->pid), SIGKILL), 0);
    json payload = watch(std::move(*started), 0);
    EXPECT_EQ(payload["code"], -1);
    EXPECT_EQ(payload["crashed"], true);
}

TEST_F(Game, ASecondStartTruncatesTheLog) {
    tmp.write("data/instances/main/logs/launcher-game.log", std::string(10000, 'x'));
    env.unset("FAKE_GAME_HOLD");
    auto started = launch::start_game("java", command().args, 17, instance, arg_folder());
    ASSERT_TRUE(started) << started.error();
    watch(std::move(*started), 0);
    EXPECT_THAT(read_file(launch::game_log(instance)), Not(HasSubstr("xxx")));
}

TEST_F(Game, TheLogIsNeitherWrittenNorReadThroughALinkPlantedAtItsName) {
    const fs::path log = launch::game_log(instance);
    const fs::path outside = tmp.write("outside.txt", "someone else's file\n");
    fs::create_directories(log.parent_path());
    fs::create_symlink(outside, log);

    auto started = launch::start_game("java", command().args, 17, instance, arg_folder());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for(tmp / "record"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    EXPECT_EQ(read_file(outside), "someone else's file\n");

    // A link swapped in while the game runs sends that file nowhere: not to the crash dialog, the
    // log command or the crash report.
    fs::remove(log);
    fs::create_symlink(outside, log);
    release();
    json payload = watch(std::move(*started), 0);
    EXPECT_EQ(payload["logTail"], "");
    EXPECT_EQ(read_file(outside), "someone else's file\n");

    CommandHost host("https://duskmere.net");
    host.state().last_game = app::GameRun{"main", log, 0, 1};
    EXPECT_EQ(host.call("read_game_log"), app::Reply(""));
    EXPECT_EQ(app::crash_report_body({.server = "main", .log = log})["logTail"], "");

    // The log itself, where it really stands, is read as before.
    fs::remove(log);
    tmp.write("data/instances/main/logs/launcher-game.log", "[FakeGame] done\n");
    EXPECT_EQ(host.call("read_game_log"), app::Reply("[FakeGame] done\n"));
}

TEST_F(Game, StartFailuresAreReportedAndLeaveNoArgumentFile) {
    // The system's own text after the colon, not GLib's sentence around it.
    const fs::path not_a_program = tmp.write("java-without-x", "#!/bin/sh\n");
    const std::pair<fs::path, const char*> programs[] = {{tmp / "no-java", "No such file or directory"},
                                                         {not_a_program, "Permission denied"}};
    for (const auto& [program, text] : programs) {
        auto failed = launch::start_game(program, command().args, 17, instance, arg_folder());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), std::string("Не вдалося запустити гру: ") + text);
    }
    EXPECT_TRUE(fs::is_empty(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "duskmere"));

    // The logs folder cannot be made where a file stands: the system's own text.
    tmp.write("data/instances/blocked/logs", "");
    auto blocked = launch::start_game("java", command().args, 17, data / "instances/blocked", arg_folder());
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(), Not(HasSubstr("гру")));
}

namespace {

// Two launchers on one machine, each a process of its own, as a desktop entry pressed twice gives.
class SecondLauncher : public LaunchFixture {
protected:
    SecondLauncher() { EXPECT_TRUE(host.state().api.login(login, password)); }

    // A Java that answers its version at once but, started for a game, reads its argument file
    // only once `go` is there: a JVM slow to start.
    fs::path late_java(const fs::path& go) const {
        const fs::path java = tmp.write(
            "late-java", fmt::format("#!/bin/sh\n"
                                     "if [ \"$1\" != -version ]; then while [ ! -e '{}' ]; do sleep 0.02; done; fi\n"
                                     "exec '{}' \"$@\"\n",
                                     go.string(), (small_runtime() / "bin/java").string()));
        fs::permissions(java, fs::perms::owner_all);
        return java;
    }

    CommandHost host{api.base()};
};

}  // namespace

// A launcher started while another one's game has not yet read its argument file leaves that file
// alone: the game still starts.
TEST_F(SecondLauncher, LeavesTheArgumentFileOfAGameThatIsStillStarting) {
    PingPeer peer(R"({"motds": ["Ласкаво просимо"]})");
    const fs::path go = tmp / "go";
    json req = request(peer.port());
    req["javaPath"] = late_java(go).string();
    auto first = host.call("launch_game", {{"req", req}});
    ASSERT_TRUE(first) << first.error();
    const auto argv = proc_cmdline((*first)["pid"].get<std::uint32_t>());
    ASSERT_FALSE(argv.empty());
    const fs::path arg_file = argv.back().substr(1);
    ASSERT_TRUE(fs::exists(arg_file));

    // The second launcher goes all the way to a game of its own, past the point where a launch
    // clears argument files that nobody waits for any more.
    LaunchChild second(api.base(), login, password, req, {{"FAKE_GAME_RECORD", (tmp / "second.record").string()}});
    std::optional<json> second_reply;
    for (auto until = LaunchChild::Clock::now() + 120s; !second_reply;) {
        auto e = second.next(until);
        if (!e) break;
        if (e->name == "reply") second_reply = e->payload;
    }
    ASSERT_TRUE(second_reply && second_reply->contains("pid")) << (second_reply ? second_reply->dump() : "no reply");
    EXPECT_TRUE(fs::exists(arg_file));

    tmp.write("go", "");
    auto started_or_ended = [&] {
        if (fs::exists(tmp / "record")) return true;
        for (const auto& e : host.events())
            if (e.name == "game-exit") return true;
        return false;
    };
    ASSERT_TRUE(host.pump_until(started_or_ended));
    EXPECT_TRUE(fs::exists(tmp / "record")) << "the first game did not start: " << read_file(game_log());
    release_game();
    EXPECT_TRUE(host.wait_for("game-exit"));
    EXPECT_EQ(second.wait(), 0);
}
