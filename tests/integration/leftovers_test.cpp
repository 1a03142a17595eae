// What a launcher that was killed in the middle of writing a file leaves behind, and what the next
// launcher's start removes of it. The writers are real processes that really die inside the
// write: a file-size limit below the file's size ends them with SIGXFSZ in the middle of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/run.h"
#include "app/settings.h"
#include "bytes.h"
#include "install/configs.h"
#include "install/fileio.h"
#include "launch/game_process.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Runs `write` in a child process that may write at most 100 bytes to a file, so a write of more
// ends it mid-way; gives its pid once it has died of exactly that.
pid_t killed_while_writing(const std::function<void()>& write) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
    return pid;
}

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(Leftovers, TheNextStartRemovesTheTemporaryFilesOfWritesCutShortAndNothingElse) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    ScopedEnv env;
    env.set("DUSKMERE_HOME", data.string());
    const std::string big(4096, 'x');
    // Every folder the launcher writes whole files into, each with a writer killed in the middle.
    const fs::path targets[] = {data / "settings.json", data / "instances/main/servers.dat",
                                data / "instances/main/options.txt", data / "versions/1.21.1/1.21.1.json",
                                data / "versions/neoforge-21.1.248/.installed", data / "assets/indexes/17.json"};
    std::vector<fs::path> cut;
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string());
        fs::create_directories(target.parent_path());
        const pid_t pid = target.filename() == "settings.json"
                              ? killed_while_writing([&] { (void)app::write_settings(nlohmann::json{{"note", big}}); })
                              : killed_while_writing([&] { (void)install::write_file(target, big); });
        const fs::path temp = fs::path(target) += fmt::format(".tmp-{}-0", pid);
        // The kill landed inside the write: its temporary file is there, the target is not.
        EXPECT_TRUE(fs::is_regular_file(temp));
        EXPECT_FALSE(fs::exists(target));
        cut.push_back(temp);
    }
    // What is not such a leftover stays: a write of this live process, a name of a gone process
    // one level too deep to be one of the launcher's writes, names that only look alike, and a
    // folder of such a name.
    const pid_t gone = killed_while_writing([&] { (void)install::write_file(tmp / "scratch", big); });
    const fs::path kept[] = {
        tmp.write(fmt::format("data/instances/main/servers.dat.tmp-{}-3", ::getpid()), "live"),
        tmp.write(fmt::format("data/instances/main/config/mod.toml.tmp-{}-0", gone), "a player's"),
        tmp.write(fmt::format("data/notes.tmp-{}", gone), "a player's"),
        tmp.write(fmt::format("data/notes.tmp-{}-x", gone), "a player's"),
        tmp.write(fmt::format("data/.tmp-{}-0", gone), "no name"),
        tmp.write(fmt::format("data/versions/1.21.1/x.tmp-{}-0/inside", gone), "a folder"),
    };

    app::clean_up_after_earlier_runs();
    for (const fs::path& temp : cut) EXPECT_FALSE(fs::exists(temp)) << temp;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// A link anywhere in the data folder's own folders leads the clean-up nowhere: what lies at its
// end is not the launcher's, even when it looks like a leftover of its writes.
TEST(Leftovers, TheNextStartRemovesNothingThroughALink) {
    TempDir tmp;
    ScopedEnv env;
    const pid_t gone = ended_process();
    struct Case {
        const char* link;     // in the data folder
        const char* leftover;  // in the folder the link points at
    } cases[] = {
        {"instances", "main/servers.dat.tmp-{}-0"},
        {"instances/main", "servers.dat.tmp-{}-0"},
        {"instances/main/config-backup", "config/x.toml.tmp-{}-0"},
        {"instances/main/config-backup/config", "x.toml.tmp-{}-0"},
        {"versions", "1.21.1/1.21.1.json.tmp-{}-0"},
        {"versions/1.21.1", "1.21.1.json.tmp-{}-0"},
        {"assets", "indexes/17.json.tmp-{}-0"},
        {"assets/indexes", "17.json.tmp-{}-0"},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.link);
        const fs::path data = tmp / fmt::format("data-{}", n);
        const fs::path outside = tmp / fmt::format("outside-{}", n);
        const std::string name = fmt::format(fmt::runtime(c.leftover), gone);
        const fs::path leftover = tmp.write(fmt::format("outside-{}/{}", n, name), "not ours");
        // The clean-up did run on this folder.
        const fs::path own = tmp.write(fmt::format("data-{}/settings.json.tmp-{}-0", n, gone), "ours");
        fs::create_directories((data / c.link).parent_path());
        fs::create_directory_symlink(outside, data / c.link);
        env.set("DUSKMERE_HOME", data.string());

        app::clean_up_after_earlier_runs();
        EXPECT_FALSE(fs::exists(own));
        EXPECT_TRUE(fs::exists(leftover));
    }
}

