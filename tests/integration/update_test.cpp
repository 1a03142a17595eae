#include "update.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "bytes.h"
#include "fake_network.h"
#include "java_fixture.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "util/data_lock.h"

using nlohmann::json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCdn = "cdn.duskmere.net";
constexpr const char* kBase = "https://duskmere.net";


json feed(const std::string& version, json entry) {
    return {{"version", version}, {"platforms", {{"linux-x64-deb", std::move(entry)}}}};
}

// A small program that leaves a marker when it runs, standing in for a launcher build.
std::string launcher_script(const fs::path& marker, std::string_view name) {
    return fmt::format("#!/bin/sh\necho {} > '{}'\n", name, marker.string());
}

bool wait_for(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace

class UpdateOnTheNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("APPIMAGE").unset("DUSKMERE_UPDATE_URL").set("DUSKMERE_HOME", data_.path().string());
    }
    ScopedEnv env_;
    TempDir data_;
    FakeNetwork net_;
};

TEST_F(UpdateOnTheNetwork, CheckComparesVersionsAndSaysWhyAnUpdateIsManual) {
    const json entry = {{"file", "files/x.deb"}, {"sha256", std::string(64, 'A')}};
    struct Case {
        json feed;
        bool available, automatic;
        json note;
    } cases[] = {
        {feed("0.7.0", entry), true, true, nullptr},
        {feed("0.6.2", entry), false, true, nullptr},
        {feed("0.6.1", entry), false, true, nullptr},
        {{{"version", "0.9"}, {"platforms", json::object()}},
         true,
         false,
         "Для цієї системи (linux-x64-deb) автооновлення немає — завантажте нову версію з сайту duskmere.net."},
        {feed("1.0", {{"file", "../x.deb"}, {"sha256", std::string(64, 'a')}}), true, false,
         "Некоректний шлях у latest.json"},
        {{{"platforms", json::object()}}, false, false, "latest.json без version"},
    };
    for (const auto& c : cases) {
        net_.json(kCdn, "/launcher/latest.json", c.feed);
        auto result = update::check(kBase);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["available"], c.available) << c.feed.dump();
        EXPECT_EQ((*result)["automatic"], c.automatic) << c.feed.dump();
        EXPECT_EQ((*result)["manualNote"], c.note) << c.feed.dump();
        EXPECT_EQ((*result)["current"], "0.6.2");
    }
}

TEST_F(UpdateOnTheNetwork, CheckFailures) {
    struct Case {
        std::function<void()> serve;
        std::string error;
    } cases[] = {
        {[&] { net_.json(kCdn, "/launcher/latest.json", json::object(), 503); }, "Сервер оновлень відповів HTTP 503"},
        {[&] { net_.file(kCdn, "/launcher/latest.json", "{not json"); }, "Некоректний latest.json"},
        {[&] { net_.file(kCdn, "/launcher/latest.json", nested_arrays(1'000'000)); }, "Некоректний latest.json"},
        {[&] {
             net_.json(kCdn, "/launcher/latest.json",
                       feed("1.0", {{"file", "https://piston-data.mojang.com/x.deb"}, {"sha256", std::string(64, 'a')}}));
         },
         "Оновлення дозволено лише з нашого CDN"},
    };
    for (const auto& c : cases) {
        c.serve();
        auto result = update::check(kBase);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // An address outside the host policy is refused with the policy's own text.
    net_.json(kCdn, "/launcher/latest.json",
              feed("1.0", {{"file", "https://cdn.modrinth.com/x.deb"}, {"sha256", std::string(64, 'a')}}));
    EXPECT_FALSE(update::check(kBase));
}

TEST_F(UpdateOnTheNetwork, DownloadIsVerifiedKeptAndNotFetchedTwice) {
    const std::string body = "new launcher build";
    net_.file(kCdn, "/launcher/files/Duskmere.AppImage", body);
    net_.json(kCdn, "/launcher/latest.json", feed("0.7.0", {{"file", "/files/Duskmere.AppImage"}, {"sha256", sha256_hex(body)}}));
    std::atomic<bool> cancel = false;
    std::uint64_t last_done = 0;
    auto progress = [&](std::uint64_t done, std::uint64_t, std::uint64_t, std::uint64_t) { last_done = done; };

    auto path = update::download(kBase, cancel, progress);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, data_.path() / "updates" / "0.7.0" / "Duskmere.AppImage");
    EXPECT_EQ(read_file(*path), body);
    EXPECT_EQ(last_done, 1u);

    ASSERT_TRUE(update::download(kBase, cancel, progress));
    EXPECT_EQ(net_.count(kCdn, "/launcher/files/Duskmere.AppImage"), 1u);

    // A wrong digest never leaves a file, and a cancelled download ends with the launch's text.
    net_.json(kCdn, "/launcher/latest.json", feed("0.8.0", {{"file", "/files/Duskmere.AppImage"}, {"sha256", std::string(64, 'b')}}));
    EXPECT_FALSE(update::download(kBase, cancel, progress));
    EXPECT_FALSE(fs::exists(data_.path() / "updates" / "0.8.0" / "Duskmere.AppImage"));
    cancel = true;
    auto cancelled = update::download(kBase, cancel, progress);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Скасовано");
}

class UpdateApply : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "app");
        launcher_ = dir_.write("app/Duskmere.AppImage", launcher_script(dir_ / "old-ran", "old"));
        fs::permissions(launcher_, fs::perms(0755));
        update_ = dir_.write("updates/Duskmere.AppImage", launcher_script(dir_ / "new-ran", "new"));
        env_.set("APPIMAGE", launcher_.string());
    }
    TempDir dir_;
    ScopedEnv env_;
    fs::path launcher_, update_;
};

TEST_F(UpdateApply, ReplacesTheLauncherStartsItAndTheNextStartRemovesTheOldOne) {
    ASSERT_TRUE(update::apply(update_));
    EXPECT_EQ(read_file(launcher_), read_file(update_));
    EXPECT_EQ(fs::status(launcher_).permissions() & fs::perms::all, fs::perms(0755));
    const fs::path old = dir_ / "app" / "Duskmere.old";
    EXPECT_EQ(read_file(old), launcher_script(dir_ / "old-ran", "old"));
    ASSERT_TRUE(wait_for(dir_ / "new-ran"));
    EXPECT_EQ(read_file(dir_ / "new-ran"), "new\n");
    // Nothing but the launcher and its old copy is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 2);

    update::cleanup_old();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(launcher_));
}

TEST_F(UpdateApply, AFolderThatCannotBeWrittenLeavesTheLauncherAsItWas) {
    // Root ignores permission bits, so the folder is made read-only as a mount.
    const std::string app = (dir_ / "app").string();
    ASSERT_EQ(mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto result = update::apply(update_);
    const std::string before = launcher_script(dir_ / "old-ran", "old");
    umount(app.c_str());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Немає прав замінити " + launcher_.string() + ": Read-only file system");
    EXPECT_EQ(read_file(launcher_), before);
    EXPECT_FALSE(fs::exists(dir_ / "app" / "Duskmere.old"));
}

TEST_F(UpdateApply, AMissingDownloadPutsTheOldLauncherBack) {
    auto result = update::apply(dir_ / "updates" / "gone.AppImage");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Не вдалося записати оновлення: No such file or directory");
    EXPECT_EQ(read_file(launcher_), launcher_script(dir_ / "old-ran", "old"));
    EXPECT_FALSE(fs::exists(dir_ / "app" / "Duskmere.old"));
}

TEST_F(UpdateApply, APackageGoesToTheDesktopsInstallerAndLeavesTheLauncherAlone) {
    // A stand-in for the desktop's opener on the search path records what it was asked to open.
    const fs::path bin = dir_ / "bin";
    dir_.write("bin/xdg-open", fmt::format("#!/bin/sh\necho \"$@\" > '{}'\n", (dir_ / "opened").string()));
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    const fs::path deb = dir_.write("updates/duskmere-launcher_0.7.0_amd64.deb", "!<arch>\n");
    ASSERT_TRUE(update::apply(deb));
    ASSERT_TRUE(wait_for(dir_ / "opened"));
    EXPECT_EQ(read_file(dir_ / "opened"), deb.string() + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "app" / "Duskmere.old"));

    env_.set("PATH", (dir_ / "nothing").string());
    auto missing = update::apply(deb);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Не вдалося запустити інсталятор: No such file or directory");
}

// A new build that cannot start: the system refuses to run what is no program.
constexpr const char* unstartable = "not a program at all\n";
constexpr const char* will_not_start = "Не вдалося запустити нову версію: Exec format error";