// A backup of a player's configuration file cut short is a whole-file write like the others.
TEST(Leftovers, TheNextStartRemovesABackupOfAConfigurationFileCutShort) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path instance = data / "instances/main";
    ScopedEnv env;
    env.set("DUSKMERE_HOME", data.string());
    // The player changed the file and the build ships a new version of it: it is backed up first.
    tmp.write("data/instances/main/config/x.toml", std::string(4096, 'm'));
    tmp.write(fmt::format("data/instances/main/{}", install::tracking_file_name),
              nlohmann::json{{"config/x.toml", testing_support::sha256_hex("v1")}}.dump());
    const pid_t pid = killed_while_writing([&] {
        install::ConfigFiles configs(instance);
        auto choice = configs.decide("config/x.toml", {testing_support::sha256_hex("v2")});
        if (choice == install::ConfigChoice::back_up_then_install) (void)configs.back_up();
    });
    // The kill landed inside the copy, under the name every whole-file write's temporary file has.
    const fs::path backups = instance / "config-backup/config";
    EXPECT_THAT(names_in(backups), testing::ElementsAre(testing::StartsWith(fmt::format("x.toml.tmp-{}-", pid))));

    app::clean_up_after_earlier_runs();
    EXPECT_THAT(names_in(backups), testing::IsEmpty());
    EXPECT_TRUE(fs::exists(instance / "config/x.toml"));
}

// Without a runtime folder the argument file's folder is made in the shared temporary folder; a
// launcher that ended before its game started leaves it, whether or not it had written its file.
TEST(Leftovers, TheNextStartRemovesTheTemporaryFoldersOfLaunchesWhoseLauncherEnded) {
    TempDir tmp;
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp);
    ScopedEnv env;
    env.set("DUSKMERE_HOME", (tmp / "data").string()).set("TMPDIR", temp.string()).unset("XDG_RUNTIME_DIR");
    // A launcher that has prepared its folder (and, with `file`, written the argument file in it)
    // and is killed before the game starts; its folder.
    auto killed_before_the_game = [&](bool file) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto folder = launch::ArgFolder::prepare();
            if (!folder) ::_exit(1);
            std::string path = folder->path().string();
            std::optional<launch::ArgFile> args;
            if (file) {
                args.emplace(launch::ArgFile::create(std::move(*folder), {"--accessToken", "t"}).value());
                path = args->path().parent_path().string();
            }
            (void)!::write(out[1], path.data(), path.size());
            ::close(out[1]);
            for (;;) ::pause();
        }
        ::close(out[1]);
        std::string path;
        char block[4096];
        for (ssize_t n; (n = ::read(out[0], block, sizeof block)) > 0;) path.append(block, static_cast<size_t>(n));
        ::close(out[0]);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_TRUE(fs::is_directory(path)) << path;
        return fs::path(path);
    };
    const fs::path empty = killed_before_the_game(false);
    const fs::path with_file = killed_before_the_game(true);
    EXPECT_EQ(names_in(with_file).size(), 1u);

    // What stays: the folder of a launcher still running (also once its file is too old to be
    // waited for, and goes), one of a launcher that has ended but that others may enter (not the
    // launcher's own), and a link of such a name with what it points at.
    auto live_folder = launch::ArgFolder::prepare();
    ASSERT_TRUE(live_folder) << live_folder.error();
    auto live = launch::ArgFile::create(std::move(*live_folder), {"x"});
    ASSERT_TRUE(live) << live.error();
    fs::last_write_time(live->path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    const pid_t gone = ended_process();
    const fs::path shared = tmp.write(fmt::format("temp/duskmere-{}-Ab12Cd/game-{}-Ef34Gh.args", gone, gone), "x");
    fs::permissions(shared.parent_path(), fs::perms::all);
    const fs::path pointed = tmp.write(fmt::format("elsewhere/game-{}-Ij56Kl.args", gone), "x");
    fs::permissions(pointed.parent_path(), fs::perms::owner_all);
    fs::create_directory_symlink(pointed.parent_path(), temp / fmt::format("duskmere-{}-Mn78Op", gone));

    app::clean_up_after_earlier_runs();
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(with_file));
    EXPECT_FALSE(fs::exists(live->path()));
    EXPECT_TRUE(fs::is_directory(live->path().parent_path()));
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_TRUE(fs::exists(pointed));
    EXPECT_TRUE(fs::is_symlink(temp / fmt::format("duskmere-{}-Mn78Op", gone)));
}