TEST_F(UpdateApply, RetriesOfABuildThatWillNotStartKeepTheWorkingLauncherForALaterGoodOne) {
    const fs::path bad = dir_.write("updates/0.7.0/Duskmere.AppImage", unstartable);
    const std::string working = launcher_script(dir_ / "old-ran", "old");
    for (int tries : {2, 3}) {
        SCOPED_TRACE(tries);
        // Each round is a launcher of its own, as a later start would be.
        const fs::path folder = dir_ / fmt::format("app-{}", tries);
        const fs::path launcher = dir_.write(fmt::format("app-{}/Duskmere.AppImage", tries), working);
        fs::permissions(launcher, fs::perms(0755));
        env_.set("APPIMAGE", launcher.string());
        for (int i = 0; i < tries; ++i) {
            auto result = update::apply(bad);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), will_not_start);
            EXPECT_EQ(read_file(folder / "Duskmere.old"), working) << "try " << i;
            EXPECT_EQ(read_file(launcher), unstartable) << "try " << i;
        }
        fs::remove(dir_ / "new-ran");
        ASSERT_TRUE(update::apply(update_));
        ASSERT_TRUE(wait_for(dir_ / "new-ran"));
        EXPECT_EQ(read_file(launcher), read_file(update_));
        EXPECT_EQ(read_file(folder / "Duskmere.old"), working);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }
}

// A plain program is named by the system, which names the moved file by its new name: the
// launcher here is a small program of the build that applies updates to itself.
TEST_F(UpdateApply, APlainProgramsRetriesKeepItsWorkingCopyForALaterGoodOne) {
    const fs::path bad = dir_.write("updates/0.7.0/duskmere", unstartable);
    env_.unset("APPIMAGE").set("UPDATE_PROBE_MARKER", (dir_ / "probe-ran").string());
    const std::string probe = read_file(QL_UPDATE_PROBE);
    for (int tries : {2, 3}) {
        for (bool then_good : {false, true}) {
            SCOPED_TRACE(fmt::format("{} tries{}", tries, then_good ? ", then a good one" : ""));
            const fs::path folder = dir_ / fmt::format("plain-{}-{}", tries, then_good);
            fs::create_directories(folder);
            const fs::path launcher = folder / "duskmere";
            fs::copy_file(QL_UPDATE_PROBE, launcher);
            std::vector<std::string> argv(tries + 1, bad.string());
            argv[0] = launcher.string();
            if (then_good) argv.push_back(update_.string());
            fs::remove(dir_ / "new-ran");

            std::string expected;
            for (int i = 0; i < tries; ++i) expected += std::string(will_not_start) + "\n";
            if (then_good) expected += "ok\n";
            EXPECT_EQ(run_program(argv), expected);

            // Compared whole, not printed: it is a program.
            EXPECT_TRUE(read_file(folder / "duskmere.old") == probe) << "the working copy was replaced";
            if (then_good) {
                ASSERT_TRUE(wait_for(dir_ / "new-ran"));
                EXPECT_EQ(read_file(launcher), read_file(update_));
            } else {
                EXPECT_EQ(read_file(launcher), unstartable);
                // The copy left beside it still starts, and keeps itself when it does.
                fs::remove(dir_ / "probe-ran");
                run_program({(folder / "duskmere.old").string()});
                EXPECT_EQ(read_file(dir_ / "probe-ran"), "probe\n");
                EXPECT_TRUE(fs::exists(folder / "duskmere.old"));
            }
        }
    }
}

namespace {

// A program run under ptrace that stops before each system call that changes a file: it can be
// killed right there, before the call runs, which puts a kill at an exact point of its work
// without anything in the program knowing.
struct Traced {
    std::vector<std::string> stops;  // the calls it came to, in order; the last one is where it died
    bool killed = false;
};

const char* changing_call(const __ptrace_syscall_info& info) {
    const auto flags = [&](int arg) { return static_cast<int>(info.entry.args[arg]); };
    switch (info.entry.nr) {
        case SYS_write: return "write";
        case SYS_pwrite64: return "pwrite64";
        case SYS_writev: return "writev";
        case SYS_copy_file_range: return "copy_file_range";
        case SYS_sendfile: return "sendfile";
        case SYS_ftruncate: return "ftruncate";
        case SYS_fallocate: return "fallocate";
        case SYS_fsync: return "fsync";
        case SYS_fdatasync: return "fdatasync";
        case SYS_fchmod: return "fchmod";
        case SYS_fchmodat: return "fchmodat";
        case SYS_chmod: return "chmod";
        case SYS_rename: return "rename";
        case SYS_renameat: return "renameat";
        case SYS_renameat2: return "renameat2";
        case SYS_link: return "link";
        case SYS_linkat: return "linkat";
        case SYS_symlink: return "symlink";
        case SYS_symlinkat: return "symlinkat";
        case SYS_unlink: return "unlink";
        case SYS_unlinkat: return "unlinkat";
        case SYS_creat: return "creat";
        case SYS_open: return (flags(1) & (O_CREAT | O_TRUNC)) != 0 ? "open" : nullptr;
        case SYS_openat: return (flags(2) & (O_CREAT | O_TRUNC)) != 0 ? "openat" : nullptr;
        default: return nullptr;
    }
}

// Runs `argv` with its standard output in `out`, killing it with SIGKILL at the entry of its
// `kill_at`-th file-changing call (counted from 0), or letting it run to its end.
Traced run_traced(const std::vector<std::string>& args, const fs::path& out, std::optional<std::size_t> kill_at) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) throw std::runtime_error("cannot open the traced program's output");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    if (pid < 0) throw std::runtime_error("cannot fork");
    int status = 0;
    auto wait_child = [&] {
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) throw std::runtime_error("lost the traced program");
    };
    wait_child();
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    Traced traced;
    int deliver = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
        deliver = 0;
        wait_child();
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
            if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
            const char* call = changing_call(info);
            if (call == nullptr) continue;
            traced.stops.emplace_back(call);
            if (kill_at && traced.stops.size() == *kill_at + 1) {
                kill(pid, SIGKILL);
                wait_child();
                traced.killed = true;
                break;
            }
        } else if (status >> 16 == 0) {
            // A signal on its way to the program, not a stop of the tracing's own.
            deliver = signal;
        }
    }
    return traced;
}

}  // namespace

// Closing the window ends the launcher at once, wherever its update is: after a kill at any
// step of writing the new build and putting it in place, the launcher's path holds a whole
// program that starts, and that start clears what the kill left.
TEST_F(UpdateApply, AKillAnywhereInTheSwapLeavesAWholeLauncherAtItsPath) {
    env_.unset("APPIMAGE").set("UPDATE_PROBE_MARKER", (dir_ / "spawned-ran").string());
    // A leak check at the end traces the program itself, which it cannot while this test does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_.set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    const std::string old_build = read_file(QL_UPDATE_PROBE);
    // Several times the copy buffer, so that kills land inside the write as well.
    const std::string new_build = old_build + std::string(512 * 1024, '\0') + "a later build\n";
    const fs::path update = dir_.write("updates/0.7.0/duskmere", new_build);

    auto setup = [&](const std::string& name) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        fs::copy_file(QL_UPDATE_PROBE, folder / "duskmere");
        return folder / "duskmere";
    };
    const fs::path whole = setup("whole");
    const Traced full = run_traced({whole.string(), update.string()}, dir_ / "whole.out", std::nullopt);
    ASSERT_EQ(read_file(dir_ / "whole.out"), "ok\n");
    ASSERT_TRUE(read_file(whole) == new_build);
    ASSERT_THAT(full.stops, ::testing::Contains(::testing::AnyOf("rename", "renameat", "renameat2")));
    // A start leaves alone the new build that a running process is still writing.
    const fs::path writing = dir_.write(fmt::format("whole/duskmere.new-{}", getpid()), "half");
    run_program({whole.string()});
    EXPECT_TRUE(fs::exists(writing));

    // Every call but the many writes of the copy, of which the first, two inside and the last two
    // (the copy's end, and the program's own word on standard output).
    std::vector<std::size_t> writes, points;
    for (std::size_t i = 0; i < full.stops.size(); ++i) (full.stops[i] == "write" ? writes : points).push_back(i);
    ASSERT_GE(writes.size(), 8u);
    for (std::size_t at : {std::size_t{0}, writes.size() / 3, 2 * writes.size() / 3, writes.size() - 2, writes.size() - 1})
        points.push_back(writes[at]);
    std::sort(points.begin(), points.end());

    int left_old = 0, left_new = 0;
    for (std::size_t point : points) {
        const std::string where = fmt::format("killed at call {} ({})", point, full.stops[point]);
        SCOPED_TRACE(where);
        const fs::path launcher = setup(fmt::format("kill-{}", point));
        const Traced run = run_traced({launcher.string(), update.string()}, dir_ / "kill.out", point);
        ASSERT_TRUE(run.killed);
        ASSERT_EQ(run.stops.back(), full.stops[point]);

        if (!fs::is_regular_file(launcher)) {
            ADD_FAILURE() << "nothing at the launcher's path";
            continue;
        }
        const std::string now = read_file(launcher);
        const bool is_old = now == old_build, is_new = now == new_build;
        EXPECT_TRUE(is_old || is_new) << "a torn program of " << now.size() << " bytes";
        left_old += is_old;
        left_new += is_new;

        // The next start runs and leaves nothing but the launcher beside it.
        ScopedEnv next;
        next.set("UPDATE_PROBE_MARKER", (dir_ / "next-ran").string());
        fs::remove(dir_ / "next-ran");
        run_program({launcher.string()});
        EXPECT_EQ(read_file(dir_ / "next-ran"), "probe\n");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(launcher.parent_path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"duskmere"});
        fs::remove_all(launcher.parent_path());
    }
    // The kills fell on both sides of the swap.
    EXPECT_GT(left_old, 0);
    EXPECT_GT(left_new, 0);
}

namespace {

// The page's side of the update commands: the events they send and whether they closed the window.
class RecordingHost : public app::Host {
public:
    app::AppState& state() override { return state_; }
    void emit(std::string_view event, const json& payload) override {
        std::scoped_lock lock(events_lock);
        events.push_back({{"event", event}, {"payload", payload}});
    }
    void minimize() override {}
    void close() override { closed = true; }

    std::mutex events_lock;
    json events = json::array();
    bool closed = false;

private:
    app::AppState state_{kBase};
};

}  // namespace

class UpdateCommands : public UpdateApply {
protected:
    // Calls a command as the page does and runs the main loop until it is answered; `meanwhile`
    // runs on the loop's thread while the command is out.
    app::Reply call(std::string_view name, const std::function<void()>& meanwhile = [] {}) {
        std::optional<app::Reply> reply;
        EXPECT_TRUE(dispatcher_.dispatch(host_, name, json::object(), [&](app::Reply r) { reply = std::move(r); }));
        while (!reply) {
            meanwhile();
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // What the command left for the loop (the window's close) runs too.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return *reply;
    }

    void publish(std::string_view version, const std::string& body) {
        net_.file(kCdn, "/launcher/files/Duskmere.AppImage", body);
        net_.json(kCdn, "/launcher/latest.json",
                  {{"version", version}, {"platforms", {{"linux-x64-appimage", {{"file", "/files/Duskmere.AppImage"}, {"sha256", sha256_hex(body)}}}}}});
    }

    void SetUp() override {
        UpdateApply::SetUp();
        env_.set("DUSKMERE_HOME", (dir_ / "data").string()).unset("DUSKMERE_UPDATE_URL");
    }

    FakeNetwork net_;
    RecordingHost host_;
    app::Dispatcher dispatcher_{app::update_commands()};
};

TEST_F(UpdateCommands, CheckTellsThePageWhatTheFeedOffers) {
    publish("0.7.0", "new");
    EXPECT_EQ(call("check_update"), app::Reply(*update::check(kBase)));
    EXPECT_EQ((*call("check_update"))["available"], true);
}

TEST_F(UpdateCommands, InstallReportsProgressReplacesTheLauncherAndClosesTheWindow) {
    const std::string body = read_file(update_);
    publish("0.7.0", body);
    host_.state().cancel->store(true);  // a launch cancelled earlier does not stop the update
    EXPECT_EQ(call("install_update"), app::Reply(nullptr));
    EXPECT_TRUE(host_.closed);
    ASSERT_FALSE(host_.events.empty());
    // The feed gives no size, so the download knows none ahead.
    EXPECT_EQ(host_.events.back(), json({{"event", "update-progress"},
                                         {"payload", {{"done", 1}, {"total", 1}, {"bytes", body.size()}, {"bytesTotal", 0}}}}));
    EXPECT_EQ(read_file(launcher_), body);
    ASSERT_TRUE(wait_for(dir_ / "new-ran"));
}

TEST_F(UpdateCommands, ACancelledDownloadStopsAndAFailedApplyIsNotDownloadedAgain) {
    const std::string body = launcher_script(dir_ / "new-ran", "new") + std::string(256 * 1024, '#') + "\n";
    publish("0.7.0", body);
    net_.fault(kCdn, "/launcher/files/Duskmere.AppImage", {.times = 1, .stall_after = 1000, .stall = std::chrono::milliseconds(1500)});
    // Cancelled while the body stalls, once the server has the request.
    EXPECT_EQ(call("install_update",
                   [&] {
                       if (net_.count(kCdn, "/launcher/files/Duskmere.AppImage") > 0) host_.state().cancel->store(true);
                   }),
              app::Reply(fail("Скасовано")));
    EXPECT_FALSE(host_.closed);
    EXPECT_EQ(read_file(launcher_), launcher_script(dir_ / "old-ran", "old"));

    // The launcher's folder cannot be written: the update is downloaded, verified and kept.
    const std::string app = (dir_ / "app").string();
    ASSERT_EQ(mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto refused = call("install_update");
    auto again = call("install_update");
    umount(app.c_str());
    EXPECT_EQ(refused, app::Reply(fail("Немає прав замінити " + launcher_.string() + ": Read-only file system")));
    EXPECT_EQ(again, refused);
    EXPECT_EQ(net_.count(kCdn, "/launcher/files/Duskmere.AppImage"), 2u) << "the cancelled try and one full download";
    EXPECT_FALSE(host_.closed);
}

// Two launchers updating at once, as a desktop entry pressed twice gives: the second waits for the
// first's download and finds the file complete, never resuming or fetching it while the first
// still writes.
TEST_F(UpdateCommands, TwoLaunchersUpdatingAtOnceFetchTheFileOnce) {
    const std::string body = launcher_script(dir_ / "new-ran", "new") + std::string(1024 * 1024, '#') + "\n";
    publish("0.7.0", body);
    const std::string file_path = "/launcher/files/Duskmere.AppImage";
    // The first download pauses halfway, with part of the file on disk.
    net_.fault(kCdn, file_path, {.times = 1, .stall_after = 512 * 1024, .stall = std::chrono::seconds(5)});
    const fs::path target = dir_ / "data" / "updates" / "0.7.0" / "Duskmere.AppImage";
    fs::path partial = target;
    partial += ".part";
    auto updater = [&] { return std::async(std::launch::async, [] { return run_program({QL_UPDATE_PROBE, "--install", kBase}); }); };

    auto first = updater();
    // Under way: paused with part of the file on disk, or past the pause on a machine slow to look.
    bool under_way = false;
    for (int i = 0; i < 3000 && !under_way; ++i) {
        std::error_code ec;
        under_way = net_.count(kCdn, file_path) == 1 && ((fs::file_size(partial, ec) > 0 && !ec) || fs::exists(target));
        if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(under_way) << "the first download never got under way";
    auto second = updater();

    EXPECT_EQ(first.get(), "ok\n");
    EXPECT_EQ(second.get(), "ok\n");
    EXPECT_EQ(net_.count(kCdn, file_path), 1u) << "the file was fetched again while the first launcher wrote it";
    EXPECT_EQ(fs::file_size(target), body.size());
    EXPECT_EQ(read_file(launcher_), body);
    EXPECT_TRUE(wait_for(dir_ / "new-ran"));
}

// While another launcher writes into the data folder, an update waits for it before it asks for
// anything, and a cancel ends the wait.
TEST_F(UpdateCommands, AnUpdateWaitsForAnotherLaunchersWritesAndEndsOnACancel) {
    publish("0.7.0", read_file(update_));
    std::atomic<bool> never = false;
    auto other = util::DataLock::take(never, {});
    ASSERT_TRUE(other) << other.error();
    const auto asked = std::chrono::steady_clock::now();
    // The command clears the flag as it starts, so it is set again until the command sees it.
    EXPECT_EQ(call("install_update",
                   [&] {
                       if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500))
                           host_.state().cancel->store(true);
                   }),
              app::Reply(fail("Скасовано")));
    EXPECT_EQ(net_.count(kCdn, "/launcher/latest.json"), 0u);
    EXPECT_EQ(read_file(launcher_), launcher_script(dir_ / "old-ran", "old"));

    other->release();
    EXPECT_EQ(call("install_update"), app::Reply(nullptr));
    EXPECT_EQ(read_file(launcher_), read_file(update_));
}
